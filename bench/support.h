// Helpers of the bench driver: the clock, sample statistics, starting and
// stopping processes, what /proc says about a process, the listening probe
// and student sockets. Every wait here is bounded.
//
// Sections: clock and statistics; processes; /proc readings; listening
// probe; student sockets.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

// ------------------------------------------------- clock and statistics

inline double now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

inline void sleep_us(long us)
{
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    nanosleep(&ts, nullptr);
}

struct sample_stats {
    double median;
    double p99;
    std::size_t count;
};

// Median and 99th percentile (nearest rank) of the samples; sorts them.
inline sample_stats stats_of(std::vector<double> *v)
{
    sample_stats s{0, 0, v->size()};
    if (v->empty())
        return s;
    std::sort(v->begin(), v->end());
    std::size_t n = v->size();
    s.median = n % 2 ? (*v)[n / 2] : ((*v)[n / 2 - 1] + (*v)[n / 2]) / 2;
    std::size_t rank = (n * 99 + 99) / 100;
    s.p99 = (*v)[rank - 1];
    return s;
}

// ---------------------------------------------------------- processes

// The environment every started program gets: the driver's own, without the
// settings that would change what the station or the stand-in does, plus
// the C locale (console bytes pass unchanged), both tool settings and no
// grading record (stations started in parallel must never share one file).
struct bench_env {
    std::vector<std::string> entries;
    std::vector<char *> ptrs;
};

inline bool env_dropped(const char *entry)
{
    static const char *const prefixes[] = {"LC_ALL=", "GRADEWELL_", "STANDIN_"};
    for (const char *p : prefixes) {
        if (std::strncmp(entry, p, std::strlen(p)) == 0)
            return true;
    }
    return false;
}

// extra, when given, is one more entry ("GRADEWELL_EVIDENCE=on").
// room: the GRADEWELL_ROOM entry ("GRADEWELL_ROOM=PATH" or "GRADEWELL_ROOM=off").
inline void make_env(bench_env *e, const char *standin, const char *extra = nullptr,
                     const char *room = nullptr)
{
    for (char **p = environ; *p; ++p) {
        if (!env_dropped(*p))
            e->entries.push_back(*p);
    }
    e->entries.push_back("LC_ALL=C");
    e->entries.push_back("GRADEWELL_RECORD=off");
    e->entries.push_back(std::string("GRADEWELL_BROWSER=") + standin);
    e->entries.push_back(std::string("GRADEWELL_SSH_CLIENT=") + standin);
    if (extra != nullptr)
        e->entries.push_back(extra);
    if (room != nullptr)
        e->entries.push_back(room);
    for (std::string &s : e->entries)
        e->ptrs.push_back(&s[0]);
    e->ptrs.push_back(nullptr);
}

// Starts path with argv; in_fd and out_fd (when >= 0) become its standard
// input and output. Descriptors made close-on-exec stay with the driver.
inline pid_t spawn_program(const char *path, char *const argv[], char *const envp[], int in_fd,
                           int out_fd)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    pid_t pid;
    int rc = posix_spawn(&pid, path, &fa, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

inline int reap(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

inline bool exited_early(pid_t pid)
{
    int status;
    return waitpid(pid, &status, WNOHANG) == pid;
}

inline void stop_program(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    reap(pid);
}

// ------------------------------------------------------- /proc readings

struct proc_sample {
    long rss_kib;
    long anon_kib;
    int threads;
    int fds;
};

inline long status_field(const char *text, const char *name)
{
    const char *p = std::strstr(text, name);
    return p ? std::atol(p + std::strlen(name)) : -1;
}

inline int count_fds(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    DIR *d = opendir(path);
    if (!d)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.')
            n++;
    }
    closedir(d);
    return n;
}

inline bool read_proc(pid_t pid, proc_sample *out)
{
    char path[64], text[4096];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    out->rss_kib = status_field(text, "VmRSS:");
    out->anon_kib = status_field(text, "RssAnon:");
    out->threads = static_cast<int>(status_field(text, "Threads:"));
    out->fds = count_fds(pid);
    return out->rss_kib >= 0 && out->threads >= 0 && out->fds >= 0;
}

// Waits until the process runs exactly want threads; false after ms.
inline bool wait_threads(pid_t pid, int want, int ms)
{
    double end = now_us() + ms * 1000.0;
    proc_sample s;
    while (read_proc(pid, &s)) {
        if (s.threads == want)
            return true;
        if (now_us() > end)
            return false;
        sleep_us(200);
    }
    return false;
}

// ---------------------------------------------------- listening probe

// Asks the kernel (sock_diag) for the IPv4 TCP sockets in the listening
// state and looks for port among them. This never connects: a probe
// connection would become a student. Returns 1, 0, or -1 when the
// interface is unavailable.
inline int diag_listening(int port)
{
    static int fd = -2;
    if (fd == -2) {
        fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        timeval tv{1, 0};
        if (fd >= 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    if (fd < 0)
        return -1;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.req.sdiag_family = AF_INET;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = 1u << 10; // TCP_LISTEN
    sockaddr_nl nl{};
    nl.nl_family = AF_NETLINK;
    if (sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&nl), sizeof nl) < 0)
        return -1;
    int found = 0;
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return -1;
        int len = static_cast<int>(n);
        for (nlmsghdr *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE)
                return found;
            if (h->nlmsg_type == NLMSG_ERROR)
                return -1;
            auto *d = static_cast<inet_diag_msg *>(NLMSG_DATA(h));
            if (ntohs(d->id.idiag_sport) == port)
                found = 1;
        }
    }
}

// The same question through /proc/net/tcp, for kernels without sock_diag.
inline bool proc_listening(int port)
{
    std::FILE *f = std::fopen("/proc/net/tcp", "r");
    if (!f)
        return false;
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
        unsigned local_port = 0, state = 0;
        if (std::sscanf(line, " %*d: %*x:%x %*x:%*x %x", &local_port, &state) == 2)
            found = state == 0x0A && static_cast<int>(local_port) == port;
    }
    std::fclose(f);
    return found;
}

inline bool port_listening(int port)
{
    int r = diag_listening(port);
    return r < 0 ? proc_listening(port) : r == 1;
}

// Polls until port listens; false when pid ends first or after ms.
inline bool wait_listening(pid_t pid, int port, int ms)
{
    double end = now_us() + ms * 1000.0;
    while (!port_listening(port)) {
        if (exited_early(pid) || now_us() > end)
            return false;
    }
    return true;
}

// A port that nothing uses at the moment, as the system chooses it.
inline int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    socklen_t len = sizeof sa;
    int port = -1;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    if (s >= 0)
        close(s);
    return port;
}

// ------------------------------------------------------ student sockets

// A connection to 127.0.0.1:port whose sends and receives (and the connect
// itself) give up after 5 s. -1 when it cannot be made.
inline int connect_student(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    timeval tv{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(s);
        return -1;
    }
    return s;
}

inline bool send_message(int fd, const char *msg, std::size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, msg, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        msg += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Receives one reply: bytes up to and including its zero byte. Returns its
// length, or -1 on a timeout, a close or a reply longer than size.
inline int recv_reply(int fd, char *buf, int size)
{
    int got = 0;
    while (got < size) {
        ssize_t n = recv(fd, buf + got, static_cast<std::size_t>(size - got), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        got += static_cast<int>(n);
        if (buf[got - 1] == '\0')
            return got;
    }
    return -1;
}
