// The process-wide lock on Windows: a ticket lock on a critical section and a
// condition variable, and its holder's thread id.

#if defined(_WIN32)

#include "pf_thread.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Each waiter draws the next number and takes the lock when its number comes
// up, so the lock goes to its waiters in the order they came; a Win32 mutex
// gives no such promise.
CRITICAL_SECTION lock_guard;
CONDITION_VARIABLE lock_turn;
unsigned long next_ticket;   // the number the next waiter draws
unsigned long now_serving;   // the number whose turn comes when the lock is free
bool lock_busy;
// pf_lock_first draws from a line of its own, served before the other.
unsigned long first_next;
unsigned long first_serving;
// The thread id of the holder, 0 when free. Only the holder writes its own id,
// so a thread comparing with its own id never sees a stale match.
volatile LONG lock_owner = 0;

// A second take on one thread would wait for ever on itself, and a give-up
// by another thread would let two in: either is a fault of the caller, so the
// program ends at once, saying which. So does a wait the system failed.
[[noreturn]] void lock_ends(const char *why, const char *what)
{
    std::fprintf(stderr, "%s: %s\n", why, what);
    std::fflush(stderr);
    std::_Exit(1);
}

[[noreturn]] void lock_broken(const char *what)
{
    lock_ends("lock misused", what);
}

[[noreturn]] void lock_misused_by(const char *caller)
{
    std::fprintf(stderr, "lock misused: %s runs only with the lock held\n", caller);
    std::fflush(stderr);
    std::_Exit(1);
}

void wait_turn()
{
    if (!SleepConditionVariableCS(&lock_turn, &lock_guard, INFINITE))
        lock_ends("lock", "a wait for it failed");
}

void take(bool from_ticket)
{
    if (from_ticket)
        now_serving++;
    lock_busy = true;
    InterlockedExchange(&lock_owner, static_cast<LONG>(GetCurrentThreadId()));
}

}  // namespace

int pf_lock_create()
{
    InitializeCriticalSection(&lock_guard);
    InitializeConditionVariable(&lock_turn);
    return 0;
}

unsigned long pf_lock_draw()
{
    if (pf_lock_held())
        lock_broken("taken twice by one thread");
    EnterCriticalSection(&lock_guard);
    unsigned long mine = next_ticket++;
    LeaveCriticalSection(&lock_guard);
    return mine;
}

void pf_lock()
{
    pf_lock_wait(pf_lock_draw());
}

void pf_lock_wait(unsigned long mine)
{
    EnterCriticalSection(&lock_guard);
    while (lock_busy || first_serving != first_next || now_serving != mine)
        wait_turn();
    take(true);
    LeaveCriticalSection(&lock_guard);
}

bool pf_lock_first()
{
    if (pf_lock_held())
        lock_broken("taken twice by one thread");
    EnterCriticalSection(&lock_guard);
    bool waited = lock_busy || first_serving != first_next;
    unsigned long mine = first_next++;
    while (lock_busy || first_serving != mine)
        wait_turn();
    first_serving++;
    take(false);
    LeaveCriticalSection(&lock_guard);
    return waited;
}

void pf_unlock()
{
    if (!pf_lock_held())
        lock_broken("given up by a thread that does not hold it");
    EnterCriticalSection(&lock_guard);
    InterlockedExchange(&lock_owner, 0);
    lock_busy = false;
    // Every waiter looks whether its number came up; only that one goes on.
    WakeAllConditionVariable(&lock_turn);
    LeaveCriticalSection(&lock_guard);
}

int pf_lock_waiting()
{
    EnterCriticalSection(&lock_guard);
    unsigned long waiting = (next_ticket - now_serving) + (first_next - first_serving);
    LeaveCriticalSection(&lock_guard);
    return static_cast<int>(waiting);
}

bool pf_lock_try()
{
    if (pf_lock_held())
        lock_broken("taken twice by one thread");
    EnterCriticalSection(&lock_guard);
    bool free = !lock_busy && first_serving == first_next && now_serving == next_ticket;
    if (free) {
        next_ticket++;
        take(true);
    }
    LeaveCriticalSection(&lock_guard);
    return free;
}

bool pf_lock_held()
{
    return lock_owner == static_cast<LONG>(GetCurrentThreadId());
}

void pf_lock_required(const char *caller)
{
    if (!pf_lock_held())
        lock_misused_by(caller);
}

#endif  // _WIN32
