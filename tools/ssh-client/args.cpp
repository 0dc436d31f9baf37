// The station's four arguments: "-newtab NAME -url ssh://ID@HOST:PORT", and the
// password as one line on descriptor 3.
//
// NAME, ID and HOST come from students, so each is checked before it can reach
// ssh or the terminal: none may begin with '-', the ID and the host hold only
// plain characters, and NAME holds no control bytes. The password is taken as
// it stands (no percent-decoding) and is never quoted in a message.
#include "gwssh.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char scheme[] = "ssh://";

void fail(char *err, size_t size, const char *what, const char *value)
{
    char shown[300];
    if (value == nullptr) {
        snprintf(err, size, "%s", what);
        return;
    }
    quote_for_message(value, shown, sizeof shown);
    snprintf(err, size, "%s: \"%s\"", what, shown);
}

bool is_plain_id_byte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
}

bool is_host_byte(unsigned char c, bool v6)
{
    bool hexdigit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (v6)
        return hexdigit || c == ':' || c == '.';
    return is_plain_id_byte(c) && c != '_';
}

// Copies [s, s+len) into out after checking the size; empty and leading '-'
// values are refused with messages naming the field.
int take_field(const char *s, size_t len, char *out, size_t cap, const char *field, char *err,
               size_t size)
{
    char msg[128];
    char value[GWSSH_PASS_SIZE];
    size_t shown = len < sizeof value - 1 ? len : sizeof value - 1;
    memcpy(value, s, shown);
    value[shown] = '\0';
    if (len == 0) {
        snprintf(msg, sizeof msg, "the %s in the URL is empty", field);
        fail(err, size, msg, nullptr);
        return -1;
    }
    if (len >= cap) {
        snprintf(msg, sizeof msg, "the %s is too long (at most %zu bytes)", field, cap - 1);
        fail(err, size, msg, value);
        return -1;
    }
    if (s[0] == '-') {
        snprintf(msg, sizeof msg, "the %s begins with '-', which is refused", field);
        fail(err, size, msg, value);
        return -1;
    }
    memcpy(out, s, len);
    out[len] = '\0';
    return 0;
}

// An '@' inside the login ID is the user@domain form of directory accounts;
// the split at the last '@' keeps it whole.
int take_id(const char *s, size_t len, ssh_target *t, char *err, size_t size)
{
    if (take_field(s, len, t->id, sizeof t->id, "login ID", err, size) != 0)
        return -1;
    for (size_t i = 0; i < len; i++) {
        if (!is_plain_id_byte((unsigned char)s[i]) && s[i] != '@') {
            fail(err, size,
                 "the login ID may hold only letters, digits, '.', '_', '-' and '@'", t->id);
            return -1;
        }
    }
    return 0;
}

int take_host(const char *s, size_t len, bool v6, ssh_target *t, char *err, size_t size)
{
    if (take_field(s, len, t->host, sizeof t->host, "host", err, size) != 0)
        return -1;
    for (size_t i = 0; i < len; i++) {
        if (!is_host_byte((unsigned char)s[i], v6)) {
            fail(err, size,
                 v6 ? "the host in [ ] must be an IPv6 address"
                    : "the host may hold only letters, digits, '.' and '-' (no blanks, '@' "
                      "or other signs)",
                 t->host);
            return -1;
        }
    }
    return 0;
}

int take_port(const char *s, ssh_target *t, char *err, size_t size)
{
    size_t len = strlen(s);
    unsigned long value = 0;
    if (len == 0) {
        fail(err, size, "the port after the host is empty", nullptr);
        return -1;
    }
    for (size_t i = 0; i < len; i++) {
        if (s[i] < '0' || s[i] > '9') {
            fail(err, size, "the port is not a decimal number", s);
            return -1;
        }
        if (value <= 65535)
            value = value * 10 + (unsigned long)(s[i] - '0');
    }
    if (value < 1 || value > 65535) {
        fail(err, size, "the port is out of the range 1 to 65535", s);
        return -1;
    }
    snprintf(t->port, sizeof t->port, "%lu", value);
    return 0;
}

