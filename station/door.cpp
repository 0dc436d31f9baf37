// The door: every connection is accepted as soon as it comes and its thread
// started at once, so that it reads its request and takes its place in the
// station lock's line in the order the requests came, whatever dialogue
// runs. Entering it in the client table (its client ID) needs the station
// lock: a dialogue that ends takes in the listen queue and enters everyone
// who came meanwhile, the accept loop enters those that come between
// dialogues as soon as the lock is free, and a thread whose turn comes
// first enters everyone at the door itself. Each enters them in the order
// they came, so client IDs go in arrival order whoever does it. The accept
// loop never waits for the lock, so a stream of connections can never keep
// a dialogue from its turn.

#include "room.h"
#include "station.h"
#include "texts.h"

#include "pf_thread.h"
#include "protocol.h"

#include <atomic>
#include <cstdio>

namespace {

// Out of descriptors or buffers: the next try comes after this pause.
constexpr int SHORTAGE_WAIT_MS = 100;
// While someone waits at the door, the accept loop looks whether the lock is
// free this often; a dialogue that ends enters them anyway.
constexpr int ENTRY_LOOK_MS = 20;
// Every slot taken (a flood of connections): the next look comes after this.
constexpr int SLOTS_FULL_WAIT_MS = 50;
// A student has at most one reply in flight; a small fixed send buffer (the
// system would grow it to megabytes) makes a student who reads nothing meet
// the reply bound within a few hundred replies, not tens of thousands.
constexpr int STUDENT_SEND_BUFFER = 16 * 1024;
// How many connections one take-in accepts at most, so that the ones taken
// get their threads soon.
constexpr int TAKE_IN_MAX = STUDENT_SLOTS;

// What the door remembers of a shortage and of keepalive that cannot be set
// (each told once, by whoever next holds the lock at the door) and of a
// broken listener. Written by the taker (one at a time, see take_in).
struct door {
    pf_socket listener;
    bool shortage_seen;
    std::atomic<bool> shortage_note_due;
    char shortage_why[PF_ERR_LEN];
    char broken_why[PF_ERR_LEN];
    bool keepalive_failed;
    std::atomic<bool> keepalive_note_due;
    char keepalive_why[PF_ERR_LEN];
};
door the_door = {PF_NO_SOCKET, false, {false}, "", "", false, {false}, ""};

// Remembers, once, that keepalive could not be set.
void note_keepalive_failure(const char *err)
{
    if (the_door.keepalive_failed)
        return;
    the_door.keepalive_failed = true;
    std::snprintf(the_door.keepalive_why, sizeof the_door.keepalive_why, "%s", err);
    the_door.keepalive_note_due = true;
}

void note_shortage(const char *err)
{
    if (!the_door.shortage_seen) {
        std::snprintf(the_door.shortage_why, sizeof the_door.shortage_why, "%s", pf_err_reason(err));
        the_door.shortage_seen = true;
        the_door.shortage_note_due = true;
    }
}

// Tells the operator what the door has to tell, each once, however long it
// lasts. Lock held.
void tell_door_notes()
{
    if (the_door.shortage_note_due.exchange(false))
        console_note("cannot take new connections for now (%s): trying again every %d ms",
                     the_door.shortage_why, SHORTAGE_WAIT_MS);
    // A PC that crashes or loses its cable then keeps its place until the
    // station ends.
    if (the_door.keepalive_note_due.exchange(false))
        console_note("keepalive cannot be set on student connections (%s): a PC that crashes or "
                     "loses its cable keeps its place in the room",
                     the_door.keepalive_why);
}

bool door_note_due()
{
    return the_door.shortage_note_due || the_door.keepalive_note_due;
}

// Starts the thread of a connection just put at the door.
void start_thread(int slot, pf_socket conn)
{
    char err[PF_ERR_LEN];
    if (pf_keepalive(conn, PROTO_KEEPALIVE_IDLE_S, PROTO_KEEPALIVE_INTERVAL_S, PROTO_KEEPALIVE_PROBES,
                     err) != 0)
        note_keepalive_failure(err);
    pf_set_send_buffer(conn, STUDENT_SEND_BUFFER);
    pf_thread t = pf_thread_start(serve_student, student_start_of(slot));
    if (t == PF_NO_THREAD)
        report_fatal(TEXT_THREAD_ERROR);
    pf_thread_detach(t);
}

// Takes in everyone who waits in the system's listen queue, in the order
// they came, as long as slots are free. The whole queue is accepted first
// and the threads started after: under Wine, starting each between two
// accepts made some of the later ones fail with a reset. Returns how the
// last accept went.
pf_accept_result take_in_the_queue()
{
    static pf_socket taken[TAKE_IN_MAX];
    static int taken_slot[TAKE_IN_MAX];
    int count = 0;
    pf_accept_result got = PF_ACCEPT_AGAIN;
    while (count < TAKE_IN_MAX && slot_free()) {
        pf_socket conn = PF_NO_SOCKET;
        char err[PF_ERR_LEN] = "";
        char address[PF_ADDRESS_SIZE] = "";
        got = pf_accept_within(the_door.listener, 0, &conn, err, address);
        if (got == PF_ACCEPT_SHORTAGE)
            note_shortage(err);
        if (got == PF_ACCEPT_BROKEN)
            std::snprintf(the_door.broken_why, sizeof the_door.broken_why, "%s", pf_err_reason(err));
        if (got != PF_ACCEPTED)
            break;
        int slot = slot_open(conn, address);
        if (slot < 0) {
            pf_close(conn);
            break;
        }
        taken[count] = conn;
        taken_slot[count] = slot;
        count++;
    }
    for (int i = 0; i < count; i++)
        start_thread(taken_slot[i], taken[i]);
    return got;
}

// One taker at a time, the accept loop or a dialogue as it ends, so that
// arrival numbers follow the listen queue's order.
std::atomic_flag taking = ATOMIC_FLAG_INIT;

pf_accept_result take_in()
{
    while (taking.test_and_set())
        pf_sleep_ms(1);
    pf_accept_result got = take_in_the_queue();
    taking.clear();
    return got;
}

[[noreturn]] void listener_broken(const char *why)
{
    report_fatal_detail("accept() error", "listening socket: %s", why);
}

// Enters who waits at the door when the lock is free this moment; when it is
// not, whoever holds it or waits for it lets them in.
void enter_if_lock_free()
{
    if (!door_note_due() && !someone_at_the_door())
        return;
    if (!pf_lock_try())
        return;
    tell_door_notes();
    enter_door_students();
    pf_unlock();
}

} // namespace

