// The operator console: how the station prints prompts and notes, reads
// numbers and lines, waits for the launch line and reads verdicts. It reads
// and prints only, through the station's I/O table; what a dialogue does
// around it lives in dialogue.cpp.

#include "station.h"

#include "pf_console.h"
#include "protocol.h"

#include <cstdarg>
#include <cstdio>

namespace {

constexpr int NOTHING_PUSHED = -100;
int pushed_back = NOTHING_PUSHED;
bool input_ended = false;
// Whether the last byte taken from the console ended a line (true before any).
bool input_at_line_start = true;
// Set when a dialogue starts: its first read drops what is left of the line
// that held the last answer, so "1 wrong address" answers one prompt only.
bool answer_line_rest_due = false;

int next_console_byte()
{
    if (pushed_back != NOTHING_PUSHED) {
        int c = pushed_back;
        pushed_back = NOTHING_PUSHED;
        return c;
    }
    if (input_ended)
        return PF_CONSOLE_END;
    int c;
    do
        c = station_io.console_getc();
    while (c == PF_CONSOLE_NO_CP949);
    if (c == PF_CONSOLE_END)
        input_ended = true;
    return c;
}

void drop_answer_line_rest()
{
    answer_line_rest_due = false;
    if (pushed_back == NOTHING_PUSHED && input_at_line_start)
        return;
    int c;
    do
        c = next_console_byte();
    while (c != '\n' && c != PF_CONSOLE_END);
    input_at_line_start = true;
}

// The next console byte, or PF_CONSOLE_END. Once input has ended it stays ended.
int console_getc()
{
    if (answer_line_rest_due)
        drop_answer_line_rest();
    int c = next_console_byte();
    if (c != PF_CONSOLE_END)
        input_at_line_start = c == '\n';
    return c;
}

void console_ungetc(int c)
{
    pushed_back = c;
}

bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

void drop_rest_of_line()
{
    int c;
    do
        c = console_getc();
    while (c != '\n' && c != PF_CONSOLE_END);
}

} // namespace

namespace {

// Whether the last byte on standard output was a line end, so that an added
// line never lands inside a prompt or a launch line.
bool output_at_line_start = true;

void console_write_out(const char *text, std::size_t len)
{
    if (len == 0)
        return;
    station_io.console_write(1, text, len);
    output_at_line_start = text[len - 1] == '\n';
}

// Formats into text (size bytes); the length, cut to fit, or -1.
__attribute__((format(printf, 3, 0))) long format_text(char *text, std::size_t size,
                                                      const char *format, va_list ap)
{
    int n = std::vsnprintf(text, size, format, ap);
    if (n < 0)
        return -1;
    return static_cast<std::size_t>(n) < size ? n : static_cast<long>(size - 1);
}

} // namespace

void console_print(const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    long len = format_text(text, sizeof text, format, ap);
    va_end(ap);
    if (len > 0)
        console_write_out(text, static_cast<std::size_t>(len));
}

void console_note(const char *format, ...)
{
    char text[1024];
    text[0] = '#';
    text[1] = ' ';
    va_list ap;
    va_start(ap, format);
    long len = format_text(text + 2, sizeof text - 3, format, ap);
    va_end(ap);
    if (len < 0)
        return;
    std::size_t n = 2 + static_cast<std::size_t>(len);
    text[n++] = '\n';
    if (!output_at_line_start)
        console_write_out("\n", 1);
    console_write_out(text, n);
}

bool read_console_integer(int *value)
{
    int c;
    do
        c = console_getc();
    while (c != PF_CONSOLE_END && c < 256 && proto_is_space(static_cast<char>(c)));
    if (c == PF_CONSOLE_END)
        return false;
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = console_getc();
    }
    if (!is_digit(c)) {
        // Left in place, a stray word would answer every later prompt too.
        if (c != '\n' && c != PF_CONSOLE_END)
            drop_rest_of_line();
        return false;
    }
    long long v = 0;
    for (; is_digit(c); c = console_getc()) {
        if (v <= 2147483648LL)
            v = v * 10 + (c - '0');
    }
    if (c != PF_CONSOLE_END)
        console_ungetc(c);
    v = negative ? -v : v;
    if (v > 2147483647LL)
        v = 2147483647LL;
    if (v < -2147483648LL)
        v = -2147483648LL;
    *value = static_cast<int>(v);
    return true;
}

