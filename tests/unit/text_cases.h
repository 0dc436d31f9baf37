// The byte-string cases for code page 949 text away from the console, shared
// by the native unit test and the Win32 check under Wine, so that both
// converters are held to one table.
#pragma once

#include <cstddef>

struct text_validity_case {
    const char *bytes;
    std::size_t len;
    bool valid;
};

const text_validity_case TEXT_VALIDITY_CASES[] = {
    {"", 0, true},
    {"kim 10.0.0.1", 12, true},
    {"\xB0\xA1", 2, true},      // a Hangul syllable
    {"\xB0", 1, false},         // a lead byte at the end
    {"x\xB0", 2, false},        // ... after a value
    {"\xB0 ", 2, false},        // a lead byte before a blank
    {"\xFF", 1, false},         // never a lead byte
    {"\xB0\xA1\xB0", 3, false},
    {"\x81\x41", 2, true},      // an extended pair with a letter trail
};

enum text_direction { TO_UTF8, FROM_UTF8 };

struct text_conversion_case {
    text_direction direction;
    const char *in;
    std::size_t in_len;
    std::size_t size;  // room given for the output, its zero byte included
    const char *out;
};

const text_conversion_case TEXT_CONVERSION_CASES[] = {
    {TO_UTF8, "abc", 3, 16, "abc"},
    {TO_UTF8, "\xB0\xA1", 2, 16, "\xEA\xB0\x80"},
    {TO_UTF8, "A\xB0 B", 4, 16, "A? B"},   // the blank after a bad lead byte stays
    {TO_UTF8, "A\xFF\n", 3, 16, "A?\n"},
    {TO_UTF8, "ok\xA2\xE8", 4, 16, "ok?"},  // a pair without a character, at the end
    {TO_UTF8, "\xA2\xE8x\n", 4, 16, "?x\n"},
    {TO_UTF8, "A\x81\n", 3, 16, "A?\n"},     // the line end after a bad lead byte stays
    {TO_UTF8, "\xB0\xA1\xB0\xA1", 4, 5, "\xEA\xB0\x80"},  // cut at a whole character
    {TO_UTF8, "", 0, 4, ""},
    {FROM_UTF8, "abc", 3, 16, "abc"},
    {FROM_UTF8, "\xEA\xB0\x80", 3, 16, "\xB0\xA1"},
    {FROM_UTF8, "\xF0\x9F\x98\x80!", 5, 16, "?!"},  // no code page 949 form
    {FROM_UTF8, "a\xE3\n", 3, 16, "a?\n"},          // a cut sequence before a line end
    {FROM_UTF8, "\xC3x", 2, 16, "?x"},
    {FROM_UTF8, "\xEA\xB0\x80\xEA\xB0\x80", 6, 4, "\xB0\xA1"},
};
