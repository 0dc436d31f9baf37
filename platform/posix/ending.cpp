// POSIX outside end: TERM, INT and HUP are blocked in every thread and taken
// by one thread that waits for them with sigwait, so the last write runs as
// ordinary code (it takes locks and writes a file), then the signal is
// raised again at its default so the program's status is the signal's.

#include "pf_ending.h"

#include <csignal>
#include <pthread.h>

namespace {

void (*last_step)() = nullptr;
sigset_t ending_signals;

void *wait_for_the_end(void *)
{
    int sig = 0;
    while (sigwait(&ending_signals, &sig) != 0) {
    }
    last_step();
    signal(sig, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    // Delivered to this thread, which now lets it through: the process ends.
    raise(sig);
    return nullptr;
}

} // namespace

void pf_on_outside_end(void (*last)())
{
    last_step = last;
    sigemptyset(&ending_signals);
    sigaddset(&ending_signals, SIGTERM);
    sigaddset(&ending_signals, SIGINT);
    sigaddset(&ending_signals, SIGHUP);
    // Threads started after this inherit the mask.
    if (pthread_sigmask(SIG_BLOCK, &ending_signals, nullptr) != 0)
        return;
    pthread_t t;
    if (pthread_create(&t, nullptr, wait_for_the_end, nullptr) != 0) {
        // Without the waiter the signals end the program at once, as before.
        pthread_sigmask(SIG_UNBLOCK, &ending_signals, nullptr);
        return;
    }
    pthread_detach(t);
}
