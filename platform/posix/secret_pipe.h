// The pipe on which a program started by the station finds its secret.
// Internal to platform/posix.
#pragma once

// The descriptor on which a launched program finds its secret.
constexpr int SECRET_FD = 3;

// A pipe holding secret and one line end, its write end already closed, so the
// program reads it to its end and never waits on the station. Returns the read
// end (close-on-exec, never below SECRET_FD + 1, so that the dup2 onto
// SECRET_FD always makes a fresh descriptor), or -1.
int secret_pipe(const char *secret);
