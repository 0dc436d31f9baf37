// Conversion through iconv that the POSIX console and text files share: what
// happens at a character that does not convert, and where a character ends.
// Internal to platform/posix: Windows converts with its own calls in
// win32/text.cpp and win32/console.cpp, so this has no counterpart there.
#pragma once

#include <cstddef>
#include <iconv.h>

// Bytes that the character at p (left bytes remain) takes when it does not
// convert: the bad byte alone, unless what follows really continues it, so a
// line end or a letter after a broken character is never swallowed with it.
//   code page 949: a lead 0x81..0xFE with a second byte 0x41..0x5A,
//                  0x61..0x7A or 0x81..0xFE ("\xb0\xa1" is one, "\xb0 " is not)
//   UTF-8:         a lead byte with the continuation bytes 0x80..0xBF that
//                  follow it, up to the width the lead gives ("\xe3\n" is one byte)
std::size_t pf_cp949_bad_width(const unsigned char *p, std::size_t left);
std::size_t pf_utf8_bad_width(const unsigned char *p, std::size_t left);
using pf_bad_width = std::size_t (*)(const unsigned char *p, std::size_t left);

// Converts in[0..len-1] with cd into out, at most room bytes, no zero byte
// added. A character that does not convert becomes '?', and width (one of the
// two above, for cd's source encoding) says how far it reaches; with strict
// the result is -1 instead. Output that does not fit is cut at a whole
// character. Returns the length written. The caller keeps cd from other
// threads.
long pf_iconv_convert(iconv_t cd, pf_bad_width width, const char *in, std::size_t len, char *out,
                      std::size_t room, bool strict);

// The bytes at the end of p[0..len-1] that begin a UTF-8 character and could
// still be finished by the bytes that come next: 0 to 3. "a\xed\x95" gives 2;
// "a\xed\x95\x9c", "a" and "a\xed A" give 0.
std::size_t pf_utf8_unfinished(const char *p, std::size_t len);
