// The own-zone query listeners: one thread for UDP, one for TCP, so that
// queries are answered whatever the station link is doing.
#include "dnsregd.h"

#include "pf_socket.h"

#include <pthread.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr std::size_t MESSAGE_SIZE = 4096;
constexpr int TCP_CONNECTION_MS = 5000;     // a slow TCP asker holds the TCP thread no longer
constexpr int TCP_QUERIES_MAX = 64;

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

// Answers the length-prefixed queries of one TCP connection until it ends,
// goes quiet past its time, or has asked TCP_QUERIES_MAX times.
void serve_tcp_connection(int fd)
{
    static std::uint8_t query[MESSAGE_SIZE];
    static std::uint8_t reply[MESSAGE_SIZE + 2];
    std::int64_t deadline = dr_now_ms() + TCP_CONNECTION_MS;
    for (int i = 0; i < TCP_QUERIES_MAX; ++i) {
        std::uint8_t prefix[2];
        if (dr_recv_exact(fd, prefix, 2, deadline) != 0)
            return;
        std::size_t qlen = std::size_t(prefix[0] << 8 | prefix[1]);
        if (qlen == 0 || qlen > sizeof query || dr_recv_exact(fd, query, qlen, deadline) != 0)
            return;
        std::size_t len = dr_zone_answer(query, qlen, reply + 2, MESSAGE_SIZE, false);
        if (len == 0)
            continue;
        reply[0] = std::uint8_t(len >> 8);
        reply[1] = std::uint8_t(len);
        if (pf_send_all(fd, reply, len + 2) < 0)
            return;
    }
}

void *tcp_loop(void *)
{
    for (;;) {
        int fd = accept4(tcp_socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EINTR)
                usleep(10000);   // out of descriptors or similar: do not spin
            continue;
        }
        // An asker that never reads must not hold the thread on a full send buffer.
        timeval tv{TCP_CONNECTION_MS / 1000, 0};
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        serve_tcp_connection(fd);
        close(fd);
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
