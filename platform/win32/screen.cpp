// Win32 screen: the console API. The frame is written from the top left of
// the window and every cell it did not cover is blanked, which works on every
// console, old ones without escape sequences and Wine's included. Ctrl-C,
// Ctrl-Break and closing the window reach a handler that only sets a flag.

#if defined(_WIN32)

#include "pf_screen.h"

#include "pf_console.h"

#include <windows.h>

#include <cstring>

namespace {

volatile LONG asked_to_end = 0;
HANDLE out = nullptr;
HANDLE in = nullptr;
DWORD in_mode = 0;
bool in_kept = false;
CONSOLE_CURSOR_INFO cursor = {};
bool cursor_kept = false;

BOOL WINAPI on_console_event(DWORD event)
{
    InterlockedExchange(&asked_to_end, 1);
    // Closing the window ends the process once this returns: a moment lets
    // the view put the console back first.
    if (event == CTRL_CLOSE_EVENT)
        Sleep(300);
    return TRUE;
}

HANDLE console_of(DWORD which)
{
    HANDLE h = GetStdHandle(which);
    DWORD mode;
    return (h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode)) ? h : nullptr;
}

// Blanks count cells from at on.
void blank(COORD at, DWORD count)
{
    DWORD done;
    FillConsoleOutputCharacterW(out, L' ', count, at, &done);
}

} // namespace

void pf_screen_begin()
{
    SetConsoleCtrlHandler(on_console_event, TRUE);
    out = console_of(STD_OUTPUT_HANDLE);
    if (out == nullptr)
        return;
    in = console_of(STD_INPUT_HANDLE);
    if (in != nullptr && GetConsoleMode(in, &in_mode)) {
        in_kept = true;
        SetConsoleMode(in, in_mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT));
    }
    if (GetConsoleCursorInfo(out, &cursor)) {
        cursor_kept = true;
        CONSOLE_CURSOR_INFO hidden = cursor;
        hidden.bVisible = FALSE;
        SetConsoleCursorInfo(out, &hidden);
    }
}

void pf_screen_draw(const char *text, std::size_t len)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (out == nullptr || !GetConsoleScreenBufferInfo(out, &info)) {
        pf_console_write(1, text, len);
        pf_console_write(1, "\n", 1);
        return;
    }
    SMALL_RECT w = info.srWindow;
    DWORD width = static_cast<DWORD>(w.Right - w.Left + 1);
    SHORT row = w.Top;
    std::size_t start = 0;
    while (start < len && row <= w.Bottom) {
        const char *end = static_cast<const char *>(std::memchr(text + start, '\n', len - start));
        std::size_t line_len = end ? static_cast<std::size_t>(end - (text + start)) : len - start;
        // A line that would wrap past the window's last row is left out.
        std::size_t taken = line_len > 0 ? (line_len + width - 1) / width : 1;
        if (row + static_cast<SHORT>(taken) - 1 > w.Bottom)
            break;
        COORD at = {w.Left, row};
        SetConsoleCursorPosition(out, at);
        pf_console_write(1, text + start, line_len);
        CONSOLE_SCREEN_BUFFER_INFO after;
        // What the line did not cover on its last row is blanked; the next
        // line goes below the rows this one wrapped to.
        // (A line that fills its last row exactly leaves the cursor below it.)
        SHORT last = static_cast<SHORT>(row + taken - 1);
        if (GetConsoleScreenBufferInfo(out, &after) && after.dwCursorPosition.Y == last &&
            after.dwCursorPosition.X <= w.Right)
            blank(after.dwCursorPosition, static_cast<DWORD>(w.Right - after.dwCursorPosition.X + 1));
        start += line_len + 1;
        row = static_cast<SHORT>(last + 1);
    }
    for (; row <= w.Bottom; row++)
        blank(COORD{w.Left, row}, width);
    SetConsoleCursorPosition(out, COORD{w.Left, w.Top});
}

void pf_screen_size(int *rows, int *columns)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    *rows = *columns = 0;
    if (out != nullptr && GetConsoleScreenBufferInfo(out, &info)) {
        *rows = info.srWindow.Bottom - info.srWindow.Top + 1;
        *columns = info.srWindow.Right - info.srWindow.Left + 1;
    }
}

bool pf_screen_interrupted()
{
    return asked_to_end != 0;
}

void pf_screen_wait(int ms)
{
    for (int waited = 0; waited < ms && !asked_to_end; waited += 50)
        Sleep(50);
}

void pf_screen_end()
{
    if (out == nullptr)
        return;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(out, &info)) {
        SMALL_RECT w = info.srWindow;
        for (SHORT row = w.Top; row <= w.Bottom; row++)
            blank(COORD{w.Left, row}, static_cast<DWORD>(w.Right - w.Left + 1));
        SetConsoleCursorPosition(out, COORD{w.Left, w.Top});
    }
    if (cursor_kept)
        SetConsoleCursorInfo(out, &cursor);
    if (in_kept)
        SetConsoleMode(in, in_mode);
}

#endif