// "HOST:PORT" or "[V6]:PORT".
int take_host_port(const char *s, ssh_target *t, char *err, size_t size)
{
    if (s[0] == '[') {
        const char *close = strchr(s, ']');
        if (close == nullptr || close[1] != ':') {
            fail(err, size, "the URL needs \"[IPv6]:PORT\" after the '@'", s);
            return -1;
        }
        if (take_host(s + 1, (size_t)(close - s - 1), true, t, err, size) != 0)
            return -1;
        return take_port(close + 2, t, err, size);
    }
    const char *colon = strrchr(s, ':');
    if (colon == nullptr) {
        fail(err, size, "the URL has no port (it must end in \":PORT\")", s);
        return -1;
    }
    if (take_host(s, (size_t)(colon - s), false, t, err, size) != 0)
        return -1;
    return take_port(colon + 1, t, err, size);
}

// The login ID is everything before the last '@' (no host holds one), the
// host and port what follows. A ':' before that '@' leaves the URL without one
// reading: it is either the password form of a station that puts the password
// on its command line, where every local user can read it, or a login ID with
// ':', which no account can have (':' separates the fields of the account
// database). Either way it is refused, and the message says both.
int parse_url(const char *url, ssh_target *t, char *err, size_t size)
{
    if (strncasecmp(url, scheme, sizeof scheme - 1) != 0) {
        fail(err, size, "the URL must begin with \"ssh://\"", nullptr);
        return -1;
    }
    const char *rest = url + sizeof scheme - 1;
    const char *at = strrchr(rest, '@');
    if (at == nullptr) {
        fail(err, size, "the URL has no '@' between the login ID and the host", nullptr);
        return -1;
    }
    if (memchr(rest, ':', (size_t)(at - rest)) != nullptr) {
        fail(err, size,
             "the URL cannot be split: there is a ':' before its last '@', so it holds either "
             "a password (ID:PASSWORD@; give ssh://ID@HOST:PORT and the password as one line "
             "on descriptor 3) or a login ID with ':', which no account can have",
             nullptr);
        return -1;
    }
    if (take_id(rest, (size_t)(at - rest), t, err, size) != 0)
        return -1;
    return take_host_port(at + 1, t, err, size);
}

long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

enum {
    LINE_TIMEOUT = -1,
    LINE_ENDED = -2,
    LINE_TOO_LONG = -3,
    LINE_READ_ERROR = -4,  // errno says why
};

// Reads up to the first line end, one byte at a time so that nothing after
// it is taken. Returns the length or one of the LINE_ values.
long read_line_bounded(int fd, char *buf, size_t size, int timeout_ms)
{
    long deadline = now_ms() + timeout_ms;
    size_t n = 0;
    for (;;) {
        long left = deadline - now_ms();
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0)
            return LINE_TIMEOUT;
        int r = poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return LINE_READ_ERROR;
        if (r == 0)
            return LINE_TIMEOUT;
        char c;
        ssize_t k = read(fd, &c, 1);
        if (k < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (k < 0)
            return LINE_READ_ERROR;
        if (k == 0)
            return LINE_ENDED;
        if (c == '\n')
            return (long)n;
        if (n + 1 >= size)
            return LINE_TOO_LONG;
        buf[n++] = c;
    }
}

int take_name(const char *name, ssh_target *t, char *err, size_t size)
{
    size_t len = strlen(name);
    if (len >= sizeof t->name) {
        snprintf(err, size, "the name is too long (at most %zu bytes)", sizeof t->name - 1);
        return -1;
    }
    if (name[0] == '-') {
        fail(err, size, "the name begins with '-', which is refused", name);
        return -1;
    }
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)name[i];
        if (c < 0x20 || c == 0x7f) {
            fail(err, size, "the name holds a control byte", name);
            return -1;
        }
    }
    memcpy(t->name, name, len + 1);
    return 0;
}

// Descriptor 3 must be something to read the line from; a folder or a
// descriptor open for writing only is named as such, rather than waited on.
int check_password_descriptor(int fd, char *err, size_t size)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        snprintf(err, size,
                 "descriptor %d is not open: the password comes there, as one line "
                 "(an empty line for an empty password)", fd);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        snprintf(err, size, "descriptor %d is a folder, not the pipe with the password line", fd);
        return -1;
    }
    if ((flags & O_ACCMODE) == O_WRONLY) {
        snprintf(err, size,
                 "descriptor %d is open for writing only; the password line is read from it", fd);
        return -1;
    }
    return 0;
}

}  // namespace

