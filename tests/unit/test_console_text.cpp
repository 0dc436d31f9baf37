// Console text conversion under a UTF-8 locale: code page 949 out as UTF-8,
// UTF-8 in as code page 949, and what has no form on the other side.

#include "pf_console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

class Utf8Console : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("LC_ALL", "C.UTF-8", 1);
        pf_console_init(PF_CONSOLE_STRICT);
    }

    // What pf_console_write puts on standard output for text.
    static std::string written(const std::string &text)
    {
        std::fflush(stdout);
        int saved = dup(1);
        std::FILE *capture = std::tmpfile();
        dup2(fileno(capture), 1);
        pf_console_write(1, text.data(), text.size());
        dup2(saved, 1);
        close(saved);
        std::rewind(capture);
        std::string out;
        for (int c; (c = std::fgetc(capture)) != EOF;)
            out += static_cast<char>(c);
        std::fclose(capture);
        return out;
    }
};

struct text_case {
    const char *cp949;
    const char *utf8;
};

// Hangul syllables, a Latin run and the extended characters of code page 949.
const text_case both_ways[] = {
    {"\xc8\xab\xb1\xe6\xb5\xbf", "\xed\x99\x8d\xea\xb8\xb8\xeb\x8f\x99"},  // 홍길동
    {"ID(3): \xc0\xcc\xb8\xa7", "ID(3): \xec\x9d\xb4\xeb\xa6\x84"},         // ID(3): 이름
    {"\x81\x41", "\xea\xb0\x82"},                                        // 갂, beyond EUC-KR
    {"", ""},
};

TEST_F(Utf8Console, OutputIsConvertedToUtf8)
{
    for (const auto &c : both_ways)
        EXPECT_EQ(written(c.cp949), c.utf8) << c.cp949;
}

TEST_F(Utf8Console, OutputThatDoesNotConvertShowsAReplacement)
{
    // A lone lead byte at the end and a byte no character starts with.
    EXPECT_EQ(written("ok\xc8"), "ok?");
    EXPECT_EQ(written("a\xff" "b"), "a?b");
    // An unassigned pair, which glibc's converter reports only after stepping
    // past it: nothing after it may be lost, inside a text or at its end.
    EXPECT_EQ(written("\xa2\xe8, IP=10.0.0.7"), "?, IP=10.0.0.7");
    EXPECT_EQ(written("ok\xa2\xe8"), "ok?");
}

// After a byte that does not convert, only that byte is replaced: what follows
// it is read again on its own, unless it really is the pair's second byte.
TEST_F(Utf8Console, OutputStepsOverABadByteAlone)
{
    const text_case cases[] = {
        {"AB\xb0 CD\xff\n\x81\nEF", "AB? CD?\n?\nEF"},  // a station reply
        {"\xb0\n", "?\n"},                                // a line end right after a lead
        {"\xc9" "Ax", "?x"},                                // a pair in form, with no character
        {"\xc9\xa1x", "?x"},                               // a whole pair without a character
        {"\xb0\x80\xb0\xa1", "??\xea\xb0\x80"},       // 0x80 is no trail; then 가
        {"\xff\xc8\xab", "?\xed\x99\x8d"},              // 0xFF, then 홍
        {"\x80" "abc", "?abc"},
        {"ok\xa2\xe8", "ok?"},                              // a pair without a character, last
        {"\xa2\xe8x\xa2\xe8\n", "?x?\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(written(c.cp949), c.utf8) << c.cp949;
}

TEST_F(Utf8Console, LongOutputIsNeverCutInsideACharacter)
{
    std::string text;
    for (int i = 0; i < 400; i++)
        text += "a\xc8\xab";
    std::string want;
    for (int i = 0; i < 400; i++)
        want += "a\xed\x99\x8d";
    EXPECT_EQ(written(text), want);
}

TEST_F(Utf8Console, ArgumentsAreConvertedToCodePage949)
{
    for (const auto &c : both_ways) {
        char out[40];
        int want = static_cast<int>(std::string(c.cp949).size());
        ASSERT_EQ(pf_console_to_wire(c.utf8, out, sizeof out), want);
        EXPECT_EQ(std::string(out), c.cp949);
    }
}

TEST_F(Utf8Console, ArgumentsWithoutACodePage949FormOrRoomAreRefused)
{
    char out[8];
    EXPECT_EQ(pf_console_to_wire("kim\xf0\x9f\x98\x80", out, sizeof out), -1);  // an emoji
    const char four_syllables[] = "\xed\x99\x8d\xea\xb8\xb8\xeb\x8f\x99\xed\x99\x8d";
    EXPECT_EQ(pf_console_to_wire(four_syllables, out, sizeof out), -1)
        << "8 bytes of code page 949 do not fit 8 bytes with the zero";
    EXPECT_EQ(pf_console_to_wire("abcdefg", out, sizeof out), 7);
}

// What the station hands a started program as text (the SSH password): whole
// or not at all, never cut and never with a replacement in it.
TEST_F(Utf8Console, TextsForAProgramAreConvertedToUtf8)
{
    for (const auto &c : both_ways) {
        char out[40];
        int want = static_cast<int>(std::string(c.utf8).size());
        ASSERT_EQ(pf_console_from_wire(c.cp949, out, sizeof out), want);
        EXPECT_EQ(std::string(out), c.utf8);
    }
}

TEST_F(Utf8Console, TextsForAProgramWithoutAUtf8FormOrRoomAreRefused)
{
    char out[10];
    EXPECT_EQ(pf_console_from_wire("pw\xb0", out, sizeof out), -1);    // a lone lead byte
    EXPECT_EQ(pf_console_from_wire("\xff\xff", out, sizeof out), -1);  // no such character
    const char three[] = "\xba\xf1\xb9\xd0\xb9\xf8";                   // 비밀번
    EXPECT_EQ(pf_console_from_wire(three, out, sizeof out), 9);
    const char four[] = "\xba\xf1\xb9\xd0\xb9\xf8\xc8\xa3";            // 비밀번호
    EXPECT_EQ(pf_console_from_wire(four, out, sizeof out), -1)
        << "12 bytes of UTF-8 do not fit 10 bytes with the zero";
}

// Standard input as the console layer hands it out: the bytes of every line,
// "[dropped]" where a line was dropped in strict mode, up to the end of input.
std::string read_back(pf_console_mode mode, const std::string &input)
{
    pf_console_init(mode);
    std::FILE *feed = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), feed);
    std::rewind(feed);
    dup2(fileno(feed), 0);
    std::fclose(feed);
    std::clearerr(stdin);
    std::string got;
    for (int c; (c = pf_console_getc()) != PF_CONSOLE_END;)
        got += c == PF_CONSOLE_NO_CP949 ? std::string("[dropped]") : std::string(1, static_cast<char>(c));
    return got;
}

