// Win32 station lock: one unnamed mutex and its owner's thread id.

#if defined(_WIN32)

#include "pf_thread.h"

#include <winsock2.h>
#include <windows.h>

#include <io.h>
#include <process.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

bool pf_lock_try()
{
    if (pf_lock_held()) {
        lock_broken("taken twice by one thread");
    }
    DWORD r = WaitForSingleObject(station_mutex, 0);
    if (r == WAIT_TIMEOUT) {
        return false;
    }
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
        lock_broken("wait failed");
    }
    InterlockedExchange(&lock_owner, static_cast<LONG>(GetCurrentThreadId()));
    return true;
}

bool pf_lock_held()
{
    return lock_owner == static_cast<LONG>(GetCurrentThreadId());
}

#endif  // _WIN32
