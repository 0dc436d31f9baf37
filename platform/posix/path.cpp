// POSIX paths: stat for the file a path names, O_EXCL for a new file,
// rename(2), which replaces its target atomically.

#include "pf_path.h"

#include <cerrno>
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
