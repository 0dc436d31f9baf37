// The station side: the DNS link. The station keeps one TCP connection and
// sends one command at a time, "label address" and a zero byte, then waits for
// one reply: a decimal number (0 = registered), a blank, a reason and a zero byte.
//
// Framing: bytes are gathered up to the zero byte. A command that grows past
// DR_COMMAND_SIZE is refused at once and the rest of it, up to its zero byte,
// is dropped. Bytes left without a zero byte for PARTIAL_IDLE_MS are refused as
// one command, so a peer that forgets the zero byte still gets its one reply; at
// close they are dropped, since nobody is left to answer.
//
// One connection is served at a time. A new connection from an allowed station
// address replaces the current one: the station opens a new link only when it
// has given up on the old one, and a link whose peer vanished without a word
// would otherwise block it forever. A connection from any other address never
// touches the live link: it is held apart and gets the refusal that says how
// to allow it at once and again at its first command, and is then closed.
#include "dnsregd.h"

#include "pf_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int PARTIAL_IDLE_MS = 3000;
// Peers not allowed, held until their first command. The station sends its
// first command long after it connects (at the first registration), so one is
// held a while; when it is closed first, the station notices before its next
// command and connects anew, and that connection gets the refusal.
constexpr int REFUSED_MAX = 4;
constexpr int REFUSED_HOLD_MS = 60000;

struct refused_peer {
    int fd;                        // -1: free
    char addr[INET_ADDRSTRLEN];
    std::size_t have;              // bytes of its first command so far
    std::int64_t since_ms;
    std::int64_t last_byte_ms;
};

refused_peer refused[REFUSED_MAX];

struct link_state {
    int fd;                        // -1: no station connected
    char buf[DR_COMMAND_SIZE];
    std::size_t have;              // bytes of the command gathered so far
    bool dropping;                 // inside an overlong command, up to its zero byte
    std::int64_t last_byte_ms;
};

const dr_settings *settings;

void log_outcome(const char *text, std::size_t len, const dr_outcome *out)
{
    char shown[2 * DR_COMMAND_SIZE];
    dr_printable(text, len, shown, sizeof shown);
    std::fprintf(stderr, "dnsregd: command \"%s\": %d %s\n", shown, out->code, out->reason);
}

void reply(link_state *ls, const dr_outcome *out)
{
    char text[DR_REPLY_SIZE];
    int n = std::snprintf(text, sizeof text, "%d %s", out->code, out->reason);
    std::size_t len = n < 0 ? 0 : std::strlen(text);
    if (pf_send_all(ls->fd, text, len + 1) < 0)
        std::fprintf(stderr, "dnsregd: station link: reply not sent, peer gone\n");
}

void refuse(link_state *ls, const char *text, std::size_t len, const char *why)
{
    dr_outcome out{DR_BAD_COMMAND, ""};
    std::snprintf(out.reason, sizeof out.reason, "bad command: %s", why);
    log_outcome(text, len, &out);
    reply(ls, &out);
}

// Own zone: saves the change to the zone file (when there is one) before the
// query threads see it and before the 0 reply, and says which address the
// label held before, since the operator approves a takeover unknowingly.
void register_own(const char *label, std::uint32_t addr, dr_outcome *out)
{
    dr_change c{};
    if (dr_table_plan(label, addr, &c) != 0) {
        out->code = DR_TABLE_FULL;
        std::snprintf(out->reason, sizeof out->reason, "refused: the registration table is full");
        return;
    }
    bool changes = !c.had || c.old_addr != addr;
    char err[PATH_MAX + 160] = "";
    if (changes && settings->zone_path &&
        dr_zonefile_save(settings->zone_path, settings->domain, &c, err, sizeof err) != 0) {
        std::fprintf(stderr, "dnsregd: %s\n", err);
        out->code = DR_INTERNAL;
        std::size_t n = std::min(std::strlen(err), sizeof out->reason - 1);   // the log has it whole
        std::memcpy(out->reason, err, n);
        out->reason[n] = '\0';
        return;
    }
    if (changes)
        dr_table_commit(&c);
    if (c.had && c.old_addr != addr) {
        char was[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &c.old_addr, was, sizeof was);
        std::snprintf(out->reason, sizeof out->reason, "registered (was %s)", was);
    } else {
        std::snprintf(out->reason, sizeof out->reason, "registered");
    }
}