void quote_for_message(const char *s, char *out, size_t size)
{
    static const char hex[] = "0123456789abcdef";
    size_t o = 0;
    for (size_t i = 0; s[i] != '\0' && i < 64; i++) {
        unsigned char c = (unsigned char)s[i];
        bool plain = c >= 0x20 && c < 0x7f && c != '\\';
        if (o + (plain ? 1 : 4) >= size)
            break;
        if (plain) {
            out[o++] = (char)c;
            continue;
        }
        out[o++] = '\\';
        out[o++] = 'x';
        out[o++] = hex[c >> 4];
        out[o++] = hex[c & 15];
    }
    if (size > 0)
        out[o] = '\0';
}

int parse_arguments(int argc, char *const argv[], ssh_target *t, char *err, size_t size)
{
    memset(t, 0, sizeof *t);
    if (argc != 5) {
        snprintf(err, size, "expected exactly 4 arguments, got %d", argc - 1);
        return -1;
    }
    if (strcmp(argv[1], "-newtab") != 0) {
        fail(err, size, "the first argument must be -newtab", argv[1]);
        return -1;
    }
    if (strcmp(argv[3], "-url") != 0) {
        fail(err, size, "the third argument must be -url", argv[3]);
        return -1;
    }
    if (take_name(argv[2], t, err, size) != 0)
        return -1;
    return parse_url(argv[4], t, err, size);
}

int parse_host_key_arguments(int argc, char *const argv[], ssh_target *t, char *err, size_t size)
{
    memset(t, 0, sizeof *t);
    if (argc != 4 || strcmp(argv[1], "--host-key") != 0 || strcmp(argv[2], "-url") != 0) {
        snprintf(err, size, "the host key look takes exactly: --host-key -url ssh://HOST:PORT");
        return -1;
    }
    const char *url = argv[3];
    if (strncasecmp(url, scheme, sizeof scheme - 1) != 0) {
        fail(err, size, "the URL must begin with \"ssh://\"", nullptr);
        return -1;
    }
    // No login: nothing of an account ever reaches the server.
    if (strchr(url, '@') != nullptr) {
        fail(err, size, "the host key look takes no login ID (ssh://HOST:PORT)", nullptr);
        return -1;
    }
    return take_host_port(url + sizeof scheme - 1, t, err, size);
}

int read_password(int fd, ssh_target *t, int timeout_ms, char *err, size_t size)
{
    if (check_password_descriptor(fd, err, size) != 0) {
        if (fcntl(fd, F_GETFD) != -1)
            close(fd);
        return -1;
    }
    long n = read_line_bounded(fd, t->password, sizeof t->password, timeout_ms);
    int read_errno = errno;
    close(fd);
    if (n >= 0 && memchr(t->password, '\r', (size_t)n) == nullptr &&
        memchr(t->password, '\0', (size_t)n) == nullptr) {
        t->password[n] = '\0';
        return 0;
    }
    explicit_bzero(t->password, sizeof t->password);
    if (n == LINE_ENDED)
        snprintf(err, size, "descriptor %d ended before the password's line end", fd);
    else if (n == LINE_TOO_LONG)
        snprintf(err, size, "the password on descriptor %d is too long (at most %zu bytes)", fd,
                 sizeof t->password - 1);
    else if (n == LINE_READ_ERROR)
        snprintf(err, size, "descriptor %d cannot be read: %s", fd, strerror(read_errno));
    else if (n >= 0)
        snprintf(err, size, "the password on descriptor %d holds a carriage return or a zero "
                 "byte, which ssh cannot be given", fd);
    else
        snprintf(err, size, "no password line on descriptor %d within %d s", fd,
                 timeout_ms / 1000);
    return -1;
}

void scrub_url_argument(char *url)
{
    size_t total = strlen(url);
    char *colon = strchr(url + sizeof scheme - 1, ':');
    char *at = strrchr(url, '@');
    if (colon == nullptr || at == nullptr || at < colon)
        return;
    size_t tail = strlen(at);
    memmove(colon + 1, at, tail);
    char *end = colon + 1 + tail;
    memset(end, 0, (size_t)(url + total - end));
}
