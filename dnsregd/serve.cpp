// The own-zone query listeners: one thread for UDP, one for TCP, so that
// queries are answered whatever the station link is doing.
#include "dnsregd.h"

#include <pthread.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr std::size_t MESSAGE_SIZE = 4096;

int udp_socket = -1;
int tcp_socket = -1;

void *udp_loop(void *)
{
    static std::uint8_t query[MESSAGE_SIZE];
    static std::uint8_t reply[MESSAGE_SIZE];
    for (;;) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(udp_socket, query, sizeof query, 0,
                             reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0 && errno != EINTR)
            usleep(10000);   // a socket error that repeats must not spin the thread
        if (n <= 0)
            continue;
        std::size_t len = dr_zone_answer(query, std::size_t(n), reply, sizeof reply, true);
        if (len > 0)
            (void)sendto(udp_socket, reply, len, 0, reinterpret_cast<sockaddr *>(&from), from_len);
    }
    return nullptr;
}

// TCP: one thread serves up to DR_TCP_CLIENTS connections at once through
// poll, so a silent or slow asker holds only its own slot. Each slot reads one
// length-prefixed query, then sends its answer without blocking (reading no
// more meanwhile), and is closed after DR_TCP_IDLE_MS without a whole query or
// with an answer it does not take. While every slot is busy, new connections
// wait in the listen queue.
struct tcp_client {
    int fd;                                    // -1: free
    std::uint8_t in[2 + MESSAGE_SIZE];         // prefix and query as they arrive
    std::size_t have;
    std::uint8_t out[2 + MESSAGE_SIZE];        // prefix and answer still to send
    std::size_t out_len;
    std::size_t sent;
    std::int64_t due_ms;                       // closed when nothing moves before this
};

tcp_client clients[DR_TCP_CLIENTS];

void close_client(tcp_client *c)
{
    close(c->fd);
    c->fd = -1;
}

void accept_client()
{
    int fd = accept4(tcp_socket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
            usleep(10000);   // out of descriptors or similar: do not spin
        return;
    }
    for (tcp_client &c : clients) {
        if (c.fd < 0) {
            c.fd = fd;
            c.have = c.out_len = c.sent = 0;
            c.due_ms = dr_now_ms() + DR_TCP_IDLE_MS;
            return;
        }
    }
    close(fd);   // not reached: the listener is polled only while a slot is free
}

// The query gathered in c->in is whole: its answer goes to c->out.
void answer_client(tcp_client *c)
{
    std::size_t qlen = std::size_t(c->in[0] << 8 | c->in[1]);
    std::size_t len = dr_zone_answer(c->in + 2, qlen, c->out + 2, MESSAGE_SIZE, false);
    c->have = 0;
    c->due_ms = dr_now_ms() + DR_TCP_IDLE_MS;
    if (len == 0)
        return;
    c->out[0] = std::uint8_t(len >> 8);
    c->out[1] = std::uint8_t(len);
    c->out_len = len + 2;
    c->sent = 0;
}

void read_client(tcp_client *c)
{
    // The prefix first, then exactly the query it announces: never a byte of the next.
    std::size_t want = 2;
    if (c->have >= 2)
        want = 2 + std::size_t(c->in[0] << 8 | c->in[1]);
    ssize_t n = recv(c->fd, c->in + c->have, want - c->have, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        close_client(c);
        return;
    }
    c->have += std::size_t(n);
    if (c->have == 2) {
        std::size_t qlen = std::size_t(c->in[0] << 8 | c->in[1]);
        if (qlen == 0 || qlen > MESSAGE_SIZE)
            close_client(c);
        return;
    }
    if (c->have == want)
        answer_client(c);
}

void write_client(tcp_client *c)
{
    ssize_t n = send(c->fd, c->out + c->sent, c->out_len - c->sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        close_client(c);
        return;
    }
    c->sent += std::size_t(n);
    c->due_ms = dr_now_ms() + DR_TCP_IDLE_MS;
    if (c->sent == c->out_len)
        c->out_len = c->sent = 0;
}

// Closes the clients past their time; returns the wait until the next is due
// (-1: no client).
int expire_clients()
{
    std::int64_t now = dr_now_ms();
    std::int64_t next = -1;
    for (tcp_client &c : clients) {
        if (c.fd < 0)
            continue;
        if (now >= c.due_ms) {
            close_client(&c);
            continue;
        }
        if (next < 0 || c.due_ms - now < next)
            next = c.due_ms - now;
    }
    return int(next);
}

void *tcp_loop(void *)
{
    for (tcp_client &c : clients)
        c.fd = -1;
    for (;;) {
        int timeout = expire_clients();
        pollfd pfd[1 + DR_TCP_CLIENTS];
        int free_slots = 0;
        for (int i = 0; i < DR_TCP_CLIENTS; ++i) {
            tcp_client &c = clients[i];
            free_slots += c.fd < 0 ? 1 : 0;
            pfd[1 + i] = {c.fd, short(c.out_len > 0 ? POLLOUT : POLLIN), 0};
        }
        pfd[0] = {free_slots > 0 ? tcp_socket : -1, POLLIN, 0};
        int r = poll(pfd, 1 + DR_TCP_CLIENTS, timeout);
        if (r < 0 && errno != EINTR)
            usleep(10000);
        if (r <= 0)
            continue;
        for (int i = 0; i < DR_TCP_CLIENTS; ++i) {
            tcp_client &c = clients[i];
            if (c.fd < 0 || c.fd != pfd[1 + i].fd || pfd[1 + i].revents == 0)
                continue;
            if (c.out_len > 0)
                write_client(&c);
            else
                read_client(&c);
        }
        if (pfd[0].revents & POLLIN)
            accept_client();
    }
    return nullptr;
}

} // namespace

int dr_serve_start(int udp_fd, int tcp_fd)
{
    udp_socket = udp_fd;
    tcp_socket = tcp_fd;
    pthread_t t;
    if (pthread_create(&t, nullptr, udp_loop, nullptr) != 0)
        return -1;
    pthread_detach(t);
    if (pthread_create(&t, nullptr, tcp_loop, nullptr) != 0)
        return -1;
    pthread_detach(t);
    return 0;
}
