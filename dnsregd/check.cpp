// Pure checks of what the station sends and of the registration domain.
#include "dnsregd.h"

#include <cstdio>
#include <cstring>

namespace {

// Compares ASCII ranges directly, so the answer does not depend on the locale and bytes from 0x80
// up are refused.
bool is_letter_digit(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Reads one decimal number of 1 to 3 digits at s[*pos], 0 to 255, no leading zero.
const char *read_octet(const char *s, std::size_t len, std::size_t *pos, unsigned *value)
{
    // *pos moves on even when the number is refused, but *value is written only on success. The
    // result is nullptr for a good number, else the reason.
    std::size_t start = *pos;
    unsigned v = 0;
    while (*pos < len && s[*pos] >= '0' && s[*pos] <= '9') {
        // Stopping at a fourth digit keeps v at 999 or less, so it cannot overflow.
        if (*pos - start == 3)
            return "a number has more than three digits";
        v = v * 10 + unsigned(s[*pos] - '0');
        ++*pos;
    }
    if (*pos == start)
        return "not four numbers joined by dots";
    if (v > 255)
        return "a number is above 255";
    // A lone "0" passes, while "01" and "00" do not; some address readers take a leading zero as
    // octal.
    if (*pos - start > 1 && s[start] == '0')
        return "a number has a leading zero";
    *value = v;
    return nullptr;
}

// Records a refusal as its code and one text, what followed by why; snprintf cuts a text too long
// for reason.
void refuse(dr_outcome *out, int code, const char *what, const char *why)
{
    out->code = code;
    std::snprintf(out->reason, sizeof out->reason, "%s%s", what, why);
}

} // namespace

// Returns nullptr for a good label, else a phrase that callers put after their own prefix. The
// length is passed in because the label may be a slice of a longer text, and a zero byte inside it
// is refused like other foreign characters.
const char *dr_check_label(const char *s, std::size_t len)
{
    if (len == 0)
        return "empty";
    if (len > DR_LABEL_MAX)
        return "longer than 63 characters";
    for (std::size_t i = 0; i < len; ++i) {
        if (!is_letter_digit((unsigned char)s[i]) && s[i] != '-')
            return "has a character other than a letter, digit or hyphen";
    }
    if (s[0] == '-')
        return "starts with a hyphen";
    if (s[len - 1] == '-')
        return "ends with a hyphen";
    return nullptr;
}

// Accepts exactly four dotted numbers filling all len bytes, and leaves *addr alone on a refusal.
const char *dr_check_address(const char *s, std::size_t len, std::uint32_t *addr)
{
    if (len == 0)
        return "empty";
    std::size_t pos = 0;
    std::uint32_t host = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos == len || s[pos] != '.')
                return "not four numbers joined by dots";
            ++pos;
        }
        unsigned v = 0;
        const char *why = read_octet(s, len, &pos, &v);
        if (why)
            return why;
        host = (host << 8) | v;
    }
    // Anything after the fourth number is refused here, such as a blank or the last dot in
    // "1.2.3.4.5".
    if (pos != len)
        return "not four numbers joined by dots";
    const unsigned char net[4] = {(unsigned char)(host >> 24), (unsigned char)(host >> 16),
                                  (unsigned char)(host >> 8), (unsigned char)host};
    std::memcpy(addr, net, sizeof net);
    return nullptr;
}

const char *dr_check_domain(const char *s)
{
    std::size_t len = std::strlen(s);
    if (len == 0)
        return "is empty";
    if (len > DR_DOMAIN_SIZE - 1)
        return "is longer than 253 characters";
    if (s[0] == '.')
        return "starts with a dot";
    if (s[len - 1] == '.')
        return "ends with a dot";
    std::size_t start = 0;
    // The last part has no dot, so end is len and start becomes len + 1, which ends the loop. In
    // "a..b" the middle part has length 0 and is refused as an empty label.
    while (start <= len) {
        const char *dot = std::strchr(s + start, '.');
        std::size_t end = dot ? std::size_t(dot - s) : len;
        if (dr_check_label(s + start, end - start))
            return "has a part that is not a host label";
        start = end + 1;
    }
    return nullptr;
}

