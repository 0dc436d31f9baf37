// The program's end when it is asked to end from outside: TERM, INT and HUP
// on POSIX; Ctrl-C, Ctrl-Break, the console window closed, log-off and
// shut-down on Windows.
#pragma once

// Has last() run once, on a thread of its own, when such a request comes,
// then ends the program as that request would have ended it (POSIX: the
// signal at its default; Windows: the console's default handling). last()
// may take locks and write files: it is no signal handler. Call once, before
// any other thread starts, so that every thread leaves those signals to it
// (POSIX); programs the caller starts later get them at their default.
void pf_on_outside_end(void (*last)());
