// Threads, and one process-wide lock that is fair and says when it is misused.
#pragma once

#include <cstdint>

using pf_thread = std::intptr_t;
constexpr pf_thread PF_NO_THREAD = 0;

// Starts body(arg) on a new thread with the default stack size, running at
// once (_beginthreadex on Windows). Returns its handle or PF_NO_THREAD.
[[nodiscard]] pf_thread pf_thread_start(unsigned (*body)(void *), void *arg);
// Lets the thread end on its own; nobody will wait for it.
void pf_thread_detach(pf_thread t);
// Waits without limit until the thread has ended.
void pf_thread_wait(pf_thread t);
// Lets the calling thread sleep for ms milliseconds.
void pf_sleep_ms(int ms);

// The process-wide lock: one unnamed lock, owned by nobody at creation,
// never destroyed and not recursive. Create it once, before any thread starts.
// It is fair: waiters get it first in, first out, in the order their calls
// reached it, on every platform. Misuse ends the process with one line on
// standard error ("lock misused: ...") and status 1: a second take by the
// thread that holds it (pf_lock, pf_lock_first, pf_lock_try), a give-up by a
// thread that does not.
[[nodiscard]] int pf_lock_create();
// Waits without limit for the lock, behind every thread that came before.
void pf_lock();
// pf_lock in two steps: pf_lock_draw takes the caller's place in the line
// at once and returns it; pf_lock_wait waits for that place's turn. A place
// drawn holds up everyone behind it until it has been waited for, so the
// drawer must wait for it, and soon. Places are numbered in the order of
// the line, so what the room shows can be sorted by them.
[[nodiscard]] unsigned long pf_lock_draw();
void pf_lock_wait(unsigned long place);
// Waits without limit for the lock, ahead of every waiting pf_lock: the
// callers of pf_lock_first are served first, among themselves first in,
// first out. For short turns that must never wait behind the queue of long
// ones. True when it had to wait.
bool pf_lock_first();
void pf_unlock();
// Takes the lock only when nobody holds it or waits for it: true when taken,
// never waits.
[[nodiscard]] bool pf_lock_try();
// How many threads wait for the lock at this moment (pf_lock and
// pf_lock_first alike): for what a program shows of its queue, and for tests.
int pf_lock_waiting();
// True when the calling thread holds the lock (for assertions only).
bool pf_lock_held();
// The first step of a function that runs only with the lock held: when the
// calling thread does not hold it, ends the process as a misuse does, naming
// caller.
void pf_lock_required(const char *caller);
