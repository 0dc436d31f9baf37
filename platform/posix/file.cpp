// POSIX files for the grading record: one descriptor opened with O_APPEND,
// fsync after each row, ftruncate to take back a half-written one.

#include "pf_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads errno as the failed call left it, so it has to come before any clean-up such as close,
// which may change errno. err must have room for PF_ERR_LEN bytes.
void set_error(char *err, const char *call)
{
    std::snprintf(err, PF_ERR_LEN, "%s: %s", call, std::strerror(errno));
}

int descriptor(pf_file f)
{
    return static_cast<int>(f);
}

} // namespace

bool pf_is_file(const char *path)
{
    // stat follows symbolic links, and whatever is not a folder counts, a device or a FIFO
    // included. A stat that fails for any reason gives false.
    struct stat st;
    return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

pf_file pf_file_open_append(const char *path, char *err)
{
    // A write past a file size limit must fail like a full disk, not end the station.
    std::signal(SIGXFSZ, SIG_IGN);
    // O_APPEND makes the system place each write at the file's current end, while O_RDWR lets
    // pf_file_read_at use the same descriptor. O_CLOEXEC keeps it out of programs started later.
    int fd;
    do
        fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        set_error(err, "open");
        return PF_NO_FILE;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        set_error(err, "fstat");
        close(fd);
        return PF_NO_FILE;
    }
    // A device or FIFO can open without error, yet sizes and truncation mean nothing there. No
    // call failed here, so the message is written without errno.
    if (!S_ISREG(st.st_mode)) {
        std::snprintf(err, PF_ERR_LEN, "open: not a regular file");
        close(fd);
        return PF_NO_FILE;
    }
    return fd;
}

int pf_file_lock(pf_file f, char *err)
{
    // Zeroing matters beyond the fields set below: F_OFD_SETLK refuses a nonzero l_pid with
    // EINVAL.
    struct flock l = {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    // The whole file: a POSIX lock binds only those who ask for one, so
    // readers of the record are never kept out.
    l.l_start = 0;
    // Length 0 reaches to the end of the file however far it grows, so rows appended later are
    // covered too.
    l.l_len = 0;
    // A lock of the open file itself where the system has one: it stays while
    // the descriptor is open, whatever other descriptors of the file close.
#ifdef F_OFD_SETLK
    int rc = fcntl(descriptor(f), F_OFD_SETLK, &l);
    if (rc != 0 && errno == EINVAL)  // a kernel without them
        rc = fcntl(descriptor(f), F_SETLK, &l);
#else
    int rc = fcntl(descriptor(f), F_SETLK, &l);
#endif
    if (rc == 0)
        return 0;
    // POSIX allows either value for a lock held elsewhere. F_SETLK and F_OFD_SETLK return at once
    // instead of waiting, so the caller hears of it immediately.
    if (errno == EACCES || errno == EAGAIN) {
        std::snprintf(err, PF_ERR_LEN, "fcntl: another process holds its lock");
        return PF_FILE_LOCKED;
    }
    set_error(err, "fcntl");
    return -1;
}

// Compares device and inode, which change when another file is renamed over the path. Only clear
// evidence yields GONE or REPLACED; a check that itself fails, say for lack of permission, answers
// PF_FILE_AT_PATH.
pf_file_place pf_file_at_path(pf_file f, const char *path)
{
    struct stat open_file, named;
    if (fstat(descriptor(f), &open_file) != 0)
        return PF_FILE_AT_PATH;
    if (stat(path, &named) != 0)
        return errno == ENOENT || errno == ENOTDIR ? PF_FILE_PATH_GONE : PF_FILE_AT_PATH;
    if (named.st_dev != open_file.st_dev || named.st_ino != open_file.st_ino)
        return PF_FILE_PATH_REPLACED;
    return PF_FILE_AT_PATH;
}

void pf_file_close(pf_file f)
{
    close(descriptor(f));
}

long long pf_file_size(pf_file f, char *err)
{
    struct stat st;
    if (fstat(descriptor(f), &st) != 0) {
        set_error(err, "fstat");
        return -1;
    }
    return static_cast<long long>(st.st_size);
}

// May return fewer bytes than asked, and 0 at or past the end of the file. The count comes back as
// an int, so len must fit one.
int pf_file_read_at(pf_file f, long long offset, char *buf, std::size_t len, char *err)
{
    ssize_t n;
    do
        n = pread(descriptor(f), buf, len, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        set_error(err, "read");
        return -1;
    }
    return static_cast<int>(n);
}

int pf_file_append(pf_file f, const void *buf, std::size_t len, char *err)
{
    const char *p = static_cast<const char *>(buf);
    // write may take only part: of 100 bytes it may accept 60, then p moves on by 60 and 40
    // remain. After a failure the accepted bytes stay in the file, so the caller needs the earlier
    // size to cut them off with pf_file_truncate.
    while (len > 0) {
        ssize_t n = write(descriptor(f), p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so one is supplied to keep the message from
            // naming a stale error.
            if (n == 0)
                errno = ENOSPC;
            set_error(err, "write");
            return -1;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

int pf_file_sync(pf_file f, char *err)
{
    // A successful append may still sit in the system's cache; fsync waits until the file's data
    // has been handed to the storage device.
    int rc;
    do
        rc = fsync(descriptor(f));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        set_error(err, "fsync");
        return -1;
    }
    return 0;
}

int pf_file_truncate(pf_file f, long long size, char *err)
{
    int rc;
    do
        rc = ftruncate(descriptor(f), static_cast<off_t>(size));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        set_error(err, "ftruncate");
        return -1;
    }
    return 0;
}

int pf_local_time(char *out, std::size_t size)
{
    std::time_t now = std::time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr)
        return -1;
    // tm_gmtoff counts seconds east of UTC: -12600 gives -210 minutes, then sign '-' and 210,
    // printed as -03:30. The sign is taken off first because / and % would otherwise both give
    // negative parts.
    long offset = local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    int n = std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec, sign, offset / 60, offset % 60);
    // snprintf returns the length it needed, so n >= size means the text was cut. With a
    // four-digit year it is 25 characters and needs 26 bytes.
    return (n > 0 && static_cast<std::size_t>(n) < size) ? n : -1;
}

int pf_utc_stamp(char *out, std::size_t size)
{
    std::time_t now = std::time(nullptr);
    struct tm utc;
    if (gmtime_r(&now, &utc) == nullptr)
        return -1;
    // Fixed-width fields from the largest unit down make stamps with four-digit years sort by time
    // as plain text; each needs 17 bytes.
    int n = std::snprintf(out, size, "%04d%02d%02dT%02d%02d%02dZ", utc.tm_year + 1900,
                          utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return (n > 0 && static_cast<std::size_t>(n) < size) ? n : -1;
}
