// Win32 whole files. MoveFileEx cannot replace a file that a reader holds
// open, however the reader shares it (Windows and Wine alike), but it can
// rename such a file when the reader allows deleting. So when the plain
// replace is refused, the old file is first renamed away to a name of its
// own and then deleted (Windows removes it once its last reader closes it);
// a reader that looks in between finds no file for a moment and looks again.

#if defined(_WIN32)

#include "pf_whole_file.h"
#include "win_error.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

bool write_new_file(const char *temp, const char *p, std::size_t len, char *err)
{
    HANDLE h = CreateFileA(temp, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        pf_win32_set_error(err, "CreateFile");
        return false;
    }
    while (len > 0) {
        DWORD done = 0;
        if (!WriteFile(h, p, static_cast<DWORD>(len), &done, nullptr) || done == 0) {
            if (done == 0 && GetLastError() == ERROR_SUCCESS)
                SetLastError(ERROR_DISK_FULL);
            pf_win32_set_error(err, "WriteFile");
            CloseHandle(h);
            DeleteFileA(temp);
            return false;
        }
        p += done;
        len -= done;
    }
    CloseHandle(h);
    return true;
}

// The old file renamed away, the new one in its place, the old one deleted.
bool replace_around_reader(const char *path, const char *temp, char *err)
{
    static unsigned turn;
    char old[PF_WHOLE_PATH_SIZE + 16];
    std::snprintf(old, sizeof old, "%s.old%lu-%u", path, GetCurrentProcessId(), ++turn);
    if (!MoveFileExA(path, old, 0)) {
        pf_win32_set_error(err, "MoveFileEx");
        return false;
    }
    if (!MoveFileExA(temp, path, 0)) {
        pf_win32_set_error(err, "MoveFileEx");
        MoveFileExA(old, path, 0);
        return false;
    }
    DeleteFileA(old);
    return true;
}

} // namespace

int pf_file_replace(const char *path, const void *buf, std::size_t len, char *err)
{
    char temp[PF_WHOLE_PATH_SIZE];
    if (std::snprintf(temp, sizeof temp, "%s.new", path) >= static_cast<int>(sizeof temp)) {
        std::snprintf(err, PF_ERR_LEN, "CreateFile: the path is too long");
        return -1;
    }
    if (!write_new_file(temp, static_cast<const char *>(buf), len, err))
        return -1;
    if (MoveFileExA(temp, path, MOVEFILE_REPLACE_EXISTING))
        return 0;
    DWORD code = GetLastError();
    if ((code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) &&
        replace_around_reader(path, temp, err))
        return 0;
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) {
        SetLastError(code);
        pf_win32_set_error(err, "MoveFileEx");
    }
    DeleteFileA(temp);
    return -1;
}

long long pf_file_read_whole(const char *path, char *buf, std::size_t size, char *err)
{
    // Shared for deleting too, so the writer can rename the file away meanwhile.
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        pf_win32_set_error(err, "CreateFile");
        return -1;
    }
    // Only a plain file: a pipe or a device would keep the reader waiting.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        std::snprintf(err, PF_ERR_LEN, "CreateFile: not a plain file");
        CloseHandle(h);
        return -1;
    }
    std::size_t got = 0;
    for (;;) {
        if (got == size) {
            std::snprintf(err, PF_ERR_LEN, "ReadFile: larger than %u bytes",
                          static_cast<unsigned>(size));
            CloseHandle(h);
            return -1;
        }
        DWORD n = 0;
        if (!ReadFile(h, buf + got, static_cast<DWORD>(size - got), &n, nullptr)) {
            pf_win32_set_error(err, "ReadFile");
            CloseHandle(h);
            return -1;
        }
        if (n == 0)
            break;
        got += n;
    }
    CloseHandle(h);
    return static_cast<long long>(got);
}

#endif
