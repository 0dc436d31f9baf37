// Win32 threads: _beginthreadex, through a fixed table of start slots.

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

// _beginthreadex wants a __stdcall body, the callers give a plain one, so each
// start passes through a slot of this table that the new thread empties at
// once. Starts come one at a time (the accept loop), so a few slots suffice.
struct start_slot {
    volatile LONG busy;
    unsigned (*body)(void *);
    void *arg;
};

constexpr int START_SLOTS = 64;
start_slot start_slots[START_SLOTS];

unsigned __stdcall thread_trampoline(void *slot_ptr)
{
    start_slot *slot = static_cast<start_slot *>(slot_ptr);
    unsigned (*body)(void *) = slot->body;
    void *arg = slot->arg;
    InterlockedExchange(&slot->busy, 0);
    return body(arg);
}

start_slot *claim_start_slot()
{
    for (start_slot &slot : start_slots) {
        if (InterlockedCompareExchange(&slot.busy, 1, 0) == 0) {
            return &slot;
        }
    }
    return nullptr;
}

}  // namespace

pf_thread pf_thread_start(unsigned (*body)(void *), void *arg)
{
    start_slot *slot = claim_start_slot();
    if (slot == nullptr) {
        return PF_NO_THREAD;
    }
    slot->body = body;
    slot->arg = arg;
    uintptr_t h = _beginthreadex(nullptr, 0, thread_trampoline, slot, 0, nullptr);
    if (h == 0) {
        InterlockedExchange(&slot->busy, 0);
        return PF_NO_THREAD;
    }
    return static_cast<pf_thread>(h);
}

void pf_thread_detach(pf_thread t)
{
    CloseHandle(reinterpret_cast<HANDLE>(t));
}

// As a join, the wait also releases the thread's handle.
void pf_thread_wait(pf_thread t)
{
    WaitForSingleObject(reinterpret_cast<HANDLE>(t), INFINITE);
    CloseHandle(reinterpret_cast<HANDLE>(t));
}

void pf_sleep_ms(int ms)
{
    Sleep(static_cast<DWORD>(ms));
}

#endif  // _WIN32
