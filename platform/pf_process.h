// Outside programs: the existence test and the launch that waits.
#pragma once

// True when path names an existing file or folder (_access(path, 0) == 0).
bool pf_file_exists(const char *path);

// Starts the program file at path with args[0..nargs-1] as its arguments, each
// arriving as exactly one unchanged argument, with no command interpreter, and
// waits without limit until it ends. Returns 0 when the program ran (whatever
// its exit status) and -1 when it could not be started.
int pf_launch_and_wait(const char *path, const char *const args[], int nargs);

// The longest secret pf_launch_with_secret hands on, in bytes.
constexpr int PF_SECRET_MAX = 255;

// True where a secret for a launched program travels on its descriptor 3
// (POSIX, where any local user can read a program's command line); false where
// it belongs in the program's arguments (Windows, the SSH client's own form).
bool pf_secret_on_pipe();

// As pf_launch_and_wait, and where pf_secret_on_pipe() is true, the program
// finds secret and one line end on its descriptor 3, a pipe whose write end
// this process has closed before the program starts, so neither side can wait
// on the other. A null secret launches as pf_launch_and_wait. Returns -1
// without starting anything when a secret is given where pf_secret_on_pipe()
// is false, or when it is longer than PF_SECRET_MAX.
int pf_launch_with_secret(const char *path, const char *const args[], int nargs,
                          const char *secret);

// Writes the Windows command-line form of one argument into out (zero-terminated),
// quoted only when needed, so that CommandLineToArgvW and the C runtime read back
// exactly arg. Returns the length, or -1 when out (size bytes) is too small.
//   abc        -> abc
//   a b        -> "a b"
//   a"b        -> "a\"b"
//   a\\"b      -> "a\\\\\"b"   (backslashes doubled only before a quote)
//   a b\       -> "a b\\"      (and before the closing quote)
//   (empty)    -> ""
int pf_quote_argument(const char *arg, char *out, int size);

// The index-th place (0, 1, ...) where this platform's browser (which 0) or SSH
// client (which 1) usually lives, in the order to test. Writes the path into out
// and returns 0, or returns -1 when there are no more places.
int pf_tool_candidate(int which, int index, char *out, int size);
