// Win32 SSH login look: the OpenSSH client that Windows 10 and 11 ship, run
// without a window (CREATE_NO_WINDOW) in a job object that ends it and what it
// started at the bound. The password never travels on a command line or in an
// environment: the station writes it into a pipe whose read end the client
// inherits, and names the handle (not a secret) and this program as its
// SSH_ASKPASS; the client then starts this program with its prompt, and the
// askpass role reads the pipe once. A second prompt finds the pipe empty and
// is refused, so a wrong password is tried only once.
//
// Only the handles listed are inherited (no student socket, no DNS link, no
// console pipe), and the look reads the "ssh -v" lines of its standard error.
// The host key look runs the same client the same way, with no password and
// no askpass at all: a key exchange that logs in to nothing.

#if defined(_WIN32)

#include "pf_process.h"
#include "pf_ssh_login.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char HANDLE_VARIABLE[] = "GRADEWELL_ASKPASS_HANDLE";
constexpr int COMMAND_LINE_SIZE = 32768;
constexpr int ENV_BLOCK_SIZE = 32768;
constexpr DWORD OUTPUT_PIPE_SIZE = 65536;

void wipe(char *p, std::size_t n)
{
    volatile char *v = p;
    while (n-- > 0)
        *v++ = 0;
}

// The password as a Linux account has it: UTF-8 from code page 949.
bool password_in_utf8(const char *password, char *out, int size)
{
    wchar_t wide[PF_SECRET_MAX + 1];
    int len = static_cast<int>(std::strlen(password));
    if (len == 0) {
        out[0] = '\0';
        return true;
    }
    int n = MultiByteToWideChar(949, MB_ERR_INVALID_CHARS, password, len, wide, PF_SECRET_MAX);
    if (n <= 0)
        return false;
    int m = WideCharToMultiByte(CP_UTF8, 0, wide, n, out, size - 1, nullptr, nullptr);
    SecureZeroMemory(wide, sizeof wide);
    if (m <= 0 || m > PF_SECRET_MAX)
        return false;
    out[m] = '\0';
    return true;
}

bool append(char *line, int *len, int cap, const char *text)
{
    int n = static_cast<int>(std::strlen(text));
    if (*len + n >= cap)
        return false;
    std::memcpy(line + *len, text, static_cast<std::size_t>(n) + 1);
    *len += n;
    return true;
}

bool build_command_line(char *line, const char *client, const char *const args[], int nargs)
{
    int len = 0;
    line[0] = '\0';
    if (std::strchr(client, '"') != nullptr || !append(line, &len, COMMAND_LINE_SIZE, "\"") ||
        !append(line, &len, COMMAND_LINE_SIZE, client) ||
        !append(line, &len, COMMAND_LINE_SIZE, "\""))
        return false;
    for (int i = 0; i < nargs; i++) {
        if (!append(line, &len, COMMAND_LINE_SIZE, " "))
            return false;
        int n = pf_quote_argument(args[i], line + len, COMMAND_LINE_SIZE - len);
        if (n < 0)
            return false;
        len += n;
    }
    return true;
}

bool is_replaced(const char *entry)
{
    static const char *const names[] = {"SSH_ASKPASS=", "SSH_ASKPASS_REQUIRE=", "DISPLAY=",
                                        "GRADEWELL_ASKPASS_HANDLE="};
    for (const char *n : names) {
        if (_strnicmp(entry, n, std::strlen(n)) == 0)
            return true;
    }
    return false;
}

// This process's environment with the askpass route set: SSH_ASKPASS this
// program, SSH_ASKPASS_REQUIRE=force, the handle's number, and DISPLAY for
// clients older than "force" (they use askpass only with one).
bool build_environment(char *block, const char *self, HANDLE secret)
{
    char *own = GetEnvironmentStringsA();
    if (own == nullptr)
        return false;
    int len = 0;
    bool fits = true;
    for (const char *e = own; *e != '\0' && fits; e += std::strlen(e) + 1) {
        int n = static_cast<int>(std::strlen(e)) + 1;
        if (e[0] == '=' || is_replaced(e))
            continue;
        fits = len + n < ENV_BLOCK_SIZE;
        if (fits) {
            std::memcpy(block + len, e, static_cast<std::size_t>(n));
            len += n;
        }
    }
    FreeEnvironmentStringsA(own);
    char added[4][MAX_PATH + 32];
    std::snprintf(added[0], sizeof added[0], "SSH_ASKPASS=%s", self);
    std::snprintf(added[1], sizeof added[1], "SSH_ASKPASS_REQUIRE=force");
    std::snprintf(added[2], sizeof added[2], "DISPLAY=localhost:0");
    std::snprintf(added[3], sizeof added[3], "%s=%lu", HANDLE_VARIABLE,
                  static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(secret)));
    for (const char *a : added) {
        int n = static_cast<int>(std::strlen(a)) + 1;
        if (!fits || len + n + 1 >= ENV_BLOCK_SIZE)
            return false;
        std::memcpy(block + len, a, static_cast<std::size_t>(n));
        len += n;
    }
    block[len] = '\0';
    return true;
}