// Splits at the first blank and checks the label before the address, so a command with both wrong
// is reported as DR_BAD_LABEL. A second blank falls into the address and is refused there. label
// is filled only when both parts pass.
int dr_parse_command(const char *text, std::size_t len, char label[DR_LABEL_MAX + 1],
                     std::uint32_t *addr, dr_outcome *out)
{
    const char *blank = static_cast<const char *>(std::memchr(text, ' ', len));
    if (!blank) {
        refuse(out, DR_BAD_COMMAND, "bad command: ", "no blank between label and address");
        return -1;
    }
    std::size_t label_len = std::size_t(blank - text);
    const char *why = dr_check_label(text, label_len);
    if (why) {
        refuse(out, DR_BAD_LABEL, "bad label: ", why);
        return -1;
    }
    why = dr_check_address(blank + 1, len - label_len - 1, addr);
    if (why) {
        refuse(out, DR_BAD_ADDRESS, "bad address: ", why);
        return -1;
    }
    // The label check has limited label_len to DR_LABEL_MAX, so the copy and its zero byte fit.
    // Lower case is needed by the plain strcmp in dr_check_name.
    for (std::size_t i = 0; i < label_len; ++i) {
        char c = text[i];
        label[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    label[label_len] = '\0';
    return 0;
}

void dr_printable(const char *s, std::size_t len, char *out, std::size_t size)
{
    if (size < 4) {                      // no room even for "..."
        if (size > 0)
            out[0] = '\0';
        return;
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i < len; ++i) {
        unsigned char c = (unsigned char)s[i];
        char piece[5] = {char(c), '\0'};
        // Backslash and quote are escaped too, so that a typed "\x41" cannot be mistaken for an
        // escape made here. A zero byte becomes "\x00" instead of an empty piece.
        if (c < 0x20 || c >= 0x7f || c == '\\' || c == '"')
            std::snprintf(piece, sizeof piece, "\\x%02x", c);
        std::size_t plen = std::strlen(piece);
        // n never exceeds size - 4, so the dots and the zero byte fit: with size 8, "abcdef"
        // becomes "abcd...".
        if (n + plen + 4 > size) {       // keep room for "..." and the zero byte
            std::memcpy(out + n, "...", 3);
            n += 3;
            break;
        }
        std::memcpy(out + n, piece, plen);
        n += plen;
    }
    out[n] = '\0';
}

// Expects the label as dr_parse_command leaves it, in lower case and zero-terminated.
int dr_check_name(const char *label, const char *domain, dr_outcome *out)
{
    std::size_t label_len = std::strlen(label);
    // Labels are lower case by now; the name server's own name stays the zone's.
    if (std::strcmp(label, DR_NS_LABEL) == 0) {
        refuse(out, DR_BAD_LABEL, "bad label: ", "reserved name (the zone's name server)");
        return -1;
    }
    // The 1 is the dot between them: "pc7" in "lab.example" counts 3 + 1 + 11 = 15.
    if (label_len + 1 + std::strlen(domain) > DR_NAME_MAX) {
        refuse(out, DR_BAD_LABEL, "bad label: ", "the name with its domain is longer than 253 characters");
        return -1;
    }
    return 0;
}

// An empty list admits loopback alone; once the list has an entry, loopback must be listed like
// any other address.
bool dr_station_allowed(const dr_settings *s, std::uint32_t addr)
{
    if (s->allowed_count == 0) {
        // addr is in network order, so its first byte in memory is the first number of the dotted
        // form.
        const unsigned char *b = reinterpret_cast<const unsigned char *>(&addr);
        return b[0] == 127;
    }
    for (int i = 0; i < s->allowed_count; ++i) {
        if (s->allowed[i] == addr)
            return true;
    }
    return false;
}

void dr_allowed_text(const dr_settings *s, char *out, std::size_t size)
{
    if (size == 0)
        return;
    out[0] = '\0';
    if (s->allowed_count == 0) {
        std::snprintf(out, size, "loopback (127.0.0.0/8)");
        return;
    }
    std::size_t n = 0;
    for (int i = 0; i < s->allowed_count && n < size; ++i) {
        const unsigned char *b = reinterpret_cast<const unsigned char *>(&s->allowed[i]);
        int w = std::snprintf(out + n, size - n, "%s%u.%u.%u.%u", i ? " " : "", b[0], b[1], b[2], b[3]);
        // snprintf returns the length it wanted, so a cut entry takes n to size or beyond; the
        // loop test then stops before size - n can wrap. The text is cut but still
        // zero-terminated.
        n += w < 0 ? 0 : std::size_t(w);
    }
}
