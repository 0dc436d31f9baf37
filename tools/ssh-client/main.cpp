// gradewell-ssh: opens an SSH session to a student's virtual machine for the
// station, the way Xshell does on Windows. gwssh.h describes the password
// route. One program, five roles, picked from the arguments:
//   gradewell-ssh -newtab NAME -url ssh://ID@HOST:PORT 3<pw  the holder
//   gradewell-ssh --session SOCKET                           inside the window
//   gradewell-ssh --inline-session SOCKET                    in the console
//   gradewell-ssh PROMPT   (with GRADEWELL_SSH_ASKPASS set)   askpass for ssh
//   gradewell-ssh --host-key -url ssh://HOST:PORT            the host key only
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
#include <fcntl.h>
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
// A session whose login has not gone through by then is ended: a link that
// drops large packets lets the greeting pass and stalls the key exchange,
// which ssh's connect timeout does not cover.
const int login_bound_ms = 20000;
// The login check ends on its own within this, inside the station's 5 s.
const int check_bound_ms = 4000;
// The host key look ends on its own within this, inside the station's 3 s.
const int host_key_bound_ms = 2500;
const char usage_line[] =
    "usage: gradewell-ssh -newtab NAME -url ssh://ID@HOST:PORT 3<PASSWORD-LINE\n"
    "       gradewell-ssh --login-check -url ssh://ID@HOST:PORT 3<PASSWORD-LINE\n"
    "       gradewell-ssh --host-key -url ssh://HOST:PORT\n";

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
    fprintf(stderr, "gradewell-ssh: %s\n%s", message, usage_line);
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

long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// As serve_until_exit, and ssh is ended when its login has not gone through
// within the bound, with the one line that says so.
int serve_batch(holder *h, pid_t pid, stderr_relay *relay)
{
    long deadline = now_ms() + login_bound_ms;
    bool stalled = false;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return r == pid ? status : 0x100;
        if (stop_signal != 0)
            kill(pid, SIGTERM);
        if (!stalled && !relay->log->logged_in && now_ms() >= deadline) {
            stalled = true;
            say_no_login(h->target);
            kill(pid, SIGTERM);
            deadline = now_ms() + 2000;
        } else if (stalled && now_ms() >= deadline) {
            kill(pid, SIGKILL);
        }
        relay_pump(relay, 0);
        holder_poll(h, 50);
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
        openssh_log log;
        openssh_log_reset(&log);
        relay.log = &log;
        relay.hide_chatter = 1;
        relay.errors_only = 1;
        pid_t pid = spawn_ssh(argv, self, h.path, relay_end, err, sizeof err);
        close(relay_end);
        rc = pid < 0 ? fail(err) : status_code(serve_batch(&h, pid, &relay));
        relay_close(&relay);
    }
    holder_close(&h);
    return rc;
}

// The login check's answer, one line on stdout: the outcome, the host key
// (empty when none was seen) and printable words, separated by tabs; the
// exit status says the outcome too (0 accepted, 3 refused, 4 no answer).
int report_check(const pf_login_answer *a)
{
    static const char *const words[] = {"accepted", "refused", "no-answer", "no-answer"};
    printf("%s\t%s\t%s\n", words[a->outcome], a->host_key, a->why);
    fflush(stdout);
    return a->outcome == PF_LOGIN_ACCEPTED ? 0 : a->outcome == PF_LOGIN_REFUSED ? 3 : 4;
}

// Runs ssh until it ends or the bound; returns its exit status (255 when it
// did not end on its own), or -1 when it was ended at the bound.
int wait_check(holder *h, pid_t pid, stderr_relay *relay)
{
    long deadline = now_ms() + check_bound_ms;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // Only an ssh that ended on its own after the remote command can
        // have logged in; one ended by a signal is no answer.
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
        if (r < 0 && errno != EINTR)
            return 255;
        if (now_ms() >= deadline || stop_signal != 0) {
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        relay_pump(relay, 0);
        holder_poll(h, 20);
    }
}

