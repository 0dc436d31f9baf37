// wine_whole_file: the room view's replace where it meets the system, run
// under Wine by tests/e2e/test_room_view.py: a whole file replaced while a
// reader holds it open (as gradewell-report --watch does for a moment), the
// reader still reading the old one, and nothing left beside it.
//
// Standard output, one line per check: "ok <what>" or "fail <what>".
// Exit status 0 when every check held, 1 otherwise.
#include "pf_whole_file.h"
#include "wine_check.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

bool holds(const char *path, const char *want)
{
    char buf[64], err[PF_ERR_LEN];
    long long n = pf_file_read_whole(path, buf, sizeof buf, err);
    return n == static_cast<long long>(std::strlen(want)) && std::memcmp(buf, want, n) == 0;
}

int files_beside(const char *folder)
{
    char pattern[MAX_PATH];
    std::snprintf(pattern, sizeof pattern, "%s\\*", folder);
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA(pattern, &found);
    int n = 0;
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    do
        n += (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : 1;
    while (FindNextFileA(h, &found));
    FindClose(h);
    return n;
}

} // namespace

int main()
{
    char temp[MAX_PATH], folder[MAX_PATH], path[MAX_PATH], err[PF_ERR_LEN];
    GetTempPathA(sizeof temp, temp);
    std::snprintf(folder, sizeof folder, "%sgw-whole-%lu", temp, GetCurrentProcessId());
    CreateDirectoryA(folder, nullptr);
    std::snprintf(path, sizeof path, "%s\\room.json", folder);

    check(pf_file_replace(path, "old", 3, err) == 0 && holds(path, "old"), "a new file is written");
    HANDLE reader = CreateFileA(path, GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    check(reader != INVALID_HANDLE_VALUE, "a reader holds it open");
    check(pf_file_replace(path, "newer", 5, err) == 0, "replaced while the reader holds it");
    check(holds(path, "newer"), "the path holds the new file");
    char old[8] = "";
    DWORD got = 0;
    check(ReadFile(reader, old, sizeof old, &got, nullptr) && got == 3 && std::memcmp(old, "old", 3) == 0,
          "the reader still reads the old file whole");
    CloseHandle(reader);
    check(pf_file_replace(path, "third", 5, err) == 0 && holds(path, "third"),
          "replaced again once the reader closed it");
    check(files_beside(folder) == 1, "nothing is left beside it");
    DeleteFileA(path);
    RemoveDirectoryA(folder);
    return checks_status();
}
