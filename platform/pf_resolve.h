// The system's resolver, bounded: a name's IPv4 address within a time limit.
//
// getaddrinfo (gethostbyname on Windows) takes no time limit and may wait for
// a minute on an unreachable server. Each lookup runs on a thread of its own;
// a caller that stops waiting abandons it, and the thread frees its slot of a
// fixed table whenever the resolver returns. Safe from any thread.
#pragma once

#include <cstdint>

// pf_resolve_within's results beside 0 and PF_TIMED_OUT (pf_socket.h).
constexpr int PF_RESOLVE_NO_ADDRESS = -3;  // the resolver answered: no IPv4 address
constexpr int PF_RESOLVE_BUSY = -4;        // every slot holds an abandoned lookup

// Longest name a lookup takes, its zero byte included.
constexpr int PF_RESOLVE_NAME_SIZE = 256;

// Looks name up, waiting at most ms. Returns 0 with the first IPv4 address in
// *addr (network order), PF_RESOLVE_NO_ADDRESS, PF_TIMED_OUT (the lookup is
// abandoned and goes on apart), PF_RESOLVE_BUSY, or -1 (name too long, no thread).
[[nodiscard]] int pf_resolve_within(const char *name, std::uint32_t *addr, int ms);