// text with every run of more than 8 'a' written as "a*N", so that a failure
// at the 4096-byte boundary prints a line that can be read.
std::string shown(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t run = 0;
        while (i + run < text.size() && text[i + run] == 'a')
            run++;
        if (run > 8) {
            out += "a*" + std::to_string(run);
            i += run;
        } else {
            out += text[i++];
        }
    }
    return out;
}

struct input_case {
    const char *what;
    std::string utf8;
    std::string lossy;   // what PF_CONSOLE_LOSSY gives
    std::string strict;  // what PF_CONSOLE_STRICT gives
};

const std::string A4095(4095, 'a');
const std::string HAN_UTF8 = "\xed\x95\x9c";  // 한
const std::string HAN_CP949 = "\xc7\xd1";

TEST_F(Utf8Console, InputStepsOverABadByteAlone)
{
    const input_case cases[] = {
        {"two operator answers", "ab\xe3\n0\n", "ab?\n0\n", "[dropped]0\n"},
        {"a whole character", HAN_UTF8 + "\n", HAN_CP949 + "\n", HAN_CP949 + "\n"},
        {"a cut character, then a letter", "\xed\x95" "A\n", "?A\n", "[dropped]"},
        {"continuation bytes alone", "\x80\x80\n", "??\n", "[dropped]"},
        {"no code page 949 form", "\xf0\x9f\x98\x80x\n", "?x\n", "[dropped]"},
        {"a cut character at the end of input", "a\xed\x95", "a?", "[dropped]"},
        {"zero byte kept", std::string("a\0b\n", 4), std::string("a\0b\n", 4),
         std::string("a\0b\n", 4)},
    };
    for (const input_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_back(PF_CONSOLE_LOSSY, c.utf8), c.lossy);
        EXPECT_EQ(read_back(PF_CONSOLE_STRICT, c.utf8), c.strict);
    }
}

// Input is read in pieces of 4096 bytes: a character that the piece's end
// cuts is finished from the next piece.
TEST_F(Utf8Console, InputCharacterAcrossTheReadBoundary)
{
    const input_case cases[] = {
        {"cut after its first byte", A4095 + HAN_UTF8 + "\n", A4095 + HAN_CP949 + "\n",
         A4095 + HAN_CP949 + "\n"},
        {"cut after two bytes", A4095.substr(1) + HAN_UTF8 + "\n",
         A4095.substr(1) + HAN_CP949 + "\n", A4095.substr(1) + HAN_CP949 + "\n"},
        {"ends the piece whole", A4095.substr(2) + HAN_UTF8 + HAN_UTF8 + "\n",
         A4095.substr(2) + HAN_CP949 + HAN_CP949 + "\n",
         A4095.substr(2) + HAN_CP949 + HAN_CP949 + "\n"},
        {"cut, then the input ends", A4095 + "\xed", A4095 + "?", A4095 + "[dropped]"},
        {"cut, then a line end", A4095 + "\xed\n", A4095 + "?\n", A4095 + "[dropped]"},
        {"four bytes without a form, cut", A4095 + "\xf0\x9f\x98\x80\n", A4095 + "?\n",
         A4095 + "[dropped]"},
        {"a bad byte at the boundary is no start", A4095 + "\x80" + HAN_UTF8 + "\n",
         A4095 + "?" + HAN_CP949 + "\n", "[dropped]" + HAN_CP949 + "\n"},
    };
    for (const input_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shown(read_back(PF_CONSOLE_LOSSY, c.utf8)), shown(c.lossy));
        EXPECT_EQ(shown(read_back(PF_CONSOLE_STRICT, c.utf8)), shown(c.strict));
    }
}

} // namespace
