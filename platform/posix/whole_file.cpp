// POSIX whole files: a new file renamed over the old, which readers that
// still hold the old one never notice.

#include "pf_whole_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads errno, so it has to run before any cleanup call that could change it; err must have room
// for PF_ERR_LEN bytes.
void set_error(char *err, const char *call)
{
    std::snprintf(err, PF_ERR_LEN, "%s: %s", call, std::strerror(errno));
}

// write may accept only part of the buffer: if it takes 4 of 10 bytes, p moves on by 4 and the
// loop tries the remaining 6.
bool write_all(int fd, const char *p, std::size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A return of zero sets no errno, so one is supplied for set_error to report.
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

int pf_file_replace(const char *path, const void *buf, std::size_t len, char *err)
{
    char temp[PF_WHOLE_PATH_SIZE];
    if (std::snprintf(temp, sizeof temp, "%s.new", path) >= static_cast<int>(sizeof temp)) {
        std::snprintf(err, PF_ERR_LEN, "open: the path is too long");
        return -1;
    }
    int fd;
    do
        // Never waiting at a pipe someone put in the new file's place.
        fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        set_error(err, "open");
        return -1;
    }
    bool written = write_all(fd, static_cast<const char *>(buf), len);
    if (!written)
        set_error(err, "write");
    if (close(fd) != 0 && written) {
        set_error(err, "close");
        written = false;
    }
    if (written && rename(temp, path) == 0)
        return 0;
    if (written)
        set_error(err, "rename");
    unlink(temp);
    return -1;
}

long long pf_file_read_whole(const char *path, char *buf, std::size_t size, char *err)
{
    int fd;
    do
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        set_error(err, "open");
        return -1;
    }
    // Only a plain file: a pipe or a device would keep the reader waiting.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::snprintf(err, PF_ERR_LEN, "open: not a plain file");
        close(fd);
        return -1;
    }
    std::size_t got = 0;
    for (;;) {
        if (got == size) {
            std::snprintf(err, PF_ERR_LEN, "read: larger than %zu bytes", size);
            close(fd);
            return -1;
        }
        ssize_t n = read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            set_error(err, "read");
            close(fd);
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    return static_cast<long long>(got);
}
