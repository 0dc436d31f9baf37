// POSIX paths: stat for the file a path names, O_EXCL for a new file,
// rename(2), which replaces its target atomically.

#include "pf_path.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void set_error(char *err, const char *call)
{
    std::snprintf(err, PF_ERR_LEN, "%s: %s", call, std::strerror(errno));
}

} // namespace

int pf_path_identify(const char *path, pf_file_id *id, char *err)
{
    struct stat st;
    *id = pf_file_id();
    if (stat(path, &st) != 0) {
        // A path that names nothing is an answer, not an error: the result is 0 and id keeps the
        // default value it was just given.
        if (errno == ENOENT || errno == ENOTDIR)
            return 0;
        set_error(err, "stat");
        return -1;
    }
    id->kind = S_ISREG(st.st_mode) ? PF_PATH_FILE : S_ISDIR(st.st_mode) ? PF_PATH_FOLDER
                                                                         : PF_PATH_OTHER;
    // Device and inode identify a file only as a pair, since inode numbers repeat across file
    // systems. Hard links to one file give the same pair.
    id->device = static_cast<unsigned long long>(st.st_dev);
    id->index = static_cast<unsigned long long>(st.st_ino);
    return 0;
}

pf_file pf_file_create_new(const char *path, bool *existed, char *err)
{
    int fd;
    do
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    *existed = fd < 0 && errno == EEXIST;
    // existed was taken from errno before set_error runs, so a name already in use can be told
    // from other failures; both return PF_NO_FILE.
    if (fd < 0) {
        set_error(err, "open");
        return PF_NO_FILE;
    }
    return fd;
}

int pf_path_replace(const char *from, const char *to, char *err)
{
    // Both paths must lie on one file system, or rename fails with EXDEV.
    if (rename(from, to) != 0) {
        set_error(err, "rename");
        return -1;
    }
    return 0;
}

int pf_path_remove(const char *path, char *err)
{
    // Unlike pf_path_identify, a missing path is an error here.
    if (unlink(path) != 0) {
        set_error(err, "unlink");
        return -1;
    }
    return 0;
}

bool pf_path_is_link(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

void pf_path_split(const char *path, std::string *folder, std::string *name)
{
    std::string p = path;
    std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
        *folder = ".";
        *name = p;
        return;
    }
    *name = p.substr(slash + 1);
    // "/x" is in the root; "a//x" in "a".
    std::size_t end = p.find_last_not_of('/', slash);
    *folder = end == std::string::npos ? "/" : p.substr(0, end + 1);
}

bool pf_path_same_name(const std::string &a, const std::string &b)
{
    return a == b;
}

namespace {

// The paths to remove at an end from outside: fixed, so the handler only
// reads what was in place before it was set, and unlink(2) is safe in it.
constexpr int ENDING_PATHS = 8;
constexpr std::size_t ENDING_PATH_BYTES = 4096;
char ending_paths[ENDING_PATHS][ENDING_PATH_BYTES];
volatile std::sig_atomic_t ending_used[ENDING_PATHS];
bool ending_handled = false;

void remove_and_end(int sig)
{
    for (int i = 0; i < ENDING_PATHS; i++) {
        if (ending_used[i] != 0)
            unlink(ending_paths[i]);
    }
    // Then end as the signal would have ended the program.
    signal(sig, SIG_DFL);
    raise(sig);
}

void handle_ending()
{
    if (ending_handled)
        return;
    ending_handled = true;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction sa = {};
        sa.sa_handler = remove_and_end;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

} // namespace

bool pf_path_remove_on_end(const char *path)
{
    if (std::strlen(path) >= ENDING_PATH_BYTES)
        return false;
    handle_ending();
    for (int i = 0; i < ENDING_PATHS; i++) {
        if (ending_used[i] == 0) {
            std::strcpy(ending_paths[i], path);
            ending_used[i] = 1;
            return true;
        }
    }
    return false;
}

void pf_path_keep(const char *path)
{
    for (int i = 0; i < ENDING_PATHS; i++) {
        if (ending_used[i] != 0 && std::strcmp(ending_paths[i], path) == 0)
            ending_used[i] = 0;
    }
}
