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
    int c = std::getc(stdin);
    return c == EOF ? PF_CONSOLE_END : c;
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
