// dnsregd: the DNS registration service behind the station's DNS link.
//
// Map of the files:
//   main.cpp     command line, settings, start-up and the ready line
//   check.cpp    pure checks: host label, dotted quad, domain, one DNS command
//   table.cpp    own-zone registrations, behind the one lock
//   zonefile.cpp the own zone's file (-z): loaded at start, replaced after each change
//   link.cpp     the station side: one TCP connection at a time, framing, replies;
//                peers from addresses not allowed get one refusal and are closed
//   zone.cpp     own-zone answers to DNS queries (messages through ldns)
//   serve.cpp    the UDP and TCP query listeners, one thread each
//   update.cpp   real-server mode: TSIG-signed RFC 2136 updates (ldns)
//   keyfile.cpp  the TSIG key from a key file in BIND's format
//   net.cpp      small POSIX socket helpers
//   tests/       the suites (test_*.py), their shared pieces (dnsregd_support.py)
//                and the real DNS primaries they start (real_servers.py)
//
// Threads: the main thread serves the station link; in own-zone mode one thread
// answers UDP queries and one answers TCP queries (up to DR_TCP_CLIENTS at once).
// The registration table is the only state they share, and only table.cpp
// touches it, under its lock. Only the link thread changes it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t DR_LABEL_MAX = 63;          // one host label, in characters
constexpr std::size_t DR_DOMAIN_SIZE = 254;       // a domain of up to 253 characters, plus zero
constexpr std::size_t DR_COMMAND_SIZE = 256;      // one DNS command with its zero byte
constexpr std::size_t DR_REPLY_SIZE = 100;        // the station reads a reply with one 100-byte receive
constexpr std::size_t DR_REASON_SIZE = 80;        // leaves room for the number and a blank
constexpr std::size_t DR_TABLE_SIZE = 4096;       // own-zone registrations kept at once
constexpr std::size_t DR_KEY_NAME_SIZE = 256;
constexpr std::size_t DR_KEY_SECRET_SIZE = 256;   // base64 text of the shared secret
constexpr std::size_t DR_NAME_MAX = 253;          // a whole name in text form, no trailing dot
constexpr int DR_ALLOWED_MAX = 16;                // -a station addresses
constexpr const char *DR_NS_LABEL = "ns";         // the zone's own name server, never registered

// The number at the start of every reply; the station only tells 0 from the rest.
enum dr_code {
    DR_OK = 0,
    DR_BAD_COMMAND = 1,       // no blank, no zero byte, or too long
    DR_BAD_LABEL = 2,
    DR_BAD_ADDRESS = 3,
    DR_TABLE_FULL = 4,
    DR_SERVER_REFUSED = 5,    // the DNS server answered, but not NOERROR
    DR_SERVER_SILENT = 6,     // no usable answer from the DNS server in time
    DR_INTERNAL = 7,          // the update could not be built or signed, or the zone file not saved
    DR_NOT_ALLOWED = 8,       // the link comes from an address not given with -a
};

struct dr_outcome {
    int code;
    char reason[DR_REASON_SIZE];
};

struct dr_key {
    char name[DR_KEY_NAME_SIZE];
    char secret[DR_KEY_SECRET_SIZE];
};

struct dr_settings {
    char domain[DR_DOMAIN_SIZE];
    std::uint32_t listen_addr;   // network order, for the station link and own-zone queries
    int link_port;               // 0: any free port
    int dns_port;                // own-zone queries, UDP and TCP; 0: any free port
    bool real_server;
    std::uint32_t server_addr;   // network order
    int server_port;
    const char *key_path;
    const char *key_name;        // nullptr: the file's first key
    std::uint32_t ttl;
    int wait_seconds;            // for the server's answer to one update
    std::uint32_t allowed[DR_ALLOWED_MAX];   // station addresses (network order)
    int allowed_count;           // 0: loopback only (127.0.0.0/8)
    const char *zone_path;       // own zone's file; nullptr: memory only
};

// check.cpp. Each returns nullptr when the text is good, else a short reason.
// Texts are given with their length and need no zero byte.
const char *dr_check_label(const char *s, std::size_t len);
// Four decimal numbers 0 to 255 joined by dots; a leading zero ("01") is refused,
// since tools disagree on whether it is octal. On success *addr is network order.
const char *dr_check_address(const char *s, std::size_t len, std::uint32_t *addr);
// A DNS name of host labels joined by dots, no leading or trailing dot.
const char *dr_check_domain(const char *s);
// Splits one command "label address" at its first blank and checks both halves.
// On success fills label (lower case, zero-terminated) and *addr and returns 0;
// otherwise fills out with the refusal and returns -1.
int dr_parse_command(const char *text, std::size_t len, char label[DR_LABEL_MAX + 1],
                     std::uint32_t *addr, dr_outcome *out);
