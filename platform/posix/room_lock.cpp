// POSIX room lock: one statically initialised pthread mutex.

#include "pf_room_lock.h"

#include <pthread.h>

namespace {

pthread_mutex_t room_mutex = PTHREAD_MUTEX_INITIALIZER;

} // namespace

void pf_room_lock()
{
    pthread_mutex_lock(&room_mutex);
}

void pf_room_unlock()
{
    pthread_mutex_unlock(&room_mutex);
}
