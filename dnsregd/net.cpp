// Small POSIX socket helpers shared by the station link and the query threads.
#include "dnsregd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Opens bound IPv4 sockets for TCP and UDP, reads back the port a socket got, and receives an
// exact number of bytes before a deadline. Addresses are in network order and ports in host order.
// The opening functions return a descriptor the caller owns, or -1 with a message in err and
// nothing left open. Deadlines must be counted on the clock of dr_now_ms.
int bound_socket(int type, std::uint32_t addr, int port, char *err, std::size_t size)
{
    // A listener never blocks in accept: a peer that leaves between poll and
    // accept would otherwise hold the thread until someone else connects.
    int flags = SOCK_CLOEXEC | (type == SOCK_STREAM ? SOCK_NONBLOCK : 0);
    int fd = socket(AF_INET, type | flags, 0);
    if (fd < 0) {
        std::snprintf(err, size, "socket: %s", std::strerror(errno));
        return -1;
    }
    int one = 1;
    // A restarted service must get its port back while old connections linger.
    if (type == SOCK_STREAM)
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(std::uint16_t(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        // Saved because close may change errno before the message is made.
        int saved = errno;
        close(fd);
        std::snprintf(err, size, "bind port %d: %s", port, std::strerror(saved));
        return -1;
    }
    return fd;
}

} // namespace

int dr_tcp_listen(std::uint32_t addr, int port, char *err, std::size_t size)
{
    int fd = bound_socket(SOCK_STREAM, addr, port, err, size);
    if (fd >= 0 && listen(fd, 32) != 0) {
        std::snprintf(err, size, "listen: %s", std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int dr_udp_bind(std::uint32_t addr, int port, char *err, std::size_t size)
{
    return bound_socket(SOCK_DGRAM, addr, port, err, size);
}

// After a bind to port 0 this gives the port the system picked.
int dr_local_port(int fd)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        return -1;
    return ntohs(sa.sin_port);
}

// A length of 0 succeeds at once, even past the deadline. After a failure, bytes already received
// stay consumed, so the caller cannot simply start again on the same stream.
int dr_recv_exact(int fd, void *buf, std::size_t len, std::int64_t deadline_ms)
{
    char *p = static_cast<char *>(buf);
    while (len > 0) {
        // Worked out anew on each pass, so a peer sending single bytes cannot stretch the total:
        // with a deadline of 5000 and a clock at 4200, poll waits at most 800 ms.
        std::int64_t left = deadline_ms - dr_now_ms();
        if (left <= 0)
            return -1;
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, int(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means that the peer closed before all the bytes came.
        if (n <= 0)
            return -1;
        p += n;
        len -= std::size_t(n);
    }
    return 0;
}

std::int64_t dr_now_ms()
{
    timespec ts{};
    // The monotonic clock is unaffected when the system time is set, so only differences between
    // its values mean anything.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
