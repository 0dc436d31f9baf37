// POSIX SSH login look: gradewell-ssh's login check, started in a process
// group of its own with the password on its descriptor 3 (as for a session),
// nothing on its standard input, and its one line read from its standard
// output. At the bound the whole group (gradewell-ssh, ssh and its askpass
// child) is killed, so nothing of a stalled login outlives the look.

#include "pf_console.h"
#include "pf_process.h"
#include "pf_ssh_login.h"
#include "secret_pipe.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using login_clock = std::chrono::steady_clock;

constexpr char CLIENT_NAME[] = "gradewell-ssh";
constexpr std::size_t URL_SIZE = 600;
constexpr std::size_t LINE_SIZE = 512;

void wipe(char *p, std::size_t n)
{
    volatile char *v = p;
    while (n-- > 0)
        *v++ = 0;
}

int ms_left(login_clock::time_point deadline)
{
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - login_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// gradewell-ssh in a group of its own, stdin and stderr on /dev/null, stdout
// on out_fd, the secret (when secret_fd >= 0) on SECRET_FD. Returns 0 or -1.
int spawn_check(pid_t *pid, const char *client, char *const argv[], int secret_fd, int out_fd)
{
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    if (child_spawnattr(&attr, true) != 0)
        return -1;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        posix_spawnattr_destroy(&attr);
        return -1;
    }
    int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    if (rc == 0)
        rc = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0 && secret_fd >= 0)
        rc = posix_spawn_file_actions_adddup2(&actions, secret_fd, SECRET_FD);
    if (rc == 0)
        rc = posix_spawn(pid, client, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

// Reads the check's output until its end or the deadline; false at the deadline.
bool read_until_end(int fd, char *line, std::size_t size, login_clock::time_point deadline)
{
    std::size_t len = 0;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, ms_left(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        char buf[256];
        ssize_t k = read(fd, buf, sizeof buf);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return true;
        std::size_t got = static_cast<std::size_t>(k);
        std::size_t take = got < size - 1 - len ? got : size - 1 - len;
        std::memcpy(line + len, buf, take);
        len += take;
        line[len] = '\0';
    }
}

// Waits for the check to end before the deadline, leaving it unreaped (so
// its group's number cannot go to another process before the group is
// killed); its exit status, or -1.
int wait_until(pid_t pid, login_clock::time_point deadline)
{
    for (;;) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == pid)
            return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        if (r < 0 && errno != EINTR)
            return -1;
        if (ms_left(deadline) == 0)
            return -1;
        usleep(10 * 1000);
    }
}

