// POSIX sockets: BSD sockets over IPv4.

#include "pf_socket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#if __has_include(<linux/sockios.h>)
#include <linux/sockios.h>
#endif
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

// err, unless null, says that call failed and why (errno).
void set_error(char *err, const char *call)
{
    if (err == nullptr)
        return;
    char text[256];
    // The GNU strerror_r may return a static text instead of filling text.
    const char *why = strerror_r(errno, text, sizeof text);
    std::snprintf(err, PF_ERR_LEN, "%s: %s", call, why);
}

} // namespace

int pf_net_start()
{
    // A student who vanishes must cost a failed send, not the whole station.
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}

void pf_net_stop() {}

pf_socket pf_tcp_socket(char *err)
{
    // Close-on-exec: a program started from this one must not keep its
    // connections or its listening port alive after it has ended.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        set_error(err, "socket");
        return PF_NO_SOCKET;
    }
    return s;
}

std::uint32_t pf_inet_addr(const char *dotted)
{
    return inet_addr(dotted);
}

namespace {

// A connect that a signal interrupted goes on by itself, and calling connect
// again would only fail with EALREADY: wait until the socket is writable, then
// read how the attempt ended.
int finish_interrupted_connect(int fd)
{
    pollfd p{};
    p.fd = fd;
    p.events = POLLOUT;
    int rc;
    do
        rc = poll(&p, 1, -1);
    while (rc < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    if (rc != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

// An IPv4 socket address; addr in network order, port in host order.
sockaddr_in ipv4_address(std::uint32_t addr, std::uint16_t port)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(port);
    return sa;
}

}  // namespace

int pf_connect(pf_socket s, std::uint32_t addr, std::uint16_t port, char *err)
{
    sockaddr_in sa = ipv4_address(addr, port);
    int fd = static_cast<int>(s);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0)
        return 0;
    if (errno == EINTR && finish_interrupted_connect(fd) == 0)
        return 0;
    set_error(err, "connect");
    return -1;
}

int pf_connect_within(pf_socket s, std::uint32_t addr, std::uint16_t port, int ms, char *err_out)
{
    int fd = static_cast<int>(s);
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        set_error(err_out, "fcntl");
        return -1;
    }
    sockaddr_in sa = ipv4_address(addr, port);
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    if (rc < 0 && errno == EINPROGRESS) {
        pollfd p{};
        p.fd = fd;
        p.events = POLLOUT;
        int err = 0;
        socklen_t len = sizeof err;
        rc = -1;
        int ready = poll(&p, 1, ms);
        if (ready == 0)
            err = ETIMEDOUT;
        else if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            rc = 0;
        if (rc != 0 && err != 0)
            errno = err;
    }
    if (rc < 0)
        set_error(err_out, "connect");
    fcntl(fd, F_SETFL, flags);
    return rc < 0 ? -1 : 0;
}

int pf_bind_any(pf_socket s, std::uint16_t port, char *err)
{
    // Lets a restarted station take its port back while old connections sit in
    // TIME_WAIT; Linux still refuses a port that another program listens on.
    int on = 1;
    setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa = ipv4_address(htonl(INADDR_ANY), port);
    if (bind(static_cast<int>(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        set_error(err, "bind");
        return -1;
    }
    return 0;
}

const int PF_SOMAXCONN = SOMAXCONN;

int pf_listen(pf_socket s, int backlog, char *err)
{
    if (listen(static_cast<int>(s), backlog) < 0) {
        set_error(err, "listen");
        return -1;
    }
    return 0;
}

int pf_local_port(pf_socket s)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(static_cast<int>(s), reinterpret_cast<sockaddr *>(&sa), &len) < 0)
        return -1;
    return ntohs(sa.sin_port);
}

pf_socket pf_accept(pf_socket s)
{
    for (;;) {
        int c = accept4(static_cast<int>(s), nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0)
            return c;
        // A peer that gave up while waiting in the queue is not a station failure.
        if (errno != EINTR && errno != ECONNABORTED)
            return PF_NO_SOCKET;
    }
}

namespace {

// What a failed accept means: most failures concern only the connection
// that was being taken (Linux passes such network errors on from the new
// connection, EOPNOTSUPP among them, since the listener is always a stream),
// a few a shortage that passes, the rest the listening socket.
pf_accept_result accept_failure(int err)
{
    switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return PF_ACCEPT_SHORTAGE;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
        return PF_ACCEPT_BROKEN;
    default:
        return PF_ACCEPT_AGAIN;
    }
}

