// POSIX outside programs: the existence test and posix_spawn launches.

#include "pf_process.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <clocale>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

bool pf_file_exists(const char *path)
{
    return access(path, F_OK) == 0;
}

int pf_launch_and_wait(const char *path, const char *const args[], int nargs)
{
    constexpr int MAX_ARGS = 16;
    if (nargs < 0 || nargs > MAX_ARGS)
        return -1;
    char *argv[MAX_ARGS + 2];
    argv[0] = const_cast<char *>(path);
    for (int i = 0; i < nargs; i++)
        argv[i + 1] = const_cast<char *>(args[i]);
    argv[nargs + 1] = nullptr;

    // glibc's posix_spawn reports a program that cannot be executed as its
    // result, through a close-on-exec pipe, so no stray child is left behind.
    pid_t pid;
    if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return 0;
}