// One login without a window and without a word on the terminal: the
// password handed out once as in every mode, a yes/no question refused.
int run_login_check(const ssh_target *t, const char *self, const char *known)
{
    char err[GWSSH_ERR_SIZE];
    const char *argv[64];
    stderr_relay relay;
    openssh_log log;
    int relay_end = -1;
    holder h;
    pf_login_answer answer;
    memset(&answer, 0, sizeof answer);
    openssh_log_reset(&log);
    if (holder_open(&h, t, 0, err, sizeof err) != 0) {
        holder_close(&h);
        return fail(err);
    }
    int rc = 1;
    if (build_check_argv(t, known, argv, 64) < 0) {
        fail("the ssh argument list is too long");
    } else if (relay_open(&relay, t, known, &relay_end, err, sizeof err) != 0) {
        fail(err);
    } else {
        relay.log = &log;
        relay.quiet = 1;
        int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_t pid = spawn_ssh_with_output(argv, self, h.path, relay_end, nothing, err, sizeof err);
        close(relay_end);
        if (nothing >= 0)
            close(nothing);
        if (pid < 0) {
            rc = fail(err);
        } else {
            int status = wait_check(&h, pid, &relay);
            relay_close(&relay);
            openssh_log_outcome(&log, status, check_bound_ms, &answer);
            rc = report_check(&answer);
        }
    }
    holder_close(&h);
    return rc;
}

