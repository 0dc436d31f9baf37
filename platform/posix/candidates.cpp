// Where the browser and the SSH client live on a Linux machine. The SSH client
// is this project's own program, found first beside the station itself.

#include "pf_process.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

const char *const browsers[] = {"/usr/bin/google-chrome", "/usr/bin/chromium"};
const char *const ssh_clients[] = {"/usr/local/bin/gradewell-ssh", "/usr/bin/gradewell-ssh"};

// The folder of the running program, from /proc; false when it cannot be read.
bool program_folder(char *out, int size)
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return false;
    self[n] = '\0';
    char *slash = std::strrchr(self, '/');
    if (slash == nullptr)
        return false;
    *slash = '\0';
    return std::snprintf(out, static_cast<std::size_t>(size), "%s", self) < size;
}

int copy_candidate(const char *path, char *out, int size)
{
    return std::snprintf(out, static_cast<std::size_t>(size), "%s", path) < size ? 0 : -1;
}

} // namespace

int pf_tool_candidate(int which, int index, char *out, int size)
{
    constexpr int browser_count = sizeof browsers / sizeof browsers[0];
    constexpr int ssh_count = sizeof ssh_clients / sizeof ssh_clients[0];
    if (which == 0)
        return index >= 0 && index < browser_count ? copy_candidate(browsers[index], out, size) : -1;
    if (index == 0) {
        char folder[PATH_MAX];
        if (!program_folder(folder, sizeof folder))
            return copy_candidate("./gradewell-ssh", out, size);
        int n = std::snprintf(out, static_cast<std::size_t>(size), "%s/gradewell-ssh", folder);
        return n < size ? 0 : -1;
    }
    index--;
    return index < ssh_count ? copy_candidate(ssh_clients[index], out, size) : -1;
}
