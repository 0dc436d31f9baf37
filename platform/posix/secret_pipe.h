// How a program started by the station is set up: the pipe on which it finds
// its secret, and the signals it starts with. Internal to platform/posix.
#pragma once

#include <spawn.h>

// The descriptor on which a launched program finds its secret.
constexpr int SECRET_FD = 3;

// A pipe holding secret and one line end, its write end already closed, so the
// program reads it to its end and never waits on the station. Returns the read
// end (close-on-exec, never below SECRET_FD + 1, so that the dup2 onto
// SECRET_FD always makes a fresh descriptor), or -1.
int secret_pipe(const char *secret);

// Initialises attr so that the program starts with SIGPIPE at its default (the
// station ignores it, and an ignored signal is passed on) and no signal
// blocked (the station blocks its ending signals for the thread that waits
// for them, and a mask is passed on too); own_group also puts it in a process
// group of its own. Returns 0, or -1 with attr destroyed.
int child_spawnattr(posix_spawnattr_t *attr, bool own_group);
