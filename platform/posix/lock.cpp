// The process-wide lock on POSIX: a ticket lock on a pthread mutex and
// condition variable, and its holder's thread.

#include "pf_thread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

namespace {

// Each waiter draws the next number and takes the lock when its number comes
// up, so the lock goes to its waiters in the order they came, whatever order
// the scheduler wakes them in.
pthread_mutex_t lock_guard = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t lock_turn = PTHREAD_COND_INITIALIZER;
unsigned long next_ticket;   // the number the next waiter draws
unsigned long now_serving;   // the number whose turn comes when the lock is free
bool lock_busy;
// pf_lock_first draws from a line of its own, served before the other.
unsigned long first_next;
unsigned long first_serving;
// The holder. Only the holder writes its own thread, and it clears
// lock_owned before it gives the lock up, so a thread that compares with
// itself never sees a stale match.
std::atomic<pthread_t> lock_owner;
std::atomic<bool> lock_owned{false};

void note_owner()
{
    lock_owner = pthread_self();
    lock_owned = true;
}

// A second take on one thread would wait for ever on itself, and a give-up
// by another thread would let two in: either is a fault of the caller, so the
// program ends at once, saying which.
[[noreturn]] void lock_misused(const char *what)
{
    std::fprintf(stderr, "lock misused: %s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
}

[[noreturn]] void lock_misused_by(const char *caller)
{
    std::fprintf(stderr, "lock misused: %s runs only with the lock held\n", caller);
    std::fflush(stderr);
    std::_Exit(1);
}

void refuse_second_take()
{
    if (pf_lock_held())
        lock_misused("taken twice by one thread");
}

} // namespace

int pf_lock_create()
{
    return 0;
}

unsigned long pf_lock_draw()
{
    refuse_second_take();
    pthread_mutex_lock(&lock_guard);
    unsigned long mine = next_ticket++;
    pthread_mutex_unlock(&lock_guard);
    return mine;
}

void pf_lock()
{
    pf_lock_wait(pf_lock_draw());
}

void pf_lock_wait(unsigned long mine)
{
    pthread_mutex_lock(&lock_guard);
    while (lock_busy || first_serving != first_next || now_serving != mine)
        pthread_cond_wait(&lock_turn, &lock_guard);
    now_serving++;
    lock_busy = true;
    note_owner();
    pthread_mutex_unlock(&lock_guard);
}

bool pf_lock_first()
{
    refuse_second_take();
    pthread_mutex_lock(&lock_guard);
    bool waited = lock_busy || first_serving != first_next;
    unsigned long mine = first_next++;
    while (lock_busy || first_serving != mine)
        pthread_cond_wait(&lock_turn, &lock_guard);
    first_serving++;
    lock_busy = true;
    note_owner();
    pthread_mutex_unlock(&lock_guard);
    return waited;
}

void pf_unlock()
{
    if (!pf_lock_held())
        lock_misused("given up by a thread that does not hold it");
    pthread_mutex_lock(&lock_guard);
    lock_owned = false;
    lock_busy = false;
    // Every waiter looks whether its number came up; only that one goes on.
    pthread_cond_broadcast(&lock_turn);
    pthread_mutex_unlock(&lock_guard);
}

int pf_lock_waiting()
{
    pthread_mutex_lock(&lock_guard);
    unsigned long waiting = (next_ticket - now_serving) + (first_next - first_serving);
    pthread_mutex_unlock(&lock_guard);
    return static_cast<int>(waiting);
}

bool pf_lock_try()
{
    refuse_second_take();
    pthread_mutex_lock(&lock_guard);
    bool free = !lock_busy && first_serving == first_next && now_serving == next_ticket;
    if (free) {
        next_ticket++;
        now_serving++;
        lock_busy = true;
        note_owner();
    }
    pthread_mutex_unlock(&lock_guard);
    return free;
}

bool pf_lock_held()
{
    return lock_owned.load() && pthread_equal(lock_owner.load(), pthread_self());
}

void pf_lock_required(const char *caller)
{
    if (!pf_lock_held())
        lock_misused_by(caller);
}
