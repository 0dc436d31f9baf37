// Win32 sockets: Winsock 2.

#if defined(_WIN32)

#include "pf_socket.h"

#include <winsock2.h>
#include <windows.h>
#include <mstcpip.h>

#include <io.h>
#include <process.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

SOCKET as_socket(pf_socket s)
{
    return static_cast<SOCKET>(s);
}

// Winsock sends take an int count; larger buffers go in pieces of this size.
constexpr std::size_t SEND_PIECE_MAX = 0x10000;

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

// err, unless null, says that call failed and why: the system's own words,
// in the system's code page (949 on a Korean PC, as the console), with the
// number for a search.
void set_error(char *err, const char *call)
{
    if (err == nullptr) {
        return;
    }
    int code = WSAGetLastError();
    char text[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) {
        n--;
    }
    for (DWORD i = 0; i < n; i++) {
        if (text[i] == '\r' || text[i] == '\n') {
            text[i] = ' ';
        }
    }
    text[n] = '\0';
    if (n == 0) {
        std::snprintf(err, PF_ERR_LEN, "%s: Winsock error %d", call, code);
    } else {
        std::snprintf(err, PF_ERR_LEN, "%s: %s (Winsock error %d)", call, text, code);
    }
}

}  // namespace

int pf_net_start()
{
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0 ? 0 : -1;
}

void pf_net_stop()
{
    WSACleanup();
}

// INVALID_SOCKET is ~0, which reads back as -1 == PF_NO_SOCKET. No
// SO_REUSEADDR anywhere: on Windows it would let another program take over a
// port that the station is listening on.
pf_socket pf_tcp_socket(char *err)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        set_error(err, "socket");
        return PF_NO_SOCKET;
    }
    return static_cast<pf_socket>(s);
}

std::uint32_t pf_inet_addr(const char *dotted)
{
    return inet_addr(dotted);
}

