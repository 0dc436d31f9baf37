// The printable form of a peer's bytes, and the strict dotted quad: the two
// checks that stand between what a student's machine sends and the console.

#include "evidence.h"

#include <cstdio>
#include <cstring>

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A decimal number without sign or leading zero, at most max, of exactly len bytes.
bool parse_decimal(const char *p, std::size_t len, unsigned long max, unsigned long *value)
{
    // Five digits are enough for 65535, the largest max passed here, and keep v at or below 99999,
    // so the sum cannot overflow. "0" passes, while "01" and an empty part fail.
    if (len == 0 || len > 5 || (p[0] == '0' && len > 1))
        return false;
    unsigned long v = 0;
    for (std::size_t i = 0; i < len; i++) {
        if (!is_digit(p[i]))
            return false;
        v = v * 10 + static_cast<unsigned long>(p[i] - '0');
    }
    if (v > max)
        return false;
    *value = v;
    return true;
}

bool is_cp949_lead(unsigned char c)
{
    return c >= 0x81 && c <= 0xFE;
}

} // namespace

bool parse_dotted_quad(const char *text, std::size_t len, std::uint32_t *addr)
{
    unsigned char bytes[4];
    std::size_t pos = 0;
    for (int i = 0; i < 4; i++) {
        std::size_t end = pos;
        while (end < len && text[end] != '.')
            end++;
        unsigned long v;
        if (!parse_decimal(text + pos, end - pos, 255, &v))
            return false;
        bytes[i] = static_cast<unsigned char>(v);
        if (i < 3 && end == len)
            return false;
        pos = end + 1;
    }
    // Each part moves pos one past its end, so a text used up by the fourth part leaves pos at len
    // + 1. "1.2.3.4.5" stops at the fourth dot with pos 8, not 10, and is refused.
    if (pos != len + 1)
        return false;
    // Copied in text order, so the first number has the lowest address: network order on any host.
    std::memcpy(addr, bytes, 4);
    return true;
}

bool parse_dns_server(const char *text, std::uint32_t *addr, std::uint16_t *port)
{
    std::size_t len = std::strlen(text);
    const char *colon = std::strchr(text, ':');
    std::size_t ip_len = colon ? static_cast<std::size_t>(colon - text) : len;
    if (!parse_dotted_quad(text, ip_len, addr))
        return false;
    unsigned long p = 53;
    if (colon && (!parse_decimal(colon + 1, len - ip_len - 1, 65535, &p) || p == 0))
        return false;
    *port = static_cast<std::uint16_t>(p);
    return true;
}

void format_dotted_quad(std::uint32_t addr, char *out)
{
    unsigned char b[4];
    std::memcpy(b, &addr, 4);
    std::snprintf(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

void show_printable(const char *in, std::size_t len, bool cp949, std::size_t max, char *out,
                    std::size_t size)
{
    std::size_t o = 0;
    for (std::size_t i = 0; i < len;) {
        auto c = static_cast<unsigned char>(in[i]);
        char piece[5];
        std::size_t width = 1;
        std::size_t take = 1;
        // A lead byte that ends the input, or has a byte below 0x41 after it, is escaped alone, so
        // a line end behind it is still escaped in its turn.
        if (cp949 && is_cp949_lead(c) && i + 1 < len &&
            static_cast<unsigned char>(in[i + 1]) >= 0x41) {
            piece[0] = in[i];
            piece[1] = in[i + 1];
            width = take = 2;
        } else if (c < 0x20 || c >= 0x7F) {
            std::snprintf(piece, sizeof piece, "\\x%02X", c);
            width = 4;
        } else {
            piece[0] = in[i];
        }
        // The 4 spare bytes hold "..." and the zero, which needs size to be at least 4. With max
        // 60, an escape at o = 58 would reach 62, so the dots go there instead and the text ends
        // at 61 bytes.
        if (o + width > max || o + width + 4 > size) {
            std::memcpy(out + o, "...", 3);
            o += 3;
            break;
        }
        std::memcpy(out + o, piece, width);
        o += width;
        i += take;
    }
    out[o] = '\0';
}
