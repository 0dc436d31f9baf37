// Win32 room lock: one slim reader/writer lock, taken exclusively. Its static
// initialiser needs no creation step, unlike a critical section.

#if defined(_WIN32)

#include "pf_room_lock.h"

#include <windows.h>

namespace {

SRWLOCK room_srw = SRWLOCK_INIT;

} // namespace

void pf_room_lock()
{
    AcquireSRWLockExclusive(&room_srw);
}

void pf_room_unlock()
{
    ReleaseSRWLockExclusive(&room_srw);
}

#endif
