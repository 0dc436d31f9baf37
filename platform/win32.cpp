// The platform layer on Win32: Winsock 2, _beginthreadex threads, one Win32
// mutex, CreateProcess launches and a code page 949 console.
//
// Sections, in order:
//   1. sockets        pf_net_*, pf_tcp_socket .. pf_own_address
//   2. threads        pf_thread_*, through a fixed table of start slots
//   3. the lock       pf_lock_*, one unnamed mutex and its owner's thread id
//   4. processes      pf_file_exists, pf_launch_and_wait
//   5. console        pf_console_*, code page 949 bytes unchanged
//
// This file is used on Windows only; posix.cpp is its counterpart.
#if defined(_WIN32)

#include "pf_console.h"
#include "pf_process.h"
#include "pf_socket.h"
#include "pf_thread.h"

#include <winsock2.h>
#include <windows.h>

#include <io.h>
#include <process.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------- 1. sockets

namespace {

SOCKET as_socket(pf_socket s)
{
    return static_cast<SOCKET>(s);
}

// Winsock sends take an int count; larger buffers go in pieces of this size.
constexpr std::size_t SEND_PIECE_MAX = 0x10000;

}  // namespace

int pf_net_start()
{
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0 ? 0 : -1;
}

void pf_net_stop()
{
    WSACleanup();
}

// INVALID_SOCKET is ~0, which reads back as -1 == PF_NO_SOCKET. No
// SO_REUSEADDR anywhere: on Windows it would let another program take over a
// port that the station is listening on.
pf_socket pf_tcp_socket()
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        return PF_NO_SOCKET;
    }
    return static_cast<pf_socket>(s);
}

std::uint32_t pf_inet_addr(const char *dotted)
{
    return inet_addr(dotted);
}

int pf_connect(pf_socket s, std::uint32_t addr, std::uint16_t port)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(port);
    return connect(as_socket(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 ? 0 : -1;
}

namespace {

// Waits until a non-blocking connect has ended; 0 when it succeeded. Winsock
// reports a failed attempt through the exception set, not the write set.
int finish_connect(SOCKET s, int ms)
{
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval limit;
    limit.tv_sec = ms / 1000;
    limit.tv_usec = (ms % 1000) * 1000;
    int ready = select(0, nullptr, &writable, &failed, ms < 0 ? nullptr : &limit);
    if (ready != 1 || !FD_ISSET(s, &writable)) {
        return -1;
    }
    int err = 0;
    int len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) != 0) {
        return -1;
    }
    return err == 0 ? 0 : -1;
}

}  // namespace

