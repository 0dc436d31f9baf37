/*
 * Passes whole texts out and gathers typed bytes one at a time into a bounded, zero-terminated
 * line. When client_read_line fills its buffer first, the tail stays pending until
 * client_skip_line drains it.
 */
#include "client_console.h"

#include "pf_console.h"

#include <cstring>

void client_print(const char *text)
{
    pf_console_write(1, text, std::strlen(text));
}

void client_print_error(const char *text)
{
    pf_console_write(2, text, std::strlen(text));
}

client_line client_read_line(char *line, std::size_t size, std::size_t *len, bool *whole)
{
    std::size_t n = 0;
    bool ended = false;
    *whole = false;
    // One byte stays free for the zero byte.
    while (n + 1 < size) {
        int c = pf_console_getc();
        if (c == PF_CONSOLE_NO_CP949) {
            // The layer dropped the whole line; what came before it goes too.
            line[0] = '\0';
            *len = 0;
            return LINE_NO_CP949;
        }
        if (c == PF_CONSOLE_END) {
            ended = true;
            break;
        }
        line[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    line[n] = '\0';
    *len = n;
    *whole = ended || (n > 0 && line[n - 1] == '\n');
    return (ended && n == 0) ? LINE_END : LINE_READ;
}

void client_skip_line()
{
    for (;;) {
        int c = pf_console_getc();
        // A dropped line or ended input has no line end left to wait for.
        if (c == '\n' || c == PF_CONSOLE_END || c == PF_CONSOLE_NO_CP949)
            return;
    }
}
