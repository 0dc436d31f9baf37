// Host keys: the practical's own known-hosts file, and what the operator is
// told when a machine's key is not the one seen before.
//
// Student machines are reinstalled at the same addresses during a practical,
// so their keys are kept apart from the operator's own ~/.ssh/known_hosts,
// which is never read or written. A changed key still stops the session (it
// may as well be another machine answering at that address); ssh's warning
// block is then replaced by one line that says how to forget the old key.
#include "gwssh.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char state_subdir[] = "gradewell";
const char known_name[] = "known_hosts";

// mkdir -p with mode 0700 for the parts it makes.
int make_folders(char *path, char *err, size_t size)
{
    for (char *p = path + 1;; p++) {
        if (*p != '/' && *p != '\0')
            continue;
        char keep = *p;
        *p = '\0';
        int r = mkdir(path, 0700);
        int e = errno;
        *p = keep;
        if (r != 0 && e != EEXIST) {
            *p = '\0';
            snprintf(err, size, "cannot make the folder %s: %s", path, strerror(e));
            *p = keep;
            return -1;
        }
        if (keep == '\0')
            return 0;
    }
}

const char *home_folder()
{
    const char *home = getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return home;
    passwd *pw = getpwuid(getuid());
    return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : nullptr;
}

// Copies s in single quotes for a shell, ' written as '\''.
void shell_quote(const char *s, char *out, size_t size)
{
    size_t o = 0;
    if (size < 3)
        return;
    out[o++] = '\'';
    for (; *s != '\0' && o + 6 < size; s++) {
        if (*s == '\'') {
            memcpy(out + o, "'\\''", 4);
            o += 4;
        } else {
            out[o++] = *s;
        }
    }
    out[o++] = '\'';
    out[o] = '\0';
}

