// wine_platform: checks the Win32 platform layer where it meets the system, run
// under Wine by tests/e2e/test_wine_platform.py: loopback sockets with ports the
// system chooses, bounded receives and connects, datagrams, the bounded system
// lookup, threads and the station lock.
//
// Standard output, one line per check: "ok <what>" or "fail <what>".
// Exit status 0 when every check held, 1 otherwise. Every wait is bounded.
#include "pf_resolve.h"
#include "pf_socket.h"
#include "pf_thread.h"
#include "wine_check.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

const std::uint32_t LOOPBACK = pf_inet_addr("127.0.0.1");

struct pair {
    pf_socket listener;
    pf_socket client;
    pf_socket server;
    int port;
};

bool open_pair(pair *p)
{
    p->listener = pf_tcp_socket();
    p->client = pf_tcp_socket();
    p->server = PF_NO_SOCKET;
    if (p->listener == PF_NO_SOCKET || p->client == PF_NO_SOCKET ||
        pf_bind_any(p->listener, 0) != 0 || pf_listen(p->listener, 5) != 0) {
        return false;
    }
    p->port = pf_local_port(p->listener);
    if (p->port <= 0 || pf_connect(p->client, LOOPBACK, static_cast<std::uint16_t>(p->port)) != 0) {
        return false;
    }
    p->server = pf_accept(p->listener);
    return p->server != PF_NO_SOCKET;
}

void close_pair(pair *p)
{
    pf_close(p->client);
    pf_close(p->server);
    pf_close(p->listener);
}

void check_addresses()
{
    const unsigned char want[4] = {127, 0, 0, 1};
    check(std::memcmp(&LOOPBACK, want, 4) == 0, "inet_addr gives network byte order");
    check(pf_inet_addr("junk") == 0xFFFFFFFFu, "inet_addr of junk is INADDR_NONE");
    char own[64];
    check(pf_own_address(own, sizeof own) == 0 && pf_inet_addr(own) != 0xFFFFFFFFu,
          "own address is a dotted IPv4 address");
    char tiny[4];
    check(pf_own_address(tiny, sizeof tiny) == -1, "own address refuses a too small buffer");
}

void check_messages()
{
    pair p;
    check(open_pair(&p), "loopback connection on a port the system chose");
    char buf[16];
    check(pf_recv_within(p.server, buf, sizeof buf, 100) == PF_TIMED_OUT,
          "receive with nothing sent times out");
    check(pf_send_all(p.client, "$2", 3) == 3, "send of a whole message");
    int n = pf_recv_within(p.server, buf, sizeof buf, 5000);
    check(n == 3 && std::memcmp(buf, "$2", 3) == 0, "bounded receive gets the message");
    pf_close(p.client);
    p.client = PF_NO_SOCKET;
    check(pf_recv_within(p.server, buf, sizeof buf, 5000) == 0, "receive after the peer closed is 0");
    pf_socket second = pf_tcp_socket();
    check(pf_bind_any(second, static_cast<std::uint16_t>(p.port)) == -1,
          "a port in use cannot be bound again");
    pf_close(second);
    close_pair(&p);
}

// A port that nothing listens on: bound, never listening.
void check_bounded_connect()
{
    pf_socket holder = pf_tcp_socket();
    int closed_port = pf_bind_any(holder, 0) == 0 ? pf_local_port(holder) : -1;
    pf_socket s = pf_tcp_socket();
    check(closed_port > 0 &&
              pf_connect_within(s, LOOPBACK, static_cast<std::uint16_t>(closed_port), 5000) == -1,
          "bounded connect to a closed port fails");
    pf_close(s);
    pf_close(holder);
}

struct late_send {
    pf_socket s;
};

unsigned send_late(void *arg)
{
    late_send *l = static_cast<late_send *>(arg);
    char wait[1];
    pf_recv_within(l->s, wait, 1, 200);  // a pause without a sleep call
    pf_send_all(l->s, "late", 5);
    return 0;
}

