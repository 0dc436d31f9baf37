// POSIX side of the platform layer: BSD sockets, pthreads, posix_spawn and
// iconv. The sections follow the four headers: sockets, threads and the lock,
// outside programs, console text.

#include "pf_console.h"
#include "pf_process.h"
#include "pf_socket.h"
#include "pf_thread.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <clocale>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// ---------------------------------------------------------------- sockets

int pf_net_start()
{
    // A student who vanishes must cost a failed send, not the whole station.
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}

void pf_net_stop() {}

pf_socket pf_tcp_socket()
{
    // Close-on-exec: a browser left open must not keep student connections,
    // the DNS link or the listening port alive after the station has ended.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return s < 0 ? PF_NO_SOCKET : s;
}

std::uint32_t pf_inet_addr(const char *dotted)
{
    return inet_addr(dotted);
}

int pf_connect(pf_socket s, std::uint32_t addr, std::uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(port);
    int rc;
    do
        rc = connect(static_cast<int>(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    while (rc < 0 && errno == EINTR);
    return rc < 0 ? -1 : 0;
}

int pf_connect_within(pf_socket s, std::uint32_t addr, std::uint16_t port, int ms)
{
    int fd = static_cast<int>(s);
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(port);
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    if (rc < 0 && errno == EINPROGRESS) {
        pollfd p{};
        p.fd = fd;
        p.events = POLLOUT;
        int err = 0;
        socklen_t len = sizeof err;
        rc = -1;
        if (poll(&p, 1, ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            rc = 0;
    }
    fcntl(fd, F_SETFL, flags);
    return rc < 0 ? -1 : 0;
}

int pf_bind_any(pf_socket s, std::uint16_t port)
{
    // Lets a restarted station take its port back while old connections sit in
    // TIME_WAIT; Linux still refuses a port that another program listens on.
    int on = 1;
    setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(port);
    return bind(static_cast<int>(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 ? -1 : 0;
}

int pf_listen(pf_socket s, int backlog)
{
    return listen(static_cast<int>(s), backlog) < 0 ? -1 : 0;
}

int pf_local_port(pf_socket s)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(static_cast<int>(s), reinterpret_cast<sockaddr *>(&sa), &len) < 0)
        return -1;
    return ntohs(sa.sin_port);
}

pf_socket pf_accept(pf_socket s)
{
    for (;;) {
        int c = accept4(static_cast<int>(s), nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0)
            return c;
        // A peer that gave up while waiting in the queue is not a station failure.
        if (errno != EINTR && errno != ECONNABORTED)
            return PF_NO_SOCKET;
    }
}

int pf_send_all(pf_socket s, const void *buf, std::size_t len)
{
    const char *p = static_cast<const char *>(buf);
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = send(static_cast<int>(s), p + done, len - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<int>(len);
}

int pf_recv(pf_socket s, void *buf, std::size_t len)
{
    ssize_t n;
    do
        n = recv(static_cast<int>(s), buf, len, 0);
    while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

int pf_recv_within(pf_socket s, void *buf, std::size_t len, int ms)
{
    pollfd p{};
    p.fd = static_cast<int>(s);
    p.events = POLLIN;
    int rc;
    do
        rc = poll(&p, 1, ms);
    while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return -1;
    if (rc == 0)
        return PF_TIMED_OUT;
    return pf_recv(s, buf, len);
}

void pf_close(pf_socket s)
{
    if (s != PF_NO_SOCKET)
        close(static_cast<int>(s));
}

int pf_own_address(char *out, std::size_t size)
{
    char host[256];
    if (gethostname(host, 255) != 0)
        return -1;
    host[255] = '\0';
    hostent *entry = gethostbyname(host);
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list[0] == nullptr)
        return -1;
    in_addr first;
    std::memcpy(&first, entry->h_addr_list[0], sizeof first);
    int n = std::snprintf(out, size, "%s", inet_ntoa(first));
    return (n < 0 || static_cast<std::size_t>(n) >= size) ? -1 : 0;
}

// ---------------------------------------------------- threads and the lock

namespace {

struct thread_start {
    unsigned (*body)(void *);
    void *arg;
};

// Fixed pool of start records, so starting a thread allocates nothing; a
// record is free again once its thread has copied it out.
constexpr int START_SLOTS = 64;
thread_start start_slots[START_SLOTS];
bool start_used[START_SLOTS];
pthread_mutex_t start_guard = PTHREAD_MUTEX_INITIALIZER;

void *thread_trampoline(void *p)
{
    thread_start *slot = static_cast<thread_start *>(p);
    thread_start copy = *slot;
    pthread_mutex_lock(&start_guard);
    start_used[slot - start_slots] = false;
    pthread_mutex_unlock(&start_guard);
    copy.body(copy.arg);
    return nullptr;
}

thread_start *claim_start_slot()
{
    thread_start *found = nullptr;
    pthread_mutex_lock(&start_guard);
    for (int i = 0; i < START_SLOTS && found == nullptr; i++) {
        if (!start_used[i]) {
            start_used[i] = true;
            found = &start_slots[i];
        }
    }
    pthread_mutex_unlock(&start_guard);
    return found;
}

void release_start_slot(thread_start *slot)
{
    pthread_mutex_lock(&start_guard);
    start_used[slot - start_slots] = false;
    pthread_mutex_unlock(&start_guard);
}

pthread_mutex_t station_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<pthread_t> lock_owner;
std::atomic<bool> lock_owned{false};

} // namespace

pf_thread pf_thread_start(unsigned (*body)(void *), void *arg)
{
    thread_start *slot = claim_start_slot();
    if (slot == nullptr)
        return PF_NO_THREAD;
    slot->body = body;
    slot->arg = arg;
    pthread_t t;
    int rc = pthread_create(&t, nullptr, thread_trampoline, slot);
    if (rc != 0) {
        release_start_slot(slot);
        return PF_NO_THREAD;
    }
    return static_cast<pf_thread>(t);
}

void pf_thread_detach(pf_thread t)
{
    pthread_detach(static_cast<pthread_t>(t));
}

void pf_thread_wait(pf_thread t)
{
    pthread_join(static_cast<pthread_t>(t), nullptr);
}

int pf_lock_create()
{
    return 0;
}

void pf_lock()
{
    pthread_mutex_lock(&station_lock);
    lock_owner = pthread_self();
    lock_owned = true;
}

void pf_unlock()
{
    lock_owned = false;
    pthread_mutex_unlock(&station_lock);
}

bool pf_lock_held()
{
    return lock_owned.load() && pthread_equal(lock_owner.load(), pthread_self());
}

// ------------------------------------------------------- outside programs

bool pf_file_exists(const char *path)
{
    return access(path, F_OK) == 0;
}

int pf_launch_and_wait(const char *path, const char *const args[], int nargs)
{
    constexpr int MAX_ARGS = 16;
    if (nargs < 0 || nargs > MAX_ARGS)
        return -1;
    char *argv[MAX_ARGS + 2];
    argv[0] = const_cast<char *>(path);
    for (int i = 0; i < nargs; i++)
        argv[i + 1] = const_cast<char *>(args[i]);
    argv[nargs + 1] = nullptr;

    // glibc's posix_spawn reports a program that cannot be executed as its
    // result, through a close-on-exec pipe, so no stray child is left behind.
    pid_t pid;
    if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return 0;
}

// ----------------------------------------------------------- console text

namespace {

// Typed lines can hold a password: every copy is overwritten once used.
void wipe(char *p, std::size_t n)
{
    volatile char *v = p;
    while (n-- > 0)
        *v++ = 0;
}

// Converted input waits here until pf_console_getc hands it out byte by byte.
constexpr std::size_t CONSOLE_LINE = 4096;
char pending[CONSOLE_LINE * 2];
std::size_t pending_len;
std::size_t pending_pos;

pf_console_mode input_mode = PF_CONSOLE_LOSSY;
bool convert = false;
iconv_t to_utf8 = reinterpret_cast<iconv_t>(-1);
iconv_t from_utf8 = reinterpret_cast<iconv_t>(-1);

using width_of = std::size_t (*)(const unsigned char *p, std::size_t left);

// Bytes of the code page 949 character at p: a lead byte 0x81..0xFE takes the next.
std::size_t cp949_width(const unsigned char *p, std::size_t left)
{
    return (p[0] >= 0x81 && p[0] <= 0xFE && left >= 2) ? 2 : 1;
}

// Bytes of the UTF-8 sequence that p begins, as far as its lead byte says.
std::size_t utf8_width(const unsigned char *p, std::size_t left)
{
    unsigned c = p[0];
    std::size_t w = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    return w <= left ? w : left;
}

// One whole conversion; false, with nothing trusted in out, when any byte fails.
bool convert_whole(iconv_t cd, const char *in, std::size_t in_len, char *out,
                   std::size_t out_size, std::size_t *out_len)
{
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *src = const_cast<char *>(in);
    char *dst = out;
    std::size_t src_left = in_len, dst_left = out_size;
    if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<std::size_t>(-1))
        return false;
    *out_len = static_cast<std::size_t>(dst - out);
    return true;
}

// Converts in to out with cd, whose source characters width measures.
// Characters that have no form on the other side become '?' in lossy mode;
// strict mode gives -1 instead. Output that does not fit is cut at a whole
// character. Returns the length.
//
// After a failure iconv may already have stepped past the bad character, so
// the slow path converts one character at a time and always moves on by that
// character's own width.
long convert_text(iconv_t cd, width_of width, const char *in, std::size_t in_len, char *out,
                  std::size_t out_size, bool strict)
{
    std::size_t done = 0;
    if (convert_whole(cd, in, in_len, out, out_size, &done))
        return static_cast<long>(done);
    std::size_t i = 0;
    while (i < in_len) {
        std::size_t w = width(reinterpret_cast<const unsigned char *>(in) + i, in_len - i);
        std::size_t n = 0;
        if (convert_whole(cd, in + i, w, out + done, out_size - done, &n)) {
            done += n;
        } else if (errno == E2BIG) {
            break;
        } else if (strict) {
            return -1;
        } else {
            if (done == out_size)
                break;
            out[done++] = '?';
        }
        i += w;
    }
    return static_cast<long>(done);
}

// Reads the next raw line (or piece of a very long one) and stores it converted.
// Returns false at the end of input.
bool refill_console_input(bool *dropped)
{
    char raw[CONSOLE_LINE];
    *dropped = false;
    // Read byte by byte rather than with fgets, so a zero byte typed into a
    // line is kept with the rest of it.
    std::size_t len = 0;
    for (int c; len < sizeof raw && (c = std::getc(stdin)) != EOF;) {
        raw[len++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    if (len == 0)
        return false;
    pending_pos = 0;
    long n = static_cast<long>(len);
    if (convert)
        n = convert_text(from_utf8, utf8_width, raw, len, pending, sizeof pending,
                         input_mode == PF_CONSOLE_STRICT);
    else
        std::memcpy(pending, raw, len);
    wipe(raw, sizeof raw);
    *dropped = n < 0;
    pending_len = n < 0 ? 0 : static_cast<std::size_t>(n);
    return true;
}

} // namespace

void pf_console_init(pf_console_mode mode)
{
    input_mode = mode;
    std::setlocale(LC_ALL, "");
    const char *codeset = nl_langinfo(CODESET);
    if (codeset == nullptr || (std::strcmp(codeset, "UTF-8") != 0 && std::strcmp(codeset, "utf8") != 0))
        return;
    to_utf8 = iconv_open("UTF-8", "CP949");
    from_utf8 = iconv_open("CP949", "UTF-8");
    convert = to_utf8 != reinterpret_cast<iconv_t>(-1) && from_utf8 != reinterpret_cast<iconv_t>(-1);
}

void pf_console_write(int stream, const char *text, std::size_t len)
{
    std::FILE *f = stream == 2 ? stderr : stdout;
    if (!convert) {
        std::fwrite(text, 1, len, f);
        std::fflush(f);
        return;
    }
    // Converted in slices so no text is too long for the fixed buffer; a slice
    // never ends inside a two-byte character.
    char out[1024];
    while (len > 0) {
        std::size_t take = len < 300 ? len : 300;
        if (take < len) {
            std::size_t i = 0;
            while (i < take)
                i += (static_cast<unsigned char>(text[i]) >= 0x81 && i + 1 < len) ? 2 : 1;
            take = i;
        }
        long n = convert_text(to_utf8, cp949_width, text, take, out, sizeof out, false);
        std::fwrite(out, 1, static_cast<std::size_t>(n), f);
        text += take;
        len -= take;
    }
    std::fflush(f);
}

int pf_console_to_wire(const char *text, char *out, std::size_t size)
{
    std::size_t len = std::strlen(text);
    if (!convert) {
        if (len >= size)
            return -1;
        std::memcpy(out, text, len + 1);
        return static_cast<int>(len);
    }
    // Converted through a roomy buffer, so that a text too long for out is
    // refused rather than cut.
    char wide[1024];
    if (len >= sizeof wide / 2)
        return -1;
    long n = convert_text(from_utf8, utf8_width, text, len, wide, sizeof wide, true);
    if (n < 0 || static_cast<std::size_t>(n) >= size)
        return -1;
    std::memcpy(out, wide, static_cast<std::size_t>(n));
    out[n] = '\0';
    return static_cast<int>(n);
}

int pf_console_getc()
{
    while (pending_pos >= pending_len) {
        bool dropped;
        if (!refill_console_input(&dropped))
            return PF_CONSOLE_END;
        if (dropped)
            return PF_CONSOLE_NO_CP949;
    }
    int c = static_cast<unsigned char>(pending[pending_pos++]);
    if (pending_pos == pending_len)
        wipe(pending, pending_len);
    return c;
}
