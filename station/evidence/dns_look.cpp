// A plain DNS A query and the reading of its answer: the header, the question
// skipped, and every A record of the answer section. Names are only skipped,
// never followed, so a compression pointer costs two bytes and cannot loop.

#include "evidence.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t HEADER_LEN = 12;
constexpr unsigned TYPE_A = 1;
constexpr unsigned CLASS_IN = 1;

unsigned get16(const unsigned char *p)
{
    return static_cast<unsigned>(p[0]) << 8 | p[1];
}

void put16(unsigned char *p, unsigned v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// The position after the name at pos, or 0 when it runs past len or uses the
// two reserved label types. A pointer ends the name where it stands.
std::size_t skip_name(const unsigned char *msg, std::size_t len, std::size_t pos)
{
    while (pos < len) {
        unsigned c = msg[pos];
        if (c == 0)
            return pos + 1;
        if ((c & 0xC0) == 0xC0)
            return pos + 2 <= len ? pos + 2 : 0;
        if ((c & 0xC0) != 0)
            return 0;
        pos += 1 + c;
    }
    return 0;
}

// Reads one resource record at *pos; keeps its address when it is an A record.
bool read_record(const unsigned char *msg, std::size_t len, std::size_t *pos, dns_answer *out)
{
    std::size_t p = skip_name(msg, len, *pos);
    if (p == 0 || p + 10 > len)
        return false;
    unsigned type = get16(msg + p);
    unsigned cls = get16(msg + p + 2);
    unsigned rdlen = get16(msg + p + 8);
    p += 10;
    if (p + rdlen > len)
        return false;
    if (type == TYPE_A && cls == CLASS_IN && rdlen == 4 && out->count < DNS_ADDRS_MAX) {
        std::memcpy(&out->addrs[out->count], msg + p, 4);
        out->count++;
    }
    *pos = p + rdlen;
    return true;
}

} // namespace

int dns_build_query(const char *name, std::uint16_t id, unsigned char *out, std::size_t size)
{
    std::size_t name_len = std::strlen(name);
    std::size_t need = HEADER_LEN + name_len + 2 + 4;
    if (name_len == 0 || name_len > 253 || need > size)
        return -1;
    std::memset(out, 0, HEADER_LEN);
    put16(out, id);
    out[2] = 0x01;  // recursion desired: a resolver given here looks further itself
    put16(out + 4, 1);
    std::size_t o = HEADER_LEN;
    const char *label = name;
    for (;;) {
        const char *dot = std::strchr(label, '.');
        std::size_t n = dot ? static_cast<std::size_t>(dot - label) : std::strlen(label);
        if (n == 0 || n > 63)
            return -1;
        out[o++] = static_cast<unsigned char>(n);
        std::memcpy(out + o, label, n);
        o += n;
        if (dot == nullptr)
            break;
        label = dot + 1;
    }
    out[o++] = 0;
    put16(out + o, TYPE_A);
    put16(out + o + 2, CLASS_IN);
    return static_cast<int>(o + 4);
}

void dns_read_answer(const unsigned char *msg, std::size_t len, std::uint16_t id, dns_answer *out)
{
    std::memset(out, 0, sizeof *out);
    out->state = DNS_NOT_ANSWER;
    if (len < 2 || get16(msg) != id)
        return;
    // This query's id: from here on a fault is the server's, and waiting on
    // would only wait out the bound.
    out->state = DNS_MALFORMED;
    if (len < HEADER_LEN)
        return;
    if ((msg[2] & 0x80) == 0) {
        out->state = DNS_NOT_ANSWER;
        return;
    }
    if (msg[2] & 0x02) {
        out->state = DNS_TRUNCATED;
        return;
    }
    out->rcode = msg[3] & 0x0F;
    unsigned questions = get16(msg + 4);
    unsigned answers = get16(msg + 6);
    std::size_t pos = HEADER_LEN;
    for (unsigned i = 0; i < questions; i++) {
        pos = skip_name(msg, len, pos);
        if (pos == 0 || pos + 4 > len)
            return;
        pos += 4;
    }
    for (unsigned i = 0; i < answers; i++) {
        if (!read_record(msg, len, &pos, out)) {
            out->count = 0;  // a malformed message gives no address at all
            return;
        }
    }
    out->state = DNS_ANSWERED;
}

const char *dns_rcode_name(int rcode, char *buf)
{
    static const char *const names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP",
                                        "REFUSED"};
    if (rcode >= 0 && rcode < 6)
        return names[rcode];
    std::snprintf(buf, 16, "RCODE %d", rcode);
    return buf;
}
