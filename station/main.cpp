// Start-up in its fixed order, then the accept loop for the rest of the
// station's life. Every failure on the way ends the station with status 1.

#include "evidence.h"
#include "room.h"
#include "station.h"
#include "texts.h"

#include "pf_console.h"
#include "pf_thread.h"
#include "protocol.h"

#include <cstdlib>
#include <cstring>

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

pf_socket open_listening_socket(const char *port_text)
{
    char why[128];
    pf_socket s = pf_tcp_socket();
    if (s == PF_NO_SOCKET) {
        pf_last_error_text(why, sizeof why);
        report_fatal_detail("socket() error", "listening socket: %s", why);
    }
    auto port = static_cast<std::uint16_t>(leading_number(port_text) & 0xFFFF);
    if (pf_bind_any(s, port) != 0) {
        pf_last_error_text(why, sizeof why);
        report_fatal_detail("bind() error", "port %u: %s", port, why);
    }
    // Students come in bursts (a whole room at the start): the system's
    // longest queue holds them all while a dialogue runs.
    if (pf_listen(s, PF_SOMAXCONN) != 0) {
        pf_last_error_text(why, sizeof why);
        report_fatal_detail("listen() error", "port %u: %s", port, why);
    }
    return s;
}

// What the door remembers of a shortage: it is told once, under the lock.
struct door {
    bool shortage_seen;
    bool shortage_note_due;
    char shortage_why[128];
};

// Enters one accepted connection and starts its student thread. One who left
// while queued takes no place; one beyond the 50th is closed at once, so the
// live students are not disturbed and the newcomer learns it at once. Lock held.
void let_in(pf_socket conn)
{
    pf_keepalive(conn, KEEPALIVE_IDLE_S, KEEPALIVE_INTERVAL_S, KEEPALIVE_PROBES);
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

void note_shortage(door *d)
{
    if (!d->shortage_seen) {
        pf_last_error_text(d->shortage_why, sizeof d->shortage_why);
        d->shortage_seen = true;
        d->shortage_note_due = true;
    }
}

// Tells the operator of a shortage once, however long it lasts. Lock held.
void tell_shortage(door *d)
{
    if (!d->shortage_note_due)
        return;
    console_note("cannot take new connections for now (%s): trying again every %d ms",
                 d->shortage_why, SHORTAGE_WAIT_MS);
    d->shortage_note_due = false;
}

// After waiting out a dialogue: everyone who queued in the system's listen
// queue meanwhile is let in now, in the order they came. The whole queue is
// accepted first and entered after: under Wine, entering each connection
// between two accepts made some of the later ones fail with a reset.
// Lock held.
void let_in_the_queue(door *d, pf_socket listener)
{
    static pf_socket queued[DOOR_TURN_MAX];
    int count = 0;
    while (count < DOOR_TURN_MAX) {
        pf_socket conn = PF_NO_SOCKET;
        pf_accept_result got = pf_accept_within(listener, 0, &conn);
        if (got == PF_ACCEPT_SHORTAGE) {
            note_shortage(d);
            tell_shortage(d);
        }
        if (got != PF_ACCEPTED)
            break;
        queued[count++] = conn;
    }
    for (int i = 0; i < count; i++)
        let_in(queued[i]);
}

// The door takes the station lock ahead of every waiting dialogue
// (pf_lock_first), so a connection accepted while a dialogue runs is entered
// and its thread started when that dialogue ends, however many requests wait
// behind it, and a 51st is closed at that moment. The accept loop enters
// connections itself, on one thread, in the order they came: client IDs go in
// arrival order. Only a failure of the listening socket itself ends the
// station: a reset or a shortage is about one connection or one moment.
[[noreturn]] void accept_students(pf_socket listener)
{
    static door d;
    for (;;) {
        pf_socket conn = PF_NO_SOCKET;
        switch (pf_accept_within(listener, -1, &conn)) {
        case PF_ACCEPTED:
            break;
        case PF_ACCEPT_AGAIN:
            continue;
        case PF_ACCEPT_SHORTAGE:
            // A shortage passes (a student leaves, the system frees buffers).
            note_shortage(&d);
            pf_sleep_ms(SHORTAGE_WAIT_MS);
            if (!d.shortage_note_due)
                continue;
            break;
        case PF_ACCEPT_BROKEN: {
            char why[128];
            pf_last_error_text(why, sizeof why);
            report_fatal_detail("accept() error", "listening socket: %s", why);
        }
        }
        bool waited = pf_lock_first();
        tell_shortage(&d);
        if (conn != PF_NO_SOCKET)
            let_in(conn);
        if (waited)
            let_in_the_queue(&d, listener);
        pf_unlock();
    }
}

void open_dns_link()
{
    char why[128];
    int rc = dns_link_open(-1, why, sizeof why);
    if (rc == 0)
        return;
    char where[32];
    dns_service_address(where, sizeof where);
    report_fatal_detail(rc == DNS_LINK_NO_SOCKET ? "socket() error" : "connect() error",
                        "DNS registration service %s: %s", where, why);
}

} // namespace

int main(int argc, char **argv)
{
    pf_console_init(PF_CONSOLE_LOSSY);
    locate_tools();
    if (argc != 5) {
        console_print("Usage : %s <port> <dnsip> <dnsport> <option>\n", argv[0]);
        return 1;
    }
    read_domain_setting();
    read_evidence_settings();
    if (pf_net_start() != 0)
        report_fatal("WSAStartup() error!");
    if (pf_lock_create() != 0)
        report_fatal("CreateMutex() error");
    read_option(argv[4]);
    record_open_from_setting();
    show_record_notes();
    if (settings.option != 3) {
        settings.dns_addr = pf_inet_addr(argv[2]);
        settings.dns_port = static_cast<std::uint16_t>(leading_number(argv[3]) & 0xFFFF);
        open_dns_link();
    }
    pf_socket listener = open_listening_socket(argv[1]);
    record_set_station_port(pf_local_port(listener));
    note_station_start();
    room_open_from_setting(pf_local_port(listener));
    accept_students(listener);
}
