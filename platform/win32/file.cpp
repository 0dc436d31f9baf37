// Win32 files for the grading record: one CreateFile handle shared for
// reading and writing, FlushFileBuffers after each row, SetEndOfFile to take
// back a half-written one.

#if defined(_WIN32)

#include "pf_file.h"
#include "win_error.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

void pf_win32_set_error(char *err, const char *call)
{
    DWORD code = GetLastError();
    char text[PF_ERR_LEN];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.'))
        n--;
    text[n] = '\0';
    if (n == 0)
        std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(code));
    std::snprintf(err, PF_ERR_LEN, "%s: %s", call, text);
}

namespace {

HANDLE handle(pf_file f)
{
    return reinterpret_cast<HANDLE>(f);
}

} // namespace

bool pf_is_file(const char *path)
{
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

pf_file pf_file_open_append(const char *path, char *err)
{
    // Shared for reading and writing: a spreadsheet that opens the record
    // while the station runs must not lock the station out, nor it them.
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        pf_win32_set_error(err, "CreateFile");
        return PF_NO_FILE;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        std::snprintf(err, PF_ERR_LEN, "CreateFile: not a regular file");
        return PF_NO_FILE;
    }
    return reinterpret_cast<pf_file>(h);
}

// Windows locks bind readers too: the locked byte lies far past the end of
// any record, so a spreadsheet or gradewell-report still reads every row.
int pf_file_lock(pf_file f, char *err)
{
    OVERLAPPED at = {};
    at.Offset = 0;
    at.OffsetHigh = 0x7FFFFFFF;
    if (LockFileEx(handle(f), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return 0;
    if (GetLastError() == ERROR_LOCK_VIOLATION) {
        std::snprintf(err, PF_ERR_LEN, "LockFileEx: another process holds its lock");
        return PF_FILE_LOCKED;
    }
    pf_win32_set_error(err, "LockFileEx");
    return -1;
}

// The file's identity is its volume and index. Without FILE_SHARE_DELETE on
// the open file nobody can delete or replace it under Windows' rules; what is
// done outside them (a Unix rename under Wine) is still seen here.
pf_file_place pf_file_at_path(pf_file f, const char *path)
{
    BY_HANDLE_FILE_INFORMATION open_file, named;
    if (!GetFileInformationByHandle(handle(f), &open_file))
        return PF_FILE_AT_PATH;
    HANDLE h = CreateFileA(path, FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? PF_FILE_PATH_GONE
                                                                      : PF_FILE_AT_PATH;
    }
    bool known = GetFileInformationByHandle(h, &named) != 0;
    CloseHandle(h);
    if (!known)
        return PF_FILE_AT_PATH;
    bool same = named.dwVolumeSerialNumber == open_file.dwVolumeSerialNumber &&
                named.nFileIndexHigh == open_file.nFileIndexHigh &&
                named.nFileIndexLow == open_file.nFileIndexLow;
    return same ? PF_FILE_AT_PATH : PF_FILE_PATH_REPLACED;
}

void pf_file_close(pf_file f)
{
    CloseHandle(handle(f));
}

long long pf_file_size(pf_file f, char *err)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle(f), &size)) {
        pf_win32_set_error(err, "GetFileSizeEx");
        return -1;
    }
    return size.QuadPart;
}

int pf_file_read_at(pf_file f, long long offset, char *buf, std::size_t len, char *err)
{
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(handle(f), buf, static_cast<DWORD>(len), &got, &at) &&
        GetLastError() != ERROR_HANDLE_EOF) {
        pf_win32_set_error(err, "ReadFile");
        return -1;
    }
    return static_cast<int>(got);
}

int pf_file_append(pf_file f, const void *buf, std::size_t len, char *err)
{
    LARGE_INTEGER zero = {};
    if (!SetFilePointerEx(handle(f), zero, nullptr, FILE_END)) {
        pf_win32_set_error(err, "SetFilePointerEx");
        return -1;
    }
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        DWORD done = 0;
        if (!WriteFile(handle(f), p, static_cast<DWORD>(len), &done, nullptr) || done == 0) {
            if (done == 0 && GetLastError() == ERROR_SUCCESS)
                SetLastError(ERROR_DISK_FULL);
            pf_win32_set_error(err, "WriteFile");
            return -1;
        }
        p += done;
        len -= done;
    }
    return 0;
}

int pf_file_sync(pf_file f, char *err)
{
    if (!FlushFileBuffers(handle(f))) {
        pf_win32_set_error(err, "FlushFileBuffers");
        return -1;
    }
    return 0;
}

int pf_file_truncate(pf_file f, long long size, char *err)
{
    LARGE_INTEGER at;
    at.QuadPart = size;
    if (!SetFilePointerEx(handle(f), at, nullptr, FILE_BEGIN) || !SetEndOfFile(handle(f))) {
        pf_win32_set_error(err, "SetEndOfFile");
        return -1;
    }
    return 0;
}

namespace {

long long filetime_minutes(const SYSTEMTIME *t)
{
    FILETIME ft;
    if (!SystemTimeToFileTime(t, &ft))
        return 0;
    ULARGE_INTEGER v;
    v.LowPart = ft.dwLowDateTime;
    v.HighPart = ft.dwHighDateTime;
    return static_cast<long long>(v.QuadPart / 600000000ULL);
}

} // namespace

int pf_local_time(char *out, std::size_t size)
{
    SYSTEMTIME utc, local;
    GetSystemTime(&utc);
    // The offset of this moment, daylight saving included, from the zone's own rules.
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
        return -1;
    long long offset = filetime_minutes(&local) - filetime_minutes(&utc);
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    int n = std::snprintf(out, size, "%04u-%02u-%02uT%02u:%02u:%02u%c%02d:%02d", local.wYear,
                          local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond, sign,
                          static_cast<int>(offset / 60), static_cast<int>(offset % 60));
    return (n > 0 && static_cast<std::size_t>(n) < size) ? n : -1;
}

int pf_utc_stamp(char *out, std::size_t size)
{
    SYSTEMTIME utc;
    GetSystemTime(&utc);
    int n = std::snprintf(out, size, "%04u%02u%02uT%02u%02u%02uZ", utc.wYear, utc.wMonth,
                          utc.wDay, utc.wHour, utc.wMinute, utc.wSecond);
    return (n > 0 && static_cast<std::size_t>(n) < size) ? n : -1;
}

#endif