// After a bounded connect the socket must block again: a receive waits for
// data sent later instead of failing at once.
void check_connect_leaves_blocking()
{
    pf_socket listener = pf_tcp_socket();
    bool up = pf_bind_any(listener, 0) == 0 && pf_listen(listener, 5) == 0;
    pf_socket client = pf_tcp_socket();
    bool connected = up && pf_connect_within(client, LOOPBACK,
                                             static_cast<std::uint16_t>(pf_local_port(listener)),
                                             5000) == 0;
    check(connected, "bounded connect to a listening port");
    pf_socket server = connected ? pf_accept(listener) : PF_NO_SOCKET;
    late_send l = {server};
    pf_thread t = pf_thread_start(send_late, &l);
    char buf[8];
    int n = pf_recv(client, buf, sizeof buf);
    check(n == 5 && std::strcmp(buf, "late") == 0, "socket blocks again after a bounded connect");
    if (t != PF_NO_THREAD) {
        pf_thread_wait(t);
    }
    pf_close(client);
    pf_close(server);
    pf_close(listener);
}

constexpr int BIG = 1 << 20;
char big_out[BIG];
char big_in[BIG];

unsigned send_big(void *arg)
{
    pf_socket s = *static_cast<pf_socket *>(arg);
    pf_send_all(s, big_out, BIG);
    return 0;
}

void check_long_send()
{
    for (int i = 0; i < BIG; i++) {
        big_out[i] = static_cast<char>(i * 7);
    }
    pair p;
    bool open = open_pair(&p);
    pf_thread t = open ? pf_thread_start(send_big, &p.client) : PF_NO_THREAD;
    int got = 0;
    while (t != PF_NO_THREAD && got < BIG) {
        int n = pf_recv_within(p.server, big_in + got, static_cast<std::size_t>(BIG - got), 10000);
        if (n <= 0) {
            break;
        }
        got += n;
    }
    if (t != PF_NO_THREAD) {
        pf_thread_wait(t);
    }
    check(got == BIG && std::memcmp(big_in, big_out, BIG) == 0, "a 1 MiB send arrives whole");
    close_pair(&p);
}

constexpr int WORKERS = 8;
constexpr int ROUNDS = 2000;
volatile int counter = 0;
volatile int held_inside = 1;

unsigned count_under_lock(void *)
{
    for (int i = 0; i < ROUNDS; i++) {
        pf_lock();
        held_inside = held_inside && pf_lock_held();
        counter = counter + 1;
        pf_unlock();
    }
    return 0;
}

volatile bool tried_and_took = true;

// The thread detached above may still hold the lock for a moment: a try that
// must succeed is repeated for up to 2 s.
bool try_until_taken()
{
    for (int i = 0; i < 200; i++) {
        if (pf_lock_try()) {
            return true;
        }
        pf_sleep_ms(10);
    }
    return false;
}

unsigned try_lock_once(void *)
{
    tried_and_took = pf_lock_try();
    if (tried_and_took) {
        pf_unlock();
    }
    return 0;
}

unsigned try_lock_until_taken(void *)
{
    tried_and_took = try_until_taken();
    if (tried_and_took) {
        pf_unlock();
    }
    return 0;
}

// The accept loop's look at the lock: taken when free, never a wait when held.
void check_lock_try()
{
    check(try_until_taken(), "try takes a free lock");
    check(pf_lock_held(), "a lock taken by try is held");
    pf_thread t = pf_thread_start(try_lock_once, nullptr);
    if (t != PF_NO_THREAD) {
        pf_thread_wait(t);
    }
    check(t != PF_NO_THREAD && !tried_and_took, "try on a held lock gives false at once");
    pf_unlock();
    t = pf_thread_start(try_lock_until_taken, nullptr);
    if (t != PF_NO_THREAD) {
        pf_thread_wait(t);
    }
    check(t != PF_NO_THREAD && tried_and_took, "try from another thread once it is free");
}

constexpr int QUEUED = 6;
int served_order[QUEUED + 1];
int served_count = 0;

// Each queued thread notes its number once it has the lock; the last one
// (number QUEUED) asks with pf_lock_first.
unsigned take_in_turn(void *arg)
{
    int n = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
    if (n == QUEUED) {
        (void)pf_lock_first();
    } else {
        pf_lock();
    }
    served_order[served_count++] = n;
    pf_unlock();
    return 0;
}

// Waits (up to 5 s) until count threads wait for the lock.
bool waiting_reaches(int count)
{
    for (int i = 0; i < 5000 && pf_lock_waiting() < count; i++) {
        pf_sleep_ms(1);
    }
    return pf_lock_waiting() == count;
}