// The socket is blocking before and after: every socket here is created so,
// and Winsock has no call that reads the mode back.
int pf_connect_within(pf_socket s, std::uint32_t addr, std::uint16_t port, int ms)
{
    u_long on = 1;
    u_long off = 0;
    if (ioctlsocket(as_socket(s), FIONBIO, &on) != 0) {
        return -1;
    }
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(port);
    int rc = connect(as_socket(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 ? 0 : -1;
    if (rc != 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
        rc = finish_connect(as_socket(s), ms);
    }
    if (ioctlsocket(as_socket(s), FIONBIO, &off) != 0) {
        return -1;
    }
    return rc;
}

int pf_bind_any(pf_socket s, std::uint16_t port)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(port);
    return bind(as_socket(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 ? 0 : -1;
}

int pf_listen(pf_socket s, int backlog)
{
    return listen(as_socket(s), backlog) == 0 ? 0 : -1;
}

int pf_local_port(pf_socket s)
{
    sockaddr_in sa;
    int len = sizeof sa;
    if (getsockname(as_socket(s), reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        return -1;
    }
    return ntohs(sa.sin_port);
}

pf_socket pf_accept(pf_socket s)
{
    SOCKET c = accept(as_socket(s), nullptr, nullptr);
    if (c == INVALID_SOCKET) {
        return PF_NO_SOCKET;
    }
    return static_cast<pf_socket>(c);
}

int pf_send_all(pf_socket s, const void *buf, std::size_t len)
{
    const char *p = static_cast<const char *>(buf);
    std::size_t done = 0;
    while (done < len) {
        std::size_t piece = len - done < SEND_PIECE_MAX ? len - done : SEND_PIECE_MAX;
        int n = send(as_socket(s), p + done, static_cast<int>(piece), 0);
        if (n == SOCKET_ERROR) {
            if (WSAGetLastError() == WSAEINTR) {
                continue;
            }
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<int>(len);
}

int pf_recv(pf_socket s, void *buf, std::size_t len)
{
    int want = len < SEND_PIECE_MAX ? static_cast<int>(len) : static_cast<int>(SEND_PIECE_MAX);
    int n = recv(as_socket(s), static_cast<char *>(buf), want, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

// select() rather than SO_RCVTIMEO: a timed-out SO_RCVTIMEO receive leaves the
// socket in an undefined state on Windows, and the caller may receive again.
int pf_recv_within(pf_socket s, void *buf, std::size_t len, int ms)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(as_socket(s), &readable);
    // As poll(), a negative time waits without limit.
    timeval limit;
    limit.tv_sec = ms / 1000;
    limit.tv_usec = (ms % 1000) * 1000;
    int ready = select(0, &readable, nullptr, nullptr, ms < 0 ? nullptr : &limit);
    if (ready == SOCKET_ERROR) {
        return -1;
    }
    if (ready == 0) {
        return PF_TIMED_OUT;
    }
    return pf_recv(s, buf, len);
}

void pf_close(pf_socket s)
{
    if (s != PF_NO_SOCKET) {
        closesocket(as_socket(s));
    }
}

int pf_own_address(char *out, std::size_t size)
{
    char host[256];
    if (size == 0 || gethostname(host, sizeof host) != 0) {
        return -1;
    }
    hostent *h = gethostbyname(host);
    if (h == nullptr || h->h_addrtype != AF_INET || h->h_addr_list[0] == nullptr) {
        return -1;
    }
    in_addr a;
    std::memcpy(&a, h->h_addr_list[0], sizeof a);
    const char *dotted = inet_ntoa(a);
    if (dotted == nullptr || std::strlen(dotted) >= size) {
        return -1;
    }
    std::memcpy(out, dotted, std::strlen(dotted) + 1);
    return 0;
}

// ---------------------------------------------------------------- 2. threads

namespace {

// _beginthreadex wants a __stdcall body, the callers give a plain one, so each
// start passes through a slot of this table that the new thread empties at
// once. Starts come one at a time (the accept loop), so a few slots suffice.
struct start_slot {
    volatile LONG busy;
    unsigned (*body)(void *);
    void *arg;
};

constexpr int START_SLOTS = 64;
start_slot start_slots[START_SLOTS];

unsigned __stdcall thread_trampoline(void *slot_ptr)
{
    start_slot *slot = static_cast<start_slot *>(slot_ptr);
    unsigned (*body)(void *) = slot->body;
    void *arg = slot->arg;
    InterlockedExchange(&slot->busy, 0);
    return body(arg);
}

start_slot *claim_start_slot()
{
    for (start_slot &slot : start_slots) {
        if (InterlockedCompareExchange(&slot.busy, 1, 0) == 0) {
            return &slot;
        }
    }
    return nullptr;
}

}  // namespace

pf_thread pf_thread_start(unsigned (*body)(void *), void *arg)
{
    start_slot *slot = claim_start_slot();
    if (slot == nullptr) {
        return PF_NO_THREAD;
    }
    slot->body = body;
    slot->arg = arg;
    uintptr_t h = _beginthreadex(nullptr, 0, thread_trampoline, slot, 0, nullptr);
    if (h == 0) {
        InterlockedExchange(&slot->busy, 0);
        return PF_NO_THREAD;
    }
    return static_cast<pf_thread>(h);
}

void pf_thread_detach(pf_thread t)
{
    CloseHandle(reinterpret_cast<HANDLE>(t));
}

// As a join, the wait also releases the thread's handle.
void pf_thread_wait(pf_thread t)
{
    WaitForSingleObject(reinterpret_cast<HANDLE>(t), INFINITE);
    CloseHandle(reinterpret_cast<HANDLE>(t));
}

// ---------------------------------------------------------------- 3. the lock

namespace {

HANDLE station_mutex = nullptr;
// The thread id of the holder, 0 when free. Only the holder writes its own id,
// so a thread comparing with its own id never sees a stale match.
volatile LONG lock_owner = 0;

[[noreturn]] void lock_broken(const char *what)
{
    std::fprintf(stderr, "station lock: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

int pf_lock_create()
{
    station_mutex = CreateMutexA(nullptr, FALSE, nullptr);
    return station_mutex != nullptr ? 0 : -1;
}

// A Win32 mutex is recursive; the station lock is not, so taking it twice on
// one thread is a broken invariant rather than a silent second hold.
void pf_lock()
{
    if (pf_lock_held()) {
        lock_broken("taken twice by one thread");
    }
    DWORD r = WaitForSingleObject(station_mutex, INFINITE);
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
        lock_broken("wait failed");
    }
    InterlockedExchange(&lock_owner, static_cast<LONG>(GetCurrentThreadId()));
}

void pf_unlock()
{
    if (!pf_lock_held()) {
        lock_broken("released by a thread that does not hold it");
    }
    InterlockedExchange(&lock_owner, 0);
    if (!ReleaseMutex(station_mutex)) {
        lock_broken("release failed");
    }
}

bool pf_lock_held()
{
    return lock_owner == static_cast<LONG>(GetCurrentThreadId());
}

// ---------------------------------------------------------------- 4. processes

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

// ---------------------------------------------------------------- 5. console

namespace {

constexpr UINT CONSOLE_CODE_PAGE = 949;

// Per stream (0 input, 1 output, 2 error): the console handle when the stream
// is a real console, else nullptr and the C runtime's text-mode stream is used.
HANDLE console_handles[3] = {nullptr, nullptr, nullptr};

HANDLE real_console(DWORD which)
{
    HANDLE h = GetStdHandle(which);
    DWORD mode;
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) {
        return nullptr;
    }
    return h;
}

// Console output pieces: the wide buffer holds one piece whatever its bytes.
constexpr int CONSOLE_PIECE = 512;

// Length of the longest prefix of p[0..len-1], at most max bytes, that does not
// end inside a two-byte character. A lead byte with nothing after it counts alone.
std::size_t whole_prefix(const char *p, std::size_t len, std::size_t max)
{
    std::size_t n = 0;
    while (n < len) {
        bool pair = IsDBCSLeadByteEx(CONSOLE_CODE_PAGE, static_cast<BYTE>(p[n])) && n + 1 < len;
        std::size_t step = pair ? 2 : 1;
        if (n + step > max) {
            break;
        }
        n += step;
    }
    return n;
}

// Writes code page 949 bytes to a console as UTF-16, which does not depend on
// the console's own code page being honoured. A piece never ends inside a
// two-byte character.
void write_console(HANDLE h, const char *text, std::size_t len)
{
    wchar_t wide[CONSOLE_PIECE];
    std::size_t done = 0;
    while (done < len) {
        std::size_t piece = whole_prefix(text + done, len - done, CONSOLE_PIECE);
        int n = MultiByteToWideChar(CONSOLE_CODE_PAGE, 0, text + done, static_cast<int>(piece), wide,
                                    CONSOLE_PIECE);
        DWORD written;
        if (n > 0) {
            WriteConsoleW(h, wide, static_cast<DWORD>(n), &written, nullptr);
        }
        done += piece;
    }
}

}  // namespace

// Setting the consoles' code page also makes typed text arrive as code page
// 949. Under pipes there is no console and the calls fail harmlessly. The mode
// matters only where text is converted, which never happens here.
void pf_console_init(pf_console_mode mode)
{
    (void)mode;
    console_handles[0] = real_console(STD_INPUT_HANDLE);
    console_handles[1] = real_console(STD_OUTPUT_HANDLE);
    console_handles[2] = real_console(STD_ERROR_HANDLE);
    if (console_handles[0] != nullptr) {
        SetConsoleCP(CONSOLE_CODE_PAGE);
    }
    if (console_handles[1] != nullptr || console_handles[2] != nullptr) {
        SetConsoleOutputCP(CONSOLE_CODE_PAGE);
    }
}

void pf_console_write(int stream, const char *text, std::size_t len)
{
    HANDLE h = stream == 2 ? console_handles[2] : console_handles[1];
    if (h != nullptr) {
        write_console(h, text, len);
        return;
    }
    std::FILE *f = stream == 2 ? stderr : stdout;
    std::fwrite(text, 1, len, f);
    std::fflush(f);
}

// The C runtime's text mode turns CR LF into LF and ends input at 0x1A, for a
// console and a pipe alike.
int pf_console_to_wire(const char *text, char *out, std::size_t size)
{
    // Windows hands a console program its arguments in the ANSI code page,
    // which is 949 on the examiner's and the students' PCs.
    std::size_t len = std::strlen(text);
    if (len >= size)
        return -1;
    std::memcpy(out, text, len + 1);
    return static_cast<int>(len);
}

int pf_console_getc()
{
    int c = std::getc(stdin);
    return c == EOF ? PF_CONSOLE_END : c;
}

#endif  // _WIN32