// Whether label may be registered under domain: not the name server's label, and
// label, dot and domain within DR_NAME_MAX. 0, or -1 with out filled (bad label).
int dr_check_name(const char *label, const char *domain, dr_outcome *out);
// Whether a link from addr (network order) is a station's, by s->allowed.
bool dr_station_allowed(const dr_settings *s, std::uint32_t addr);
// Writes the allowed station addresses as text into out ("loopback (127.0.0.0/8)"
// or "10.0.0.5 10.0.0.6"), cut to size.
void dr_allowed_text(const dr_settings *s, char *out, std::size_t size);
// Writes s as printable ASCII into out (at most size bytes with the zero byte):
// other bytes become \xNN and an over-long text ends in "...". For logging peers' bytes.
void dr_printable(const char *s, std::size_t len, char *out, std::size_t size);

// table.cpp. All calls take the table lock themselves, except where said.
void dr_table_start();
// Enters or replaces the address of label (already checked, lower case): 0, or -1 when full.
[[nodiscard]] int dr_table_put(const char *label, std::uint32_t addr);
// Looks label up without regard to case; true and *addr when it is registered.
bool dr_table_get(const char *label, std::size_t len, std::uint32_t *addr);
// The zone's serial: start time (or the zone file's), then one more per change.
std::uint32_t dr_table_serial();
void dr_table_set_serial(std::uint32_t serial);

// One registration as it will be once committed: where it goes in the table,
// what the label held before, and the serial after it.
struct dr_change {
    char label[DR_LABEL_MAX + 1];
    std::uint32_t addr;
    std::size_t slot;
    bool had;                    // the label was registered before
    std::uint32_t old_addr;      // its address then
    std::uint32_t serial;
};
// Plans putting label (checked, lower case) at addr without changing the table:
// 0, or -1 when the table is full. Link thread only.
[[nodiscard]] int dr_table_plan(const char *label, std::uint32_t addr, dr_change *c);
// Makes a planned change visible to the query threads.
void dr_table_commit(const dr_change *c);
// Slot i as it is, or as it will be after c (c may be nullptr): true and its
// label and address when it holds a registration. Link thread only: it is the
// only writer, so it reads without the lock.
bool dr_table_slot(std::size_t i, const dr_change *c, const char **label, std::uint32_t *addr);

// zonefile.cpp. The own zone's file, one registration a line (format in README.md).
// Loads path into the table at start, or, when there is no such file, writes an
// empty zone there. 0, or -1 with err naming the path, the line and the fault.
[[nodiscard]] int dr_zonefile_load(const char *path, const char *domain, char *err, std::size_t size);
// Writes the zone as it will be after c to a new file, syncs it and renames it
// over path (then syncs the folder). 0, or -1 with err. Link thread only.
[[nodiscard]] int dr_zonefile_save(const char *path, const char *domain, const dr_change *c,
                                   char *err, std::size_t size);
// The number of registrations in the table (for the ready line). Link thread only.
std::size_t dr_zonefile_count();

// zone.cpp. Makes the apex records once; 0, or -1 when ldns cannot make them.
// ns_addr (network order) is the address of ns.<domain>, the zone's name
// server; 0 when it has none to give (a service listening on 0.0.0.0).
[[nodiscard]] int dr_zone_start(const char *domain, std::uint32_t ttl, std::uint32_t ns_addr);
// Answers one query message into out (at most limit bytes; UDP answers to askers
// without EDNS stay within 512). Returns the answer's length, or 0 to stay silent.
// Safe on both query threads at once.
std::size_t dr_zone_answer(const std::uint8_t *query, std::size_t qlen, std::uint8_t *out,
                           std::size_t limit, bool udp);

// serve.cpp. Starts the UDP and TCP query threads on sockets already bound. 0, or -1.
// TCP serves up to DR_TCP_CLIENTS connections at once; each is closed once it
// has gone DR_TCP_IDLE_MS without a whole query.
constexpr int DR_TCP_CLIENTS = 16;
constexpr int DR_TCP_IDLE_MS = 5000;
[[nodiscard]] int dr_serve_start(int udp_fd, int tcp_fd);

// update.cpp. Makes the resolver for real-server mode, holding a copy of the key. 0, or -1 with err.
[[nodiscard]] int dr_update_start(const dr_settings *s, const dr_key *key, char *err, std::size_t size);
// Replaces the A record of label in the zone; out says how the server answered.
void dr_update_register(const char *label, std::uint32_t addr, dr_outcome *out);

// keyfile.cpp. Reads the key named name (nullptr: the first) from a BIND key file.
// 0, or -1 with err; the secret never appears in err.
[[nodiscard]] int dr_key_read(const char *path, const char *name, dr_key *key, char *err,
                              std::size_t size);

// link.cpp. Serves the station link on a listening socket; never returns.
[[noreturn]] void dr_link_run(const dr_settings *s, int listen_fd);

// net.cpp. Sending goes through the project's pf_send_all (pf_socket.h), which
// loops on short sends and never raises SIGPIPE. Sockets bound to addr:port (network-order address, host-order port).
// The socket, or -1 with err filled as "call: reason".
int dr_tcp_listen(std::uint32_t addr, int port, char *err, std::size_t size);
int dr_udp_bind(std::uint32_t addr, int port, char *err, std::size_t size);
int dr_local_port(int fd);
// Receives exactly len bytes before deadline_ms (a dr_now_ms time): 0, or -1.
int dr_recv_exact(int fd, void *buf, std::size_t len, std::int64_t deadline_ms);
std::int64_t dr_now_ms();
