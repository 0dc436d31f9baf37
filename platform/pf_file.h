// A file a program keeps open for its whole life and appends rows to. Plain
// POSIX descriptors on POSIX, CreateFile handles on Windows (shared for
// reading and writing, so that a spreadsheet that opens the file cannot lock
// the writer out).
//
// Every call returns 0 (or a count, or a handle) on success and -1 (or
// PF_NO_FILE) on failure, with "call: system text" in err (PF_ERR_LEN bytes,
// pf_error.h).
#pragma once

#include "pf_error.h"

#include <cstddef>
#include <cstdint>

using pf_file = std::intptr_t;
constexpr pf_file PF_NO_FILE = -1;

// Opens path for reading and writing, creating it when it does not exist and
// never truncating it. A folder, a missing folder or no right to write fails.
[[nodiscard]] pf_file pf_file_open_append(const char *path, char *err);
// Takes a lock on f that no other process can take while f is open, so that
// two programs never write one file: 0; PF_FILE_LOCKED when another process
// holds it; -1 when the system gives no such lock here. Readers of the file
// are never kept out (where a lock binds readers, it covers a byte far past
// any file's end).
constexpr int PF_FILE_LOCKED = -2;
int pf_file_lock(pf_file f, char *err);
// Whether path still names the open file f, or was removed, or now names
// another file (one renamed over it, as a spreadsheet saves). A path that
// cannot be looked at counts as still naming f.
enum pf_file_place { PF_FILE_AT_PATH, PF_FILE_PATH_GONE, PF_FILE_PATH_REPLACED };
pf_file_place pf_file_at_path(pf_file f, const char *path);
// Closes f.
void pf_file_close(pf_file f);
// True when path names an existing file that is not a folder, so that a
// setting naming a folder is refused like one naming nothing.
bool pf_is_file(const char *path);
// The file's size in bytes, or -1.
long long pf_file_size(pf_file f, char *err);
// Reads up to len bytes from offset on: the count (0 at the end), or -1.
int pf_file_read_at(pf_file f, long long offset, char *buf, std::size_t len, char *err);
// Writes all len bytes at the end of the file: 0, or -1 when any part failed
// (some bytes may then have reached the file).
int pf_file_append(pf_file f, const void *buf, std::size_t len, char *err);
// Puts what was written on the disk itself (fsync, FlushFileBuffers).
int pf_file_sync(pf_file f, char *err);
// Cuts the file back to size bytes, so that a half-written row disappears.
int pf_file_truncate(pf_file f, long long size, char *err);

// Writes the local time now with its offset from UTC into out (at least 26
// bytes), as 2026-12-18T14:03:07+09:00. Returns the length, or -1.
int pf_local_time(char *out, std::size_t size);
// Writes the UTC time now, compact, into out (at least 17 bytes), as
// 20261218T050307Z. Returns the length, or -1.
int pf_utc_stamp(char *out, std::size_t size);
