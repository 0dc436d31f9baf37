// Code page 949 text away from the console: the check that a text is
// well-formed, and the conversions to and from UTF-8 that files and web
// pages (a page title) need.
//
// Windows converts through MultiByteToWideChar/WideCharToMultiByte with code
// page 949; POSIX through iconv's CP949. Every call is safe from any thread.
#pragma once

#include <cstddef>

// True when text[0..len-1] is well-formed code page 949 as the system's
// strict converter reads it (MB_ERR_INVALID_CHARS on Windows). An empty text
// is well-formed.
bool pf_cp949_valid(const char *text, std::size_t len);

// Converts code page 949 to UTF-8 in out (size bytes, zero-terminated).
// A byte that does not convert becomes '?'; output that does not fit is cut
// at a whole character. Returns the length written.
std::size_t pf_cp949_to_utf8(const char *in, std::size_t len, char *out, std::size_t size);

// Converts UTF-8 to code page 949 in out (size bytes, zero-terminated).
// A character without a code page 949 form, or a byte that is not UTF-8,
// becomes '?'; output that does not fit is cut at a whole character.
// Returns the length written.
std::size_t pf_utf8_to_cp949(const char *in, std::size_t len, char *out, std::size_t size);