void write_all(const char *s, size_t n)
{
    while (n > 0) {
        ssize_t k = write(STDERR_FILENO, s, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return;
        s += k;
        n -= (size_t)k;
    }
}

bool starts_with(const char *s, size_t len, const char *prefix)
{
    size_t n = strlen(prefix);
    return len >= n && memcmp(s, prefix, n) == 0;
}

bool holds(const char *s, size_t len, const char *needle)
{
    size_t n = strlen(needle);
    for (size_t i = 0; i + n <= len; i++) {
        if (memcmp(s + i, needle, n) == 0)
            return true;
    }
    return false;
}

// The one line for a changed key. ssh names a host on port 22 by its
// address alone and any other as "[address]:port"; ssh-keygen -R wants the same.
void say_key_changed(const stderr_relay *r)
{
    char host[GWSSH_HOST_SIZE + 16], quoted_host[2 * sizeof host], quoted_file[2 * GWSSH_PATH_SIZE];
    char line[sizeof quoted_host + sizeof quoted_file + 256];
    if (strcmp(r->target->port, "22") == 0)
        snprintf(host, sizeof host, "%s", r->target->host);
    else
        snprintf(host, sizeof host, "[%s]:%s", r->target->host, r->target->port);
    shell_quote(host, quoted_host, sizeof quoted_host);
    shell_quote(r->known_hosts, quoted_file, sizeof quoted_file);
    int n = snprintf(line, sizeof line,
                     "gradewell-ssh: the host key of %s has changed since it was last seen "
                     "(a reinstalled machine?), so the session is refused; to forget the old "
                     "key: ssh-keygen -R %s -f %s\n",
                     host, quoted_host, quoted_file);
    if (n > 0)
        write_all(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

void flush_held(stderr_relay *r)
{
    if (r->holding && r->key_changed)
        say_key_changed(r);
    else
        write_all(r->held, r->held_len);
    r->held_len = 0;
    r->holding = 0;
    r->key_changed = 0;
}

// ssh's warning blocks begin with a row of '@'; the changed-key block ends
// with "Host key verification failed." when the session is refused.
void take_line(stderr_relay *r, const char *s, size_t len)
{
    size_t bare = len > 0 && s[len - 1] == '\n' ? len - 1 : len;
    if (r->log != nullptr)
        openssh_log_line(r->log, s, bare);
    if (r->quiet || (r->hide_chatter && openssh_log_line_is_chatter(s, bare)))
        return;
    if (r->errors_only && starts_with(s, bare, "Warning: Permanently added"))
        return;
    if (!r->holding && starts_with(s, len, "@@@@"))
        r->holding = 1;
    if (!r->holding) {
        write_all(s, len);
        return;
    }
    if (r->held_len + len > sizeof r->held) {
        r->key_changed = 0;  // too long to be ssh's block: pass it on as it is
        flush_held(r);
        write_all(s, len);
        return;
    }
    memcpy(r->held + r->held_len, s, len);
    r->held_len += len;
    if (holds(s, len, "IDENTIFICATION HAS CHANGED"))
        r->key_changed = 1;
    if (starts_with(s, len, "Host key verification failed"))
        flush_held(r);
}

void take_bytes(stderr_relay *r, const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        r->line[r->line_len++] = s[i];
        if (s[i] == '\n' || r->line_len == sizeof r->line) {
            take_line(r, r->line, r->line_len);
            r->line_len = 0;
        }
    }
}

void take_end(stderr_relay *r)
{
    if (r->line_len > 0)
        take_line(r, r->line, r->line_len);
    r->line_len = 0;
    flush_held(r);
    if (r->fd >= 0)
        close(r->fd);
    r->fd = -1;
}

}  // namespace

int known_hosts_path(char *out, char *err, size_t esize)
{
    const size_t size = GWSSH_KNOWN_SIZE;
    const char *given = getenv("GRADEWELL_SSH_KNOWN_HOSTS");
    if (given != nullptr && given[0] != '\0') {
        if ((size_t)snprintf(out, size, "%s", given) >= size) {
            snprintf(err, esize, "GRADEWELL_SSH_KNOWN_HOSTS is too long");
            return -1;
        }
        return 0;
    }
    const char *state = getenv("XDG_STATE_HOME");
    const char *home = home_folder();
    int n;
    if (state != nullptr && state[0] == '/')
        n = snprintf(out, size, "%s/%s", state, state_subdir);
    else if (home != nullptr)
        n = snprintf(out, size, "%s/.local/state/%s", home, state_subdir);
    else
        n = snprintf(out, size, "/");
    if (n < 0 || (size_t)n + sizeof known_name + 1 >= size || strcmp(out, "/") == 0) {
        snprintf(err, esize, "no state folder for the known-hosts file (set HOME or "
                 "GRADEWELL_SSH_KNOWN_HOSTS)");
        return -1;
    }
    if (make_folders(out, err, esize) != 0)
        return -1;
    snprintf(out + n, size - (size_t)n, "/%s", known_name);
    return 0;
}

int relay_open(stderr_relay *r, const ssh_target *t, const char *known_hosts, int *write_end,
               char *err, size_t size)
{
    int p[2];
    memset(r, 0, sizeof *r);
    r->fd = -1;
    r->target = t;
    r->known_hosts = known_hosts;
    if (pipe2(p, O_CLOEXEC) != 0) {
        snprintf(err, size, "pipe: %s", strerror(errno));
        return -1;
    }
    r->fd = p[0];
    *write_end = p[1];
    return 0;
}

int relay_pump(stderr_relay *r, int timeout_ms)
{
    char buf[4096];
    if (r->fd < 0)
        return 0;
    pollfd p = {r->fd, POLLIN, 0};
    int n = poll(&p, 1, timeout_ms);
    if (n <= 0)
        return 1;
    ssize_t k = read(r->fd, buf, sizeof buf);
    if (k < 0 && (errno == EINTR || errno == EAGAIN))
        return 1;
    if (k <= 0) {
        take_end(r);
        return 0;
    }
    take_bytes(r, buf, (size_t)k);
    return 1;
}

void relay_close(stderr_relay *r)
{
    while (relay_pump(r, 0) == 1 && r->fd >= 0) {
        pollfd p = {r->fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            break;
    }
    take_end(r);
}
