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
// One connection is served at a time. A new connection replaces the current
// one: the station opens a new link only when it has given up on the old one,
// and a link whose peer vanished without a word would otherwise block it forever.
#include "dnsregd.h"

#include "pf_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int PARTIAL_IDLE_MS = 3000;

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

void register_command(link_state *ls, const char *text, std::size_t len)
{
    char label[DR_LABEL_MAX + 1];
    std::uint32_t addr = 0;
    dr_outcome out{DR_OK, ""};
    if (dr_parse_command(text, len, label, &addr, &out) == 0) {
        if (settings->real_server) {
            dr_update_register(label, addr, &out);
        } else if (dr_table_put(label, addr) != 0) {
            out.code = DR_TABLE_FULL;
            std::snprintf(out.reason, sizeof out.reason, "refused: the registration table is full");
        } else {
            std::snprintf(out.reason, sizeof out.reason, "registered");
        }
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

void accept_link(link_state *ls, int listen_fd)
{
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno != EINTR && errno != ECONNABORTED)
            usleep(10000);   // out of descriptors or similar: do not spin
        return;
    }
    if (ls->fd >= 0)
        end_connection(ls, "replaced by a new connection");
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ls->fd = fd;
    std::fprintf(stderr, "dnsregd: station link connected\n");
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

} // namespace

void dr_link_run(const dr_settings *s, int listen_fd)
{
    static link_state ls{-1, {}, 0, false, 0};
    settings = s;
    for (;;) {
        pollfd pfd[2] = {{listen_fd, POLLIN, 0}, {ls.fd, POLLIN, 0}};
        bool waiting = ls.fd >= 0 && (ls.have > 0 || ls.dropping);
        int timeout = waiting ? int(ls.last_byte_ms + PARTIAL_IDLE_MS - dr_now_ms()) : -1;
        int r = poll(pfd, ls.fd >= 0 ? 2 : 1, waiting && timeout < 0 ? 0 : timeout);
        if (r < 0 && errno != EINTR)
            usleep(10000);
        if (r > 0 && (pfd[1].revents & (POLLIN | POLLHUP | POLLERR)) && ls.fd >= 0)
            read_link(&ls);
        if (r > 0 && (pfd[0].revents & POLLIN))
            accept_link(&ls, listen_fd);
        if (waiting)
            check_idle(&ls);
    }
}
