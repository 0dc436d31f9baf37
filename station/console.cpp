// The operator console: how the station prints prompts, reads numbers and
// lines, pauses before each launch, reads verdicts, and answers the student.
// Only handlers call these, with the station lock held.

#include "room.h"
#include "station.h"

#include "pf_console.h"
#include "pf_process.h"
#include "pf_thread.h"
#include "protocol.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int send_within_bound(pf_socket s, const void *buf, std::size_t len)
{
    return pf_send_within(s, buf, len, REPLY_SEND_WAIT_MS);
}

} // namespace

station_io_calls station_io = {pf_console_getc, pf_console_write, send_within_bound,
                               pf_launch_with_secret, pf_peer_gone};

namespace {

constexpr int NOTHING_PUSHED = -100;
int pushed_back = NOTHING_PUSHED;
bool input_ended = false;
// Whether the last byte taken from the console ended a line (true before any).
bool input_at_line_start = true;
// Set when a dialogue starts: its first read drops what is left of the line
// that held the last answer, so "1 wrong address" answers one prompt only.
bool answer_line_rest_due = false;

// The dialogue that holds the station lock: its student, for the looks
// before each launch and the verdict, what it is, and whether that student is
// already known to be gone.
pf_socket dialogue_conn = PF_NO_SOCKET;
int dialogue_client = -1;
const char *dialogue_what = "";
bool dialogue_student_gone = false;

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
long format_text(char *text, std::size_t size, const char *format, va_list ap)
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

bool student_gone_before(const char *stopped)
{
    if (dialogue_student_gone)
        return true;
    if (dialogue_conn == PF_NO_SOCKET || !station_io.peer_gone(dialogue_conn))
        return false;
    dialogue_student_gone = true;
    console_note("ID(%d) has left during this %s: %s", dialogue_client, dialogue_what, stopped);
    return true;
}

bool dialogue_student_left()
{
    return dialogue_student_gone;
}

namespace {

const char verdict_not_asked[] = "the verdict is not asked";

} // namespace

bool ask_approval(const char *prompt)
{
    console_print("%s", prompt);
    int answer;
    return read_console_integer(&answer) && answer == 0;
}

bool await_launch_line()
{
    char line[CONSOLE_LINE_SIZE];
    for (;;) {
        if (read_console_line(line) < 0)
            return false;
        if (line[0] == 'n')
            return true;
    }
}

bool ask_verdict_once(const char *prompt, int *verdict)
{
    if (student_gone_before(verdict_not_asked))
        return false;
    console_print("%s", prompt);
    return read_console_integer(verdict);
}

int ask_verdict_until_valid(const char *prompt)
{
    if (student_gone_before(verdict_not_asked))
        return 0;
    console_print("%s", prompt);
    char line[CONSOLE_LINE_SIZE];
    for (;;) {
        int len = read_console_line(line);
        if (len < 0)
            return 0;
        int verdict;
        if (proto_leading_integer(line, static_cast<std::size_t>(len), &verdict) && verdict >= 1 &&
            verdict <= 4)
            return verdict;
    }
}

bool console_closed()
{
    return input_ended;
}

void console_reset()
{
    pushed_back = NOTHING_PUSHED;
    input_ended = false;
    input_at_line_start = true;
    answer_line_rest_due = false;
    dialogue_conn = PF_NO_SOCKET;
    output_at_line_start = true;
}

namespace {

// A student thread serves one connection, so this marks that connection.
thread_local bool reply_timed_out = false;

} // namespace

int send_reply(pf_socket conn, const char *text)
{
    int rc = station_io.send_all(conn, text, proto_message_length(text));
    if (rc == PF_TIMED_OUT) {
        pf_shutdown(conn);
        reply_timed_out = true;
    }
    return rc;
}

bool connection_dropped()
{
    return reply_timed_out;
}

bool begin_dialogue(pf_socket conn, int client_id, const char *what)
{
    room_note_waiting(client_id, what);
    pf_lock();
    room_note_dialogue(client_id, what);
    pf_console_discard_typeahead();
    answer_line_rest_due = true;
    dialogue_conn = conn;
    dialogue_client = client_id;
    dialogue_what = what;
    dialogue_student_gone = false;
    if (!station_io.peer_gone(conn))
        return true;
    console_note("ID(%d) had left before their %s came up: skipped, nothing asked", client_id,
                 what);
    return false;
}

void show_record_notes()
{
    while (const char *note = record_next_note())
        console_note("%s", note);
}

namespace {

// The dialogue's row as it ends. When the console ended during it the student
// gets a failure text whatever it had reached, so the outcome is console-ended
// with that text. A reply due to a student seen gone now (after the operator's
// last answer) keeps its outcome, and its detail says it reached nobody.
// Returns false when the reply due is not to be sent: its student has gone.
bool keep_row(const dialogue_row *row, const char *reply, bool reply_due)
{
    dialogue_row kept = *row;
    if (console_closed()) {
        kept.outcome = OUTCOME_CONSOLE_ENDED;
        kept.detail = reply;
    }
    char detail[CONSOLE_LINE_SIZE + 200];
    if (reply_due && std::strcmp(kept.outcome, OUTCOME_LEFT) != 0 &&
        dialogue_conn != PF_NO_SOCKET &&
        (dialogue_student_gone || station_io.peer_gone(dialogue_conn))) {
        if (!dialogue_student_gone)
            console_note("ID(%d) has left: the reply reaches nobody", dialogue_client);
        dialogue_student_gone = true;
        const char *words = kept.detail ? kept.detail : "";
        while (*words == '\n' || *words == ' ')
            words++;
        std::snprintf(detail, sizeof detail, "%s%s", NOT_DELIVERED, words);
        kept.detail = detail;
        reply_due = false;
    }
    record_dialogue(&kept);
    room_note_outcome(&kept);
    show_record_notes();
    return reply_due;
}

} // namespace

void skip_dialogue(const dialogue_row *row)
{
    keep_row(row, "", false);
    dialogue_conn = PF_NO_SOCKET;
    let_in_waiting_students();
    pf_unlock();
}

void end_dialogue(pf_socket conn, const char *reply, const dialogue_row *row)
{
    // A student seen gone during the dialogue gets no reply, and the row says so.
    dialogue_row left;
    if (dialogue_student_gone) {
        left = *row;
        left.outcome = OUTCOME_LEFT;
        left.detail = LEFT_DURING_DETAIL;
        row = &left;
        reply = nullptr;
    }
    // On disk first: a student who holds a verdict can always find it there.
    if (!keep_row(row, reply != nullptr ? reply : "", reply != nullptr))
        reply = nullptr;
    int client_id = dialogue_client;
    dialogue_conn = PF_NO_SOCKET;
    if (console_closed()) {
        if (reply != nullptr)
            send_reply(conn, reply);
        static const char closed[] = "operator console closed\n";
        station_io.console_write(2, closed, sizeof closed - 1);
        std::exit(1);
    }
    // The send may wait its whole bound for a student who reads nothing: never
    // with the lock, so nobody else waits for it. Only this student's thread
    // sends on its connection, so its replies keep their order. Who came
    // during the dialogue is let in first, ahead of the next dialogue.
    let_in_waiting_students();
    pf_unlock();
    if (reply == nullptr || send_reply(conn, reply) != PF_TIMED_OUT)
        return;
    pf_lock();
    console_note("ID(%d) read nothing for %d s: its reply is dropped and its connection closed",
                 client_id, REPLY_SEND_WAIT_MS / 1000);
    pf_unlock();
}
