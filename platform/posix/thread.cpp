// POSIX threads and the one station lock: pthreads.

#include "pf_thread.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <clocale>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace {

struct thread_start {
    unsigned (*body)(void *);
    void *arg;
};

// Fixed pool of start records, so starting a thread allocates nothing; a
// record is free again once its thread has copied it out.
constexpr int START_SLOTS = 64;
thread_start start_slots[START_SLOTS];
bool start_used[START_SLOTS];
pthread_mutex_t start_guard = PTHREAD_MUTEX_INITIALIZER;

void *thread_trampoline(void *p)
{
    thread_start *slot = static_cast<thread_start *>(p);
    thread_start copy = *slot;
    pthread_mutex_lock(&start_guard);
    start_used[slot - start_slots] = false;
    pthread_mutex_unlock(&start_guard);
    copy.body(copy.arg);
    return nullptr;
}

thread_start *claim_start_slot()
{
    thread_start *found = nullptr;
    pthread_mutex_lock(&start_guard);
    for (int i = 0; i < START_SLOTS && found == nullptr; i++) {
        if (!start_used[i]) {
            start_used[i] = true;
            found = &start_slots[i];
        }
    }
    pthread_mutex_unlock(&start_guard);
    return found;
}

void release_start_slot(thread_start *slot)
{
    pthread_mutex_lock(&start_guard);
    start_used[slot - start_slots] = false;
    pthread_mutex_unlock(&start_guard);
}

// The station lock is a ticket lock: each waiter draws the next number and
// takes the lock when its number comes up, so the lock goes to its waiters
// in the order they came, whatever order the scheduler wakes them in.
pthread_mutex_t lock_guard = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t lock_turn = PTHREAD_COND_INITIALIZER;
unsigned long next_ticket;   // the number the next waiter draws
unsigned long now_serving;   // the number whose turn comes when the lock is free
bool lock_busy;
// pf_lock_first draws from a line of its own, served before the other.
unsigned long first_next;
unsigned long first_serving;
std::atomic<pthread_t> lock_owner;
std::atomic<bool> lock_owned{false};

void note_owner()
{
    lock_owner = pthread_self();
    lock_owned = true;
}

} // namespace

pf_thread pf_thread_start(unsigned (*body)(void *), void *arg)
{
    thread_start *slot = claim_start_slot();
    if (slot == nullptr)
        return PF_NO_THREAD;
    slot->body = body;
    slot->arg = arg;
    pthread_t t;
    int rc = pthread_create(&t, nullptr, thread_trampoline, slot);
    if (rc != 0) {
        release_start_slot(slot);
        return PF_NO_THREAD;
    }
    return static_cast<pf_thread>(t);
}

void pf_thread_detach(pf_thread t)
{
    pthread_detach(static_cast<pthread_t>(t));
}

void pf_thread_wait(pf_thread t)
{
    pthread_join(static_cast<pthread_t>(t), nullptr);
}

int pf_lock_create()
{
    return 0;
}

unsigned long pf_lock_draw()
{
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

void pf_sleep_ms(int ms)
{
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool pf_lock_held()
{
    return lock_owned.load() && pthread_equal(lock_owner.load(), pthread_self());
}