bool set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ((flags & O_NONBLOCK) != 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
}

long long now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

} // namespace

// The listener is made non-blocking, so that a connection that vanished
// between the poll and the accept costs a retry, not an endless wait.
namespace {

// The outcome of a failed call, with its reason in err when it concerns
// more than the one connection.
pf_accept_result accept_failed(const char *call, char *err)
{
    pf_accept_result r = accept_failure(errno);
    if (r != PF_ACCEPT_AGAIN)
        set_error(err, call);
    return r;
}

} // namespace

pf_accept_result pf_accept_within(pf_socket listener, int ms, pf_socket *conn, char *err,
                                  char *peer)
{
    int fd = static_cast<int>(listener);
    if (!set_nonblocking(fd)) {
        set_error(err, "fcntl");
        return PF_ACCEPT_BROKEN;
    }
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    int rc = poll(&p, 1, ms < 0 ? -1 : ms);
    if (rc < 0)
        return errno == EINTR ? PF_ACCEPT_AGAIN : accept_failed("poll", err);
    if (rc == 0)
        return PF_ACCEPT_AGAIN;
    if ((p.revents & POLLNVAL) != 0) {
        errno = EBADF;
        set_error(err, "poll");
        return PF_ACCEPT_BROKEN;
    }
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    int c = accept4(fd, reinterpret_cast<sockaddr *>(&from), &from_len, SOCK_CLOEXEC);
    if (c < 0)
        return accept_failed("accept", err);
    *conn = c;
    if (peer != nullptr &&
        (from.sin_family != AF_INET || !inet_ntop(AF_INET, &from.sin_addr, peer, PF_ADDRESS_SIZE)))
        peer[0] = '\0';
    return PF_ACCEPTED;
}

int pf_wait_connection(pf_socket listener, int ms, char *err)
{
    pollfd p{};
    p.fd = static_cast<int>(listener);
    p.events = POLLIN;
    int rc = poll(&p, 1, ms < 0 ? -1 : ms);
    if (rc < 0 && errno == EINTR)
        return 0;
    if (rc < 0) {
        set_error(err, "poll");
        return -1;
    }
    return rc == 0 ? 0 : 1;
}

int pf_keepalive(pf_socket s, int idle_s, int interval_s, int count, char *err)
{
    int fd = static_cast<int>(s);
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
        set_error(err, "setsockopt");
        return -1;
    }
    int rc = 0;
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
    rc |= setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
    rc |= setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
    rc |= setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
#if defined(TCP_USER_TIMEOUT)
    // While a reply waits unacknowledged on a pulled cable, Linux sends no
    // keepalive probes and retransmits for a quarter of an hour instead; the
    // same bound as the probes' frees the connection in time either way.
    unsigned int user_timeout_ms = static_cast<unsigned int>(idle_s + interval_s * count) * 1000u;
    rc |= setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
#endif
#if !(defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT))
    (void)idle_s;
    (void)interval_s;
    (void)count;
#endif
    if (rc != 0) {
        set_error(err, "setsockopt");
        return -1;
    }
    return 0;
}

