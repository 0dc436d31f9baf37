// The console: code page 949 text in, code page 949 text out.
//
// On Windows console bytes are code page 949 unchanged. On POSIX, under a
// UTF-8 locale, output is converted from code page 949 to UTF-8 and input from
// UTF-8 to code page 949; under any other locale bytes pass unchanged.
#pragma once

#include "pf_socket.h"

#include <cstddef>

// What pf_console_getc gives besides a byte.
constexpr int PF_CONSOLE_END = -1;       // standard input has ended
constexpr int PF_CONSOLE_NO_CP949 = -2;  // a typed line had no code page 949 form and was dropped

// How input that has no code page 949 form is treated.
enum pf_console_mode {
    PF_CONSOLE_LOSSY,   // each such character becomes '?'
    PF_CONSOLE_STRICT,  // the whole line is dropped and PF_CONSOLE_NO_CP949 reported once
};

// Sets up conversion for this process; call once before any other console call.
void pf_console_init(pf_console_mode mode);

// Writes len code page 949 bytes to standard output (stream 1) or standard
// error (stream 2) and flushes at once, so a prompt is visible before any wait.
void pf_console_write(int stream, const char *text, std::size_t len);

// Converts a text in the console's encoding (a command-line argument, say)
// into code page 949 in out (size bytes, zero-terminated). Returns its length,
// or -1 when it has no code page 949 form or does not fit.
int pf_console_to_wire(const char *text, char *out, std::size_t size);

// Converts a code page 949 text into the console's encoding, the form that a
// program started from this console reads as text (UTF-8 under a UTF-8 locale
// on POSIX; the bytes unchanged elsewhere), in out (size bytes,
// zero-terminated). Returns its length, or -1 when it has no form there or
// does not fit: never a text cut or with a replacement in it.
int pf_console_from_wire(const char *text, char *out, std::size_t size);

// The next byte of standard input as code page 949 (0 to 255), or one of the
// PF_CONSOLE_ values. Line ends read as '\n' on every platform.
int pf_console_getc();

// On a real terminal (a POSIX tty, a Windows console) throws away what was
// typed and not yet read; input from a pipe or a file keeps every byte.
void pf_console_discard_typeahead();

// From this call on, every wait for standard input also watches connection s:
// as soon as its peer has closed it (or it has failed) while the program waits
// for input, notice (code page 949) goes to standard error, s is closed and the
// process ends at once with status 0, whichever thread noticed. Bytes that
// arrive on s during such a wait are dropped, since nothing asked for them;
// outside the waits s is left alone. Call once, before the first read.
void pf_console_watch_peer(pf_socket s, const char *notice);

// What makes typed text reach this program as code page 949, as a short ASCII
// text for a message to a user whose input did not: the locale on POSIX, the
// console's code page on Windows.
const char *pf_console_input_advice();
