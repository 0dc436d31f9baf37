// The door: students let in, in the order they came. Every accept happens
// with the station lock held, either by a dialogue as it ends or by the accept
// loop, so a connection that came during a dialogue is entered when that
// dialogue ends whatever the accept loop is doing, and client IDs go in
// arrival order whoever lets the students in. The accept loop takes its turn
// in the lock's ordinary line, first come, first served with the dialogues:
// each dialogue lets in who came before it ends, so the door never needs to
// go ahead of one, and a stream of connections can never keep a dialogue
// from its turn.

#include "station.h"
#include "texts.h"

#include "pf_thread.h"

#include <cstdio>

namespace {

// Out of descriptors or buffers: the next try comes after this pause.
constexpr int SHORTAGE_WAIT_MS = 100;
// How many queued connections one turn at the door takes in at most, so that
// a flood of connections can never keep the station lock for itself; the
// rest come in at the next turn.
constexpr int DOOR_TURN_MAX = 1000;
// A PC that crashed or lost its cable is found out within about 90 s
// (Windows sends 10 probes: about 3 minutes), and its place is freed.
constexpr int KEEPALIVE_IDLE_S = 60;
constexpr int KEEPALIVE_INTERVAL_S = 10;
constexpr int KEEPALIVE_PROBES = 3;
// A student has at most one reply in flight; a small fixed send buffer (the
// system would grow it to megabytes) makes a student who reads nothing meet
// the reply bound within a few hundred replies, not tens of thousands.
constexpr int STUDENT_SEND_BUFFER = 16 * 1024;

// The listening socket, and what the door remembers of a shortage and of
// keepalive that cannot be set (each told once, under the lock) and of a
// broken listener. Lock held, but for the listener, which is set before any
// student thread exists.
struct door {
    pf_socket listener;
    bool shortage_seen;
    bool shortage_note_due;
    char shortage_why[PF_ERR_LEN];
    char broken_why[PF_ERR_LEN];
    bool keepalive_failed;
};
door the_door = {PF_NO_SOCKET, false, false, "", "", false};

// Tells the operator, once, that keepalive could not be set: a PC that
// crashes or loses its cable then keeps its place until the station ends.
void note_keepalive_failure(const char *err)
{
    if (the_door.keepalive_failed)
        return;
    the_door.keepalive_failed = true;
    console_note("keepalive cannot be set on student connections (%s): a PC that crashes or loses "
                 "its cable keeps its place in the room", err);
}

// Enters one accepted connection and starts its student thread. One who left
// while queued takes no place; one beyond the 50th is closed at once, so the
// live students are not disturbed and the newcomer learns it at once. Lock held.
void let_in(pf_socket conn)
{
    char err[PF_ERR_LEN];
    if (pf_keepalive(conn, KEEPALIVE_IDLE_S, KEEPALIVE_INTERVAL_S, KEEPALIVE_PROBES, err) != 0)
        note_keepalive_failure(err);
    pf_set_send_buffer(conn, STUDENT_SEND_BUFFER);
    int client_id = pf_peer_gone(conn) ? -1 : client_table_append(conn);
    if (client_id < 0) {
        pf_close(conn);
        return;
    }
    record_note_peer(client_id, conn);
    pf_thread t = pf_thread_start(serve_student, student_start_of(client_id, conn));
    if (t == PF_NO_THREAD)
        report_fatal(TEXT_THREAD_ERROR);
    pf_thread_detach(t);
}

void note_shortage(const char *err)
{
    if (!the_door.shortage_seen) {
        std::snprintf(the_door.shortage_why, sizeof the_door.shortage_why, "%s", pf_err_reason(err));
        the_door.shortage_seen = true;
        the_door.shortage_note_due = true;
    }
}

// Tells the operator of a shortage once, however long it lasts. Lock held.
void tell_shortage()
{
    if (!the_door.shortage_note_due)
        return;
    console_note("cannot take new connections for now (%s): trying again every %d ms",
                 the_door.shortage_why, SHORTAGE_WAIT_MS);
    the_door.shortage_note_due = false;
}

// Everyone who waits in the system's listen queue is let in now, in the order
// they came. The whole queue is accepted first and entered after: under
// Wine, entering each connection between two accepts made some of the later
// ones fail with a reset. Returns how the last accept went. Lock held.
pf_accept_result let_in_the_queue()
{
    static pf_socket queued[DOOR_TURN_MAX];
    int count = 0;
    pf_accept_result got = PF_ACCEPT_AGAIN;
    while (count < DOOR_TURN_MAX) {
        pf_socket conn = PF_NO_SOCKET;
        char err[PF_ERR_LEN] = "";
        got = pf_accept_within(the_door.listener, 0, &conn, err);
        if (got == PF_ACCEPT_SHORTAGE)
            note_shortage(err);
        if (got == PF_ACCEPT_BROKEN)
            std::snprintf(the_door.broken_why, sizeof the_door.broken_why, "%s", pf_err_reason(err));
        if (got != PF_ACCEPTED)
            break;
        queued[count++] = conn;
    }
    tell_shortage();
    for (int i = 0; i < count; i++)
        let_in(queued[i]);
    return got;
}

[[noreturn]] void listener_broken(const char *why)
{
    report_fatal_detail("accept() error", "listening socket: %s", why);
}

} // namespace

void let_in_waiting_students()
{
    pf_lock_required(__func__);
    // A broken listener or a shortage is the accept loop's to tell.
    if (the_door.listener != PF_NO_SOCKET)
        (void)let_in_the_queue();
}

// Only a failure of the listening socket itself ends the station: a reset or
// a shortage is about one connection or one moment.
[[noreturn]] void accept_students(pf_socket listener)
{
    the_door.listener = listener;
    for (;;) {
        char err[PF_ERR_LEN];
        int ready = pf_wait_connection(listener, -1, err);
        if (ready < 0)
            listener_broken(pf_err_reason(err));
        if (ready == 0)
            continue;
        pf_lock();
        pf_accept_result got = let_in_the_queue();
        if (got == PF_ACCEPT_BROKEN)
            listener_broken(the_door.broken_why);
        pf_unlock();
        // A shortage passes (a student leaves, the system frees buffers).
        if (got == PF_ACCEPT_SHORTAGE)
            pf_sleep_ms(SHORTAGE_WAIT_MS);
    }
}