int pf_set_send_buffer(pf_socket s, int bytes)
{
    return setsockopt(static_cast<int>(s), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0 ? 0
                                                                                          : -1;
}

bool pf_peer_gone(pf_socket s)
{
    char c;
    ssize_t n;
    do
        n = recv(static_cast<int>(s), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n == 0)
        return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
}

void pf_shutdown(pf_socket s)
{
    shutdown(static_cast<int>(s), SHUT_RDWR);
}

namespace {

// True when everything sent on s so far has been taken by the peer.
bool send_queue_empty(int fd)
{
#if defined(SIOCOUTQ)
    int queued = 0;
    return ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
#else
    (void)fd;
    return false;
#endif
}

} // namespace

int pf_send_within(pf_socket s, const void *buf, std::size_t len, int ms, pf_send_stall *stall)
{
    const char *p = static_cast<const char *>(buf);
    if (stall->since_ms != 0 && send_queue_empty(static_cast<int>(s)))
        stall->since_ms = 0;
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = send(static_cast<int>(s), p + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return -1;
        long long now = now_ms();
        if (stall->since_ms == 0)
            stall->since_ms = now;
        long long left = stall->since_ms + ms - now;
        if (left <= 0)
            return PF_TIMED_OUT;
        pollfd w{};
        w.fd = static_cast<int>(s);
        w.events = POLLOUT;
        if (poll(&w, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            return -1;
    }
    return static_cast<int>(len);
}

int pf_send_all(pf_socket s, const void *buf, std::size_t len)
{
    const char *p = static_cast<const char *>(buf);
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = send(static_cast<int>(s), p + done, len - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<int>(len);
}

int pf_recv(pf_socket s, void *buf, std::size_t len)
{
    ssize_t n;
    do
        n = recv(static_cast<int>(s), buf, len, 0);
    while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

namespace {

// Waits at most ms milliseconds (without limit when negative) until s is
// readable, across interruptions: 1, 0 when the time ran out, or -1.
int wait_readable(pf_socket s, int ms)
{
    pollfd p{};
    p.fd = static_cast<int>(s);
    p.events = POLLIN;
    int rc;
    do
        rc = poll(&p, 1, ms);
    while (rc < 0 && errno == EINTR);
    return rc < 0 ? -1 : rc;
}

} // namespace

int pf_recv_within(pf_socket s, void *buf, std::size_t len, int ms)
{
    int ready = wait_readable(s, ms);
    if (ready <= 0)
        return ready < 0 ? -1 : PF_TIMED_OUT;
    return pf_recv(s, buf, len);
}

void pf_close(pf_socket s)
{
    if (s != PF_NO_SOCKET)
        close(static_cast<int>(s));
}

int pf_own_address(char *out, std::size_t size)
{
    char host[256];
    if (gethostname(host, 255) != 0)
        return -1;
    host[255] = '\0';
    hostent *entry = gethostbyname(host);
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list[0] == nullptr)
        return -1;
    in_addr first;
    std::memcpy(&first, entry->h_addr_list[0], sizeof first);
    int n = std::snprintf(out, size, "%s", inet_ntoa(first));
    return (n < 0 || static_cast<std::size_t>(n) >= size) ? -1 : 0;
}

int pf_discard_waiting(pf_socket s)
{
    char buf[512];
    std::size_t dropped = 0;
    while (dropped < PF_DISCARD_MAX) {
        ssize_t n = recv(static_cast<int>(s), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0)
            return -1;
        dropped += static_cast<std::size_t>(n);
    }
    return static_cast<int>(dropped);
}

int pf_peer_address(pf_socket s, char *out, std::size_t size)
{
    sockaddr_in peer;
    socklen_t len = sizeof peer;
    if (size == 0 || getpeername(static_cast<int>(s), reinterpret_cast<sockaddr *>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET)
        return -1;
    return inet_ntop(AF_INET, &peer.sin_addr, out, static_cast<socklen_t>(size)) ? 0 : -1;
}

int pf_local_address(pf_socket s, char *out, std::size_t size)
{
    sockaddr_in own;
    socklen_t len = sizeof own;
    if (size == 0 || getsockname(static_cast<int>(s), reinterpret_cast<sockaddr *>(&own), &len) != 0 ||
        own.sin_family != AF_INET)
        return -1;
    return inet_ntop(AF_INET, &own.sin_addr, out, static_cast<socklen_t>(size)) ? 0 : -1;
}

pf_socket pf_udp_socket()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return s < 0 ? PF_NO_SOCKET : s;
}

int pf_udp_send_to(pf_socket s, std::uint32_t addr, std::uint16_t port, const void *buf,
                   std::size_t len)
{
    sockaddr_in sa = ipv4_address(addr, port);
    ssize_t n;
    do
        n = sendto(static_cast<int>(s), buf, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&sa),
                   sizeof sa);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(len) ? static_cast<int>(len) : -1;
}

int pf_udp_recv_within(pf_socket s, void *buf, std::size_t len, int ms, std::uint32_t *from_addr,
                       std::uint16_t *from_port)
{
    int ready = wait_readable(s, ms);
    if (ready <= 0)
        return ready < 0 ? -1 : PF_TIMED_OUT;
    sockaddr_in sa{};
    socklen_t sa_len = sizeof sa;
    ssize_t n;
    do
        n = recvfrom(static_cast<int>(s), buf, len, 0, reinterpret_cast<sockaddr *>(&sa), &sa_len);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    *from_addr = sa.sin_addr.s_addr;
    *from_port = ntohs(sa.sin_port);
    return static_cast<int>(n);
}
