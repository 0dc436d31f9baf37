// Small files written whole by one program and read whole by another while
// they may be replaced, such as a status file and a page made from it. A reader
// sees the old file or the new one, never a part of either.
//
// Both calls return 0 (or a count) on success and -1 on failure, with
// "call: system text" in err (PF_ERR_LEN bytes).
#pragma once

#include "pf_file.h"

#include <cstddef>

constexpr int PF_WHOLE_PATH_SIZE = 512;

// Writes len bytes to a new file beside path (path and ".new") and puts it
// in place of path in one step. On Windows the replace also works while a
// reader holds path open through pf_file_read_whole (which lets it be
// renamed). path is at most PF_WHOLE_PATH_SIZE - 8 bytes.
[[nodiscard]] int pf_file_replace(const char *path, const void *buf, std::size_t len, char *err);

// Reads the whole file at path into buf (size bytes): its length, or -1 when
// it cannot be read or holds size bytes or more.
[[nodiscard]] long long pf_file_read_whole(const char *path, char *buf, std::size_t size,
                                           char *err);
