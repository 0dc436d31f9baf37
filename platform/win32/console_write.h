// The loop that writes UTF-16 text to a Windows console, apart from the
// console call itself, so that it can be checked with a call that writes less
// than it is given. Internal to platform/win32 and its checks under Wine: a
// POSIX console takes bytes as they are, so this has no counterpart there.
#pragma once

#if defined(_WIN32)

#include <windows.h>

// The signature of WriteConsoleW.
using pf_console_writer = BOOL(WINAPI *)(HANDLE, const VOID *, DWORD, LPDWORD, LPVOID);

// Writes the n characters at wide to h with write, calling it again with the
// rest whenever it wrote fewer. Stops when a call fails or writes nothing, so
// a broken console cannot hold the caller. Returns the count written.
DWORD pf_console_write_all(HANDLE h, const wchar_t *wide, DWORD n, pf_console_writer write);

#endif  // _WIN32
