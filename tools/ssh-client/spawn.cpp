// Starting ssh and the terminal: argument lists only, never a command string.
#include "gwssh.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#if __has_include(<sys/prctl.h>)
#include <sys/prctl.h>
#endif

namespace {

// Password login is the thing under check, so keys of the operator's own
// agent are not offered; every connection attempt is bounded. One password
// attempt: the student's password is right or the check fails. A machine
// seen for the first time is taken without a question (the practical's own
// known-hosts file then holds its key); a key that changed is refused.
const char *const common_options[] = {
    "-o", "PreferredAuthentications=password,keyboard-interactive",
    "-o", "PubkeyAuthentication=no",
    "-o", "ConnectTimeout=15",
    "-o", "NumberOfPasswordPrompts=1",
    "-o", "StrictHostKeyChecking=accept-new",
    "-o", "GlobalKnownHostsFile=/dev/null",
};

// Batch mode runs unattended: no configuration files, and -v, whose lines
// tell when the login went through (the relay passes on only ssh's errors).
const char *const batch_options[] = {
    "-F", "none",
    "-T",
    "-v",
};

// A session's ssh tells when its login went through (the holder ends a
// session that never gets there); the lines -v adds are kept from the screen.
const char *const session_options[] = {"-v"};

// The login check: as batch mode, reading nothing (-n), with -v, whose lines the check reads, and
// a connect bound inside the check's own (the first value of an option wins).
const char *const check_options[] = {
    "-F", "none",
    "-T",
    "-n",
    "-v",
    "-o", "ConnectTimeout=4",
};
const char check_command[] = "exit";

// Ignored signals stay ignored across exec; the child gets the defaults back.
const int reset_signals[] = {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTTOU};

int append(const char *out[], int n, int max, const char *const add[], int count)
{
    if (n < 0 || n + count >= max)
        return -1;
    for (int i = 0; i < count; i++)
        out[n + i] = add[i];
    return n + count;
}

// The child's own process group becomes the terminal's foreground group, so
// Ctrl-C on that terminal reaches only this child and what it starts. The
// parent does the same; whichever runs first wins, the other is a no-op.
void take_foreground(int tty)
{
    setpgid(0, 0);
    signal(SIGTTOU, SIG_IGN);  // a background group may not set it otherwise
    tcsetpgrp(tty, getpgrp());
}

// A child ends with this process: an ssh left behind by a killed parent
// would go on reading the console that the station needs back.
void end_with_parent(pid_t parent)
{
#ifdef PR_SET_PDEATHSIG
    prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
    if (getppid() != parent)
        _exit(1);  // the parent was gone before the request took hold
#else
    (void)parent;
#endif
}

[[noreturn]] void exec_child(const char *const argv[], const env_pair env[], int nenv,
                             const spawn_setup *setup, pid_t parent, int report)
{
    end_with_parent(parent);
    if (setup != nullptr && setup->foreground_tty >= 0)
        take_foreground(setup->foreground_tty);
    if (setup != nullptr && setup->stderr_fd >= 0 && setup->stderr_fd != STDERR_FILENO)
        dup2(setup->stderr_fd, STDERR_FILENO);
    if (setup != nullptr && setup->stdout_fd >= 0 && setup->stdout_fd != STDOUT_FILENO)
        dup2(setup->stdout_fd, STDOUT_FILENO);
    for (int sig : reset_signals)
        signal(sig, SIG_DFL);
    for (int i = 0; i < nenv; i++)
        setenv(env[i].name, env[i].value, 1);
    execvp(argv[0], const_cast<char *const *>(argv));
    int e = errno;
    ssize_t ignored = write(report, &e, sizeof e);
    (void)ignored;
    _exit(127);
}

}  // namespace

int set_foreground_group(int tty, pid_t group)
{
    // Once another group has the terminal this process is in the background,
    // where tcsetpgrp would stop it with SIGTTOU.
    struct sigaction ignore, saved;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTTOU, &ignore, &saved);
    int r = tcsetpgrp(tty, group);
    sigaction(SIGTTOU, &saved, nullptr);
    return r;
}

pid_t spawn_program(const char *const argv[], const env_pair env[], int nenv, char *err,
                    size_t size)
{
    return spawn_with(argv, env, nenv, nullptr, err, size);
}

pid_t spawn_with(const char *const argv[], const env_pair env[], int nenv,
                 const spawn_setup *setup, char *err, size_t size)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        snprintf(err, size, "pipe: %s", strerror(errno));
        return -1;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        exec_child(argv, env, nenv, setup, parent, p[1]);
    }
    if (pid > 0 && setup != nullptr && setup->foreground_tty >= 0) {
        setpgid(pid, pid);
        set_foreground_group(setup->foreground_tty, pid);
    }
    close(p[1]);
    if (pid < 0) {
        snprintf(err, size, "fork: %s", strerror(errno));
        close(p[0]);
        return -1;
    }
    int e = 0;
    ssize_t got;
    do
        got = read(p[0], &e, sizeof e);
    while (got < 0 && errno == EINTR);
    close(p[0]);
    if (got != (ssize_t)sizeof e)
        return pid;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    snprintf(err, size, "cannot start %s: %s", argv[0], strerror(e));
    return -1;
}

