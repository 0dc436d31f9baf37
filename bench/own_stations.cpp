// Figures 5, 7, 8, 9 and 10 of gw-bench, each on stations of its own (see
// own_stations.h).
//
// Sections: 5 start-up; 7 evidence, and the local web and SSH servers it
// looks at; 8 and 9 the room under a steady stream (measured in
// stream.cpp); 10 the room view, and the count of its writes.
#include "own_stations.h"

#include "rows.h"
#include "servers.h"
#include "stream.h"
#include "support.h"
#include "with_floor.h"

#include <atomic>
#include <mutex>
#include <poll.h>
#include <sys/inotify.h>
#include <thread>

// ------------------------------------------------------------ 5 start-up

// From the start of the station to its port listening. -1 when it failed.
double station_start(programs *p)
{
    int port = free_port();
    std::string port_text = std::to_string(port);
    char *argv[] = {const_cast<char *>(p->station), &port_text[0], const_cast<char *>("127.0.0.1"),
                    const_cast<char *>("1"), const_cast<char *>("3"), nullptr};
    double t0 = now_us();
    pid_t pid = spawn_program(p->station, argv, p->env.ptrs.data(), -1, -1);
    bool ok = pid > 0 && wait_listening(pid, port, WAIT_MS);
    double us = now_us() - t0;
    stop_program(pid);
    return ok ? us : -1;
}

// From the start of the stand-in to its end.
double standin_start(programs *p)
{
    char *argv[] = {const_cast<char *>(p->standin), nullptr};
    double t0 = now_us();
    return run_standin(p, argv) ? now_us() - t0 : -1;
}

void figure_startup(programs *p)
{
    current_figure = 5;
    constexpr int PAIRS = 500, WARMUP = 10;
    std::vector<double> st, fl;
    for (int i = 0; i < PAIRS + WARMUP; i++) {
        double a = station_start(p), b = standin_start(p);
        if (a < 0 || b < 0) {
            failed_row("5 start-up", "the station did not listen, or the stand-in did not start");
            return;
        }
        if (i >= WARMUP) {
            st.push_back(a);
            fl.push_back(b);
        }
    }
    sample_stats s = stats_of(&st), f = stats_of(&fl);
    row("5 start to listening vs stand-in run: median", time_text(s.median), time_text(f.median),
        ratio_text(s.median, f.median), "", -1);
    row("  99th percentile", time_text(s.p99), time_text(f.p99), ratio_text(s.p99, f.p99), "", -1);
}

// ------------------------------------------------------------ 7 evidence