// Runs ssh until it ends or the host key look's bound, passing its lines to
// the log; false when it was ended at the bound.
bool wait_host_key(pid_t pid, stderr_relay *relay)
{
    long deadline = now_ms() + host_key_bound_ms;
    for (;;) {
        pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return true;
        if (now_ms() >= deadline || stop_signal != 0) {
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        relay_pump(relay, 20);
    }
}

// The host key look's answer, one line on stdout as the login check's:
// "key", the host key and words (status 0), or "no-key", nothing and why
// (status 4).
int report_host_key(const openssh_log *log, bool ended)
{
    if (log->host_key[0] != '\0') {
        printf("key\t%s\thost key read\n", log->host_key);
        fflush(stdout);
        return 0;
    }
    char why[GWSSH_ERR_SIZE];
    if (!ended)
        snprintf(why, sizeof why, "no host key within %d.%d s", host_key_bound_ms / 1000,
                 host_key_bound_ms % 1000 / 100);
    else
        snprintf(why, sizeof why, "no host key: %s",
                 log->last_error[0] != '\0' ? log->last_error : "ssh ended without one");
    printf("no-key\t\t%s\n", why);
    fflush(stdout);
    return 4;
}

// A key exchange that logs in to nothing: ssh stops at the server's host key,
// and the key is the one "ssh -v" shows, as the login check reads it.
int run_host_key(const ssh_target *t)
{
    char err[GWSSH_ERR_SIZE];
    const char *argv[64];
    stderr_relay relay;
    openssh_log log;
    int relay_end = -1;
    openssh_log_reset(&log);
    if (build_host_key_argv(t, argv, 64) < 0)
        return fail("the ssh argument list is too long");
    if (relay_open(&relay, t, "/dev/null", &relay_end, err, sizeof err) != 0)
        return fail(err);
    relay.log = &log;
    relay.quiet = 1;
    int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const spawn_setup setup = {-1, relay_end, nothing};
    pid_t pid = spawn_with(argv, nullptr, 0, &setup, err, sizeof err);
    close(relay_end);
    if (nothing >= 0)
        close(nothing);
    if (pid < 0) {
        relay_close(&relay);
        return fail(err);
    }
    bool ended = wait_host_key(pid, &relay);
    relay_close(&relay);
    return report_host_key(&log, ended);
}

int run_host_key_look(int argc, char **argv)
{
    char err[GWSSH_ERR_SIZE];
    ssh_target t;
    if (parse_host_key_arguments(argc, argv, &t, err, sizeof err) != 0)
        return usage(err);
    install_handlers();
    return run_host_key(&t);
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
    const spawn_setup setup = {STDIN_FILENO, -1, -1};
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

// Waits for ssh while passing on its stderr; ends it when its login has not
// gone through within the bound, and says so in *stalled.
int wait_relaying(pid_t pid, stderr_relay *relay, bool *stalled)
{
    int status = 0;
    long deadline = now_ms() + login_bound_ms;
    *stalled = false;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR) {
            status = 0x100;
            break;
        }
        if (!*stalled && !relay->log->logged_in && now_ms() >= deadline) {
            *stalled = true;
            kill(pid, SIGTERM);
            deadline = now_ms() + 2000;
        } else if (*stalled && now_ms() >= deadline) {
            kill(pid, SIGKILL);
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
    openssh_log log;
    int relay_end = -1;
    message m;
    openssh_log_reset(&log);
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
    relay.log = &log;
    relay.hide_chatter = 1;
    // Ctrl-C belongs to ssh and the remote side, not to this waiting parent.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    pid_t pid = spawn_ssh(argv, self, sock, relay_end, err, sizeof err);
    close(relay_end);
    int status = 0;
    bool stalled = false;
    if (pid < 0)
        fail(err);
    else
        status = wait_relaying(pid, &relay, &stalled);
    int code = pid < 0 ? 1 : status_code(status);
    // The holder prints the one line on the station's console; a window
    // closes at once, so the station goes on to its verdict.
    if (stalled)
        msg_send(fd, MSG_STALLED, "", 0);
    if (!inline_session && !stalled) {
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

// "--login-check -url URL" reads as the station's four arguments with an
// empty NAME.
int parse_role_arguments(int argc, char **argv, bool check, ssh_target *t, char *err, size_t size)
{
    if (!check)
        return parse_arguments(argc, argv, t, err, size);
    if (argc != 4) {
        snprintf(err, size, "the login check takes exactly: --login-check -url URL");
        return -1;
    }
    char empty[] = "";
    char newtab[] = "-newtab";
    char *const as_session[] = {argv[0], newtab, empty, argv[2], argv[3], nullptr};
    return parse_arguments(5, as_session, t, err, size);
}

int run_holder(int argc, char **argv)
{
    char err[GWSSH_ERR_SIZE], self[GWSSH_PATH_SIZE], known[GWSSH_KNOWN_SIZE];
    ssh_target t;
    bool check = argc >= 2 && strcmp(argv[1], "--login-check") == 0;
    int parsed = parse_role_arguments(argc, argv, check, &t, err, sizeof err);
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
        if (check)
            rc = run_login_check(&t, self, known);
        else
            rc = batch != nullptr ? run_batch(&t, batch, self, known) : run_window(&t, self, known);
    }
    explicit_bzero(&t, sizeof t);
    return rc;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("gradewell-ssh %s\n", GW_VERSION);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        printf("gradewell-ssh: the SSH client of the gradewell grading station\n%s"
               "The password, and one line end, arrives on descriptor 3. The first form opens\n"
               "a session in a terminal window (or in this console); the second logs in once\n"
               "without a window and prints the outcome, the server's host key and a few\n"
               "words on one line (status 0 accepted, 3 refused, 4 no answer); the third\n"
               "makes the key exchange only, logs in to nothing, and prints the host key\n"
               "(status 0) or why there is none (status 4), needing no password.\n"
               "See gradewell-ssh(1).\n",
               usage_line);
        return 0;
    }
    const char *sock = getenv("GRADEWELL_SSH_ASKPASS");
    if (sock != nullptr && argc == 2)
        return run_askpass(sock, argv[1]);
    if (argc == 3 && strcmp(argv[1], "--session") == 0)
        return run_session(argv[2], argv[0], false);
    if (argc == 3 && strcmp(argv[1], "--inline-session") == 0)
        return run_session(argv[2], argv[0], true);
    if (argc >= 2 && strcmp(argv[1], "--host-key") == 0)
        return run_host_key_look(argc, argv);
    return run_holder(argc, argv);
}
