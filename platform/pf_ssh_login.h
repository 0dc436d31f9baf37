// The SSH login look's client, run without a window: one login on a student's
// SSH server, bounded, the password never on a command line or in an
// environment. POSIX runs gradewell-ssh's login check (the password on its
// descriptor 3, as for a session); Windows runs the OpenSSH client that
// Windows ships, which asks this program again, in its askpass role, for the
// password, and that role reads it from a pipe handle it inherits.
#pragma once

#include <cstddef>

enum pf_login_outcome {
    PF_LOGIN_ACCEPTED,     // the login and password were accepted
    PF_LOGIN_REFUSED,      // the server refused them
    PF_LOGIN_NO_ANSWER,    // no clear answer within the bound
    PF_LOGIN_NOT_CHECKED,  // no client that can log in without a window
};

constexpr std::size_t PF_HOST_KEY_SIZE = 128;
constexpr std::size_t PF_LOGIN_WHY_SIZE = 160;

struct pf_login_answer {
    pf_login_outcome outcome;
    char host_key[PF_HOST_KEY_SIZE];  // "TYPE SHA256:BASE64" as OpenSSH shows it, or empty
    char why[PF_LOGIN_WHY_SIZE];      // printable ASCII words on what happened
};

// The client this platform logs in with: on POSIX ssh_client itself when its
// file is named gradewell-ssh (no other SSH client has the login check); on
// Windows OpenSSH's ssh.exe in the system folder. Returns 0 with the path in
// out, or -1 with the reason in out.
int pf_ssh_login_client(const char *ssh_client, char *out, std::size_t size);

// One login as login on address port port with password (wire bytes, code
// page 949, converted as the client's side needs), ended with the client's
// whole process tree at timeout_ms. Safe from any thread.
void pf_ssh_login(const char *client, const char *address, const char *port, const char *login,
                  const char *password, int timeout_ms, pf_login_answer *out);

// The host key alone, from a key exchange that logs in to nothing: no login
// ID or password ever reaches the server. POSIX runs the login client's
// --host-key look; Windows runs OpenSSH's ssh.exe with strict host key
// checking against no known key, so it stops at the key.
struct pf_host_key_answer {
    bool found;
    char host_key[PF_HOST_KEY_SIZE];  // "TYPE SHA256:BASE64", as the login gives it, or empty
    char why[PF_LOGIN_WHY_SIZE];      // printable ASCII words when none was found
};

// The host key of address port port, the client's whole process tree ended at
// timeout_ms. Safe from any thread.
void pf_ssh_host_key(const char *client, const char *address, const char *port, int timeout_ms,
                     pf_host_key_answer *out);

// The askpass role (Windows; never on POSIX): when this process was started
// by the login's client to answer a prompt, writes the answer, sets *status
// and returns true. Called first thing in main.
bool pf_askpass_role(int argc, char **argv, int *status);

// ------------------------------------------- what OpenSSH's client prints
// Pure, built everywhere: reads the lines of "ssh -v" on its standard error.

struct openssh_log {
    char host_key[PF_HOST_KEY_SIZE];  // from the first "Server host key:" line
    bool logged_in;                   // a line that only comes after the login
    bool denied;                      // "Permission denied (...)"
    bool key_changed;                 // the host key is not the one known
    char last_error[PF_LOGIN_WHY_SIZE];  // the last line of ssh's own that is no debug line
};

void openssh_log_reset(openssh_log *log);
// One line without its line end (CRs before it are dropped too).
void openssh_log_line(openssh_log *log, const char *line, std::size_t len);
// True for a line a session's console need not show: debug and verbose lines
// that "ssh -v" adds (the version banner, "debug1: ", "Authenticated to ",
// the transfer counts at the end).
bool openssh_log_line_is_chatter(const char *line, std::size_t len);

// The login's outcome from the log and the client's exit status (-1: it was
// ended at its bound). A login is accepted only on an exit status from 0 to
// 254 (the remote command ran; 255 is ssh's own failure, and a crash's code
// on Windows is larger): a line of the server's banner can say anything, but
// cannot make ssh end well without a login.
void openssh_log_outcome(const openssh_log *log, int exit_status, int timeout_ms,
                         pf_login_answer *out);