namespace {

// Figures 7 and 10: the same dialogue to two stations, alternately, so that
// a drift in the machine's speed reaches both alike: each one's times, and
// the paired differences (on minus off). False when a student cannot connect
// or a dialogue fails.
bool paired_dialogues(const server *on, const server *off, const char *request,
                      std::vector<double> *st, std::vector<double> *fl, std::vector<double> *extra)
{
    constexpr int PAIRS = 300, WARMUP = 10;
    int on_fd = connect_student(on->port), off_fd = connect_student(off->port);
    bool ok = on_fd >= 0 && off_fd >= 0;
    for (int i = 0; i < PAIRS + WARMUP && ok; i++) {
        double a = 0, b = 0;
        ok = station_dialogue(on, on_fd, &a, request) && station_dialogue(off, off_fd, &b, request);
        if (ok && i >= WARMUP) {
            st->push_back(a);
            fl->push_back(b);
            extra->push_back(a - b);
        }
    }
    if (on_fd >= 0)
        close(on_fd);
    if (off_fd >= 0)
        close(off_fd);
    return ok;
}

// The local web and SSH servers that figure 7 looks at, on one loopback
// address of their own: a page with a title on 8080 (read the request, answer,
// close) and a greeting on 8022 (send it, close).
struct look_servers {
    char address[32];
    int web = -1;
    int ssh = -1;
    std::thread web_thread;
    std::thread ssh_thread;
};

const char look_page[] = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                         "Connection: close\r\n\r\n<html><title>bench page</title></html>";
const char look_greeting[] = "SSH-2.0-bench\r\n";

int listen_at(const char *address, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &sa.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// Serves until the listener is shut down.
void serve_looks(int listener, const char *text, bool read_first)
{
    for (;;) {
        int c = accept(listener, nullptr, nullptr);
        if (c < 0)
            return;
        char request[2048];
        if (read_first)
            recv(c, request, sizeof request, 0);
        send(c, text, std::strlen(text), MSG_NOSIGNAL);
        close(c);
    }
}

// 8080 and 8022 on the first free address of 127.0.9.1 to 127.0.9.250.
bool start_look_servers(look_servers *l)
{
    for (int i = 1; i <= 250 && l->web < 0; i++) {
        std::snprintf(l->address, sizeof l->address, "127.0.9.%d", i);
        l->web = listen_at(l->address, 8080);
        l->ssh = l->web < 0 ? -1 : listen_at(l->address, 8022);
        if (l->ssh < 0 && l->web >= 0) {
            close(l->web);
            l->web = -1;
        }
    }
    if (l->web < 0)
        return false;
    l->web_thread = std::thread(serve_looks, l->web, look_page, true);
    l->ssh_thread = std::thread(serve_looks, l->ssh, look_greeting, false);
    return true;
}

void stop_look_servers(look_servers *l)
{
    for (int fd : {l->web, l->ssh}) {
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
    }
    if (l->web_thread.joinable())
        l->web_thread.join();
    if (l->ssh_thread.joinable())
        l->ssh_thread.join();
    for (int fd : {l->web, l->ssh}) {
        if (fd >= 0)
            close(fd);
    }
}

} // namespace

// The same "$3" dialogue to a station with evidence on and one with it off,
// alternately, both against the local servers: the difference is the cost of
// looking (two connects, one GET, one greeting).
void figure_evidence(programs *p)
{
    current_figure = 7;
    programs with{p->station, p->standin, p->echo, {}};
    std::string with_room = room_entry("room-evidence.json");
    make_env(&with.env, p->standin, "GRADEWELL_EVIDENCE=on", with_room.c_str());
    look_servers looks;
    server on, off;
    bool ok = start_look_servers(&looks) && start_station(&with, &on) && start_station(p, &off);
    std::string request = std::string("$3 kim ") + looks.address + " stud pw1234";
    std::vector<double> st, fl, extra;
    ok = ok && paired_dialogues(&on, &off, request.c_str(), &st, &fl, &extra);
    stop_server(&on);
    stop_server(&off);
    stop_look_servers(&looks);
    if (!ok) {
        failed_row("7 evidence", "a station or the local servers did not start, or a dialogue failed");
        return;
    }
    sample_stats s = stats_of(&st), f = stats_of(&fl), x = stats_of(&extra);
    row("7 \"$3\" dialogue, evidence on vs off: median", time_text(s.median), time_text(f.median),
        ratio_text(s.median, f.median), "", -1);
    row("  99th percentile", time_text(s.p99), time_text(f.p99), ratio_text(s.p99, f.p99), "", -1);
    row("  extra time, median of paired differences", time_text(x.median), "", "", "< 5 ms",
        x.median < 5000);
}

// ------------------------------------------- 8 and 9 a steady stream

// Each on a station of its own, so that no operator line of one is left for
// the other.
void figure_newcomer(programs *p)
{
    current_figure = 8;
    server s;
    newcomer_figures f;
    bool ok = start_station(p, &s) && measure_newcomer(s.port, s.console, &s.prompts, &f);
    stop_server(&s);
    if (!ok) {
        failed_row("8 newcomer during a steady stream", "a reply did not come, or came wrong");
        return;
    }
    row("8 newcomer in a steady stream: dialogues, median",
        fmt("%.1f", f.dialogues_median), "", "", "", -1);
    row("  dialogues, most", fmt("%d", f.dialogues_most), "", "", "<= 5", f.dialogues_most <= 5);
    row("  seconds until its reply: median", fmt("%.2f s", f.seconds_median), "", "", "", -1);
    row("  seconds, most", fmt("%.2f s", f.seconds_most), "", "", "", -1);
}

void figure_non_reader(programs *p)
{
    current_figure = 9;
    server s;
    non_reader_figures f;
    bool ok = start_station(p, &s) && measure_non_reader(s.port, s.console, &f);
    stop_server(&s);
    if (!ok) {
        failed_row("9 a student who reads nothing", "a dialogue failed, or it never got stuck");
        return;
    }
    double extra = f.beside_us - f.alone_us;
    row("9 \"$3\" beside a non-reader vs alone: median", time_text(f.beside_us),
        time_text(f.alone_us), ratio_text(f.beside_us, f.alone_us), "", -1);
    row("  slowest beside it", time_text(f.beside_most_us), "", "", "", -1);
    row("  extra time of the median", time_text(extra > 0 ? extra : 0), "", "", "< 0.5 s",
        extra < 500000);
}

// ------------------------------------------------------ 10 the room view

namespace {

// Counts the replaces of one room view file (a rename onto its name) as the
// kernel reports them, on a thread of its own.
struct view_counter {
    int fd = -1;
    std::string name;
    std::mutex guard;
    std::vector<double> times;   // when each replace was seen, in microseconds
    std::atomic<bool> stop{false};
    std::thread reader;
};

void count_replaces(view_counter *c)
{
    alignas(inotify_event) char buf[4096];
    while (!c->stop) {
        pollfd p = {c->fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = read(c->fd, buf, sizeof buf);
        for (ssize_t at = 0; n > 0 && at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
            if (e->len > 0 && c->name == e->name) {
                std::lock_guard<std::mutex> hold(c->guard);
                c->times.push_back(now_us());
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}

bool start_counter(view_counter *c, const char *file)
{
    c->name = file;
    c->fd = inotify_init1(IN_CLOEXEC);
    if (c->fd < 0 || inotify_add_watch(c->fd, view_dir.c_str(), IN_MOVED_TO) < 0)
        return false;
    c->reader = std::thread(count_replaces, c);
    return true;
}

void stop_counter(view_counter *c)
{
    c->stop = true;
    if (c->reader.joinable())
        c->reader.join();
    if (c->fd >= 0)
        close(c->fd);
}

// Connects and closes students for CHURN_S seconds on end, every connect and
// every close a change of the room, and counts the view's replaces meanwhile.
// The rate is over the span from the first replace seen to the last, so the
// edges of the window do not count a write twice.
void view_writes_in_churn(const server *s, const char *file)
{
    constexpr double CHURN_S = 4;
    view_counter views;
    bool ok = start_counter(&views, file);
    double t0 = now_us();
    long cycles = 0;
    while (ok && now_us() - t0 < CHURN_S * 1e6) {
        ok = churn_cycle(s->port);
        cycles++;
    }
    stop_counter(&views);
    std::vector<double> times = views.times;
    if (!ok || times.size() < 2) {
        failed_row("10 room view: writes/s during churn", "inotify failed, or a cycle failed");
        return;
    }
    double rate = (times.size() - 1) / ((times.back() - times.front()) / 1e6);
    row("10 room view: writes/s during churn", fmt("%.2f", rate), "", "", "<= 4", rate <= 4.0);
    row("  connect-close cycles/s meanwhile", fmt("%.0f", cycles / CHURN_S), "", "", "", -1);
}

} // namespace

// The same "$3" dialogue to a station with its room view on and one with it
// off, alternately: the difference is the cost of keeping the room's state
// (a few copies under the room lock) and of the writes it causes.
void figure_room_view(programs *p)
{
    current_figure = 10;
    programs off_p{p->station, p->standin, p->echo, {}};
    make_env(&off_p.env, p->standin, nullptr, "GRADEWELL_ROOM=off");
    off_p.idle_threads = 1;
    server on, off;
    bool ok = start_station(p, &on) && start_station(&off_p, &off);
    if (ok)
        view_writes_in_churn(&on, "room.json");
    std::vector<double> st, fl, extra;
    ok = ok && paired_dialogues(&on, &off, vm_request, &st, &fl, &extra);
    stop_server(&on);
    stop_server(&off);
    if (!ok) {
        failed_row("10 room view", "a station did not start, or a dialogue failed");
        return;
    }
    sample_stats s = stats_of(&st), f = stats_of(&fl), x = stats_of(&extra);
    row("  \"$3\" dialogue, view on vs off: median", time_text(s.median), time_text(f.median),
        ratio_text(s.median, f.median), "", -1);
    row("  extra time, median of paired differences", time_text(x.median), "", "", "< 1 ms",
        x.median < 1000);
}
