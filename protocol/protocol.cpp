#include "protocol.h"

#include <climits>
#include <cstring>

std::size_t proto_message_length(const char *text)
{
    return std::strlen(text) + 1;
}

bool proto_is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool proto_next_token(const char *text, std::size_t *pos, std::size_t *start, std::size_t *len)
{
    std::size_t i = *pos;
    while (text[i] != '\0' && proto_is_space(text[i]))
        i++;
    if (text[i] == '\0') {
        *pos = i;
        return false;
    }
    *start = i;
    while (text[i] != '\0' && !proto_is_space(text[i]))
        i++;
    *len = i - *start;
    *pos = i;
    return true;
}

bool proto_leading_integer(const char *p, std::size_t len, int *value)
{
    std::size_t i = 0;
    while (i < len && proto_is_space(p[i]))
        i++;
    bool negative = false;
    if (i < len && (p[i] == '+' || p[i] == '-')) {
        negative = p[i] == '-';
        i++;
    }
    if (i >= len || p[i] < '0' || p[i] > '9')
        return false;
    long long v = 0;
    for (; i < len && p[i] >= '0' && p[i] <= '9'; i++) {
        // Adding stops once v passes INT_MAX, so v stays below 21474836480 and cannot overflow;
        // the remaining digits are still consumed, and "99999999999" clamps to 2147483647.
        if (v <= INT_MAX)
            v = v * 10 + (p[i] - '0');
    }
    if (negative)
        v = -v;
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    *value = static_cast<int>(v);
    return true;
}

std::size_t proto_cp949_boundary(const char *p, std::size_t len)
{
    std::size_t i = 0;
    while (i < len) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        std::size_t width = (c >= 0x81 && c <= 0xFE) ? 2 : 1;
        // For B0 A1 B0 the last byte lacks its partner, so the result is 2.
        if (i + width > len)
            break;
        i += width;
    }
    return i;
}

namespace {

// The command byte of each kind, in the order of request_kind.
constexpr char command_bytes[] = {PROTO_DOMAIN_REGISTRATION, PROTO_WEB_SERVER_CHECK, PROTO_VM_CHECK};
static_assert(sizeof command_bytes == REQUEST_KINDS, "one command byte per request kind");

} // namespace

bool proto_request_kind(char command, request_kind *kind)
{
    for (int k = 0; k < REQUEST_KINDS; k++) {
        if (command_bytes[k] == command) {
            *kind = static_cast<request_kind>(k);
            return true;
        }
    }
    return false;
}
