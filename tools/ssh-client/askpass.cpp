// The askpass role. ssh starts this program with its prompt as the only
// argument and reads the answer from our stdout up to the line end. The
// holder decides: the password for the account's password prompt, the
// operator's own answer for anything else in window mode, nothing in batch.
#include "gwssh.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

const int holder_timeout_ms = 10000;

int write_answer(const char *text, size_t len)
{
    char nl = '\n';
    if (write(STDOUT_FILENO, text, len) != (ssize_t)len || write(STDOUT_FILENO, &nl, 1) != 1)
        return 1;
    return 0;
}

// Reads one line from the terminal; the operator answers ssh's question just
// as ssh would have let them without an askpass program.
ssize_t read_tty_line(int tty, char *buf, size_t size)
{
    size_t n = 0;
    char c;
    while (n + 1 < size) {
        ssize_t k = read(tty, &c, 1);
        if (k <= 0)
            return n > 0 ? (ssize_t)n : -1;
        if (c == '\n' || c == '\r')
            break;
        buf[n++] = c;
    }
    buf[n] = '\0';
    return (ssize_t)n;
}

int relay_to_terminal(const char *prompt)
{
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0)
        return 1;
    // Host-key questions are answered in the clear; anything else may be a
    // secret, so it is not echoed.
    bool echo = strstr(prompt, "(yes/no") != nullptr;
    termios saved;
    bool restore = !echo && tcgetattr(tty, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    ssize_t ignored = write(tty, prompt, strlen(prompt));
    char line[GWSSH_FRAME_MAX];
    ssize_t n = read_tty_line(tty, line, sizeof line);
    if (restore) {
        tcsetattr(tty, TCSAFLUSH, &saved);
        ignored = write(tty, "\n", 1);
    }
    (void)ignored;
    close(tty);
    int rc = n < 0 ? 1 : write_answer(line, (size_t)n);
    explicit_bzero(line, sizeof line);
    return rc;
}

}  // namespace

int run_askpass(const char *sock, const char *prompt)
{
    char err[GWSSH_ERR_SIZE];
    message m;
    int fd = holder_connect(sock, err, sizeof err);
    if (fd < 0) {
        fprintf(stderr, "gradewell-ssh: askpass: %s\n", err);
        return 1;
    }
    size_t len = strlen(prompt);
    int r = msg_send(fd, MSG_PROMPT, prompt, len < (size_t)GWSSH_FRAME_MAX ? len : (size_t)GWSSH_FRAME_MAX);
    if (r == 0)
        r = msg_recv(fd, &m, holder_timeout_ms) == 1 ? 0 : -1;
    close(fd);
    if (r != 0) {
        fprintf(stderr, "gradewell-ssh: askpass: no answer from the holder\n");
        return 1;
    }
    if (m.type == MSG_SECRET) {
        int rc = write_answer(m.data, m.len);
        explicit_bzero(&m, sizeof m);
        return rc;
    }
    if (m.type == MSG_RELAY)
        return relay_to_terminal(prompt);
    return 1;
}
