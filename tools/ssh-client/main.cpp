// gradewell-ssh: opens an SSH session to a student's virtual machine for the
// station, the way Xshell does on Windows. gwssh.h describes the password
// route. One program, four roles, picked from the arguments:
//   gradewell-ssh -newtab NAME -url ssh://ID@HOST:PORT 3<pw  the holder
//   gradewell-ssh --session SOCKET                           inside the window
//   gradewell-ssh --inline-session SOCKET                    in the console
//   gradewell-ssh PROMPT   (with GRADEWELL_SSH_ASKPASS set)   askpass for ssh
//
// Settings: GRADEWELL_TERMINAL (terminal program, called as "TERMINAL -T TITLE
// -e PROGRAM ARGS..."; unset: x-terminal-emulator on a desktop, otherwise the
// session runs inline in the station's console when that is a terminal),
// GRADEWELL_SSH_BATCH (run this remote command without a window and exit with
// ssh's status), GRADEWELL_SSH_KNOWN_HOSTS (the known-hosts file).
#include "gwssh.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#if __has_include(<sys/prctl.h>)
#include <sys/prctl.h>
#endif

namespace {

const int tick_ms = 200;
// A terminal that hands its command to a server process (and returns at
// once) gets this long for the session to call in.
const int session_grace_ms = 15000;
const int session_reply_ms = 10000;
// The station writes the password line and closes the pipe at once.
const int password_fd = 3;
const int password_wait_ms = 10000;

volatile sig_atomic_t stop_signal = 0;

void on_signal(int sig)
{
    stop_signal = sig;
}

void install_handlers()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;  // no SA_RESTART: poll and waitpid wake up
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int usage(const char *message)
{
    fprintf(stderr,
            "gradewell-ssh: %s\n"
            "usage: gradewell-ssh -newtab NAME -url ssh://ID@HOST:PORT 3<PASSWORD-LINE\n",
            message);
    return 2;
}

int fail(const char *message)
{
    fprintf(stderr, "gradewell-ssh: %s\n", message);
    return 1;
}

// Keeps other processes of the same user from reading the holder's memory
// or environment through /proc and from attaching a debugger. The session
// also ends with its parent (the station), so none outlives a practical.
void hide_memory()
{
#ifdef PR_SET_DUMPABLE
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
#ifdef PR_SET_PDEATHSIG
    prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
#endif
}

// Serves the holder's socket (and passes on ssh's stderr, when relay is
// given) until pid ends; a stop signal is passed on to the child, or to its
// whole process group when it has one of its own.
int serve_until_exit(holder *h, pid_t pid, stderr_relay *relay, bool own_group)
{
    int forwarded = 0;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return r == pid ? status : 0x100;
        if (stop_signal != 0 && !forwarded) {
            kill(own_group ? -pid : pid, SIGTERM);
            forwarded = 1;
        }
        if (relay != nullptr)
            relay_pump(relay, 0);
        holder_poll(h, tick_ms);
    }
}

int run_batch(const ssh_target *t, const char *command, const char *self, const char *known)
{
    char err[GWSSH_ERR_SIZE];
    const char *argv[64];
    stderr_relay relay;
    int relay_end = -1;
    holder h;
    if (holder_open(&h, t, 0, err, sizeof err) != 0) {
        holder_close(&h);
        return fail(err);
    }
    int rc = 1;
    if (build_ssh_argv(t, command, known, argv, 64) < 0) {
        fail("the ssh argument list is too long");
    } else if (relay_open(&relay, t, known, &relay_end, err, sizeof err) != 0) {
        fail(err);
    } else {
        pid_t pid = spawn_ssh(argv, self, h.path, relay_end, err, sizeof err);
        close(relay_end);
        rc = pid < 0 ? fail(err) : status_code(serve_until_exit(&h, pid, &relay, false));
        relay_close(&relay);
    }
    holder_close(&h);
    return rc;
}

long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// After the terminal program has ended: a session still running inside a
// terminal server is waited for; one that never called in is given up on.
int wait_for_session(holder *h)
{
    long deadline = now_ms() + session_grace_ms;
    while (!h->session_done && stop_signal == 0 && (h->session_seen || now_ms() < deadline))
        holder_poll(h, tick_ms);
    if (!h->session_seen)
        return fail("the terminal ended before the SSH session started");
    return h->session_status;
}

bool have_desktop()
{
    const char *x = getenv("DISPLAY");
    const char *w = getenv("WAYLAND_DISPLAY");
    return (x != nullptr && x[0] != '\0') || (w != nullptr && w[0] != '\0');
}

