// wine_console: checks the Win32 console writes, run under Wine by
// tests/e2e/test_wine_console.py. The loop that hands UTF-16 text to the
// console is driven by stand-in console calls that write fewer characters than
// they are given, write nothing, or fail.
//
// Standard output, one line per check: "ok <what>" or "fail <what>".
// Exit status 0 when every check held, 1 otherwise.
#include "win32/console_write.h"
#include "wine_check.h"

#include <cstdio>
#include <cwchar>

namespace {

// What the stand-in console received, and how it behaves.
wchar_t screen[1024];
DWORD screen_len;
DWORD calls;
DWORD take_at_most;  // characters one call takes
DWORD fail_after;    // the call that fails, counted from 1; 0 for none

BOOL WINAPI short_console(HANDLE, const VOID *buf, DWORD n, LPDWORD written, LPVOID)
{
    calls++;
    if (fail_after != 0 && calls >= fail_after) {
        *written = 0;
        return FALSE;
    }
    DWORD take = n < take_at_most ? n : take_at_most;
    const wchar_t *text = static_cast<const wchar_t *>(buf);
    for (DWORD i = 0; i < take && screen_len < 1024; i++) {
        screen[screen_len++] = text[i];
    }
    *written = take;
    return TRUE;
}

void reset(DWORD take, DWORD fail)
{
    screen_len = 0;
    calls = 0;
    take_at_most = take;
    fail_after = fail;
}

bool screen_is(const wchar_t *want)
{
    return screen_len == std::wcslen(want) && std::wmemcmp(screen, want, screen_len) == 0;
}

// 홍길동 and a line end, then Latin text: 13 characters.
const wchar_t TEXT[] = L"\xd64d\xae38\xb3d9\n ok: 12345";

void check_writes()
{
    DWORD n = static_cast<DWORD>(std::wcslen(TEXT));
    reset(1024, 0);
    check(pf_console_write_all(nullptr, TEXT, n, short_console) == n && screen_is(TEXT) && calls == 1,
          "a console that takes everything gets one call");
    reset(3, 0);
    check(pf_console_write_all(nullptr, TEXT, n, short_console) == n && screen_is(TEXT) && calls == 5,
          "a console that takes 3 characters a call gets the rest in order");
    reset(1, 0);
    check(pf_console_write_all(nullptr, TEXT, n, short_console) == n && screen_is(TEXT),
          "a console that takes 1 character a call gets every one");
    reset(0, 0);
    check(pf_console_write_all(nullptr, TEXT, n, short_console) == 0 && calls == 1,
          "a console that takes nothing is not called again");
    reset(4, 3);
    check(pf_console_write_all(nullptr, TEXT, n, short_console) == 8 && calls == 3 &&
              screen_is(L"\xd64d\xae38\xb3d9\n ok:"),
          "a failing console call ends the write");
    reset(4, 0);
    check(pf_console_write_all(nullptr, TEXT, 0, short_console) == 0 && calls == 0,
          "nothing to write makes no call");
}

}  // namespace

int main()
{
    check_writes();
    return checks_status();
}
