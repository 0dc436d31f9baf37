// The holder's Unix socket: the only road the password takes from the
// holder's memory to the askpass child that ssh starts (see gwssh.h).
//
// Who may connect: the socket lives in a folder made by mkdtemp (mode 0700),
// so only this user (and root) can reach it, and each peer's user is checked
// again where the system tells it (SO_PEERCRED). Every read is bounded in
// time, so a peer that connects and stays silent cannot hang the holder.
#include "gwssh.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const int peer_timeout_ms = 5000;

long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Reads exactly n bytes before the deadline. Returns n, 0 at end of stream
// before the first byte, -1 otherwise.
ssize_t read_exact(int fd, char *buf, size_t n, long deadline)
{
    size_t got = 0;
    while (got < n) {
        long left = deadline - now_ms();
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0)
            return -1;
        int r = poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        ssize_t k = read(fd, buf + got, n - got);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return (k == 0 && got == 0) ? 0 : -1;
        got += (size_t)k;
    }
    return (ssize_t)n;
}

int write_all(int fd, const char *buf, size_t n)
{
    while (n > 0) {
        ssize_t k = send(fd, buf, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return -1;
        buf += k;
        n -= (size_t)k;
    }
    return 0;
}

bool peer_is_own_user(int fd)
{
#ifdef SO_PEERCRED
    ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == geteuid();
#else
    (void)fd;
    return true;  // the 0700 folder is the only gate here
#endif
}

// The prompts OpenSSH shows for the account's password: the "password" method
// and the usual keyboard-interactive form that names the account.
bool is_password_prompt(const ssh_target *t, const char *prompt)
{
    char expect[GWSSH_ID_SIZE + GWSSH_HOST_SIZE + 32];
    snprintf(expect, sizeof expect, "%s@%s's password: ", t->id, t->host);
    if (strcasecmp(prompt, expect) == 0)
        return true;
    snprintf(expect, sizeof expect, "(%s@%s) Password: ", t->id, t->host);
    return strcasecmp(prompt, expect) == 0;
}

// A question ssh wants a yes or no to; nothing secret is typed for it.
bool is_yes_no_question(const char *prompt)
{
    return strstr(prompt, "(yes/no") != nullptr;
}

// The password goes out once, for the account's own prompt. Every other
// prompt is refused, a second password prompt or keyboard-interactive after a
// refused password included, so the operator is never asked for a password;
// only a yes/no question goes to the operator when there is one.
void answer_prompt(holder *h, int fd, const message *m)
{
    if (!h->secret_given && is_password_prompt(h->target, m->data)) {
        h->secret_given = 1;
        msg_send(fd, MSG_SECRET, h->target->password, strlen(h->target->password));
        return;
    }
    bool ask_operator = h->window && is_yes_no_question(m->data);
    msg_send(fd, ask_operator ? MSG_RELAY : MSG_REFUSE, "", 0);
}

// The window's session asks once for the account to connect to and then keeps
// its connection open until it ends; that connection tells the holder when
// the session is over.
bool answer_session(holder *h, int fd)
{
    char params[GWSSH_ID_SIZE + GWSSH_HOST_SIZE + GWSSH_PORT_SIZE + GWSSH_KNOWN_SIZE];
    const char *fields[] = {h->target->id, h->target->host, h->target->port, h->known_hosts};
    size_t used = 0;
    if (h->session_seen || !h->window)
        return false;
    for (int i = 0; i < 4; i++) {
        size_t len = strlen(fields[i]) + (i < 3 ? 1 : 0);
        memcpy(params + used, fields[i], len);
        used += len;
    }
    if (msg_send(fd, MSG_PARAMS, params, used) != 0)
        return false;
    h->session_fd = fd;
    h->session_seen = 1;
    return true;
}

void serve_client(holder *h, int fd)
{
    message m;
    if (!peer_is_own_user(fd) || msg_recv(fd, &m, peer_timeout_ms) != 1) {
        close(fd);
        return;
    }
    if (m.type == MSG_SESSION && answer_session(h, fd))
        return;
    if (m.type == MSG_PROMPT)
        answer_prompt(h, fd, &m);
    close(fd);
}

void read_session(holder *h)
{
    message m;
    int r = msg_recv(h->session_fd, &m, peer_timeout_ms);
    if (r == 1 && m.type == MSG_STALLED && !h->session_stalled) {
        h->session_stalled = 1;
        say_no_login(h->target);
        return;
    }
    if (r == 1 && m.type == MSG_STATUS)
        h->session_status = atoi(m.data);
    else if (r == 1)
        return;
    close(h->session_fd);
    h->session_fd = -1;
    h->session_done = 1;
}

int make_socket_path(holder *h, char *err, size_t size)
{
    const char *base = getenv("TMPDIR");
    if (base == nullptr || base[0] != '/' || strlen(base) > 64)
        base = "/tmp";
    snprintf(h->dir, sizeof h->dir, "%s/gwssh.XXXXXX", base);
    if (mkdtemp(h->dir) == nullptr) {
        snprintf(err, size, "mkdtemp %s: %s", h->dir, strerror(errno));
        h->dir[0] = '\0';
        return -1;
    }
    snprintf(h->path, sizeof h->path, "%s/s", h->dir);
    return 0;
}

}  // namespace

