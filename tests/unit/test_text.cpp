// Code page 949 text away from the console: the well-formed check and the
// lossy conversions to and from UTF-8, as byte strings.

#include "pf_text.h"
#include "text_cases.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Cp949Text, WellFormedCheck)
{
    for (const text_validity_case &c : TEXT_VALIDITY_CASES)
        EXPECT_EQ(pf_cp949_valid(c.bytes, c.len), c.valid)
            << testing::PrintToString(std::string(c.bytes, c.len));
}

TEST(Cp949Text, Conversions)
{
    for (const text_conversion_case &c : TEXT_CONVERSION_CASES) {
        char out[32];
        std::memset(out, 'x', sizeof out);
        std::size_t n = c.direction == TO_UTF8 ? pf_cp949_to_utf8(c.in, c.in_len, out, c.size)
                                               : pf_utf8_to_cp949(c.in, c.in_len, out, c.size);
        EXPECT_EQ(std::string(out, n), std::string(c.out))
            << testing::PrintToString(std::string(c.in, c.in_len));
        EXPECT_EQ(out[n], 0);
    }
}

}  // namespace
