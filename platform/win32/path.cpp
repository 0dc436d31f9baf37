// Win32 paths: the volume serial number and file index of an open handle for
// the file a path names, CREATE_NEW for a new file, MoveFileEx to replace.

#if defined(_WIN32)

#include "pf_path.h"
#include "win_error.h"

#include <windows.h>

#include <cstdio>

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
    BY_HANDLE_FILE_INFORMATION info;
    BOOL ok = GetFileInformationByHandle(h, &info);
    DWORD type = GetFileType(h);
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
    HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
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

#endif