// First come, first served: threads that asked while the lock was held get
// it in the order they asked, and pf_lock_first before all of them.
void check_lock_order()
{
    pf_lock();
    pf_thread queued[QUEUED + 1];
    bool all_waited = true;
    for (int n = 0; n <= QUEUED; n++) {
        queued[n] = pf_thread_start(take_in_turn, reinterpret_cast<void *>(static_cast<std::intptr_t>(n)));
        all_waited = all_waited && queued[n] != PF_NO_THREAD && waiting_reaches(n + 1);
    }
    check(all_waited, "every queued thread waits for the held lock");
    pf_unlock();
    for (pf_thread t : queued) {
        if (t != PF_NO_THREAD) {
            pf_thread_wait(t);
        }
    }
    bool in_order = served_count == QUEUED + 1 && served_order[0] == QUEUED;
    for (int i = 1; i <= QUEUED && in_order; i++) {
        in_order = served_order[i] == i - 1;
    }
    check(in_order, "the lock goes first to pf_lock_first, then in the order asked");
    check(pf_lock_waiting() == 0, "nobody waits once all have had their turn");
}

void check_threads_and_lock()
{
    check(pf_lock_create() == 0, "lock created");
    check(!pf_lock_held(), "lock not held before it is taken");
    check_lock_order();
    pf_thread workers[WORKERS];
    bool started = true;
    for (pf_thread &w : workers) {
        w = pf_thread_start(count_under_lock, nullptr);
        started = started && w != PF_NO_THREAD;
    }
    check(started, "threads started");
    pf_lock();
    check(pf_lock_held(), "lock held by the thread that took it");
    pf_unlock();
    for (pf_thread w : workers) {
        if (w != PF_NO_THREAD) {
            pf_thread_wait(w);
        }
    }
    check(counter == WORKERS * ROUNDS, "no update lost under the lock");
    check(held_inside == 1, "each worker saw itself as the holder");
    check(!pf_lock_held(), "lock free after every worker released it");
    pf_thread d = pf_thread_start(count_under_lock, nullptr);
    check(d != PF_NO_THREAD, "a thread to detach started");
    pf_thread_detach(d);
}

// One datagram each way between two sockets on loopback, the sender named.
void check_datagrams()
{
    pf_socket a = pf_udp_socket();
    pf_socket b = pf_udp_socket();
    bool made = a != PF_NO_SOCKET && b != PF_NO_SOCKET && pf_bind_any(b, 0) == 0;
    check(made, "datagram sockets made");
    if (!made) {
        pf_close(a);
        pf_close(b);
        return;
    }
    auto port = static_cast<std::uint16_t>(pf_local_port(b));
    char buf[64];
    std::uint32_t from = 0;
    std::uint16_t from_port = 0;
    check(pf_udp_recv_within(b, buf, sizeof buf, 100, &from, &from_port) == PF_TIMED_OUT,
          "datagram receive times out when nothing came");
    check(pf_udp_send_to(a, LOOPBACK, port, "query", 5) == 5, "datagram sent");
    int n = pf_udp_recv_within(b, buf, sizeof buf, 5000, &from, &from_port);
    check(n == 5 && std::memcmp(buf, "query", 5) == 0 && from == LOOPBACK && from_port != 0,
          "datagram received with its sender");
    check(pf_udp_send_to(b, from, from_port, "answer", 6) == 6 &&
              pf_udp_recv_within(a, buf, sizeof buf, 5000, &from, &from_port) == 6 &&
              from_port == port,
          "datagram answered to its sender");
    pf_close(a);
    pf_close(b);
}

void check_bounded_lookup()
{
    std::uint32_t addr = 0;
    check(pf_resolve_within("localhost", &addr, 10000) == 0 && addr == LOOPBACK,
          "bounded lookup of localhost");
    bool answered = true;
    for (int i = 0; i < 20; i++) {
        int rc = pf_resolve_within("localhost", &addr, 0);
        answered = answered && (rc == 0 || rc == PF_TIMED_OUT || rc == PF_RESOLVE_BUSY);
    }
    check(answered, "lookups abandoned at once return at once");
    int rc = PF_RESOLVE_BUSY;
    for (int tries = 0; tries < 100 && rc != 0; tries++) {
        rc = pf_resolve_within("localhost", &addr, 2000);
        if (rc != 0) {
            Sleep(50);
        }
    }
    check(rc == 0, "abandoned lookups free their slots");
}

}  // namespace