// Kills what is left of the check's group, then reaps the check.
void end_group(pid_t pid)
{
    kill(-pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void copy_field(const char *from, std::size_t len, char *out, std::size_t size)
{
    std::size_t n = len < size - 1 ? len : size - 1;
    for (std::size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(from[i]);
        out[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    out[n] = '\0';
}

// "WORD\tHOST KEY\tWORDS\n", agreeing with the exit status (0 accepted, 3
// refused, 4 no answer); anything else is no answer.
void read_check_line(const char *line, int status, pf_login_answer *out)
{
    const char *tab1 = std::strchr(line, '\t');
    const char *tab2 = tab1 != nullptr ? std::strchr(tab1 + 1, '\t') : nullptr;
    const char *end = tab2 != nullptr ? std::strchr(tab2 + 1, '\n') : nullptr;
    out->outcome = PF_LOGIN_NO_ANSWER;
    out->host_key[0] = '\0';
    if (end == nullptr) {
        std::snprintf(out->why, sizeof out->why, "no answer from gradewell-ssh (status %d)",
                      status);
        return;
    }
    std::size_t word = static_cast<std::size_t>(tab1 - line);
    copy_field(tab1 + 1, static_cast<std::size_t>(tab2 - tab1 - 1), out->host_key,
               sizeof out->host_key);
    copy_field(tab2 + 1, static_cast<std::size_t>(end - tab2 - 1), out->why, sizeof out->why);
    if (word == 8 && std::memcmp(line, "accepted", 8) == 0 && status == 0)
        out->outcome = PF_LOGIN_ACCEPTED;
    else if (word == 7 && std::memcmp(line, "refused", 7) == 0 && status == 3)
        out->outcome = PF_LOGIN_REFUSED;
}

void not_checked(pf_login_answer *out, const char *why)
{
    out->outcome = PF_LOGIN_NOT_CHECKED;
    out->host_key[0] = '\0';
    std::snprintf(out->why, sizeof out->why, "%s", why);
}

// "key\tHOST KEY\tWORDS\n" with status 0 is a key; anything else is none.
void read_host_key_line(const char *line, int status, pf_host_key_answer *out)
{
    const char *tab1 = std::strchr(line, '\t');
    const char *tab2 = tab1 != nullptr ? std::strchr(tab1 + 1, '\t') : nullptr;
    const char *end = tab2 != nullptr ? std::strchr(tab2 + 1, '\n') : nullptr;
    out->found = false;
    out->host_key[0] = '\0';
    if (end == nullptr) {
        std::snprintf(out->why, sizeof out->why, "no answer from gradewell-ssh (status %d)",
                      status);
        return;
    }
    bool key = tab1 - line == 3 && std::memcmp(line, "key", 3) == 0 && status == 0;
    if (key && tab2 > tab1 + 1) {
        copy_field(tab1 + 1, static_cast<std::size_t>(tab2 - tab1 - 1), out->host_key,
                   sizeof out->host_key);
        out->found = true;
        out->why[0] = '\0';
        return;
    }
    copy_field(tab2 + 1, static_cast<std::size_t>(end - tab2 - 1), out->why, sizeof out->why);
}

void no_host_key(pf_host_key_answer *out, const char *why)
{
    out->found = false;
    out->host_key[0] = '\0';
    std::snprintf(out->why, sizeof out->why, "%s", why);
}

} // namespace

int pf_ssh_login_client(const char *ssh_client, char *out, std::size_t size)
{
    const char *slash = std::strrchr(ssh_client, '/');
    const char *name = slash != nullptr ? slash + 1 : ssh_client;
    if (std::strcmp(name, CLIENT_NAME) != 0) {
        std::snprintf(out, size, "the SSH client is not gradewell-ssh");
        return -1;
    }
    if (std::snprintf(out, size, "%s", ssh_client) >= static_cast<int>(size)) {
        std::snprintf(out, size, "the SSH client's path is too long");
        return -1;
    }
    return 0;
}

bool pf_askpass_role(int, char **, int *)
{
    return false;
}

namespace {

// How a run of gradewell-ssh in one of its one-line modes went, besides its
// exit status.
constexpr int CHECK_NO_PIPE = -3;
constexpr int CHECK_NOT_STARTED = -2;
constexpr int CHECK_NO_ANSWER = -1;

// Runs gradewell-ssh in mode on url (the secret on SECRET_FD when secret_fd is
// not -1), reads its one line into line until deadline, and ends what it left
// in its group (an askpass child, its ssh). Its exit status, or a CHECK_ code.
int run_check(const char *client, const char *mode, char *url, int secret_fd,
              login_clock::time_point deadline, char *line, std::size_t size)
{
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0)
        return CHECK_NO_PIPE;
    char mode_option[32];
    std::snprintf(mode_option, sizeof mode_option, "%s", mode);
    char url_option[] = "-url";
    char *argv[] = {const_cast<char *>(client), mode_option, url_option, url, nullptr};
    pid_t pid;
    int rc = spawn_check(&pid, client, argv, secret_fd, fds[1]);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return CHECK_NOT_STARTED;
    }
    line[0] = '\0';
    bool ended = read_until_end(fds[0], line, size, deadline);
    close(fds[0]);
    int status = ended ? wait_until(pid, deadline) : -1;
    end_group(pid);
    return status < 0 ? CHECK_NO_ANSWER : status;
}

} // namespace

void pf_ssh_login(const char *client, const char *address, const char *port, const char *login,
                  const char *password, int timeout_ms, pf_login_answer *out)
{
    auto deadline = login_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The password as a session hands it over: in the console's encoding.
    char secret[PF_SECRET_MAX + 1];
    if (pf_console_from_wire(password, secret, sizeof secret) < 0) {
        not_checked(out, "the password has no form in the console's encoding");
        return;
    }
    char url[URL_SIZE];
    if (std::snprintf(url, sizeof url, "ssh://%s@%s:%s", login, address, port) >=
        static_cast<int>(sizeof url)) {
        wipe(secret, sizeof secret);
        not_checked(out, "the login is too long");
        return;
    }
    int secret_fd = secret_pipe(secret);
    wipe(secret, sizeof secret);
    if (secret_fd < 0) {
        not_checked(out, "no pipe for the login check");
        return;
    }
    char line[LINE_SIZE];
    int status = run_check(client, "--login-check", url, secret_fd, deadline, line, sizeof line);
    close(secret_fd);
    if (status == CHECK_NO_PIPE) {
        not_checked(out, "no pipe for the login check");
        return;
    }
    if (status == CHECK_NOT_STARTED) {
        not_checked(out, "gradewell-ssh could not be started");
        return;
    }
    if (status == CHECK_NO_ANSWER) {
        out->outcome = PF_LOGIN_NO_ANSWER;
        out->host_key[0] = '\0';
        std::snprintf(out->why, sizeof out->why, "no answer to the login within %d s",
                      timeout_ms / 1000);
        return;
    }
    read_check_line(line, status, out);
}

void pf_ssh_host_key(const char *client, const char *address, const char *port, int timeout_ms,
                     pf_host_key_answer *out)
{
    auto deadline = login_clock::now() + std::chrono::milliseconds(timeout_ms);
    char url[URL_SIZE];
    if (std::snprintf(url, sizeof url, "ssh://%s:%s", address, port) >=
        static_cast<int>(sizeof url)) {
        no_host_key(out, "the address is too long");
        return;
    }
    char line[LINE_SIZE];
    int status = run_check(client, "--host-key", url, -1, deadline, line, sizeof line);
    if (status == CHECK_NO_PIPE) {
        no_host_key(out, "no pipe for the host key look");
        return;
    }
    if (status == CHECK_NOT_STARTED) {
        no_host_key(out, "gradewell-ssh could not be started");
        return;
    }
    if (status == CHECK_NO_ANSWER) {
        char why[PF_LOGIN_WHY_SIZE];
        std::snprintf(why, sizeof why, "no host key within %d s", timeout_ms / 1000);
        no_host_key(out, why);
        return;
    }
    read_host_key_line(line, status, out);
}
