// gradewell-ssh: the station's SSH client on POSIX. Shared declarations.
//
// Password route (the whole design in one place):
//
//   gradewell-ssh -newtab NAME -url ssh://ID@HOST:PORT  3<pipe    (the "holder")
//     |  makes itself non-dumpable, reads the password line from descriptor
//     |  3 (a pipe the station writes and closes) and closes it; then listens
//     |  on a Unix socket in a fresh 0700 directory (mkdtemp) and answers only
//     |  peers of its own user.
//     +- terminal -T NAME -e gradewell-ssh --session SOCKET   (window mode)
//     +- gradewell-ssh --inline-session SOCKET                (inline mode:
//     |    no terminal window; in its own process group, which is made the
//     |    console's foreground group while it runs)
//     |    +- each asks the holder for ID, HOST and PORT, then starts
//     |       ssh -p PORT -l ID -- HOST
//     +- ssh ... -- HOST COMMAND                               (batch mode)
//          +- gradewell-ssh (as SSH_ASKPASS, prompt in argv[1])
//               sends the prompt to the holder over the socket; the holder
//               answers with PW only for the first prompt that is the password
//               prompt for ID@HOST, and the askpass child writes it to ssh on
//               the pipe ssh reads its answer from.
//
// ssh gets SSH_ASKPASS (our own file), SSH_ASKPASS_REQUIRE=force and
// GRADEWELL_SSH_ASKPASS (the socket path, not a secret) in its environment and
// nothing else of ours. Descriptor 3 cannot be handed on to ssh instead: ssh
// closes every descriptor above 2 when it starts (closefrom), so a pipe given
// to ssh never reaches its askpass child. The password is therefore never on
// a command line, in any environment, in a file or on a console.
//
// One password attempt: after the hand-out every further password or
// keyboard-interactive prompt is refused, so a wrong password fails instead
// of being asked of the operator. Only a yes/no question goes to the operator
// (window and inline modes); batch mode refuses it too.
#pragma once

#include "pf_ssh_login.h"

#include <cstddef>
#include <sys/types.h>

enum {
    GWSSH_NAME_SIZE = 256,   // NAME as received (code page 949 bytes)
    GWSSH_TITLE_SIZE = 800,  // NAME converted for the terminal title
    GWSSH_ID_SIZE = 65,
    GWSSH_PASS_SIZE = 256,
    GWSSH_HOST_SIZE = 254,   // as ssh receives it: brackets of [v6] removed
    GWSSH_PORT_SIZE = 6,
    GWSSH_ERR_SIZE = 512,
    GWSSH_PATH_SIZE = 1024,
    GWSSH_KNOWN_SIZE = 600,  // the known-hosts path, sent to the session in one message
    GWSSH_FRAME_MAX = 1024,  // payload bytes of one socket message
};

struct ssh_target {
    char name[GWSSH_NAME_SIZE];
    char id[GWSSH_ID_SIZE];
    char password[GWSSH_PASS_SIZE];
    char host[GWSSH_HOST_SIZE];
    char port[GWSSH_PORT_SIZE];
};

// ---- args.cpp: the four arguments of the station ----

// Fills t, all but the password, from argv ("-newtab NAME -url
// ssh://ID@HOST:PORT"). Returns 0, or -1 with a message in err.
int parse_arguments(int argc, char *const argv[], ssh_target *t, char *err, size_t size);
// Fills t's host and port from "--host-key -url ssh://HOST:PORT" (no login ID).
// Returns 0, or -1 with a message in err.
int parse_host_key_arguments(int argc, char *const argv[], ssh_target *t, char *err, size_t size);

// Reads t->password from fd: the bytes up to the first line end (an empty
// line is an empty password), within timeout_ms; closes fd. Returns 0, or -1
// with a message in err that never holds the password (fd not open, a folder
// or write-only, a read error, no line end before the end, too long, a CR or
// zero byte in it, time out).
int read_password(int fd, ssh_target *t, int timeout_ms, char *err, size_t size);

