// Windows outside end: a console control handler, which Windows runs on a
// thread of its own, makes the last write and then hands the event on, so
// the default handling ends the process as it would have.

#include "pf_ending.h"

#include <windows.h>

namespace {

void (*last_step)() = nullptr;
volatile LONG done = 0;

BOOL WINAPI on_console_end(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        if (InterlockedExchange(&done, 1) == 0)
            last_step();
        break;
    default:
        break;
    }
    return FALSE;
}

} // namespace

void pf_on_outside_end(void (*last)())
{
    last_step = last;
    SetConsoleCtrlHandler(on_console_end, TRUE);
}
