// The shared byte-level helpers: leading integers, tokens, code page 949 boundaries.

#include "protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Pins down how the protocol helpers treat lengths and edges. The integer and boundary functions
// work on a pointer and a length, without needing a zero byte, while the token and message
// functions take terminated strings. The tests are independent, and only the token test carries
// state, its position, from call to call.
struct integer_case {
    std::string bytes;
    bool found;
    int value;
};

TEST(LeadingInteger, ReadsOnlyTheNumberAtTheStart)
{
    // Values beyond int are clamped to its ends, and a sign must touch its digits.
    const integer_case cases[] = {
        {"0", true, 0},          {" 0", true, 0},        {"00", true, 0},
        {"0 word", true, 0},     {"1", true, 1},         {"-1", true, -1},
        {"+0", true, 0},         {"-0", true, 0},        {"7 word", true, 7},
        {"\t\n 42x", true, 42},  {"", false, 0},         {"word", false, 0},
        {"+", false, 0},         {"- 1", false, 0},      {"99999999999", true, 2147483647},
        {"-99999999999", true, -2147483647 - 1},
    };
    for (const auto &c : cases) {
        // No row expects 12345, so a success that leaves value unwritten is noticed.
        int value = 12345;
        EXPECT_EQ(proto_leading_integer(c.bytes.data(), c.bytes.size(), &value), c.found) << c.bytes;
        if (c.found) {
            EXPECT_EQ(value, c.value) << c.bytes;
        }
    }
}

TEST(LeadingInteger, NeverReadsBeyondTheBytesGiven)
{
    // There is no zero byte here; reading past length 2 would give 123.
    const char bytes[] = {'1', '2', '3'};
    int value = 0;
    ASSERT_TRUE(proto_leading_integer(bytes, 2, &value));
    EXPECT_EQ(value, 12);
    EXPECT_FALSE(proto_leading_integer(bytes, 0, &value));
}

TEST(Tokens, SplitOnEveryKindOfWhiteSpace)
{
    const char *text = " \t$1\v[kim]\fweb1\r10.0.0.7\n";
    const char *want[] = {"$1", "[kim]", "web1", "10.0.0.7"};
    std::size_t pos = 0, start = 0, len = 0;
    for (const char *w : want) {
        ASSERT_TRUE(proto_next_token(text, &pos, &start, &len));
        EXPECT_EQ(std::string(text + start, len), w);
    }
    EXPECT_FALSE(proto_next_token(text, &pos, &start, &len));
}

TEST(Cp949Boundary, NeverEndsInsideATwoByteCharacter)
{
    // "홍길" is c8 ab b1 e6 in code page 949.
    const std::string text = "a\xc8\xab\xb1\xe6";
    // Indexed by len: 2 would split c8 ab, so it falls back to 1, and 4 falls back to 3.
    const std::size_t want[] = {0, 1, 1, 3, 3, 5};
    for (std::size_t len = 0; len <= text.size(); len++)
        EXPECT_EQ(proto_cp949_boundary(text.data(), len), want[len]) << len;
}

TEST(Framing, AMessageCarriesItsZeroByte)
{
    EXPECT_EQ(proto_message_length("$2"), 3u);
    EXPECT_EQ(proto_message_length(""), 1u);
}

} // namespace

TEST(RequestKind, EachCommandByteNamesItsKindAndNoOtherByteDoes)
{
    const struct {
        char command;
        bool known;
        request_kind kind;
    } cases[] = {
        {'1', true, REQUEST_REGISTRATION}, {'2', true, REQUEST_WEB}, {'3', true, REQUEST_VM},
        {'0', false, REQUEST_KINDS},       {'4', false, REQUEST_KINDS}, {'\0', false, REQUEST_KINDS},
        {'$', false, REQUEST_KINDS},
    };
    for (const auto &c : cases) {
        request_kind kind = REQUEST_KINDS;
        EXPECT_EQ(proto_request_kind(c.command, &kind), c.known) << c.command;
        EXPECT_EQ(kind, c.kind) << c.command;
    }
}
