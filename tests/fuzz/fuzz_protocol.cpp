// Fuzzes the shared protocol helpers and the station's pure text helpers,
// each against an independent reading written here:
//   proto_leading_integer  the DNS reply's number (the input exactly as a
//                          receive returns it, in a buffer of its own size,
//                          so a read beyond it is caught)
//   proto_is_space, proto_next_token, split_request, copy_token
//   proto_cp949_boundary, proto_message_length
//   leading_number, valid_domain  (the command line's numbers, the domain setting)
// The whole input is given to every helper.

#include "fuzz_support.h"

#include "protocol.h"
#include "station.h"

#include <climits>
#include <cstdint>
#include <string>

namespace {

// Reference: white space, a sign, digits; the value clamped to int.
bool ref_leading_integer(const char *p, std::size_t len, int *value)
{
    std::size_t i = 0;
    while (i < len && fuzz_is_space(static_cast<unsigned char>(p[i])))
        i++;
    int sign = 1;
    if (i < len && (p[i] == '+' || p[i] == '-'))
        sign = p[i++] == '-' ? -1 : 1;
    if (i >= len || !(p[i] >= '0' && p[i] <= '9'))
        return false;
    long long v = 0;
    for (; i < len && p[i] >= '0' && p[i] <= '9'; i++)
        v = v * 10 + (p[i] - '0') > 1LL << 40 ? 1LL << 40 : v * 10 + (p[i] - '0');
    v *= sign;
    *value = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    return true;
}

void fuzz_leading_integer(const std::uint8_t *data, std::size_t size)
{
    char *p = new char[size > 0 ? size : 1];
    std::memcpy(p, data, size);
    int got = 12345, want = 54321;
    bool got_ok = proto_leading_integer(p, size, &got);
    bool want_ok = ref_leading_integer(p, size, &want);
    FUZZ_CHECK(got_ok == want_ok);
    if (got_ok)
        FUZZ_CHECK(got == want);
    delete[] p;
}

void fuzz_tokens_of(const std::string &text)
{
    for (int c = 0; c < 256; c++)
        FUZZ_CHECK(proto_is_space(static_cast<char>(c)) == fuzz_is_space(static_cast<unsigned char>(c)));
    fuzz_tokens want;
    fuzz_split(text.c_str(), &want);
    std::size_t pos = 0, start = 0, len = 0;
    int n = 0;
    while (proto_next_token(text.c_str(), &pos, &start, &len)) {
        FUZZ_CHECK(n < want.count && len > 0 && start + len == pos && pos <= text.size());
        if (n < 8)
            FUZZ_CHECK(start == want.start[n] && len == want.len[n]);
        n++;
    }
    FUZZ_CHECK(n == want.count && pos == text.size());

    request_tokens t;
    split_request(text.c_str(), &t);
    FUZZ_CHECK(t.count == (want.count < 5 ? want.count : 5));
    for (int i = 0; i < 6; i++) {
        for (int size : {1, 2, 20, 50, 80, 101}) {
            char *field = new char[size];
            bool fits = copy_token(text.c_str(), &t, i, field, size);
            FUZZ_CHECK(fuzz_terminated(field, static_cast<std::size_t>(size)));
            FUZZ_CHECK(fits == (i >= t.count || want.len[i] < static_cast<std::size_t>(size)));
            if (fits && i < t.count)
                FUZZ_CHECK(fuzz_field_is_token(field, text.c_str(), &want, i));
            else
                FUZZ_CHECK(field[0] == '\0');
            delete[] field;
        }
    }
    FUZZ_CHECK(proto_message_length(text.c_str()) == text.size() + 1);
}

void fuzz_boundary(const std::uint8_t *data, std::size_t size)
{
    char *p = new char[size > 0 ? size : 1];
    std::memcpy(p, data, size);
    std::size_t got = proto_cp949_boundary(p, size);
    // Reference: walk the characters; the cut is the last character end within size.
    std::size_t end = 0;
    for (std::size_t i = 0; i < size;) {
        std::size_t w = (data[i] >= 0x81 && data[i] <= 0xFE) ? 2 : 1;
        if (i + w <= size)
            end = i + w;
        i += w;
    }
    FUZZ_CHECK(got == end && got <= size && got + 1 >= size);
    delete[] p;
}

// Reference for the domain setting: labels of letters, digits and inner
// hyphens, 1 to 63 bytes, joined by single dots; below DOMAIN_SIZE in all.
bool ref_valid_domain(const std::string &name)
{
    if (name.empty() || name.size() >= DOMAIN_SIZE)
        return false;
    std::size_t label = 0;
    for (std::size_t i = 0; i <= name.size(); i++) {
        char c = i < name.size() ? name[i] : '.';
        if (c == '.') {
            if (label == 0 || label > 63 || name[i - 1] == '-' || name[i - label] == '-')
                return false;
            label = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-';
        if (!ok)
            return false;
        label++;
    }
    return true;
}

void fuzz_settings(const std::string &text)
{
    int want = 0;
    if (!ref_leading_integer(text.c_str(), text.size(), &want))
        want = 0;
    FUZZ_CHECK(leading_number(text.c_str()) == want);
    FUZZ_CHECK(valid_domain(text.c_str()) == ref_valid_domain(text));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_leading_integer(data, size);
    fuzz_boundary(data, size);
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();  // text ends at its first zero byte, as the station reads it
    fuzz_tokens_of(text);
    fuzz_settings(text);
    return 0;
}
