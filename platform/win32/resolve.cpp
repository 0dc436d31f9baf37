// Win32 bounded lookups: gethostbyname on a thread of its own per lookup.

#if defined(_WIN32)

#include "pf_resolve.h"
#include "pf_socket.h"

#include <winsock2.h>
#include <windows.h>

#include <process.h>

#include <cstring>

namespace {

enum slot_state { SLOT_FREE, SLOT_RUNNING, SLOT_DONE, SLOT_ABANDONED };

// A slot stays taken while its thread runs, so an abandoned lookup writes its
// result into memory that nobody else uses; the thread frees it at its end.
struct lookup_slot {
    slot_state state;
    char name[PF_RESOLVE_NAME_SIZE];
    int rc;
    std::uint32_t addr;
    HANDLE done;  // manual-reset, made once with the slot's first use
};

constexpr int LOOKUP_SLOTS = 8;
lookup_slot slots[LOOKUP_SLOTS];
// Guards the table; made by its first user, since nothing calls an init first.
CRITICAL_SECTION guard;
LONG guard_made = 0;

void enter_guard()
{
    // The first caller makes the section; a racing second one waits for it.
    if (InterlockedCompareExchange(&guard_made, 1, 0) == 0) {
        InitializeCriticalSection(&guard);
        InterlockedExchange(&guard_made, 2);
    }
    while (guard_made != 2) {
        Sleep(0);
    }
    EnterCriticalSection(&guard);
}

// gethostbyname keeps its result per thread, so each lookup thread reads its own.
int first_ipv4(const char *name, std::uint32_t *addr)
{
    hostent *h = gethostbyname(name);
    if (h == nullptr || h->h_addrtype != AF_INET || h->h_addr_list[0] == nullptr) {
        return PF_RESOLVE_NO_ADDRESS;
    }
    std::memcpy(addr, h->h_addr_list[0], sizeof *addr);
    return 0;
}

unsigned __stdcall lookup_thread(void *p)
{
    lookup_slot *slot = static_cast<lookup_slot *>(p);
    std::uint32_t addr = 0;
    int rc = first_ipv4(slot->name, &addr);
    enter_guard();
    if (slot->state == SLOT_ABANDONED) {
        slot->state = SLOT_FREE;
    } else {
        slot->rc = rc;
        slot->addr = addr;
        slot->state = SLOT_DONE;
        SetEvent(slot->done);
    }
    LeaveCriticalSection(&guard);
    return 0;
}

// A free slot, marked running with its event reset, or nullptr. Guard held.
lookup_slot *claim_slot()
{
    for (lookup_slot &s : slots) {
        if (s.state != SLOT_FREE) {
            continue;
        }
        if (s.done == nullptr) {
            s.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            if (s.done == nullptr) {
                return nullptr;
            }
        }
        ResetEvent(s.done);
        s.state = SLOT_RUNNING;
        return &s;
    }
    return nullptr;
}

}  // namespace

int pf_resolve_within(const char *name, std::uint32_t *addr, int ms)
{
    if (std::strlen(name) >= PF_RESOLVE_NAME_SIZE) {
        return -1;
    }
    enter_guard();
    lookup_slot *slot = claim_slot();
    if (slot == nullptr) {
        LeaveCriticalSection(&guard);
        return PF_RESOLVE_BUSY;
    }
    std::strcpy(slot->name, name);
    uintptr_t t = _beginthreadex(nullptr, 0, lookup_thread, slot, 0, nullptr);
    if (t == 0) {
        slot->state = SLOT_FREE;
        LeaveCriticalSection(&guard);
        return -1;
    }
    CloseHandle(reinterpret_cast<HANDLE>(t));
    HANDLE done = slot->done;
    LeaveCriticalSection(&guard);
    WaitForSingleObject(done, ms < 0 ? INFINITE : static_cast<DWORD>(ms));
    enter_guard();
    int rc = PF_TIMED_OUT;
    if (slot->state == SLOT_DONE) {
        rc = slot->rc;
        *addr = slot->addr;
        slot->state = SLOT_FREE;
    } else {
        slot->state = SLOT_ABANDONED;
    }
    LeaveCriticalSection(&guard);
    return rc;
}

#endif  // _WIN32
