// The student console as the menu uses it: whole texts out, one line in.
// Everything goes through pf_console_*, which converts to and from the
// terminal's encoding; the client itself sees only code page 949 bytes.
#pragma once

#include <cstddef>

enum client_line {
    LINE_READ,      // a line, or the first part of a longer one, is in the buffer
    LINE_END,       // standard input has ended and nothing was read
    LINE_NO_CP949,  // the typed line had no code page 949 form and was dropped
};

// Writes a zero-terminated code page 949 text to standard output, flushed.
void client_print(const char *text);
// The same on standard error.
void client_print_error(const char *text);

// Reads at most size - 1 bytes, stopping after a line end, and zero-terminates
// them in line. *len gets the byte count and *whole tells whether the line
// ended within them (a line end, or the end of input); when the buffer filled
// first, the rest of the line stays for the next read.
client_line client_read_line(char *line, std::size_t size, std::size_t *len, bool *whole);

// Reads and drops what is left of the current line, up to its line end.
void client_skip_line();