void register_command(link_state *ls, const char *text, std::size_t len)
{
    char label[DR_LABEL_MAX + 1];
    std::uint32_t addr = 0;
    dr_outcome out{DR_OK, ""};
    if (dr_parse_command(text, len, label, &addr, &out) == 0 &&
        dr_check_name(label, settings->domain, &out) == 0) {
        if (settings->real_server)
            dr_update_register(label, addr, &out);
        else
            register_own(label, addr, &out);
    }
    log_outcome(text, len, &out);
    reply(ls, &out);
}

void take_byte(link_state *ls, char c)
{
    if (ls->dropping) {
        ls->dropping = c != '\0';
        return;
    }
    if (c == '\0') {
        register_command(ls, ls->buf, ls->have);
        ls->have = 0;
        return;
    }
    if (ls->have == sizeof ls->buf - 1) {
        refuse(ls, ls->buf, ls->have, "longer than 255 bytes");
        ls->have = 0;
        ls->dropping = true;
        return;
    }
    ls->buf[ls->have++] = c;
}

void end_connection(link_state *ls, const char *why)
{
    if (ls->have > 0)
        std::fprintf(stderr, "dnsregd: station link: %zu bytes without a zero byte dropped\n", ls->have);
    std::fprintf(stderr, "dnsregd: station link %s\n", why);
    close(ls->fd);
    ls->fd = -1;
    ls->have = 0;
    ls->dropping = false;
}

void read_link(link_state *ls)
{
    char chunk[512];
    ssize_t n = recv(ls->fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR)
        return;
    if (n <= 0) {
        end_connection(ls, n == 0 ? "closed by the peer" : "failed");
        return;
    }
    ls->last_byte_ms = dr_now_ms();
    for (ssize_t i = 0; i < n && ls->fd >= 0; ++i)
        take_byte(ls, chunk[i]);
}

void close_refused(refused_peer *p, const char *why)
{
    std::fprintf(stderr, "dnsregd: link from %s (not allowed) %s\n", p->addr, why);
    close(p->fd);
    p->fd = -1;
}

// A slot for one more peer not allowed: a free one, else the oldest's.
refused_peer *refused_slot()
{
    refused_peer *oldest = &refused[0];
    for (refused_peer &p : refused) {
        if (p.fd < 0)
            return &p;
        if (p.since_ms < oldest->since_ms)
            oldest = &p;
    }
    close_refused(oldest, "closed to make room for a newer one");
    return oldest;
}

// The one refusal a peer not allowed gets, naming the option that allows it.
void send_refusal(refused_peer *p, const char *when)
{
    char text[DR_REPLY_SIZE];
    std::snprintf(text, sizeof text, "%d station address not allowed: start dnsregd with -a %s",
                  DR_NOT_ALLOWED, p->addr);
    (void)pf_send_all(p->fd, text, std::strlen(text) + 1);
    std::fprintf(stderr, "dnsregd: link from %s, %s: %s\n", p->addr, when, text);
}

// The refusal goes out at once, so a station that looks at its new link sees
// it at start-up; its first command gets it again, as the answer it waits for.
void hold_refused(int fd, const char *addr)
{
    refused_peer *p = refused_slot();
    p->fd = fd;
    std::snprintf(p->addr, sizeof p->addr, "%s", addr);
    p->have = 0;
    p->since_ms = p->last_byte_ms = dr_now_ms();
    std::fprintf(stderr, "dnsregd: link from %s refused: not an allowed station address "
                         "(start dnsregd with -a %s); it gets reply 8 now and at its first command\n",
                 addr, addr);
    send_refusal(p, "at connect");
}

void answer_refused(refused_peer *p)
{
    send_refusal(p, "its first command");
    close_refused(p, "closed");
}

// Reads what a peer not allowed sends: its first command, to its zero byte
// (or as far as a command may go), gets the refusal.
void read_refused(refused_peer *p)
{
    char chunk[512];
    ssize_t n = recv(p->fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR)
        return;
    if (n <= 0) {
        close_refused(p, "closed by the peer");
        return;
    }
    p->last_byte_ms = dr_now_ms();
    p->have += std::size_t(n);
    if (std::memchr(chunk, '\0', std::size_t(n)) || p->have >= DR_COMMAND_SIZE)
        answer_refused(p);
}