// A pipe holding the password and one line end, its write end closed; the
// read end is inheritable.
HANDLE secret_pipe(const char *secret)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE r, w;
    if (!CreatePipe(&r, &w, &sa, 4096))
        return nullptr;
    SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0);
    char line[PF_SECRET_MAX + 2];
    std::size_t len = std::strlen(secret);
    std::memcpy(line, secret, len);
    line[len] = '\n';
    DWORD written = 0;
    bool ok = WriteFile(w, line, static_cast<DWORD>(len + 1), &written, nullptr) &&
              written == len + 1;
    wipe(line, sizeof line);
    CloseHandle(w);
    if (!ok) {
        CloseHandle(r);
        return nullptr;
    }
    return r;
}

// The client's lines, split as they come.
struct line_reader {
    char line[1024];
    std::size_t len;
    openssh_log log;
};

void take_output(line_reader *r, const char *data, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++) {
        if (data[i] == '\n' || r->len == sizeof r->line) {
            openssh_log_line(&r->log, r->line, r->len);
            r->len = 0;
            if (data[i] == '\n')
                continue;
        }
        r->line[r->len++] = data[i];
    }
}

void drain(HANDLE pipe, line_reader *r)
{
    char buf[4096];
    DWORD avail = 0;
    while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
        DWORD got = 0;
        if (!ReadFile(pipe, buf, sizeof buf, &got, nullptr) || got == 0)
            return;
        take_output(r, buf, got);
    }
}

// Runs the client until it ends or the deadline; its exit status, or -1.
int run_until(const PROCESS_INFORMATION *pi, HANDLE job, HANDLE out, line_reader *r,
              int timeout_ms)
{
    ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms);
    for (;;) {
        drain(out, r);
        if (WaitForSingleObject(pi->hProcess, 20) == WAIT_OBJECT_0) {
            drain(out, r);
            if (r->len > 0)
                openssh_log_line(&r->log, r->line, r->len);
            // A crash's code (0xC0000005, say) is no exit status of ssh's.
            DWORD code = 256;
            GetExitCodeProcess(pi->hProcess, &code);
            return code < 256 ? static_cast<int>(code) : 256;
        }
        if (GetTickCount64() >= deadline)
            break;
    }
    if (job != nullptr)
        TerminateJobObject(job, 1);
    TerminateProcess(pi->hProcess, 1);
    WaitForSingleObject(pi->hProcess, 2000);
    return -1;
}

HANDLE kill_on_close_job()
{
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr)
        return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    std::memset(&limits, 0, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return job;
}

void not_checked(pf_login_answer *out, const char *why)
{
    out->outcome = PF_LOGIN_NOT_CHECKED;
    out->host_key[0] = '\0';
    std::snprintf(out->why, sizeof out->why, "%s", why);
}

// The handles the client inherits, and nothing else.
struct inherit_list {
    alignas(8) unsigned char storage[256];
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    HANDLE handles[3];
};

bool make_inherit_list(inherit_list *l, const HANDLE *handles, int count)
{
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0 || size > sizeof l->storage || count > 3)
        return false;
    l->list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(l->storage);
    if (!InitializeProcThreadAttributeList(l->list, 1, 0, &size))
        return false;
    for (int i = 0; i < count; i++)
        l->handles[i] = handles[i];
    if (!UpdateProcThreadAttribute(l->list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, l->handles,
                                   sizeof(HANDLE) * static_cast<SIZE_T>(count), nullptr,
                                   nullptr)) {
        DeleteProcThreadAttributeList(l->list);
        return false;
    }
    return true;
}