// The accept that waits a bounded time: nothing queued is "again", a queued
// connection is accepted and blocking, and keepalive can be set on it.
void check_bounded_accept()
{
    pf_socket listener = pf_tcp_socket();
    bool up = listener != PF_NO_SOCKET && pf_bind_any(listener, 0) == 0 &&
              pf_listen(listener, PF_SOMAXCONN) == 0;
    check(up, "listening with the system's longest backlog");
    int port = pf_local_port(listener);
    pf_socket conn = PF_NO_SOCKET;
    check(pf_accept_within(listener, 100, &conn) == PF_ACCEPT_AGAIN,
          "bounded accept with nothing queued gives again");
    pf_socket client = pf_tcp_socket();
    bool connected = pf_connect(client, LOOPBACK, static_cast<std::uint16_t>(port)) == 0;
    check(connected && pf_accept_within(listener, 5000, &conn) == PF_ACCEPTED,
          "bounded accept takes a queued connection");
    check(pf_keepalive(conn, 60, 10, 3) == 0, "keepalive set on an accepted connection");
    check(pf_set_send_buffer(conn, 16 * 1024) == 0, "send buffer set");
    check(!pf_peer_gone(conn), "a live peer is not gone");
    pf_send_all(client, "late", 5);
    char buf[16];
    check(pf_recv(conn, buf, sizeof buf) == 5, "the accepted connection blocks and receives");
    pf_close(client);
    bool gone = false;
    for (int i = 0; i < 50 && !gone; i++) {
        gone = pf_peer_gone(conn);
        if (!gone)
            pf_sleep_ms(20);
    }
    check(gone, "a peer that closed is gone, without a wait");
    pf_close(conn);
    pf_close(listener);
    char err[PF_ERR_LEN] = "";
    pf_socket none = PF_NO_SOCKET;
    check(pf_accept_within(listener, 100, &none, err) == PF_ACCEPT_BROKEN,
          "bounded accept on a closed listener is broken");
    check(std::strchr(err, ':') != nullptr && pf_err_reason(err)[0] != '\0',
          "the call's name and the system's reason for a failed call");
}

// A peer that reads nothing: the bounded send gives up in about its time,
// and the socket is blocking again afterwards.
void check_bounded_send()
{
    pair p;
    check(open_pair(&p), "a pair for the bounded send");
    pf_set_send_buffer(p.server, 4096);
    static char block[4096];
    int rc = 0;
    int sent = 0;
    pf_send_stall stall = {0};
    for (int i = 0; i < 4096 && rc != PF_TIMED_OUT; i++) {
        rc = pf_send_within(p.server, block, sizeof block, 300, &stall);
        sent += rc > 0 ? 1 : 0;
    }
    check(rc == PF_TIMED_OUT, "a send to a peer that reads nothing times out");
    check(sent > 0, "sends went out before the peer's buffers filled");
    pf_shutdown(p.server);
    char buf[16];
    check(pf_recv_within(p.server, buf, sizeof buf, 2000) <= 0,
          "a shut down connection receives nothing more");
    close_pair(&p);
}

unsigned give_up_lock(void *)
{
    pf_unlock();
    return 0;
}

// One misuse of the lock, named by the command line; the process is to end
// with one line on standard error and status 1 before this returns.
int misuse_lock(const char *how)
{
    if (pf_lock_create() != 0)
        return 2;
    if (std::strcmp(how, "take-twice") == 0) {
        pf_lock();
        pf_lock();
    } else if (std::strcmp(how, "give-up-unheld") == 0) {
        pf_unlock();
    } else if (std::strcmp(how, "give-up-by-another") == 0) {
        pf_lock();
        pf_thread t = pf_thread_start(give_up_lock, nullptr);
        if (t != PF_NO_THREAD)
            pf_thread_wait(t);
    } else if (std::strcmp(how, "required") == 0) {
        pf_lock_required("misuse_lock");
    }
    return 3;
}

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "misuse") == 0)
        return misuse_lock(argv[2]);
    check(pf_net_start() == 0, "socket layer started");
    check_addresses();
    check_messages();
    check_bounded_connect();
    check_connect_leaves_blocking();
    check_long_send();
    check_bounded_accept();
    check_bounded_send();
    check_datagrams();
    check_bounded_lookup();
    check_threads_and_lock();
    check_lock_try();
    pf_net_stop();
    return checks_status();
}
