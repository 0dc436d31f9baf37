// POSIX outside programs: the existence test and posix_spawn launches.

#include "pf_process.h"
#include "secret_pipe.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr int MAX_ARGS = 16;
// Overwrites a buffer that held a secret, in a way the compiler keeps.
void wipe(char *p, std::size_t n)
{
    volatile char *v = p;
    while (n-- > 0)
        *v++ = 0;
}

} // namespace

int secret_pipe(const char *secret)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    int read_end = fds[0];
    if (read_end <= SECRET_FD) {
        read_end = fcntl(fds[0], F_DUPFD_CLOEXEC, SECRET_FD + 1);
        close(fds[0]);
    }
    // A secret is short and a pipe holds 4 KiB at the least, so one write
    // takes it whole; a non-blocking write end makes sure it can never hang.
    char line[PF_SECRET_MAX + 2];
    std::size_t len = std::strlen(secret);
    bool written = false;
    if (read_end >= 0 && len <= PF_SECRET_MAX && fcntl(fds[1], F_SETFL, O_NONBLOCK) == 0) {
        std::memcpy(line, secret, len);
        line[len] = '\n';
        written = write(fds[1], line, len + 1) == static_cast<ssize_t>(len + 1);
        wipe(line, sizeof line);
    }
    close(fds[1]);
    if (!written && read_end >= 0) {
        close(read_end);
        return -1;
    }
    return read_end;
}

int child_spawnattr(posix_spawnattr_t *attr, bool own_group)
{
    if (posix_spawnattr_init(attr) != 0)
        return -1;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    int rc = posix_spawnattr_setsigdefault(attr, &defaults);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(attr, &none);
    if (rc == 0 && own_group) {
        rc = posix_spawnattr_setpgroup(attr, 0);
        flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
    }
    if (rc == 0)
        rc = posix_spawnattr_setflags(attr, flags);
    if (rc != 0) {
        posix_spawnattr_destroy(attr);
        return -1;
    }
    return 0;
}

namespace {

// Starts the program as child_spawnattr sets it up and, when secret_fd is not
// -1, with that pipe as its descriptor SECRET_FD.
int spawn(pid_t *pid, const char *path, char *const argv[], int secret_fd)
{
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    if (child_spawnattr(&attr, false) != 0)
        return -1;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        posix_spawnattr_destroy(&attr);
        return -1;
    }
    int rc = 0;
    if (secret_fd >= 0)
        rc = posix_spawn_file_actions_adddup2(&actions, secret_fd, SECRET_FD);
    // glibc's posix_spawn reports a program that cannot be executed as its
    // result, through a close-on-exec pipe, so no stray child is left behind.
    if (rc == 0)
        rc = posix_spawn(pid, path, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

int launch(const char *path, const char *const args[], int nargs, const char *secret)
{
    if (nargs < 0 || nargs > MAX_ARGS)
        return -1;
    char *argv[MAX_ARGS + 2];
    argv[0] = const_cast<char *>(path);
    for (int i = 0; i < nargs; i++)
        argv[i + 1] = const_cast<char *>(args[i]);
    argv[nargs + 1] = nullptr;

    int secret_fd = -1;
    if (secret != nullptr && (secret_fd = secret_pipe(secret)) < 0)
        return -1;
    pid_t pid;
    int rc = spawn(&pid, path, argv, secret_fd);
    if (secret_fd >= 0)
        close(secret_fd);
    if (rc != 0)
        return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return 0;
}

} // namespace

bool pf_file_exists(const char *path)
{
    return access(path, F_OK) == 0;
}

bool pf_secret_on_pipe()
{
    return true;
}

int pf_launch_and_wait(const char *path, const char *const args[], int nargs)
{
    return launch(path, args, nargs, nullptr);
}

int pf_launch_with_secret(const char *path, const char *const args[], int nargs,
                          const char *secret)
{
    return launch(path, args, nargs, secret);
}
