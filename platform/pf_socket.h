// TCP sockets over IPv4: BSD sockets on POSIX, Winsock 2 on Windows.
//
// A socket is a plain integer so that no OS header leaks out of platform/.
// Every call returns 0 (or a count, or a socket) on success and -1 on failure.
// The calls whose failure a program reports take err (pf_error.h): on
// failure it holds "call: reason", unless it is null. The others, sends,
// receives and looks at a connection, give no reason: a peer that went away
// is all they can tell.
#pragma once

#include "pf_error.h"

#include <cstddef>
#include <cstdint>

using pf_socket = std::intptr_t;
constexpr pf_socket PF_NO_SOCKET = -1;

// pf_recv_within's result when nothing arrived in time.
constexpr int PF_TIMED_OUT = -2;

// Starts the socket layer (WSAStartup 2.2 on Windows; ignores SIGPIPE on POSIX).
[[nodiscard]] int pf_net_start();
// Releases the socket layer (WSACleanup on Windows; nothing on POSIX).
void pf_net_stop();

// A new IPv4 stream socket, or PF_NO_SOCKET.
[[nodiscard]] pf_socket pf_tcp_socket(char *err = nullptr);
// The dotted-address conversion of inet_addr: network byte order, INADDR_NONE for junk.
std::uint32_t pf_inet_addr(const char *dotted);
// Blocking connect to addr (network order) at port (host order).
[[nodiscard]] int pf_connect(pf_socket s, std::uint32_t addr, std::uint16_t port,
                             char *err = nullptr);
// As pf_connect, but gives up after ms milliseconds (-1), so that an address
// that swallows connection attempts cannot hold the caller for minutes.
[[nodiscard]] int pf_connect_within(pf_socket s, std::uint32_t addr, std::uint16_t port, int ms,
                                    char *err = nullptr);
// Binds to the any-address at port (host order); 0 lets the system choose.
[[nodiscard]] int pf_bind_any(pf_socket s, std::uint16_t port, char *err = nullptr);
[[nodiscard]] int pf_listen(pf_socket s, int backlog, char *err = nullptr);
// The backlog that asks for the system's longest listen queue (SOMAXCONN).
extern const int PF_SOMAXCONN;
// The port a bound socket holds (host order), or -1.
int pf_local_port(pf_socket s);
// Blocks for the next connection; PF_NO_SOCKET on failure.
[[nodiscard]] pf_socket pf_accept(pf_socket s);

// What pf_accept_within gives.
enum pf_accept_result {
    PF_ACCEPTED,         // *conn holds the new connection
    PF_ACCEPT_AGAIN,     // nothing within the time, or one connection went away
                         // while queued (a reset, an interruption): try again
    PF_ACCEPT_SHORTAGE,  // out of descriptors or buffers: wait a little, try again
    PF_ACCEPT_BROKEN,    // the listening socket itself failed
};
// Waits at most ms milliseconds (without limit when negative) for the next
// connection on listener and sorts the outcome, so that one connection's
// trouble is never taken for the listener's. err tells why after a shortage
// or a broken listener. peer, when not null, gets the dotted address the
// connection came from (PF_ADDRESS_SIZE bytes), read as it is taken, so that
// a peer who resets it at once is still known by its address.
constexpr int PF_ADDRESS_SIZE = 16;
[[nodiscard]] pf_accept_result pf_accept_within(pf_socket listener, int ms, pf_socket *conn,
                                                char *err = nullptr, char *peer = nullptr);
// Waits at most ms milliseconds (without limit when negative) until a
// connection waits on listener, without taking it: 1 when one waits (or the
// listener has failed, which the next pf_accept_within tells), 0 when the time
// ran out or the wait was interrupted, -1 when the wait itself failed.
int pf_wait_connection(pf_socket listener, int ms, char *err = nullptr);