// Removes a password from a URL argument in place (argv memory is what
// /proc/<pid>/cmdline shows), for a URL of the refused "ID:PASSWORD@" form.
// Keeps "ssh://ID:@HOST:PORT" and zero-fills the rest.
void scrub_url_argument(char *url);

// Copies s into out for a message: printable ASCII as is, other bytes as \xNN,
// cut after 64 input bytes. Always zero-terminates.
void quote_for_message(const char *s, char *out, size_t size);

// ---- title.cpp ----

// The window title: NAME converted from code page 949 to UTF-8 when the
// locale's character set is UTF-8 (bytes that do not convert become '?'),
// NAME unchanged under any other locale, and "ID@HOST" when NAME is empty.
void make_title(const ssh_target *t, char *out, size_t size);

// ---- channel.cpp: the holder's socket and its messages ----

// A message is one type byte, a two-byte big-endian length and the payload.
enum {
    MSG_SESSION = 'S',  // session -> holder: who am I to connect to?
    MSG_PARAMS = 'P',   // holder -> session: "ID\0HOST\0PORT\0KNOWN_HOSTS"
    MSG_PROMPT = 'A',   // askpass -> holder: ssh's prompt text
    MSG_SECRET = 'Y',   // holder -> askpass: the password
    MSG_RELAY = 'T',    // holder -> askpass: ask the operator on the terminal
    MSG_REFUSE = 'N',   // holder -> askpass: no answer (ssh gives up)
    MSG_STATUS = 'E',   // session -> holder: ssh's exit status, decimal
    MSG_STALLED = 'Z',  // session -> holder: no login within the bound, ssh ended
};

struct message {
    char type;
    size_t len;
    char data[GWSSH_FRAME_MAX + 1];  // zero byte after the payload
};

int msg_send(int fd, char type, const char *data, size_t len);
// Waits at most timeout_ms for a whole message. Returns 1, 0 at end of stream
// before any byte, -1 on error, timeout or a malformed message.
int msg_recv(int fd, message *m, int timeout_ms);

struct holder {
    const ssh_target *target;
    const char *known_hosts;  // for the session; set after holder_open
    int listen_fd;
    char dir[96];         // TMPDIR (at most 64 bytes) + "/gwssh.XXXXXX"
    char path[104];       // dir + "/s", within sockaddr_un's 108 bytes
    int window;           // window or inline mode: a session may connect, a yes/no question goes to the operator
    int secret_given;     // the password is handed out once
    int session_fd;       // the window's session, -1 until it connects
    int session_seen;
    int session_done;
    int session_status;
    int session_stalled;  // the session said its login stalled; the line is printed
};

// Creates the private folder and the listening socket. Returns 0 or -1 + err.
int holder_open(holder *h, const ssh_target *t, int window, char *err, size_t size);
// Closes the socket and removes the socket file and the folder.
void holder_close(holder *h);
// Serves whatever arrives within timeout_ms (one call handles at most one
// new connection). Returns after the first event or the timeout.
void holder_poll(holder *h, int timeout_ms);
// The one line for a session whose login did not go through within the bound,
// on stderr (the station's console).
void say_no_login(const ssh_target *t);
// Connects to a holder's socket. Returns the fd or -1 + err.
int holder_connect(const char *path, char *err, size_t size);

// ---- spawn.cpp ----

struct env_pair {
    const char *name;
    const char *value;
};

// How a child is started beyond its arguments and environment.
struct spawn_setup {
    int foreground_tty;  // >= 0: own process group, made this terminal's foreground group
    int stderr_fd;       // >= 0: becomes the child's standard error
    int stdout_fd;       // >= 0: becomes the child's standard output
};

// Starts argv[0] (looked up in PATH) with argv, adding env[0..nenv-1] to the
// child's environment only. Returns the pid, or -1 + err when it could not be
// started (the exec failure comes back through a close-on-exec pipe).
pid_t spawn_program(const char *const argv[], const env_pair env[], int nenv, char *err,
                    size_t size);
