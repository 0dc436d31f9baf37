// The Windows command-line quoting of one argument, as a table of inputs and
// expected outputs, each round-tripped through a decoder written from the
// parsing rules that CommandLineToArgvW and the C runtime apply to every
// argument after the program name:
//   - blanks and tabs outside double quotes separate arguments;
//   - 2n backslashes before a quote give n backslashes, and the quote opens or
//     closes a quoted part;
//   - 2n+1 backslashes before a quote give n backslashes and a literal quote;
//   - backslashes not followed by a quote are literal.
// Non-ASCII bytes are written in hex: code page 949 "\xC7\xD1" is one Korean
// character, "\xC7\xD1\xB1\xDB" two.
#include "pf_process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct quote_case {
    const char *what;
    const char *input;
    const char *expected;
};

const quote_case quote_cases[] = {
    {"plain word", "abc", "abc"},
    {"empty", "", "\"\""},
    {"blank", "a b", "\"a b\""},
    {"leading blank", " a", "\" a\""},
    {"trailing blank", "a ", "\"a \""},
    {"only a blank", " ", "\" \""},
    {"tab", "a\tb", "\"a\tb\""},
    {"newline", "a\nb", "\"a\nb\""},
    {"vertical tab", "a\vb", "\"a\vb\""},
    {"quote", "a\"b", "\"a\\\"b\""},
    {"only a quote", "\"", "\"\\\"\""},
    {"two quotes", "\"\"", "\"\\\"\\\"\""},
    {"quoted word", "\"x\"", "\"\\\"x\\\"\""},
    {"one backslash before a quote", "a\\\"b", "\"a\\\\\\\"b\""},
    {"two backslashes before a quote", "a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
    {"trailing backslash with blank", "a b\\", "\"a b\\\\\""},
    {"two trailing backslashes with blank", "a b\\\\", "\"a b\\\\\\\\\""},
    {"trailing backslash alone", "a\\", "a\\"},
    {"only a backslash", "\\", "\\"},
    {"backslashes inside, no quote", "C:\\Program Files\\x", "\"C:\\Program Files\\x\""},
    {"network path", "\\\\server\\share\\", "\\\\server\\share\\"},
    {"backslash then blank", "a\\ b", "\"a\\ b\""},
    {"shell signs", "a&b|c<d>e^f%PATH%", "a&b|c<d>e^f%PATH%"},
    {"shell signs with blanks", "a & b | c > d", "\"a & b | c > d\""},
    {"parentheses and bang", "(x)!y;z", "(x)!y;z"},
    {"address and path", "10.0.0.7/wordpress", "10.0.0.7/wordpress"},
    {"path only", "/wordpress", "/wordpress"},
    {"option sign", "-new-tab", "-new-tab"},
    {"code page 949 word", "\xC7\xD1\xB1\xDB", "\xC7\xD1\xB1\xDB"},
    {"code page 949 with blank", "\xC7\xD1 \xB1\xDB", "\"\xC7\xD1 \xB1\xDB\""},
    {"code page 949 before backslash and quote", "\xC7\xD1\\\"", "\"\xC7\xD1\\\\\\\"\""},
    {"code page 949 before trailing backslash", "\xC7\xD1 \\", "\"\xC7\xD1 \\\\\""},
    {"high bytes", "\x81\x41\xFE\xFE", "\x81\x41\xFE\xFE"},
};

struct decoded_line {
    std::vector<std::string> args;
    // A closing quote directly followed by another quote: the one place where
    // the C runtime versions and CommandLineToArgvW disagree.
    bool ambiguous;
};

// Appends the argument that starts at line[*pos] and moves *pos past it.
void decode_one(const char *line, std::size_t *pos, decoded_line *d)
{
    std::string arg;
    bool in_quotes = false;
    std::size_t i = *pos;
    while (line[i] != '\0' && (in_quotes || (line[i] != ' ' && line[i] != '\t'))) {
        std::size_t backslashes = 0;
        while (line[i] == '\\') {
            backslashes++;
            i++;
        }
        if (line[i] == '"') {
            arg.append(backslashes / 2, '\\');
            if (backslashes % 2 == 1) {
                arg += '"';
            } else {
                if (in_quotes && line[i + 1] == '"') {
                    d->ambiguous = true;
                }
                in_quotes = !in_quotes;
            }
            i++;
        } else if (backslashes > 0) {
            arg.append(backslashes, '\\');
        } else {
            arg += line[i++];
        }
    }
    d->args.push_back(arg);
    *pos = i;
}

decoded_line decode_arguments(const char *line)
{
    decoded_line d = {{}, false};
    std::size_t pos = 0;
    for (;;) {
        while (line[pos] == ' ' || line[pos] == '\t') {
            pos++;
        }
        if (line[pos] == '\0') {
            return d;
        }
        decode_one(line, &pos, &d);
    }
}

std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
        h += ' ';
    }
    return h;
}

