// TCP sockets over IPv4: BSD sockets on POSIX, Winsock 2 on Windows.
//
// A socket is a plain integer so that no OS header leaks out of platform/.
// Every call returns 0 (or a count, or a socket) on success and -1 on failure.
#pragma once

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
[[nodiscard]] pf_socket pf_tcp_socket();
// The dotted-address conversion of inet_addr: network byte order, INADDR_NONE for junk.
std::uint32_t pf_inet_addr(const char *dotted);
// Blocking connect to addr (network order) at port (host order).
[[nodiscard]] int pf_connect(pf_socket s, std::uint32_t addr, std::uint16_t port);
// As pf_connect, but gives up after ms milliseconds (-1), so that an address
// that swallows connection attempts cannot hold the caller for minutes.
[[nodiscard]] int pf_connect_within(pf_socket s, std::uint32_t addr, std::uint16_t port, int ms);
// Binds to the any-address at port (host order); 0 lets the system choose.
[[nodiscard]] int pf_bind_any(pf_socket s, std::uint16_t port);
[[nodiscard]] int pf_listen(pf_socket s, int backlog);
// The port a bound socket holds (host order), or -1.
int pf_local_port(pf_socket s);
// Blocks for the next connection; PF_NO_SOCKET on failure.
[[nodiscard]] pf_socket pf_accept(pf_socket s);

// Sends all len bytes, retrying short sends and interruptions, so that one
// message always leaves as one whole. Returns len or -1.
int pf_send_all(pf_socket s, const void *buf, std::size_t len);
// One receive of at most len bytes: the count, 0 when the peer closed, -1 on failure.
int pf_recv(pf_socket s, void *buf, std::size_t len);
// As pf_recv, but gives up after ms milliseconds with PF_TIMED_OUT.
int pf_recv_within(pf_socket s, void *buf, std::size_t len, int ms);
void pf_close(pf_socket s);

// The machine's first IPv4 address in dotted form, from its own host name
// (gethostname, then gethostbyname). Returns 0, or -1 when either lookup fails.
[[nodiscard]] int pf_own_address(char *out, std::size_t size);

// Receives and drops, without waiting, whatever has already arrived on s, so
// that a reply to a new request cannot be mixed up with bytes sent earlier.
// Stops after PF_DISCARD_MAX bytes should a peer keep sending. Returns the
// count dropped, or -1 when the peer has closed the connection or it failed.
constexpr std::size_t PF_DISCARD_MAX = 1 << 20;
[[nodiscard]] int pf_discard_waiting(pf_socket s);
