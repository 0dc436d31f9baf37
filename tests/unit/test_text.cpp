// Code page 949 text away from the console: the well-formed check and the
// lossy conversions to and from UTF-8, as byte strings.

#include "pf_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct validity_case {
    const char *bytes;
    std::size_t len;
    bool valid;
};

TEST(Cp949Text, WellFormedCheck)
{
    const validity_case cases[] = {
        {"", 0, true},
        {"kim 10.0.0.1", 12, true},
        {"\xB0\xA1", 2, true},           // a Hangul syllable
        {"\xB0", 1, false},              // a lead byte at the end
        {"x\xB0", 2, false},             // ... after a value
        {"\xB0 ", 2, false},             // a lead byte before a blank
        {"\xFF", 1, false},              // never a lead byte
        {"\xB0\xA1\xB0", 3, false},
        {"\x81\x41", 2, true},           // an extended pair with a letter trail
    };
    for (const validity_case &c : cases)
        EXPECT_EQ(pf_cp949_valid(c.bytes, c.len), c.valid) << testing::PrintToString(std::string(c.bytes, c.len));
}

struct conversion_case {
    std::string in;
    std::size_t size;
    std::string out;
};

TEST(Cp949Text, ToUtf8)
{
    const conversion_case cases[] = {
        {"abc", 16, "abc"},
        {"\xB0\xA1", 16, "\xEA\xB0\x80"},
        {"A\xB0 B", 16, "A? B"},          // the blank after a bad lead byte stays
        {"A\xFF\n", 16, "A?\n"},
        {"\xB0\xA1\xB0\xA1", 5, "\xEA\xB0\x80"},  // cut at a whole character
        {"", 4, ""},
    };
    for (const conversion_case &c : cases) {
        char out[32];
        std::size_t n = pf_cp949_to_utf8(c.in.data(), c.in.size(), out, c.size);
        EXPECT_EQ(std::string(out, n), c.out) << testing::PrintToString(c.in);
        EXPECT_EQ(out[n], 0);
    }
}

TEST(Cp949Text, FromUtf8)
{
    const conversion_case cases[] = {
        {"abc", 16, "abc"},
        {"\xEA\xB0\x80", 16, "\xB0\xA1"},
        {"\xF0\x9F\x98\x80!", 16, "?!"},   // no code page 949 form
        {"a\xE3\n", 16, "a?\n"},           // a cut sequence before a line end
        {"\xC3x", 16, "?x"},
        {"\xEA\xB0\x80\xEA\xB0\x80", 4, "\xB0\xA1"},
    };
    for (const conversion_case &c : cases) {
        char out[32];
        std::size_t n = pf_utf8_to_cp949(c.in.data(), c.in.size(), out, c.size);
        EXPECT_EQ(std::string(out, n), c.out) << testing::PrintToString(c.in);
    }
}

}  // namespace
