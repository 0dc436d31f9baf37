// Win32 outside programs: _access and CreateProcess launches.

#if defined(_WIN32)

#include "pf_process.h"

#include <winsock2.h>
#include <windows.h>

#include <io.h>
#include <process.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The longest command line CreateProcess takes, with its zero.
constexpr int COMMAND_LINE_SIZE = 32768;

// Appends text at line[*len], keeping room for the zero; false when it does not fit.
bool append_text(char *line, int *len, const char *text, int text_len)
{
    if (text_len < 0 || *len + text_len >= COMMAND_LINE_SIZE) {
        return false;
    }
    std::memcpy(line + *len, text, static_cast<std::size_t>(text_len));
    *len += text_len;
    line[*len] = '\0';
    return true;
}

// The command line: the path in double quotes (the program name is read with
// quotes only, no escapes, and a path cannot hold a quote), then each argument
// in its quoted form, separated by one blank.
bool build_command_line(char *line, const char *path, const char *const args[], int nargs)
{
    int len = 0;
    line[0] = '\0';
    if (std::strchr(path, '"') != nullptr || !append_text(line, &len, "\"", 1) ||
        !append_text(line, &len, path, static_cast<int>(std::strlen(path))) ||
        !append_text(line, &len, "\"", 1)) {
        return false;
    }
    for (int i = 0; i < nargs; i++) {
        if (!append_text(line, &len, " ", 1)) {
            return false;
        }
        int n = pf_quote_argument(args[i], line + len, COMMAND_LINE_SIZE - len);
        if (n < 0) {
            return false;
        }
        len += n;
    }
    return true;
}

}  // namespace

bool pf_file_exists(const char *path)
{
    return _access(path, 0) == 0;
}

// The program is named both as the application (so no search path and no
// command interpreter takes part) and as the first word of its command line.
// No handles are inherited: a browser or SSH client that stays open must not
// hold student connections or the DNS link open, nor the station's console pipes.
int pf_launch_and_wait(const char *path, const char *const args[], int nargs)
{
    static_assert(COMMAND_LINE_SIZE <= 32768, "CreateProcess limit");
    char line[COMMAND_LINE_SIZE];
    if (!build_command_line(line, path, args, nargs)) {
        return -1;
    }
    STARTUPINFOA si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    if (!CreateProcessA(path, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        return -1;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
}

// The SSH client reads its password from its URL here, so no secret is ever
// handed on beside the arguments.
bool pf_secret_on_pipe()
{
    return false;
}

int pf_launch_with_secret(const char *path, const char *const args[], int nargs,
                          const char *secret)
{
    if (secret != nullptr) {
        return -1;
    }
    return pf_launch_and_wait(path, args, nargs);
}

#endif  // _WIN32
