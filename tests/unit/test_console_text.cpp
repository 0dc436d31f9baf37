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

} // namespace