// Makes group the foreground group of tty, also from a background group.
// Returns 0 or -1.
int set_foreground_group(int tty, pid_t group);
// As spawn_program, with a setup (null: none).
pid_t spawn_with(const char *const argv[], const env_pair env[], int nenv,
                 const spawn_setup *setup, char *err, size_t size);
// Exit status in shell form: the code, or 128 + signal number.
int status_code(int wait_status);
// Full path of this program's own file. Returns 0 or -1 + err.
int own_program_path(const char *argv0, char *out, size_t size, char *err, size_t esize);

// Builds ssh's argument list in out (at most max entries, null-terminated).
// batch_command is null in window and inline modes; known_hosts is the
// known-hosts file (never null). Returns the count or -1.
int build_ssh_argv(const ssh_target *t, const char *batch_command, const char *known_hosts,
                   const char *out[], int max);
// The same for the login check: no configuration files, -v (whose lines
// tell the host key and the outcome), a connect bound within the check's,
// and "exit" as the remote command, so that ssh ends well only after a login.
int build_check_argv(const ssh_target *t, const char *known_hosts, const char *out[], int max);
// The host key look's ssh: the key exchange only, no login, no known-hosts file.
int build_host_key_argv(const ssh_target *t, const char *out[], int max);
// Starts ssh with the askpass route set up in its environment and its
// standard error on stderr_fd (-1: unchanged).
pid_t spawn_ssh(const char *const argv[], const char *self, const char *sock, int stderr_fd,
                char *err, size_t size);
// The same, with its standard output on stdout_fd: the login check keeps
// whatever the server's shell prints away from its own one line.
pid_t spawn_ssh_with_output(const char *const argv[], const char *self, const char *sock,
                            int stderr_fd, int stdout_fd,
                char *err, size_t size);

// ---- hostkey.cpp: the practical's known-hosts file and ssh's complaints ----

// The known-hosts file: GRADEWELL_SSH_KNOWN_HOSTS, or "known_hosts" in the
// user's state folder ($XDG_STATE_HOME/gradewell, else
// ~/.local/state/gradewell, made with mode 0700 when missing). Never the
// operator's own ~/.ssh/known_hosts. out has GWSSH_KNOWN_SIZE bytes.
// Returns 0 or -1 + err.
int known_hosts_path(char *out, char *err, size_t esize);

// ssh's standard error passes through here on its way to ours. The block ssh
// prints for a changed host key is replaced by one line that names the
// address and the ssh-keygen command that forgets the old key.
struct stderr_relay {
    int fd;                        // read end of ssh's stderr pipe, -1 once closed
    const ssh_target *target;
    const char *known_hosts;
    char line[GWSSH_FRAME_MAX];    // the line being read
    size_t line_len;
    char held[8192];               // a warning block held back until its end
    size_t held_len;
    int holding;
    int key_changed;
    openssh_log *log;              // null, or told every line
    int quiet;                     // pass nothing on (the login check)
    int hide_chatter;              // drop the lines that -v adds (sessions)
    int errors_only;               // also drop ssh's notes (batch mode)
};

// Makes the pipe; *write_end is for the child. Returns 0 or -1 + err.
int relay_open(stderr_relay *r, const ssh_target *t, const char *known_hosts, int *write_end,
               char *err, size_t size);
// Passes on what is there within timeout_ms; at the end of the pipe, the
// rest. Returns 1 while the pipe is open, 0 once it has ended.
int relay_pump(stderr_relay *r, int timeout_ms);
// Passes on the rest and closes the pipe.
void relay_close(stderr_relay *r);

// ---- askpass.cpp ----

// The askpass role: prompt is argv[1] from ssh, sock the holder's socket.
// Prints the answer on stdout. Returns the exit status.
int run_askpass(const char *sock, const char *prompt);