class QuoteTable : public ::testing::TestWithParam<quote_case> {};

TEST_P(QuoteTable, GivesTheExpectedForm)
{
    const quote_case &c = GetParam();
    char out[256];
    int len = pf_quote_argument(c.input, out, sizeof out);
    ASSERT_EQ(len, static_cast<int>(std::strlen(c.expected))) << c.what;
    EXPECT_EQ(hex(out), hex(c.expected)) << c.what;
}

TEST_P(QuoteTable, DecodesBackToTheInput)
{
    const quote_case &c = GetParam();
    char out[256];
    ASSERT_GE(pf_quote_argument(c.input, out, sizeof out), 0) << c.what;
    decoded_line d = decode_arguments(out);
    ASSERT_EQ(d.args.size(), 1u) << c.what << ": " << out;
    EXPECT_EQ(hex(d.args[0]), hex(c.input)) << c.what;
    EXPECT_FALSE(d.ambiguous) << c.what << ": " << out;
}

INSTANTIATE_TEST_SUITE_P(Cases, QuoteTable, ::testing::ValuesIn(quote_cases));

// All cases on one command line, as the launcher joins them: each argument
// comes back in its place, the empty ones included.
TEST(Quote, WholeLineRoundTrips)
{
    std::string line;
    for (const quote_case &c : quote_cases) {
        char out[256];
        ASSERT_GE(pf_quote_argument(c.input, out, sizeof out), 0) << c.what;
        line += line.empty() ? "" : " ";
        line += out;
    }
    decoded_line d = decode_arguments(line.c_str());
    ASSERT_EQ(d.args.size(), sizeof quote_cases / sizeof quote_cases[0]);
    for (std::size_t i = 0; i < d.args.size(); i++) {
        EXPECT_EQ(hex(d.args[i]), hex(quote_cases[i].input)) << quote_cases[i].what;
    }
}

// Every byte value from 1 to 255 alone and between blanks.
TEST(Quote, EveryByteRoundTrips)
{
    for (int b = 1; b < 256; b++) {
        const char alone[2] = {static_cast<char>(b), '\0'};
        const char framed[4] = {' ', static_cast<char>(b), ' ', '\0'};
        for (const char *input : {alone, framed}) {
            char out[16];
            ASSERT_GE(pf_quote_argument(input, out, sizeof out), 0) << b;
            decoded_line d = decode_arguments(out);
            ASSERT_EQ(d.args.size(), 1u) << "byte " << b;
            EXPECT_EQ(hex(d.args[0]), hex(input)) << "byte " << b;
        }
    }
}

// Too small an output buffer is refused at every size short of the result and
// its zero byte, and never written beyond its size.
TEST(Quote, RefusesTooSmallBuffer)
{
    const char *input = "a \"b\" c\\";
    const char *expected = "\"a \\\"b\\\" c\\\\\"";
    const int need = static_cast<int>(std::strlen(expected)) + 1;
    for (int size = 0; size <= need; size++) {
        char out[64];
        std::memset(out, 'Z', sizeof out);
        int len = pf_quote_argument(input, out, size);
        if (size < need) {
            EXPECT_EQ(len, -1) << "size " << size;
        } else {
            EXPECT_EQ(len, need - 1);
            EXPECT_STREQ(out, expected);
        }
        for (int i = size; i < static_cast<int>(sizeof out); i++) {
            ASSERT_EQ(out[i], 'Z') << "size " << size << " wrote byte " << i;
        }
    }
}

}  // namespace
