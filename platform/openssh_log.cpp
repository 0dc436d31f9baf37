// What OpenSSH's client says on its standard error with -v, read line by line:
// the server's host key, whether the login went through, and its last error.
// Pure, so that its cases run on every machine.

#include "pf_ssh_login.h"

#include <cstdio>
#include <cstring>

namespace {

bool begins(const char *line, std::size_t len, const char *prefix)
{
    std::size_t n = std::strlen(prefix);
    return len >= n && std::memcmp(line, prefix, n) == 0;
}

bool holds(const char *line, std::size_t len, const char *needle)
{
    std::size_t n = std::strlen(needle);
    for (std::size_t i = 0; i + n <= len; i++) {
        if (std::memcmp(line + i, needle, n) == 0)
            return true;
    }
    return false;
}

// Printable ASCII only, cut to fit; anything else becomes '?'.
void copy_printable(const char *in, std::size_t len, char *out, std::size_t size)
{
    std::size_t o = 0;
    for (std::size_t i = 0; i < len && o + 1 < size; i++) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        out[o++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    out[o] = '\0';
}

// "debug1: Server host key: ssh-ed25519 SHA256:..." keeps its last two words;
// only the first such line counts (it comes from the key exchange, before
// anything the server may print).
void take_host_key(openssh_log *log, const char *line, std::size_t len)
{
    const char *prefix = "debug1: Server host key: ";
    std::size_t n = std::strlen(prefix);
    if (log->host_key[0] != '\0' || !begins(line, len, prefix))
        return;
    copy_printable(line + n, len - n, log->host_key, sizeof log->host_key);
}

}  // namespace

void openssh_log_reset(openssh_log *log)
{
    std::memset(log, 0, sizeof *log);
}

bool openssh_log_line_is_chatter(const char *line, std::size_t len)
{
    static const char *const prefixes[] = {
        "debug1: ", "debug2: ", "debug3: ", "OpenSSH_", "Authenticated to ",
        "Transferred: ", "Bytes per second: ",
    };
    for (const char *p : prefixes) {
        if (begins(line, len, p))
            return true;
    }
    return false;
}

void openssh_log_line(openssh_log *log, const char *line, std::size_t len)
{
    while (len > 0 && line[len - 1] == '\r')
        len--;
    take_host_key(log, line, len);
    // Newer clients say "Authenticated to", older ones only the debug line;
    // a session being entered comes after the login in both.
    if (begins(line, len, "Authenticated to ") ||
        begins(line, len, "debug1: Authentication succeeded") ||
        begins(line, len, "debug1: Entering interactive session"))
        log->logged_in = true;
    if (holds(line, len, "Permission denied ("))
        log->denied = true;
    if (holds(line, len, "IDENTIFICATION HAS CHANGED") ||
        begins(line, len, "Host key verification failed"))
        log->key_changed = true;
    if (len > 0 && !openssh_log_line_is_chatter(line, len) && line[0] != '@' &&
        !begins(line, len, "Warning: Permanently added"))
        copy_printable(line, len, log->last_error, sizeof log->last_error);
}

void openssh_log_outcome(const openssh_log *log, int exit_status, int timeout_ms,
                         pf_login_answer *out)
{
    std::snprintf(out->host_key, sizeof out->host_key, "%s", log->host_key);
    if (exit_status >= 0 && exit_status < 255) {
        out->outcome = PF_LOGIN_ACCEPTED;
        std::snprintf(out->why, sizeof out->why, "login accepted");
        return;
    }
    if (exit_status == 255 && log->denied && !log->key_changed) {
        out->outcome = PF_LOGIN_REFUSED;
        std::snprintf(out->why, sizeof out->why, "login refused");
        return;
    }
    out->outcome = PF_LOGIN_NO_ANSWER;
    if (exit_status < 0)
        std::snprintf(out->why, sizeof out->why, "no answer to the login within %d.%d s",
                      timeout_ms / 1000, timeout_ms % 1000 / 100);
    else if (log->key_changed)
        std::snprintf(out->why, sizeof out->why,
                      "the host key has changed since it was last seen");
    else if (log->last_error[0] != '\0')
        std::snprintf(out->why, sizeof out->why, "no login: %.140s", log->last_error);
    else
        std::snprintf(out->why, sizeof out->why, "no login (ssh status %d)", exit_status);
}