// Turns on TCP keepalive: the first probe after idle_s seconds of silence,
// then one every interval_s seconds; after count unanswered probes the
// connection fails (Windows always sends its own 10). Data sent into a dead
// link is given up after that same time, so a reply in flight on a pulled
// cable holds the connection no longer. Returns 0 or -1.
int pf_keepalive(pf_socket s, int idle_s, int interval_s, int count, char *err = nullptr);
// Sets the socket's send buffer to bytes (SO_SNDBUF). Returns 0 or -1.
int pf_set_send_buffer(pf_socket s, int bytes);
// True when the peer has closed its side or reset the connection: a look that
// never waits and leaves any waiting bytes where they are.
bool pf_peer_gone(pf_socket s);
// Ends both directions of a connection without closing the socket, so its
// owner's next receive returns at once.
void pf_shutdown(pf_socket s);

// Sends all len bytes, retrying short sends and interruptions, so that one
// message always leaves as one whole. Returns len or -1.
int pf_send_all(pf_socket s, const void *buf, std::size_t len);
// How long one connection's sends have found no room: the moment (on a
// monotonic clock, in ms) the first of them had to wait, 0 while none has.
// Kept by the caller across the sends on that connection.
struct pf_send_stall {
    long long since_ms;
};
// As pf_send_all, but gives up with PF_TIMED_OUT once ms milliseconds have
// passed since the connection's sends first found no room (stall), whatever
// message that was: a peer that reads nothing cannot hold the sender, and the
// system's waking a sender only once a third of its buffer is free cannot
// start the bound afresh with each message. The stall ends only when a send
// begins with everything sent before it taken by the peer (where the system
// tells that: Linux; on Windows a stall, once begun, stays). After a
// time-out part of the message may have left; the connection is fit only to
// be shut down.
int pf_send_within(pf_socket s, const void *buf, std::size_t len, int ms, pf_send_stall *stall);
// One receive of at most len bytes: the count, 0 when the peer closed, -1 on failure.
int pf_recv(pf_socket s, void *buf, std::size_t len);
// As pf_recv, but gives up after ms milliseconds with PF_TIMED_OUT.
int pf_recv_within(pf_socket s, void *buf, std::size_t len, int ms);
void pf_close(pf_socket s);

// The dotted IPv4 address that a connected socket's peer comes from, in out
// (size bytes). Returns 0, or -1 when the socket has no such peer.
[[nodiscard]] int pf_peer_address(pf_socket s, char *out, std::size_t size);
// The dotted IPv4 address of a connected socket's own end: what its peer
// sees it come from. Returns 0, or -1.
[[nodiscard]] int pf_local_address(pf_socket s, char *out, std::size_t size);

// The machine's first IPv4 address in dotted form, from its own host name
// (gethostname, then gethostbyname). Returns 0, or -1 when either lookup fails.
[[nodiscard]] int pf_own_address(char *out, std::size_t size);

// Receives and drops, without waiting, whatever has already arrived on s, so
// that a reply to a new request cannot be mixed up with bytes sent earlier.
// Stops after PF_DISCARD_MAX bytes should a peer keep sending. Returns the
// count dropped, or -1 when the peer has closed the connection or it failed.
constexpr std::size_t PF_DISCARD_MAX = 1 << 20;
[[nodiscard]] int pf_discard_waiting(pf_socket s);

// ------------------------------------------------------------ datagrams
// For DNS queries: one datagram out, one back.

// A new IPv4 datagram socket, or PF_NO_SOCKET.
[[nodiscard]] pf_socket pf_udp_socket();
// Sends buf as one datagram to addr (network order) at port (host order).
// Returns len or -1.
int pf_udp_send_to(pf_socket s, std::uint32_t addr, std::uint16_t port, const void *buf,
                   std::size_t len);
// Receives one datagram of at most len bytes, waiting at most ms; fills
// *from_addr (network order) and *from_port (host order) with its sender.
// Returns the count, PF_TIMED_OUT, or -1 (an ICMP refusal included).
int pf_udp_recv_within(pf_socket s, void *buf, std::size_t len, int ms, std::uint32_t *from_addr,
                       std::uint16_t *from_port);