void check_refused()
{
    std::int64_t now = dr_now_ms();
    for (refused_peer &p : refused) {
        if (p.fd < 0)
            continue;
        if (p.have > 0 && now - p.last_byte_ms >= PARTIAL_IDLE_MS)
            answer_refused(&p);
        else if (now - p.since_ms >= REFUSED_HOLD_MS)
            close_refused(&p, "closed: no command within 60 s");
    }
}

// Milliseconds until the next refused peer is due (a partial command or its
// hold running out); -1 when none is held.
int refused_timeout()
{
    std::int64_t now = dr_now_ms();
    std::int64_t best = -1;
    for (const refused_peer &p : refused) {
        if (p.fd < 0)
            continue;
        std::int64_t due = p.have > 0 ? p.last_byte_ms + PARTIAL_IDLE_MS : p.since_ms + REFUSED_HOLD_MS;
        std::int64_t left = due > now ? due - now : 0;
        if (best < 0 || left < best)
            best = left;
    }
    return int(best);
}

void accept_link(link_state *ls, int listen_fd)
{
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
            usleep(10000);   // out of descriptors or similar: do not spin
        return;
    }
    char addr[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    if (peer.sin_family != AF_INET || !dr_station_allowed(settings, peer.sin_addr.s_addr)) {
        hold_refused(fd, addr);
        return;
    }
    if (ls->fd >= 0)
        end_connection(ls, "replaced by a new connection");
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ls->fd = fd;
    std::fprintf(stderr, "dnsregd: station link connected from %s\n", addr);
}

// Refuses a partial command that has sat without its zero byte too long.
void check_idle(link_state *ls)
{
    if (ls->fd < 0 || dr_now_ms() - ls->last_byte_ms < PARTIAL_IDLE_MS)
        return;
    if (ls->have > 0)
        refuse(ls, ls->buf, ls->have, "no zero byte after it");
    ls->have = 0;
    ls->dropping = false;
}

// The poll wait: the sooner of the link's partial command and the refused
// peers' deadlines; -1 (no bound) when nothing is due.
int next_timeout(const link_state *ls, bool waiting)
{
    int t = -1;
    if (waiting) {
        std::int64_t left = ls->last_byte_ms + PARTIAL_IDLE_MS - dr_now_ms();
        t = left < 0 ? 0 : int(left);
    }
    int r = refused_timeout();
    if (r >= 0 && (t < 0 || r < t))
        t = r;
    return t;
}

} // namespace

void dr_link_run(const dr_settings *s, int listen_fd)
{
    static link_state ls{-1, {}, 0, false, 0};
    settings = s;
    for (refused_peer &p : refused)
        p.fd = -1;
    for (;;) {
        // pfd[0] the listener, pfd[1] the link (fd -1 is skipped by poll), then the refused peers.
        pollfd pfd[2 + REFUSED_MAX] = {{listen_fd, POLLIN, 0}, {ls.fd, POLLIN, 0}};
        for (int i = 0; i < REFUSED_MAX; ++i)
            pfd[2 + i] = {refused[i].fd, POLLIN, 0};
        bool waiting = ls.fd >= 0 && (ls.have > 0 || ls.dropping);
        int r = poll(pfd, 2 + REFUSED_MAX, next_timeout(&ls, waiting));
        if (r < 0 && errno != EINTR)
            usleep(10000);
        if (r > 0 && (pfd[1].revents & (POLLIN | POLLHUP | POLLERR)) && ls.fd >= 0)
            read_link(&ls);
        for (int i = 0; r > 0 && i < REFUSED_MAX; ++i) {
            if ((pfd[2 + i].revents & (POLLIN | POLLHUP | POLLERR)) && refused[i].fd == pfd[2 + i].fd &&
                refused[i].fd >= 0)
                read_refused(&refused[i]);
        }
        if (r > 0 && (pfd[0].revents & POLLIN))
            accept_link(&ls, listen_fd);
        if (waiting)
            check_idle(&ls);
        check_refused();
    }
}