void say_no_login(const ssh_target *t)
{
    fprintf(stderr,
            "gradewell-ssh: no login to %s@%s port %s within 20 s (a link that drops large "
            "packets stalls the key exchange), so the session is ended\n",
            t->id, t->host, t->port);
    fflush(stderr);
}

int msg_send(int fd, char type, const char *data, size_t len)
{
    char head[3] = {type, (char)(len >> 8), (char)(len & 0xff)};
    if (len > GWSSH_FRAME_MAX)
        return -1;
    if (write_all(fd, head, sizeof head) != 0)
        return -1;
    return write_all(fd, data, len);
}

int msg_recv(int fd, message *m, int timeout_ms)
{
    unsigned char head[3];
    long deadline = now_ms() + timeout_ms;
    ssize_t r = read_exact(fd, (char *)head, sizeof head, deadline);
    if (r <= 0)
        return (int)r;
    m->type = (char)head[0];
    m->len = ((size_t)head[1] << 8) | head[2];
    if (m->len > GWSSH_FRAME_MAX)
        return -1;
    if (m->len > 0 && read_exact(fd, m->data, m->len, deadline) != (ssize_t)m->len)
        return -1;
    m->data[m->len] = '\0';
    return 1;
}

int holder_open(holder *h, const ssh_target *t, int window, char *err, size_t size)
{
    sockaddr_un addr;
    memset(h, 0, sizeof *h);
    h->target = t;
    h->known_hosts = "";
    h->window = window;
    h->session_fd = -1;
    h->session_status = 1;  // until the session reports ssh's own
    h->listen_fd = -1;
    if (make_socket_path(h, err, size) != 0)
        return -1;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (strlen(h->path) >= sizeof addr.sun_path) {
        snprintf(err, size, "socket path too long: %s", h->path);
        return -1;
    }
    memcpy(addr.sun_path, h->path, strlen(h->path) + 1);
    h->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (h->listen_fd < 0 || bind(h->listen_fd, (sockaddr *)&addr, sizeof addr) != 0 ||
        listen(h->listen_fd, 8) != 0) {
        snprintf(err, size, "socket %s: %s", h->path, strerror(errno));
        return -1;
    }
    return 0;
}

void holder_close(holder *h)
{
    if (h->session_fd >= 0)
        close(h->session_fd);
    if (h->listen_fd >= 0)
        close(h->listen_fd);
    if (h->path[0] != '\0')
        unlink(h->path);
    if (h->dir[0] != '\0')
        rmdir(h->dir);
    h->session_fd = h->listen_fd = -1;
    h->path[0] = h->dir[0] = '\0';
}

void holder_poll(holder *h, int timeout_ms)
{
    pollfd p[2] = {{h->listen_fd, POLLIN, 0}, {h->session_fd, POLLIN, 0}};
    int n = poll(p, h->session_fd >= 0 ? 2 : 1, timeout_ms);
    if (n <= 0)
        return;
    if (h->session_fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        read_session(h);
    if ((p[0].revents & POLLIN) != 0) {
        int fd = accept4(h->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            serve_client(h, fd);
    }
}

int holder_connect(const char *path, char *err, size_t size)
{
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof addr.sun_path) {
        snprintf(err, size, "socket path too long");
        return -1;
    }
    memcpy(addr.sun_path, path, strlen(path) + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (sockaddr *)&addr, sizeof addr) != 0) {
        snprintf(err, size, "connect %s: %s", path, strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}