// Runs the client without a window, its standard input and output on NUL and
// its standard error read into reader, inheriting only those and secret (when
// given), in env (null: this process's), ended with all it started at
// timeout_ms. Its exit status, -1 at the bound, or -2 when it did not start.
int run_client(const char *client, char *line, HANDLE secret, char *env, int timeout_ms,
               line_reader *reader)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr;
    // Standard input and output on NUL: nothing to read, and whatever the
    // server's shell prints stays apart from the client's own lines.
    HANDLE nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    bool piped = CreatePipe(&out_read, &out_write, &sa, OUTPUT_PIPE_SIZE);
    if (piped)
        SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    const HANDLE handles[] = {nul, out_write, secret};
    inherit_list inherit;
    bool listed = false;
    PROCESS_INFORMATION pi;
    bool started = false;
    if (piped && nul != INVALID_HANDLE_VALUE &&
        (listed = make_inherit_list(&inherit, handles, secret != nullptr ? 3 : 2))) {
        STARTUPINFOEXA si;
        std::memset(&si, 0, sizeof si);
        si.StartupInfo.cb = sizeof si;
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = nul;
        si.StartupInfo.hStdOutput = nul;
        si.StartupInfo.hStdError = out_write;
        si.lpAttributeList = inherit.list;
        started = CreateProcessA(client, line, nullptr, nullptr, TRUE,
                                 CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                                 env, nullptr, &si.StartupInfo, &pi) != 0;
    }
    if (listed)
        DeleteProcThreadAttributeList(inherit.list);
    if (out_write != nullptr)
        CloseHandle(out_write);
    if (nul != INVALID_HANDLE_VALUE)
        CloseHandle(nul);
    if (!started) {
        if (out_read != nullptr)
            CloseHandle(out_read);
        return -2;
    }
    HANDLE job = kill_on_close_job();
    if (job != nullptr && !AssignProcessToJobObject(job, pi.hProcess)) {
        CloseHandle(job);
        job = nullptr;
    }
    ResumeThread(pi.hThread);
    reader->len = 0;
    openssh_log_reset(&reader->log);
    int status = run_until(&pi, job, out_read, reader, timeout_ms);
    if (job != nullptr)
        CloseHandle(job);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(out_read);
    return status;
}

bool ends_with_password_prompt(const char *prompt)
{
    std::size_t len = std::strlen(prompt);
    while (len > 0 && prompt[len - 1] == ' ')
        len--;
    const char tail[] = "password:";
    std::size_t n = sizeof tail - 1;
    return len >= n && _strnicmp(prompt + len - n, tail, n) == 0;
}

} // namespace