bool in_path(const char *name)
{
    char path[GWSSH_PATH_SIZE];
    const char *dirs = getenv("PATH");
    while (dirs != nullptr && *dirs != '\0') {
        const char *end = strchr(dirs, ':');
        size_t len = end != nullptr ? (size_t)(end - dirs) : strlen(dirs);
        int n = snprintf(path, sizeof path, "%.*s/%s", (int)len, dirs, name);
        if (len > 0 && n > 0 && (size_t)n < sizeof path && access(path, X_OK) == 0)
            return true;
        dirs = end != nullptr ? end + 1 : nullptr;
    }
    return false;
}

// The console can hold the session when it is a terminal on which this
// process is in the foreground (a station started in the background must
// not take the terminal from the shell).
bool console_can_hold_session()
{
    return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) &&
           tcgetpgrp(STDIN_FILENO) == getpgrp();
}

int run_in_terminal(holder *h, const char *terminal, const char *title, const char *self)
{
    char err[GWSSH_ERR_SIZE];
    const char *const argv[] = {terminal, "-T", title, "-e", self, "--session", h->path, nullptr};
    pid_t pid = spawn_program(argv, nullptr, 0, err, sizeof err);
    if (pid < 0)
        return fail(err);
    serve_until_exit(h, pid, nullptr, false);
    return wait_for_session(h);
}

// The console's state before an inline session, put back on every way out:
// ssh, the askpass prompt or a Ctrl-C may leave echo off, and the session's
// group has the terminal until it is given back.
struct console_state {
    int saved;
    termios modes;
    pid_t group;
};

void restore_console(const console_state *c)
{
    if (!c->saved)
        return;
    struct sigaction ignore, old;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTTOU, &ignore, &old);
    tcsetpgrp(STDIN_FILENO, c->group);
    tcsetattr(STDIN_FILENO, TCSADRAIN, &c->modes);
    sigaction(SIGTTOU, &old, nullptr);
}

// No terminal window: the session runs here in the station's console, in a
// process group of its own that gets the terminal, so Ctrl-C reaches only
// the session and the station goes on to its verdict.
int run_inline(holder *h, const char *title, const char *self)
{
    char err[GWSSH_ERR_SIZE];
    console_state c;
    c.group = getpgrp();
    c.saved = tcgetattr(STDIN_FILENO, &c.modes) == 0;
    printf("\n--- SSH session \"%s\" in this console; end it with exit, or ~. at the start of "
           "a line (Ctrl-C ends it only while it logs in) ---\n",
           title);
    fflush(stdout);
    const char *const argv[] = {self, "--inline-session", h->path, nullptr};
    const spawn_setup setup = {STDIN_FILENO, -1};
    pid_t pid = spawn_with(argv, nullptr, 0, &setup, err, sizeof err);
    int rc;
    if (pid < 0) {
        restore_console(&c);
        rc = fail(err);
    } else {
        serve_until_exit(h, pid, nullptr, true);
        kill(-pid, SIGTERM);  // what the session left behind in its group
        restore_console(&c);
        rc = wait_for_session(h);
    }
    printf("--- SSH session \"%s\" ended (status %d); back to the station ---\n", title, rc);
    fflush(stdout);
    return rc;
}

int run_window(const ssh_target *t, const char *self, const char *known)
{
    char err[GWSSH_ERR_SIZE];
    char title[GWSSH_TITLE_SIZE];
    holder h;
    if (holder_open(&h, t, 1, err, sizeof err) != 0) {
        holder_close(&h);
        return fail(err);
    }
    h.known_hosts = known;
    make_title(t, title, sizeof title);
    const char *terminal = getenv("GRADEWELL_TERMINAL");
    int rc;
    if (terminal != nullptr && terminal[0] != '\0')
        rc = run_in_terminal(&h, terminal, title, self);
    else if ((!have_desktop() || !in_path("x-terminal-emulator")) && console_can_hold_session())
        rc = run_inline(&h, title, self);
    else
        rc = run_in_terminal(&h, "x-terminal-emulator", title, self);
    holder_close(&h);
    return rc;
}

// Takes "ID\0HOST\0PORT\0KNOWN_HOSTS" from the holder into t and known.
int read_params(const message *m, ssh_target *t, char *known)
{
    const char *p = m->data;
    const char *end = m->data + m->len;
    char *fields[] = {t->id, t->host, t->port, known};
    size_t caps[] = {sizeof t->id, sizeof t->host, sizeof t->port, GWSSH_KNOWN_SIZE};
    memset(t, 0, sizeof *t);
    for (int i = 0; i < 4; i++) {
        if (p >= end)
            return -1;
        size_t len = strnlen(p, (size_t)(end - p));
        if (len == 0 || len >= caps[i])
            return -1;
        memcpy(fields[i], p, len);
        fields[i][len] = '\0';
        p += len + 1;
    }
    return 0;
}