int status_code(int wait_status)
{
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return 1;
}

int own_program_path(const char *argv0, char *out, size_t size, char *err, size_t esize)
{
    ssize_t n = readlink("/proc/self/exe", out, size - 1);
    if (n > 0) {
        out[n] = '\0';
        return 0;
    }
    char resolved[PATH_MAX];
    if (strchr(argv0, '/') != nullptr && realpath(argv0, resolved) != nullptr &&
        strlen(resolved) < size) {
        memcpy(out, resolved, strlen(resolved) + 1);
        return 0;
    }
    snprintf(err, esize, "cannot find the path of this program's own file");
    return -1;
}

namespace {

// ssh, the mode's own options, the common ones, the known-hosts file, the
// target and the remote command (none: a session).
int build_argv(const ssh_target *t, const char *const mode[], int nmode, const char *command,
               const char *known_hosts, const char *out[], int max)
{
    static char known_option[GWSSH_PATH_SIZE + 32];
    const char *const head[] = {"ssh"};
    const char *const tail[] = {"-p", t->port, "-l", t->id, "--", t->host};
    int n = append(out, 0, max, head, 1);
    n = append(out, n, max, mode, nmode);
    n = append(out, n, max, common_options, sizeof common_options / sizeof *common_options);
    int len = snprintf(known_option, sizeof known_option, "UserKnownHostsFile=%s", known_hosts);
    if (len < 0 || (size_t)len >= sizeof known_option)
        return -1;
    const char *const kh[] = {"-o", known_option};
    n = append(out, n, max, kh, 2);
    n = append(out, n, max, tail, sizeof tail / sizeof *tail);
    if (command != nullptr)
        n = append(out, n, max, &command, 1);
    if (n >= 0)
        out[n] = nullptr;
    return n;
}

}  // namespace

int build_ssh_argv(const ssh_target *t, const char *batch_command, const char *known_hosts,
                   const char *out[], int max)
{
    if (batch_command != nullptr)
        return build_argv(t, batch_options, sizeof batch_options / sizeof *batch_options,
                          batch_command, known_hosts, out, max);
    return build_argv(t, session_options, 1, nullptr, known_hosts, out, max);
}

int build_check_argv(const ssh_target *t, const char *known_hosts, const char *out[], int max)
{
    return build_argv(t, check_options, sizeof check_options / sizeof *check_options,
                      check_command, known_hosts, out, max);
}

// The host key look: a key exchange and nothing after it. With no key known
// for any host and strict checking, ssh stops at the server's host key
// ("Host key verification failed") before it asks for any authentication,
// so no login ID or password ever reaches the server; -v shows the key, and
// the connect bound keeps the look inside the station's.
int build_host_key_argv(const ssh_target *t, const char *out[], int max)
{
    const char *const argv[] = {
        "ssh", "-F", "none", "-T", "-n", "-v",
        "-o", "BatchMode=yes",
        "-o", "StrictHostKeyChecking=yes",
        "-o", "UserKnownHostsFile=/dev/null",
        "-o", "GlobalKnownHostsFile=/dev/null",
        "-o", "CheckHostIP=no",
        "-o", "UpdateHostKeys=no",
        "-o", "VerifyHostKeyDNS=no",
        "-o", "PubkeyAuthentication=no",
        "-o", "ConnectTimeout=2",
        "-p", t->port, "--", t->host, "exit",
    };
    int n = append(out, 0, max, argv, sizeof argv / sizeof *argv);
    if (n >= 0)
        out[n] = nullptr;
    return n;
}

pid_t spawn_ssh(const char *const argv[], const char *self, const char *sock, int stderr_fd,
                char *err, size_t size)
{
    return spawn_ssh_with_output(argv, self, sock, stderr_fd, -1, err, size);
}

pid_t spawn_ssh_with_output(const char *const argv[], const char *self, const char *sock,
                            int stderr_fd, int stdout_fd, char *err, size_t size)
{
    // ssh hands its environment to the askpass child, which finds the holder
    // through GRADEWELL_SSH_ASKPASS. No DISPLAY is needed: "force" makes
    // OpenSSH (8.4 and later) use the askpass program without one.
    const env_pair env[] = {
        {"SSH_ASKPASS", self},
        {"SSH_ASKPASS_REQUIRE", "force"},
        {"GRADEWELL_SSH_ASKPASS", sock},
    };
    const spawn_setup setup = {-1, stderr_fd, stdout_fd};
    return spawn_with(argv, env, 3, &setup, err, size);
}
