// The dialogue: what every handler's conversation with the operator runs in.
// It takes the station lock and gives it up, follows whether its student is
// still there, writes its row to the grading record, tells the room, lets in
// who came meanwhile, and sends the one reply. The console only reads and
// prints; the door only lets in. Both are called from here, never the other
// way round.

#include "room.h"
#include "station.h"

#include "pf_console.h"
#include "pf_process.h"
#include "pf_thread.h"
#include "protocol.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A student thread serves one connection, so its stall is the thread's: the
// bound runs from the first reply that found no room, not afresh for each.
thread_local pf_send_stall reply_stall = {0};

int send_within_bound(pf_socket s, const void *buf, std::size_t len)
{
    return pf_send_within(s, buf, len, REPLY_SEND_WAIT_MS, &reply_stall);
}

} // namespace

station_io_calls station_io = {pf_console_getc, pf_console_write, send_within_bound,
                               pf_launch_with_secret, pf_peer_gone};

namespace {

// The dialogue that holds the station lock: its student, for the looks
// before each launch and the verdict, what it is, and whether that student is
// already known to be gone.
pf_socket dialogue_conn = PF_NO_SOCKET;
int dialogue_client = -1;
request_kind dialogue_kind = REQUEST_REGISTRATION;
bool dialogue_student_gone = false;

// What the console calls each kind of dialogue.
const char *const dialogue_names[] = {"registration", "web server check", "virtual machine check"};
static_assert(sizeof dialogue_names / sizeof dialogue_names[0] == REQUEST_KINDS,
              "one console name per request kind");

} // namespace

bool student_gone_before(const char *stopped)
{
    pf_lock_required(__func__);
    if (dialogue_student_gone)
        return true;
    if (dialogue_conn == PF_NO_SOCKET || !station_io.peer_gone(dialogue_conn))
        return false;
    dialogue_student_gone = true;
    console_note("ID(%d) has left during this %s: %s", dialogue_client,
                 dialogue_names[dialogue_kind], stopped);
    return true;
}

bool dialogue_student_left()
{
    return dialogue_student_gone;
}

int dialogue_client_id()
{
    return dialogue_client;
}

namespace {

const char verdict_not_asked[] = "the verdict is not asked";

} // namespace

bool ask_verdict_once(const char *prompt, int *verdict, int suggested, bool *taken)
{
    if (student_gone_before(verdict_not_asked))
        return false;
    return read_verdict_once(prompt, verdict, suggested, taken);
}

int ask_verdict_until_valid(const char *prompt, int suggested, bool *taken)
{
    if (student_gone_before(verdict_not_asked))
        return 0;
    return read_verdict_until_valid(prompt, suggested, taken);
}

void dialogue_reset()
{
    dialogue_conn = PF_NO_SOCKET;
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

bool begin_dialogue(pf_socket conn, int client_id, request_kind kind)
{
    // A student thread has taken its turn before it dispatched the request;
    // a handler called on its own takes it here.
    if (!pf_lock_held())
        pf_lock_wait(room_draw_turn(client_id, -1, conn, kind));
    room_note_dialogue(client_id, kind);
    console_begin_answers();
    dialogue_conn = conn;
    dialogue_client = client_id;
    dialogue_kind = kind;
    dialogue_student_gone = false;
    // One whose place went to a newcomer was seen gone already.
    if (!client_held_apart(client_id) && !station_io.peer_gone(conn))
        return true;
    console_note("ID(%d) had left before their %s came up: skipped, nothing asked", client_id,
                 dialogue_names[kind]);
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
        std::snprintf(detail, sizeof detail, "%s%s", DETAIL_NOT_DELIVERED, words);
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
    // A reply that times out ends the connection: its thread says so in its
    // last turn, ahead of the waiting dialogues.
    if (reply != nullptr)
        send_reply(conn, reply);
}