// Waits for ssh while passing on its stderr.
int wait_relaying(pid_t pid, stderr_relay *relay)
{
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR) {
            status = 0x100;
            break;
        }
        relay_pump(relay, tick_ms);
    }
    relay_close(relay);
    return status;
}

// Runs ssh inside the window or the console; the connection to the holder
// stays open for as long as this process lives and tells the holder when the
// session is done. A window waits for Enter before it closes, so its last
// lines can be read; the console needs no such wait.
int run_session(const char *sock, const char *argv0, bool inline_session)
{
    char err[GWSSH_ERR_SIZE], self[GWSSH_PATH_SIZE], line[64], known[GWSSH_KNOWN_SIZE];
    const char *argv[64];
    ssh_target t;
    stderr_relay relay;
    int relay_end = -1;
    message m;
    int fd = holder_connect(sock, err, sizeof err);
    if (fd < 0 || own_program_path(argv0, self, sizeof self, err, sizeof err) != 0)
        return fail(err);
    if (msg_send(fd, MSG_SESSION, "", 0) != 0 || msg_recv(fd, &m, session_reply_ms) != 1 ||
        m.type != MSG_PARAMS || read_params(&m, &t, known) != 0)
        return fail("no session details from the holder");
    if (build_ssh_argv(&t, nullptr, known, argv, 64) < 0)
        return fail("the ssh argument list is too long");
    if (relay_open(&relay, &t, known, &relay_end, err, sizeof err) != 0)
        return fail(err);
    // Ctrl-C belongs to ssh and the remote side, not to this waiting parent.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    pid_t pid = spawn_ssh(argv, self, sock, relay_end, err, sizeof err);
    close(relay_end);
    int status = 0;
    if (pid < 0)
        fail(err);
    else
        status = wait_relaying(pid, &relay);
    int code = pid < 0 ? 1 : status_code(status);
    if (!inline_session) {
        printf("\n[gradewell-ssh] the session with %s@%s ended (status %d). "
               "Press Enter to close this window.\n", t.id, t.host, code);
        fflush(stdout);
        if (fgets(line, sizeof line, stdin) == nullptr)
            clearerr(stdin);
    }
    snprintf(line, sizeof line, "%d", code);
    msg_send(fd, MSG_STATUS, line, strlen(line));
    return code;
}

// Wipes every URL-shaped argument, whether or not the arguments are valid.
void scrub_arguments(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strncasecmp(argv[i], "ssh://", 6) == 0)
            scrub_url_argument(argv[i]);
    }
}

int run_holder(int argc, char **argv)
{
    char err[GWSSH_ERR_SIZE], self[GWSSH_PATH_SIZE], known[GWSSH_KNOWN_SIZE];
    ssh_target t;
    int parsed = parse_arguments(argc, argv, &t, err, sizeof err);
    scrub_arguments(argc, argv);
    if (parsed != 0)
        return usage(err);
    hide_memory();
    if (read_password(password_fd, &t, password_wait_ms, err, sizeof err) != 0)
        return fail(err);
    setlocale(LC_ALL, "");
    const char *batch = getenv("GRADEWELL_SSH_BATCH");
    int rc;
    if (batch != nullptr && batch[0] == '\0')
        rc = fail("GRADEWELL_SSH_BATCH is set but empty: give the remote command");
    else if (own_program_path(argv[0], self, sizeof self, err, sizeof err) != 0 ||
             known_hosts_path(known, err, sizeof err) != 0)
        rc = fail(err);
    else {
        install_handlers();
        rc = batch != nullptr ? run_batch(&t, batch, self, known) : run_window(&t, self, known);
    }
    explicit_bzero(&t, sizeof t);
    return rc;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *sock = getenv("GRADEWELL_SSH_ASKPASS");
    if (sock != nullptr && argc == 2)
        return run_askpass(sock, argv[1]);
    if (argc == 3 && strcmp(argv[1], "--session") == 0)
        return run_session(argv[2], argv[0], false);
    if (argc == 3 && strcmp(argv[1], "--inline-session") == 0)
        return run_session(argv[2], argv[0], true);
    return run_holder(argc, argv);
}
