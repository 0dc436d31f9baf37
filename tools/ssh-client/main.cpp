// gradewell-ssh: opens an SSH session to a student's virtual machine for the
// station, the way Xshell does on Windows. gwssh.h describes the password
// route. One program, three roles, picked from the arguments:
//   gradewell-ssh -newtab NAME -url ssh://ID:PW@HOST:PORT    the holder
//   gradewell-ssh --session SOCKET                           inside the window
//   gradewell-ssh PROMPT   (with GRADEWELL_SSH_ASKPASS set)   askpass for ssh
//
// Settings: GRADEWELL_TERMINAL (terminal program, default x-terminal-emulator,
// called as "TERMINAL -T TITLE -e PROGRAM ARGS..."), GRADEWELL_SSH_BATCH (run
// this remote command without a window and exit with ssh's status),
// GRADEWELL_SSH_KNOWN_HOSTS (a private known_hosts file).
#include "gwssh.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <sys/wait.h>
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
            "usage: gradewell-ssh -newtab NAME -url ssh://ID:PASSWORD@HOST:PORT\n",
            message);
    return 2;
}

int fail(const char *message)
{
    fprintf(stderr, "gradewell-ssh: %s\n", message);
    return 1;
}

// Keeps other processes of the same user from reading the holder's memory
// or environment through /proc and from attaching a debugger.
void hide_memory()
{
#ifdef PR_SET_DUMPABLE
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

// Serves the holder's socket until pid ends; a stop signal is passed on to
// the child, which then ends the wait.
int serve_until_exit(holder *h, pid_t pid)
{
    int forwarded = 0;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return r == pid ? status : 0x100;
        if (stop_signal != 0 && !forwarded) {
            kill(pid, SIGTERM);
            forwarded = 1;
        }
        holder_poll(h, tick_ms);
    }
}

int run_batch(const ssh_target *t, const char *command, const char *self)
{
    char err[GWSSH_ERR_SIZE];
    const char *argv[64];
    holder h;
    if (holder_open(&h, t, 0, err, sizeof err) != 0) {
        holder_close(&h);
        return fail(err);
    }
    const char *known = getenv("GRADEWELL_SSH_KNOWN_HOSTS");
    int rc = 1;
    if (build_ssh_argv(t, command, known, argv, 64) < 0) {
        fail("the ssh argument list is too long");
    } else {
        pid_t pid = spawn_ssh(argv, self, h.path, err, sizeof err);
        rc = pid < 0 ? fail(err) : status_code(serve_until_exit(&h, pid));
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

int run_window(const ssh_target *t, const char *self)
{
    char err[GWSSH_ERR_SIZE];
    char title[GWSSH_TITLE_SIZE];
    holder h;
    if (holder_open(&h, t, 1, err, sizeof err) != 0) {
        holder_close(&h);
        return fail(err);
    }
    make_title(t, title, sizeof title);
    const char *terminal = getenv("GRADEWELL_TERMINAL");
    if (terminal == nullptr || terminal[0] == '\0')
        terminal = "x-terminal-emulator";
    const char *const argv[] = {terminal, "-T", title, "-e", self, "--session", h.path, nullptr};
    int rc;
    pid_t pid = spawn_program(argv, nullptr, 0, err, sizeof err);
    if (pid < 0) {
        rc = fail(err);
    } else {
        serve_until_exit(&h, pid);
        rc = wait_for_session(&h);
    }
    holder_close(&h);
    return rc;
}

// Takes "ID\0HOST\0PORT" from the holder into t.
int read_params(const message *m, ssh_target *t)
{
    const char *p = m->data;
    const char *end = m->data + m->len;
    char *fields[] = {t->id, t->host, t->port};
    size_t caps[] = {sizeof t->id, sizeof t->host, sizeof t->port};
    memset(t, 0, sizeof *t);
    for (int i = 0; i < 3; i++) {
        size_t len = strnlen(p, (size_t)(end - p));
        if (len == 0 || len >= caps[i])
            return -1;
        memcpy(fields[i], p, len);
        p += len + 1;
        if (p > end && i < 2)
            return -1;
    }
    return 0;
}

// Runs ssh inside the window; the connection to the holder stays open for
// as long as this process lives and tells the holder when the window is done.
int run_session(const char *sock, const char *argv0)
{
    char err[GWSSH_ERR_SIZE], self[GWSSH_PATH_SIZE], line[64];
    const char *argv[64];
    ssh_target t;
    message m;
    int fd = holder_connect(sock, err, sizeof err);
    if (fd < 0 || own_program_path(argv0, self, sizeof self, err, sizeof err) != 0)
        return fail(err);
    if (msg_send(fd, MSG_SESSION, "", 0) != 0 || msg_recv(fd, &m, session_reply_ms) != 1 ||
        m.type != MSG_PARAMS || read_params(&m, &t) != 0)
        return fail("no session details from the holder");
    const char *known = getenv("GRADEWELL_SSH_KNOWN_HOSTS");
    if (build_ssh_argv(&t, nullptr, known, argv, 64) < 0)
        return fail("the ssh argument list is too long");
    // Ctrl-C belongs to ssh and the remote side, not to this waiting parent.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    pid_t pid = spawn_ssh(argv, self, sock, err, sizeof err);
    int status = 0;
    if (pid < 0)
        fail(err);
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int code = pid < 0 ? 1 : status_code(status);
    printf("\n[gradewell-ssh] the session with %s@%s ended (status %d). "
           "Press Enter to close this window.\n", t.id, t.host, code);
    fflush(stdout);
    if (fgets(line, sizeof line, stdin) == nullptr)
        clearerr(stdin);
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
    char err[GWSSH_ERR_SIZE], self[GWSSH_PATH_SIZE];
    ssh_target t;
    int parsed = parse_arguments(argc, argv, &t, err, sizeof err);
    scrub_arguments(argc, argv);
    if (parsed != 0)
        return usage(err);
    hide_memory();
    setlocale(LC_ALL, "");
    const char *batch = getenv("GRADEWELL_SSH_BATCH");
    if (batch != nullptr && batch[0] == '\0')
        return fail("GRADEWELL_SSH_BATCH is set but empty: give the remote command");
    if (own_program_path(argv[0], self, sizeof self, err, sizeof err) != 0)
        return fail(err);
    install_handlers();
    int rc = batch != nullptr ? run_batch(&t, batch, self) : run_window(&t, self);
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
        return run_session(argv[2], argv[0]);
    return run_holder(argc, argv);
}
