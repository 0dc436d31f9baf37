// What every checking program here shares: one line per check on standard
// output, "ok <what>" or "fail <what>", flushed at once so that a program
// that hangs still shows how far it came, and the exit status they add up
// to: 0 when every check held, 1 otherwise.
#pragma once

#include <cstdarg>
#include <cstdio>

inline bool every_check_held = true;

inline void check(bool held, const char *what)
{
    std::printf("%s %s\n", held ? "ok" : "fail", what);
    std::fflush(stdout);
    every_check_held = every_check_held && held;
}

// check with a formatted text.
__attribute__((format(printf, 2, 3))) inline void check_f(bool held, const char *format, ...)
{
    char what[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(what, sizeof what, format, ap);
    va_end(ap);
    check(held, what);
}

inline int checks_status()
{
    return every_check_held ? 0 : 1;
}
