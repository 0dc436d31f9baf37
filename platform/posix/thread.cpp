// POSIX threads: pthreads, started from a fixed pool of start records.

#include "pf_thread.h"

#include <cerrno>
#include <pthread.h>
#include <time.h>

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

void pf_sleep_ms(int ms)
{
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
