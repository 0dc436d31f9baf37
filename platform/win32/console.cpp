// Win32 console: code page 949 bytes unchanged, through the console API on a real console.

#if defined(_WIN32)

#include "pf_console.h"

#include <winsock2.h>
#include <windows.h>

#include "console_write.h"

#include <io.h>
#include <process.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
        if (n > 0) {
            pf_console_write_all(h, wide, static_cast<DWORD>(n), WriteConsoleW);
        }
        done += piece;
    }
}

// The connection watched while the reading thread waits for input. The
// watching thread may touch it only while waiting_for_input holds, which the
// reading thread changes under watch_lock: once a read has returned, the
// socket is the reader's alone again, and a reply can never be dropped.
SOCKET watched = INVALID_SOCKET;
const char *watch_notice = "";
CRITICAL_SECTION watch_lock;
HANDLE waiting_event = nullptr;  // manual reset: set while waiting_for_input
bool waiting_for_input = false;

[[noreturn]] void watched_peer_gone()
{
    pf_console_write(2, watch_notice, std::strlen(watch_notice));
    closesocket(watched);
    // The reading thread holds the C runtime's lock on stdin inside getc, and
    // exit() would wait for it to flush the streams: every text is written
    // and flushed already, so the process ends without that step.
    TerminateProcess(GetCurrentProcess(), 0);
    ExitProcess(0);
}

// A console read cannot be woken from outside, so a thread of its own waits
// on the socket: when it is readable (bytes, its end, or a failure) and the
// reader waits for input, what came is dropped, and a closed connection ends
// the process.
unsigned __stdcall watch_peer(void *)
{
    for (;;) {
        WaitForSingleObject(waiting_event, INFINITE);
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(watched, &readable);
        select(0, &readable, nullptr, nullptr, nullptr);
        EnterCriticalSection(&watch_lock);
        bool gone = waiting_for_input && pf_discard_waiting(static_cast<pf_socket>(watched)) < 0;
        LeaveCriticalSection(&watch_lock);
        if (gone) {
            watched_peer_gone();
        }
    }
}

void set_waiting_for_input(bool waiting)
{
    if (waiting_event == nullptr) {
        return;
    }
    EnterCriticalSection(&watch_lock);
    waiting_for_input = waiting;
    if (waiting) {
        SetEvent(waiting_event);
    } else {
        ResetEvent(waiting_event);
    }
    LeaveCriticalSection(&watch_lock);
}

}  // namespace

// WriteConsoleW may take fewer characters than it is given (a console
// buffer that is short of room); the rest is written with the next call.
DWORD pf_console_write_all(HANDLE h, const wchar_t *wide, DWORD n, pf_console_writer write)
{
    DWORD done = 0;
    while (done < n) {
        DWORD written = 0;
        if (!write(h, wide + done, n - done, &written, nullptr) || written == 0) {
            break;
        }
        done += written < n - done ? written : n - done;
    }
    return done;
}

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

int pf_console_from_wire(const char *text, char *out, std::size_t size)
{
    // The console's code page is 949 here, so the text is already its own form.
    return pf_console_to_wire(text, out, size);
}

int pf_console_getc()
{
    set_waiting_for_input(true);
    int c = std::getc(stdin);
    set_waiting_for_input(false);
    return c == EOF ? PF_CONSOLE_END : c;
}

// Without a watching thread (none could be started) the reads go on as before.
void pf_console_watch_peer(pf_socket s, const char *notice)
{
    watched = static_cast<SOCKET>(s);
    watch_notice = notice;
    InitializeCriticalSection(&watch_lock);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        return;
    }
    waiting_event = event;
    uintptr_t t = _beginthreadex(nullptr, 0, watch_peer, nullptr, 0, nullptr);
    if (t == 0) {
        waiting_event = nullptr;
        CloseHandle(event);
        return;
    }
    CloseHandle(reinterpret_cast<HANDLE>(t));
}

const char *pf_console_input_advice()
{
    return "use a console with code page 949 (chcp 949)";
}

// Only a real console is flushed: from a pipe or a file every byte is meant.
void pf_console_discard_typeahead()
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    if (in != nullptr && in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode)) {
        FlushConsoleInputBuffer(in);
    }
}

#endif  // _WIN32