int read_console_line(char *line)
{
    int len = 0;
    while (len < CONSOLE_LINE_SIZE - 1) {
        int c = console_getc();
        if (c == PF_CONSOLE_END)
            break;
        line[len++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    line[len] = '\0';
    return (len == 0 && input_ended) ? -1 : len;
}

bool ask_approval(const char *prompt)
{
    console_print("%s", prompt);
    int answer;
    bool number = read_console_integer(&answer);
    if (number && answer == 0)
        return true;
    // 1 is the refusal the prompt offers; anything else (a typo such as o for
    // 0) refuses too, and the operator is told, so it never passes unnoticed.
    if (!(number && answer == 1) && !console_closed())
        console_note("refused: the answer was not 0, and only 0 approves");
    return false;
}

namespace {

// True when the next read begins a line the operator typed after the prompt,
// not the rest of a line that held an earlier answer ("0" and its line end).
bool next_read_starts_line()
{
    if (answer_line_rest_due)
        drop_answer_line_rest();
    return pushed_back == NOTHING_PUSHED && input_at_line_start;
}

bool is_empty_line(const char *line, int len)
{
    return (len == 1 && line[0] == '\n') || (len == 2 && line[0] == '\r' && line[1] == '\n');
}

} // namespace

launch_choice await_launch_choice(const char *opens, int suggested)
{
    char line[CONSOLE_LINE_SIZE];
    bool told = false;
    for (;;) {
        bool typed = next_read_starts_line();
        int len = read_console_line(line);
        if (len < 0)
            return LAUNCH_CONSOLE_ENDED;
        if (line[0] == 'n')
            return LAUNCH_OPEN;
        if (!typed)
            continue;
        if (suggested != 0 && is_empty_line(line, len))
            return LAUNCH_TAKE_SUGGESTION;
        if (told)
            continue;
        told = true;
        if (suggested != 0)
            console_note("type n and Enter to open %s, or Enter alone to give verdict %d", opens,
                         suggested);
        else
            console_note("type n and Enter to open %s", opens);
    }
}

bool await_launch_line(const char *opens)
{
    return await_launch_choice(opens, 0) == LAUNCH_OPEN;
}

bool read_verdict_once(const char *prompt, int *verdict, int suggested, bool *taken)
{
    console_print("%s", prompt);
    if (taken != nullptr)
        *taken = false;
    if (suggested != 0 && next_read_starts_line()) {
        int c = console_getc();
        if (c == '\n') {
            console_note("verdict %d, as suggested", suggested);
            *verdict = suggested;
            if (taken != nullptr)
                *taken = true;
            return true;
        }
        if (c != PF_CONSOLE_END)
            console_ungetc(c);
    }
    return read_console_integer(verdict);
}

int read_verdict_until_valid(const char *prompt, int suggested, bool *taken)
{
    console_print("%s", prompt);
    if (taken != nullptr)
        *taken = false;
    char line[CONSOLE_LINE_SIZE];
    for (;;) {
        bool typed = next_read_starts_line();
        int len = read_console_line(line);
        if (len < 0)
            return 0;
        int verdict;
        if (proto_leading_integer(line, static_cast<std::size_t>(len), &verdict) && verdict >= 1 &&
            verdict <= 4)
            return verdict;
        if (typed && suggested != 0 && is_empty_line(line, len)) {
            console_note("verdict %d, as suggested", suggested);
            if (taken != nullptr)
                *taken = true;
            return suggested;
        }
        // Passed over as ever; said, so the operator never waits on a typo.
        if (typed)
            console_note("not a verdict: type a number from 1 to 4 and Enter");
    }
}

bool console_closed()
{
    return input_ended;
}

void console_begin_answers()
{
    pf_console_discard_typeahead();
    answer_line_rest_due = true;
}

void console_reset()
{
    pushed_back = NOTHING_PUSHED;
    input_ended = false;
    input_at_line_start = true;
    answer_line_rest_due = false;
    output_at_line_start = true;
}