int pf_connect(pf_socket s, std::uint32_t addr, std::uint16_t port, char *err)
{
    sockaddr_in sa = ipv4_address(addr, port);
    if (connect(as_socket(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        set_error(err, "connect");
        return -1;
    }
    return 0;
}

namespace {

// Waits until a non-blocking connect has ended; 0 when it succeeded. Winsock
// reports a failed attempt through the exception set, not the write set.
int finish_connect(SOCKET s, int ms)
{
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval limit;
    limit.tv_sec = ms / 1000;
    limit.tv_usec = (ms % 1000) * 1000;
    int ready = select(0, nullptr, &writable, &failed, ms < 0 ? nullptr : &limit);
    if (ready == 0) {
        WSASetLastError(WSAETIMEDOUT);
        return -1;
    }
    int err = 0;
    int len = sizeof err;
    if (ready == SOCKET_ERROR ||
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) != 0) {
        return -1;
    }
    if (err != 0 || !FD_ISSET(s, &writable)) {
        WSASetLastError(err != 0 ? err : WSAECONNREFUSED);
        return -1;
    }
    return 0;
}

}  // namespace

// The socket is blocking before and after: every socket here is created so,
// and Winsock has no call that reads the mode back.
int pf_connect_within(pf_socket s, std::uint32_t addr, std::uint16_t port, int ms, char *err)
{
    u_long on = 1;
    u_long off = 0;
    if (ioctlsocket(as_socket(s), FIONBIO, &on) != 0) {
        set_error(err, "ioctlsocket");
        return -1;
    }
    sockaddr_in sa = ipv4_address(addr, port);
    int rc = connect(as_socket(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 ? 0 : -1;
    if (rc != 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
        rc = finish_connect(as_socket(s), ms);
    }
    if (rc != 0) {
        set_error(err, "connect");
    }
    if (ioctlsocket(as_socket(s), FIONBIO, &off) != 0) {
        if (rc == 0) {
            set_error(err, "ioctlsocket");
        }
        return -1;
    }
    return rc;
}

int pf_bind_any(pf_socket s, std::uint16_t port, char *err)
{
    sockaddr_in sa = ipv4_address(htonl(INADDR_ANY), port);
    if (bind(as_socket(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        set_error(err, "bind");
        return -1;
    }
    return 0;
}

const int PF_SOMAXCONN = SOMAXCONN;

int pf_listen(pf_socket s, int backlog, char *err)
{
    if (listen(as_socket(s), backlog) != 0) {
        set_error(err, "listen");
        return -1;
    }
    return 0;
}

int pf_local_port(pf_socket s)
{
    sockaddr_in sa;
    int len = sizeof sa;
    if (getsockname(as_socket(s), reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        return -1;
    }
    return ntohs(sa.sin_port);
}

pf_socket pf_accept(pf_socket s)
{
    SOCKET c = accept(as_socket(s), nullptr, nullptr);
    if (c == INVALID_SOCKET) {
        return PF_NO_SOCKET;
    }
    return static_cast<pf_socket>(c);
}

namespace {

bool set_blocking(SOCKET s, bool blocking)
{
    u_long nonblocking = blocking ? 0 : 1;
    return ioctlsocket(s, FIONBIO, &nonblocking) == 0;
}

// Waits at most ms milliseconds (without limit when negative) until s is
// readable (write false) or writable (write true): 1, 0 for no, or -1.
int wait_ready(SOCKET s, bool write, int ms)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval limit;
    limit.tv_sec = ms / 1000;
    limit.tv_usec = (ms % 1000) * 1000;
    int ready = select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr,
                       ms < 0 ? nullptr : &limit);
    return ready == SOCKET_ERROR ? -1 : ready;
}

// A reset while a connection was queued (its program killed as it waited),
// or an interrupted call, concerns that connection alone. Wine reports a
// queued connection that was reset as not connected when asked for its
// address.
pf_accept_result accept_failure(int err)
{
    switch (err) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENOTCONN:
    case WSAEINTR:
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
        return PF_ACCEPT_AGAIN;
    case WSAEMFILE:
    case WSAENOBUFS:
        return PF_ACCEPT_SHORTAGE;
    default:
        return PF_ACCEPT_BROKEN;
    }
}

// The outcome of a failed call, with its reason in err when it concerns
// more than the one connection.
pf_accept_result accept_failed(const char *call, char *err)
{
    pf_accept_result r = accept_failure(WSAGetLastError());
    if (r != PF_ACCEPT_AGAIN) {
        set_error(err, call);
    }
    return r;
}

}  // namespace

// The listener is non-blocking while it is asked, so that a connection that
// vanished between select and accept costs a retry, not an endless wait. An
// accepted socket takes the listener's mode, and goes back to blocking.
pf_accept_result pf_accept_within(pf_socket listener, int ms, pf_socket *conn, char *err,
                                  char *peer)
{
    SOCKET l = as_socket(listener);
    int ready = wait_ready(l, false, ms);
    if (ready < 0) {
        return accept_failed("select", err);
    }
    if (ready == 0) {
        return PF_ACCEPT_AGAIN;
    }
    if (!set_blocking(l, false)) {
        set_error(err, "ioctlsocket");
        return PF_ACCEPT_BROKEN;
    }
    sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    int from_len = sizeof from;
    SOCKET c = accept(l, reinterpret_cast<sockaddr *>(&from), &from_len);
    int code = c == INVALID_SOCKET ? WSAGetLastError() : 0;
    set_blocking(l, true);
    if (c == INVALID_SOCKET) {
        WSASetLastError(code);
        return accept_failed("accept", err);
    }
    set_blocking(c, true);
    *conn = static_cast<pf_socket>(c);
    if (peer != nullptr) {
        const char *dotted = from.sin_family == AF_INET ? inet_ntoa(from.sin_addr) : nullptr;
        if (dotted == nullptr || std::strlen(dotted) >= static_cast<std::size_t>(PF_ADDRESS_SIZE)) {
            peer[0] = '\0';
        } else {
            std::memcpy(peer, dotted, std::strlen(dotted) + 1);
        }
    }
    return PF_ACCEPTED;
}

int pf_wait_connection(pf_socket listener, int ms, char *err)
{
    int ready = wait_ready(as_socket(listener), false, ms);
    if (ready < 0) {
        set_error(err, "select");
        return -1;
    }
    return ready == 0 ? 0 : 1;
}

// Windows takes the idle time and the interval; the number of probes is its own.
// TCP_MAXRT of ws2ipdef.h, which MinGW's headers lack: the longest time, in
// seconds, that unacknowledged data is retransmitted.
constexpr int GW_TCP_MAXRT = 5;

int pf_keepalive(pf_socket s, int idle_s, int interval_s, int count, char *err)
{
    (void)count;
    BOOL on = TRUE;
    if (setsockopt(as_socket(s), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char *>(&on),
                   sizeof on) != 0) {
        set_error(err, "setsockopt");
        return -1;
    }
    tcp_keepalive values;
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(idle_s) * 1000;
    values.keepaliveinterval = static_cast<ULONG>(interval_s) * 1000;
    DWORD returned = 0;
    int rc = WSAIoctl(as_socket(s), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
                      &returned, nullptr, nullptr);
    if (rc != 0) {
        set_error(err, "WSAIoctl");
    }
    // Data that waits unacknowledged on a dead link is retransmitted no longer
    // than the probes would take (Windows sends 10), so a reply in flight
    // frees the connection as an idle one is freed. Best effort: older systems
    // and Wine may not know the option, and the probes still stand.
    DWORD max_retransmit_s = static_cast<DWORD>(idle_s + interval_s * 10);
    setsockopt(as_socket(s), IPPROTO_TCP, GW_TCP_MAXRT,
               reinterpret_cast<const char *>(&max_retransmit_s), sizeof max_retransmit_s);
    return rc == 0 ? 0 : -1;
}

int pf_set_send_buffer(pf_socket s, int bytes)
{
    return setsockopt(as_socket(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&bytes),
                      sizeof bytes) == 0 ? 0 : -1;
}

bool pf_peer_gone(pf_socket s)
{
    if (wait_ready(as_socket(s), false, 0) != 1) {
        return false;
    }
    char c;
    int n = recv(as_socket(s), &c, 1, MSG_PEEK);
    if (n == 0) {
        return true;
    }
    if (n > 0) {
        return false;
    }
    int err = WSAGetLastError();
    return err != WSAEWOULDBLOCK && err != WSAEINTR;
}

void pf_shutdown(pf_socket s)
{
    shutdown(as_socket(s), SD_BOTH);
}

// Non-blocking sends in a select loop rather than SO_SNDTIMEO, after which
// Winsock leaves the socket in an undefined state.
// Winsock does not tell how much of what was sent waits unacknowledged, so
// a stall, once begun, stays for the connection's life.
int pf_send_within(pf_socket s, const void *buf, std::size_t len, int ms, pf_send_stall *stall)
{
    SOCKET sock = as_socket(s);
    if (!set_blocking(sock, false)) {
        return -1;
    }
    const char *p = static_cast<const char *>(buf);
    std::size_t done = 0;
    int rc = static_cast<int>(len);
    while (done < len) {
        std::size_t piece = len - done < SEND_PIECE_MAX ? len - done : SEND_PIECE_MAX;
        int n = send(sock, p + done, static_cast<int>(piece), 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        int err = WSAGetLastError();
        if (n == SOCKET_ERROR && err == WSAEINTR) {
            continue;
        }
        if (n != SOCKET_ERROR || err != WSAEWOULDBLOCK) {
            rc = -1;
            break;
        }
        long long now = static_cast<long long>(GetTickCount64());
        if (stall->since_ms == 0) {
            stall->since_ms = now;
        }
        long long left = stall->since_ms + ms - now;
        if (left <= 0) {
            rc = PF_TIMED_OUT;
            break;
        }
        if (wait_ready(sock, true, static_cast<int>(left)) < 0) {
            rc = -1;
            break;
        }
    }
    set_blocking(sock, true);
    return rc;
}

int pf_send_all(pf_socket s, const void *buf, std::size_t len)
{
    const char *p = static_cast<const char *>(buf);
    std::size_t done = 0;
    while (done < len) {
        std::size_t piece = len - done < SEND_PIECE_MAX ? len - done : SEND_PIECE_MAX;
        int n = send(as_socket(s), p + done, static_cast<int>(piece), 0);
        if (n == SOCKET_ERROR) {
            if (WSAGetLastError() == WSAEINTR) {
                continue;
            }
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<int>(len);
}

int pf_recv(pf_socket s, void *buf, std::size_t len)
{
    int want = len < SEND_PIECE_MAX ? static_cast<int>(len) : static_cast<int>(SEND_PIECE_MAX);
    int n = recv(as_socket(s), static_cast<char *>(buf), want, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

// select() rather than SO_RCVTIMEO: a timed-out SO_RCVTIMEO receive leaves the
// socket in an undefined state on Windows, and the caller may receive again.
int pf_recv_within(pf_socket s, void *buf, std::size_t len, int ms)
{
    int ready = wait_ready(as_socket(s), false, ms);
    if (ready <= 0) {
        return ready < 0 ? -1 : PF_TIMED_OUT;
    }
    return pf_recv(s, buf, len);
}

void pf_close(pf_socket s)
{
    if (s != PF_NO_SOCKET) {
        closesocket(as_socket(s));
    }
}

int pf_own_address(char *out, std::size_t size)
{
    char host[256];
    if (size == 0 || gethostname(host, sizeof host) != 0) {
        return -1;
    }
    hostent *h = gethostbyname(host);
    if (h == nullptr || h->h_addrtype != AF_INET || h->h_addr_list[0] == nullptr) {
        return -1;
    }
    in_addr a;
    std::memcpy(&a, h->h_addr_list[0], sizeof a);
    const char *dotted = inet_ntoa(a);
    if (dotted == nullptr || std::strlen(dotted) >= size) {
        return -1;
    }
    std::memcpy(out, dotted, std::strlen(dotted) + 1);
    return 0;
}

// Winsock has no per-call non-blocking flag: a select() with no wait tells
// whether a receive would return at once, with data or with the peer's close.
int pf_discard_waiting(pf_socket s)
{
    char buf[512];
    std::size_t dropped = 0;
    while (dropped < PF_DISCARD_MAX) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(as_socket(s), &readable);
        timeval now = {0, 0};
        int ready = select(0, &readable, nullptr, nullptr, &now);
        if (ready == SOCKET_ERROR) {
            return -1;
        }
        if (ready == 0) {
            break;
        }
        int n = recv(as_socket(s), buf, sizeof buf, 0);
        if (n <= 0) {
            return -1;
        }
        dropped += static_cast<std::size_t>(n);
    }
    return static_cast<int>(dropped);
}

int pf_peer_address(pf_socket s, char *out, std::size_t size)
{
    sockaddr_in peer;
    int len = sizeof peer;
    if (size == 0 || getpeername(as_socket(s), reinterpret_cast<sockaddr *>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET) {
        return -1;
    }
    // inet_ntoa's buffer belongs to the calling thread in Winsock.
    const char *dotted = inet_ntoa(peer.sin_addr);
    if (dotted == nullptr || std::strlen(dotted) >= size) {
        return -1;
    }
    std::memcpy(out, dotted, std::strlen(dotted) + 1);
    return 0;
}

int pf_local_address(pf_socket s, char *out, std::size_t size)
{
    sockaddr_in own;
    int len = sizeof own;
    if (size == 0 || getsockname(as_socket(s), reinterpret_cast<sockaddr *>(&own), &len) != 0 ||
        own.sin_family != AF_INET) {
        return -1;
    }
    const char *dotted = inet_ntoa(own.sin_addr);
    if (dotted == nullptr || std::strlen(dotted) >= size) {
        return -1;
    }
    std::memcpy(out, dotted, std::strlen(dotted) + 1);
    return 0;
}

pf_socket pf_udp_socket()
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) {
        return PF_NO_SOCKET;
    }
    return static_cast<pf_socket>(s);
}

int pf_udp_send_to(pf_socket s, std::uint32_t addr, std::uint16_t port, const void *buf,
                   std::size_t len)
{
    if (len > SEND_PIECE_MAX) {
        return -1;
    }
    sockaddr_in sa = ipv4_address(addr, port);
    int n = sendto(as_socket(s), static_cast<const char *>(buf), static_cast<int>(len), 0,
                   reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    return n == static_cast<int>(len) ? n : -1;
}

// A datagram socket whose earlier send met an ICMP port unreachable reports
// WSAECONNRESET on its next receive: that is the refusal, returned as -1.
int pf_udp_recv_within(pf_socket s, void *buf, std::size_t len, int ms, std::uint32_t *from_addr,
                       std::uint16_t *from_port)
{
    int ready = wait_ready(as_socket(s), false, ms);
    if (ready <= 0) {
        return ready < 0 ? -1 : PF_TIMED_OUT;
    }
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    int sa_len = sizeof sa;
    int want = len < SEND_PIECE_MAX ? static_cast<int>(len) : static_cast<int>(SEND_PIECE_MAX);
    int n = recvfrom(as_socket(s), static_cast<char *>(buf), want, 0,
                     reinterpret_cast<sockaddr *>(&sa), &sa_len);
    if (n == SOCKET_ERROR) {
        return -1;
    }
    *from_addr = sa.sin_addr.s_addr;
    *from_port = ntohs(sa.sin_port);
    return n;
}

#endif  // _WIN32
