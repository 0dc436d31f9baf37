// POSIX bounded lookups: getaddrinfo on a detached pthread per lookup.

#include "pf_resolve.h"
#include "pf_socket.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

namespace {

// claim_slot moves FREE to RUNNING. Then either the thread sets DONE and the waiter frees the
// slot, or the waiter sets ABANDONED and the thread frees it. Every change is made with guard
// held.
enum slot_state { SLOT_FREE, SLOT_RUNNING, SLOT_DONE, SLOT_ABANDONED };

// A slot stays taken while its thread runs, so an abandoned lookup writes its
// result into memory that nobody else uses; the thread frees it at its end.
struct lookup_slot {
    slot_state state;
    char name[PF_RESOLVE_NAME_SIZE];
    // rc and addr hold this lookup's result only once state is SLOT_DONE.
    int rc;
    std::uint32_t addr;
};

// Abandoned lookups count too: eight stuck resolvers make the next call return PF_RESOLVE_BUSY.
constexpr int LOOKUP_SLOTS = 8;
lookup_slot slots[LOOKUP_SLOTS];
pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t finished = PTHREAD_COND_INITIALIZER;

// Runs the resolver without the guard held.
int first_ipv4(const char *name, std::uint32_t *addr)
{
    // Asking for AF_INET alone is what makes the cast to sockaddr_in valid. The address stays in
    // network byte order.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr)
        return PF_RESOLVE_NO_ADDRESS;
    *addr = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return 0;
}

void *lookup_thread(void *p)
{
    lookup_slot *slot = static_cast<lookup_slot *>(p);
    std::uint32_t addr = 0;
    // The name can be read without guard because it was filled in before the thread started and
    // the slot cannot be claimed again until this thread is done.
    int rc = first_ipv4(slot->name, &addr);
    pthread_mutex_lock(&guard);
    if (slot->state == SLOT_ABANDONED) {
        slot->state = SLOT_FREE;
    } else {
        slot->rc = rc;
        slot->addr = addr;
        slot->state = SLOT_DONE;
        // All waiters share one condition, so a single signal might wake the wrong one.
        pthread_cond_broadcast(&finished);
    }
    pthread_mutex_unlock(&guard);
    return nullptr;
}

// A free slot, marked running, or nullptr. Guard held.
lookup_slot *claim_slot()
{
    for (lookup_slot &s : slots) {
        if (s.state == SLOT_FREE) {
            s.state = SLOT_RUNNING;
            return &s;
        }
    }
    return nullptr;
}

timespec deadline_after(int ms)
{
    timespec t;
    // pthread_cond_timedwait measures against CLOCK_REALTIME by default and rejects tv_nsec of a
    // full second or more. For 2500 ms from 10.7 s, the sum 12 s + 1200000000 ns is carried to 13
    // s + 200000000 ns.
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

} // namespace

int pf_resolve_within(const char *name, std::uint32_t *addr, int ms)
{
    if (std::strlen(name) >= PF_RESOLVE_NAME_SIZE)
        return -1;
    pthread_mutex_lock(&guard);
    lookup_slot *slot = claim_slot();
    if (slot == nullptr) {
        pthread_mutex_unlock(&guard);
        return PF_RESOLVE_BUSY;
    }
    std::strcpy(slot->name, name);
    pthread_t t;
    // guard is still held, so a quick lookup cannot publish its result before the wait below
    // releases it.
    if (pthread_create(&t, nullptr, lookup_thread, slot) != 0) {
        slot->state = SLOT_FREE;
        pthread_mutex_unlock(&guard);
        return -1;
    }
    pthread_detach(t);
    timespec until = deadline_after(ms);
    // Wake-ups can be spurious or meant for another slot, hence the loop; the deadline is
    // absolute, so they do not extend the wait.
    while (slot->state == SLOT_RUNNING) {
        if (pthread_cond_timedwait(&finished, &guard, &until) == ETIMEDOUT)
            break;
    }
    int rc = PF_TIMED_OUT;
    // The state decides, not the wait's result, so a lookup that finished just as time ran out
    // still counts.
    if (slot->state == SLOT_DONE) {
        rc = slot->rc;
        *addr = slot->addr;
        slot->state = SLOT_FREE;
    } else {
        slot->state = SLOT_ABANDONED;
    }
    pthread_mutex_unlock(&guard);
    return rc;
}
