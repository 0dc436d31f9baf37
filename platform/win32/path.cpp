// Win32 paths: the volume serial number and file index of an open handle for
// the file a path names, CREATE_NEW for a new file, MoveFileEx to replace.

#if defined(_WIN32)

#include "pf_path.h"
#include "win_error.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

int pf_path_identify(const char *path, pf_file_id *id, char *err)
{
    *id = pf_file_id();
    // No access asked, every sharing allowed: only the file's identity is
    // read, even while another program holds it open. Backup semantics let
    // the call open a folder too.
    HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return 0;
        pf_win32_set_error(err, "CreateFile");
        return -1;
    }
    DWORD type = GetFileType(h);
    if (type != FILE_TYPE_DISK) {
        // A device or a pipe has no file index: it is no plain file, and
        // never the same as another path's.
        static unsigned long long others;
        CloseHandle(h);
        id->kind = PF_PATH_OTHER;
        id->device = ~0ULL;
        id->index = ++others;
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info;
    BOOL ok = GetFileInformationByHandle(h, &info);
    if (!ok)
        pf_win32_set_error(err, "GetFileInformationByHandle");
    CloseHandle(h);
    if (!ok)
        return -1;
    id->kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PF_PATH_FOLDER
               : type == FILE_TYPE_DISK                             ? PF_PATH_FILE
                                                                    : PF_PATH_OTHER;
    id->device = info.dwVolumeSerialNumber;
    id->index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return 0;
}

pf_file pf_file_create_new(const char *path, bool *existed, char *err)
{
    // Shared for deleting only, so a program ended from outside can still
    // have it removed (it goes once the handle closes with the process).
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    *existed = h == INVALID_HANDLE_VALUE && (GetLastError() == ERROR_FILE_EXISTS ||
                                             GetLastError() == ERROR_ALREADY_EXISTS);
    if (h == INVALID_HANDLE_VALUE) {
        pf_win32_set_error(err, "CreateFile");
        return PF_NO_FILE;
    }
    return reinterpret_cast<pf_file>(h);
}

int pf_path_replace(const char *from, const char *to, char *err)
{
    if (!MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        pf_win32_set_error(err, "MoveFileEx");
        return -1;
    }
    return 0;
}

int pf_path_remove(const char *path, char *err)
{
    if (!DeleteFileA(path)) {
        pf_win32_set_error(err, "DeleteFile");
        return -1;
    }
    return 0;
}

bool pf_path_is_link(const char *path)
{
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

namespace {

// Paths are in the ANSI code page, as the A calls take them; in code page
// 949 a character's second byte may be a backslash, so paths are split and
// compared as UTF-16.
std::wstring wide(const std::string &s)
{
    int n = MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

std::string narrow(const std::wstring &w)
{
    int n = WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr,
                            nullptr);
    return s;
}

} // namespace

void pf_path_split(const char *path, std::string *folder, std::string *name)
{
    std::wstring p = wide(path);
    std::size_t cut = p.find_last_of(L"\\/:");
    if (cut == std::wstring::npos) {
        *folder = ".";
        *name = path;
        return;
    }
    *name = narrow(p.substr(cut + 1));
    // "C:x" is in C:'s working folder, "C:\\x" and "\\x" in a root, "a\\x" in a.
    std::size_t end = p[cut] == L':' ? cut + 1 : p.find_last_not_of(L"\\/", cut);
    if (end == std::wstring::npos || (p[cut] != L':' && p[end] == L':'))
        end = cut + 1;
    else if (p[cut] != L':')
        end++;
    *folder = narrow(p.substr(0, end));
}

bool pf_path_same_name(const std::string &a, const std::string &b)
{
    std::wstring x = wide(a), y = wide(b);
    for (std::wstring *w : {&x, &y}) {
        while (!w->empty() && (w->back() == L'.' || w->back() == L' '))
            w->pop_back();
        if (!w->empty())
            CharUpperBuffW(&(*w)[0], static_cast<DWORD>(w->size()));
    }
    return x == y;
}

namespace {

constexpr int ENDING_PATHS = 8;
char ending_paths[ENDING_PATHS][MAX_PATH * 2];
volatile LONG ending_used[ENDING_PATHS];
bool ending_handled = false;

// Runs on a thread of its own when the console asks the program to end;
// returning FALSE lets the program end as it would have.
BOOL WINAPI remove_and_end(DWORD)
{
    for (int i = 0; i < ENDING_PATHS; i++) {
        if (ending_used[i] != 0)
            DeleteFileA(ending_paths[i]);
    }
    return FALSE;
}

} // namespace

bool pf_path_remove_on_end(const char *path)
{
    if (std::strlen(path) >= sizeof ending_paths[0])
        return false;
    if (!ending_handled)
        ending_handled = SetConsoleCtrlHandler(remove_and_end, TRUE) != 0;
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

#endif