int pf_ssh_login_client(const char *, char *out, std::size_t size)
{
    char root[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("SystemRoot", root, sizeof root);
    if (n == 0 || n >= sizeof root) {
        n = GetWindowsDirectoryA(root, sizeof root);
        if (n == 0 || n >= sizeof root) {
            std::snprintf(out, size, "no Windows folder");
            return -1;
        }
    }
    // A 32-bit program sees System32 through the 32-bit folder, where no
    // OpenSSH client lives; Sysnative is the real System32 then.
    static const char *const folders[] = {"Sysnative", "System32"};
    for (const char *f : folders) {
        char path[MAX_PATH + 64];
        std::snprintf(path, sizeof path, "%s\\%s\\OpenSSH\\ssh.exe", root, f);
        if (pf_file_exists(path) && std::snprintf(out, size, "%s", path) < static_cast<int>(size))
            return 0;
    }
    std::snprintf(out, size, "no OpenSSH client at %s\\System32\\OpenSSH\\ssh.exe", root);
    return -1;
}

bool pf_askpass_role(int argc, char **argv, int *status)
{
    char value[32];
    DWORD n = GetEnvironmentVariableA(HANDLE_VARIABLE, value, sizeof value);
    if (n == 0 || n >= sizeof value || argc != 2)
        return false;
    *status = 1;
    // Only the account's own password prompt gets it, never a yes/no question.
    if (std::strstr(argv[1], "yes/no") != nullptr || !ends_with_password_prompt(argv[1]))
        return true;
    ULONG_PTR number = static_cast<ULONG_PTR>(std::strtoul(value, nullptr, 10));
    HANDLE secret = reinterpret_cast<HANDLE>(number);
    char line[PF_SECRET_MAX + 2];
    DWORD len = 0;
    bool ended = false;
    while (len < sizeof line && !ended) {
        DWORD got = 0;
        if (!ReadFile(secret, line + len, 1, &got, nullptr) || got == 0)
            break;
        ended = line[len] == '\n';
        len += got;
    }
    CloseHandle(secret);
    if (ended) {
        DWORD written = 0;
        HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        *status = WriteFile(out, line, len, &written, nullptr) && written == len ? 0 : 1;
    }
    wipe(line, sizeof line);
    return true;
}

void pf_ssh_login(const char *client, const char *address, const char *port, const char *login,
                  const char *password, int timeout_ms, pf_login_answer *out)
{
    char secret[PF_SECRET_MAX * 3 + 1];
    if (!password_in_utf8(password, secret, sizeof secret)) {
        wipe(secret, sizeof secret);
        not_checked(out, "the password has no UTF-8 form of at most 255 bytes");
        return;
    }
    static const char *const options[] = {
        "-v", "-T", "-n", "-F", "none",
        "-o", "PreferredAuthentications=password,keyboard-interactive",
        "-o", "PubkeyAuthentication=no",
        "-o", "ConnectTimeout=4",
        "-o", "NumberOfPasswordPrompts=1",
        "-o", "StrictHostKeyChecking=accept-new",
        "-o", "UserKnownHostsFile=NUL",
        "-o", "GlobalKnownHostsFile=NUL",
    };
    constexpr int nopt = sizeof options / sizeof options[0];
    const char *args[nopt + 7];
    for (int i = 0; i < nopt; i++)
        args[i] = options[i];
    const char *const target[] = {"-p", port, "-l", login, "--", address, "exit"};
    for (int i = 0; i < 7; i++)
        args[nopt + i] = target[i];

    static_assert(COMMAND_LINE_SIZE <= 32768, "CreateProcess limit");
    char line[COMMAND_LINE_SIZE];
    char self[MAX_PATH];
    DWORD self_len = GetModuleFileNameA(nullptr, self, sizeof self);
    if (!build_command_line(line, client, args, nopt + 7) || self_len == 0 ||
        self_len >= sizeof self) {
        wipe(secret, sizeof secret);
        not_checked(out, "no command line for the OpenSSH client");
        return;
    }
    HANDLE secret_read = secret_pipe(secret);
    wipe(secret, sizeof secret);
    char env[ENV_BLOCK_SIZE];
    line_reader reader;
    int status = -2;
    if (secret_read != nullptr && build_environment(env, self, secret_read))
        status = run_client(client, line, secret_read, env, timeout_ms, &reader);
    if (secret_read != nullptr)
        CloseHandle(secret_read);
    if (status == -2) {
        not_checked(out, "the OpenSSH client could not be started");
        return;
    }
    openssh_log_outcome(&reader.log, status, timeout_ms, out);
}

// The key exchange alone: with no key known for any host and strict checking,
// ssh stops at the server's host key before it asks for any authentication,
// so no login ID or password reaches the server, and no askpass is needed
// (batch mode forbids it). The key is the one "ssh -v" shows, as for a login.
void pf_ssh_host_key(const char *client, const char *address, const char *port, int timeout_ms,
                     pf_host_key_answer *out)
{
    out->found = false;
    out->host_key[0] = '\0';
    const char *const args[] = {
        "-v", "-T", "-n", "-F", "none",
        "-o", "BatchMode=yes",
        "-o", "StrictHostKeyChecking=yes",
        "-o", "UserKnownHostsFile=NUL",
        "-o", "GlobalKnownHostsFile=NUL",
        "-o", "CheckHostIP=no",
        "-o", "UpdateHostKeys=no",
        "-o", "PubkeyAuthentication=no",
        "-o", "ConnectTimeout=2",
        "-p", port, "--", address, "exit",
    };
    char line[COMMAND_LINE_SIZE];
    line_reader reader;
    int status = -2;
    if (build_command_line(line, client, args, sizeof args / sizeof args[0]))
        status = run_client(client, line, nullptr, nullptr, timeout_ms, &reader);
    if (status == -2) {
        std::snprintf(out->why, sizeof out->why, "the OpenSSH client could not be started");
        return;
    }
    if (reader.log.host_key[0] != '\0') {
        std::snprintf(out->host_key, sizeof out->host_key, "%s", reader.log.host_key);
        out->found = true;
        out->why[0] = '\0';
    } else if (status == -1) {
        std::snprintf(out->why, sizeof out->why, "no host key within %d s", timeout_ms / 1000);
    } else {
        std::snprintf(out->why, sizeof out->why, "no host key: %s",
                      reader.log.last_error[0] != '\0' ? reader.log.last_error
                                                        : "ssh ended without one");
    }
}

#endif  // _WIN32