void let_in_waiting_students()
{
    pf_lock_required(__func__);
    // A broken listener or a shortage is the accept loop's to tell.
    if (the_door.listener != PF_NO_SOCKET && slot_free())
        (void)take_in();
    enter_door_students();
}

// Only a failure of the listening socket itself ends the station: a reset or
// a shortage is about one connection or one moment.
[[noreturn]] void accept_students(pf_socket listener)
{
    the_door.listener = listener;
    for (;;) {
        bool waiting = someone_at_the_door() || door_note_due();
        char err[PF_ERR_LEN];
        int ready = slot_free() ? pf_wait_connection(listener, waiting ? ENTRY_LOOK_MS : -1, err)
                                : 0;
        if (ready < 0)
            listener_broken(pf_err_reason(err));
        pf_accept_result got = PF_ACCEPT_AGAIN;
        if (ready > 0)
            got = take_in();
        if (got == PF_ACCEPT_BROKEN)
            listener_broken(the_door.broken_why);
        enter_if_lock_free();
        // A shortage passes (a student leaves, the system frees buffers).
        if (got == PF_ACCEPT_SHORTAGE)
            pf_sleep_ms(SHORTAGE_WAIT_MS);
        else if (!slot_free())
            pf_sleep_ms(SLOTS_FULL_WAIT_MS);
    }
}
