// gw-bench: the socket driver of the station benchmarks. Every figure is
// measured against its floor in the same run and printed as one table row
// (station, floor, ratio, goal, met).
//
//   gw-bench table <gradewell> <standin> <gw-bench-echo> [figure...]
//                                                figures 1 to 10, or those named
//   gw-bench start-once <gradewell> <standin>    one start, until listening
//   gw-bench spawn-once <standin>                one start of the stand-in
//
// The last two are the whole processes that hyperfine times for figure 5.
//
// Sections: servers under test; table rows; 1 refusal latency; 2 dialogue;
// 3 room footprint; 4 churn; 6 a crowd at the door; 5 start-up; 7 evidence;
// 8 and 9 the room under a steady stream (measured in stream.cpp); 10 the
// room view; main.
//
// Every station keeps its room view (GRADEWELL_ROOM) in the folder that
// GW_BENCH_VIEW_DIR names (bench/run's own temporary folder), as a station
// does by default; only figure 10's second station has it off.
#include "stream.h"
#include "support.h"

#include <atomic>
#include <mutex>
#include <poll.h>
#include <sys/inotify.h>
#include <cstdarg>
#include <pthread.h>
#include <thread>

namespace {

constexpr int ROOM = 50;
constexpr int WAIT_MS = 5000;

const char refusal[] = "error: <mode 3> ONLY permitted for now. try again.";
const char refused_request[] = "$1 a b c";
const char vm_request[] = "$3 kim 10.0.0.7 stud pw1234";
const char vm_reply_start[] = "\n ok: your VM is registered in database.\n";
constexpr int VM_REPLY_SIZE = 81;
// One approved-and-graded dialogue: approve, start the browser, start the
// SSH client, verdict 1.
const char operator_script[] = "0\nn\nn\n1\n";

struct programs {
    const char *station;
    const char *standin;
    const char *echo;
    bench_env env;
    // A station's threads with nobody connected: the accept loop and the
    // room view's writer (1 with GRADEWELL_ROOM=off).
    int idle_threads = 2;
};

// ------------------------------------------------------ servers under test

struct server {
    pid_t pid = -1;
    int port = -1;
    int console = -1; // write end of the station's standard input
    int idle_threads = 1; // with nobody connected
    std::atomic<int> prompts{0}; // approval prompts it has printed so far
    std::thread drain; // reads and drops what the station prints
};

// Counts the approval prompts on the way, for figure 8: each "$3" dialogue
// shows one as it begins.
void drain_output(int fd, std::atomic<int> *prompts)
{
    static const char prompt[] = "(0)ok, (1)error ? ";
    constexpr std::size_t len = sizeof prompt - 1;
    char buf[4096 + len];
    std::size_t kept = 0; // the end of the last read, where a prompt may begin
    ssize_t n;
    while ((n = read(fd, buf + kept, 4096)) > 0) {
        std::size_t have = kept + static_cast<std::size_t>(n);
        for (std::size_t i = 0; i + len <= have; i++) {
            if (std::memcmp(buf + i, prompt, len) == 0)
                (*prompts)++;
        }
        kept = have < len - 1 ? have : len - 1;
        std::memmove(buf, buf + have - kept, kept);
    }
    close(fd);
}

// Option 3 needs no DNS service; the console is a pipe the driver writes
// the operator's lines into, and what the station prints is read and dropped.
bool start_station(programs *p, server *s)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return false;
    s->port = free_port();
    std::string port = std::to_string(s->port);
    char *argv[] = {const_cast<char *>(p->station), &port[0], const_cast<char *>("127.0.0.1"),
                    const_cast<char *>("1"), const_cast<char *>("3"), nullptr};
    s->pid = spawn_program(p->station, argv, p->env.ptrs.data(), in[0], out[1]);
    close(in[0]);
    close(out[1]);
    s->console = in[1];
    s->drain = std::thread(drain_output, out[0], &s->prompts);
    s->idle_threads = p->idle_threads;
    return s->pid > 0 && wait_listening(s->pid, s->port, WAIT_MS) &&
           wait_threads(s->pid, s->idle_threads, WAIT_MS);
}

bool start_echo(programs *p, server *s)
{
    s->port = free_port();
    std::string port = std::to_string(s->port);
    char *argv[] = {const_cast<char *>(p->echo), &port[0], nullptr};
    s->pid = spawn_program(p->echo, argv, p->env.ptrs.data(), -1, -1);
    return s->pid > 0 && wait_listening(s->pid, s->port, WAIT_MS);
}

void stop_server(server *s)
{
    stop_program(s->pid);
    if (s->console >= 0)
        close(s->console);
    if (s->drain.joinable())
        s->drain.join();
}

// Connects n students one at a time, each only once the server runs its
// thread, so the backlog of 5 never overflows into SYN retries.
bool fill_room(const server *s, int fds[], int n)
{
    for (int i = 0; i < n; i++) {
        fds[i] = connect_student(s->port);
        if (fds[i] < 0 || !wait_threads(s->pid, s->idle_threads + i + 1, WAIT_MS))
            return false;
    }
    return true;
}

bool empty_room(const server *s, int fds[], int n)
{
    for (int i = 0; i < n; i++)
        close(fds[i]);
    return wait_threads(s->pid, s->idle_threads, WAIT_MS);
}

// ---------------------------------------------------------- table rows

bool all_met = true;
bool all_ran = true;

__attribute__((format(printf, 1, 2))) std::string fmt(const char *format, ...)
{
    char text[64];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    return text;
}

std::string time_text(double us)
{
    return us >= 1000 ? fmt("%.2f ms", us / 1000) : fmt("%.1f us", us);
}

// Rows are kept until the end and printed in figure order, since figures 1
// and 3 are measured together.
int current_figure = 0;
std::vector<std::pair<int, std::string>> rows;

void add_line(const char *text)
{
    rows.emplace_back(current_figure, text);
}

void row(const char *figure, const std::string &station, const std::string &floor,
         const std::string &ratio, const char *goal, int met)
{
    const char *verdict = met < 0 ? "-" : met ? "yes" : "NO";
    if (met == 0)
        all_met = false;
    char line[256];
    std::snprintf(line, sizeof line, "%-48s %12s %12s %6s %10s %4s", figure, station.c_str(),
                  floor.c_str(), ratio.c_str(), goal, verdict);
    add_line(line);
}

void failed_row(const char *figure, const char *why)
{
    all_ran = false;
    char line[256];
    std::snprintf(line, sizeof line, "%-48s FAILED: %s", figure, why);
    add_line(line);
}

void print_rows()
{
    char line[256];
    std::snprintf(line, sizeof line, "%-48s %12s %12s %6s %10s %4s", "figure", "station", "floor",
                  "ratio", "goal", "met");
    std::puts(line);
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &r : rows)
        std::puts(r.second.c_str());
    std::fflush(stdout);
}

std::string ratio_text(double a, double b)
{
    return b > 0 ? fmt("%.2f", a / b) : std::string("?");
}

// ------------------------------------------------- 1 refusal latency

struct rtt_job {
    int fd;
    int rounds;
    pthread_barrier_t *start;
    double *out;
    bool ok;
};

// One student: each round waits for all the others, then sends "$1" and
// times the whole refusal. The floor server answers with the same text.
void rtt_worker(rtt_job *j)
{
    char reply[128];
    j->ok = true;
    for (int r = 0; r < j->rounds; r++) {
        pthread_barrier_wait(j->start);
        double t0 = now_us();
        bool sent = send_message(j->fd, refused_request, sizeof refused_request);
        int n = sent ? recv_reply(j->fd, reply, sizeof reply) : -1;
        j->out[r] = now_us() - t0;
        if (n != static_cast<int>(sizeof refusal) || std::memcmp(reply, refusal, sizeof refusal) != 0)
            j->ok = false;
    }
}

bool rtt_block(const int fds[], int rounds, std::vector<double> *all)
{
    pthread_barrier_t start;
    pthread_barrier_init(&start, nullptr, ROOM);
    std::vector<double> out(static_cast<std::size_t>(ROOM * rounds));
    rtt_job jobs[ROOM];
    std::thread threads[ROOM];
    for (int i = 0; i < ROOM; i++) {
        jobs[i] = {fds[i], rounds, &start, &out[static_cast<std::size_t>(i * rounds)], false};
        threads[i] = std::thread(rtt_worker, &jobs[i]);
    }
    bool ok = true;
    for (int i = 0; i < ROOM; i++) {
        threads[i].join();
        ok = ok && jobs[i].ok;
    }
    pthread_barrier_destroy(&start);
    all->insert(all->end(), out.begin(), out.end());
    return ok;
}

// Blocks of rounds alternate between the station and the floor, so a drift
// in the machine's speed reaches both alike.
void figure_refusal(const int station_fds[], const int echo_fds[])
{
    current_figure = 1;
    constexpr int BLOCKS = 10, ROUNDS = 300;
    std::vector<double> st, fl;
    bool ok = true;
    for (int b = 0; b < BLOCKS && ok; b++)
        ok = rtt_block(station_fds, ROUNDS, &st) && rtt_block(echo_fds, ROUNDS, &fl);
    if (!ok) {
        failed_row("1 refusal round trip, 50 at once", "wrong or missing reply");
        return;
    }
    sample_stats s = stats_of(&st), f = stats_of(&fl);
    row("1 refusal round trip, 50 at once: median", time_text(s.median), time_text(f.median),
        ratio_text(s.median, f.median), "<= 1.50", s.median <= 1.5 * f.median);
    row("  99th percentile", time_text(s.p99), time_text(f.p99), ratio_text(s.p99, f.p99), "", -1);
    row("  samples", std::to_string(s.count), std::to_string(f.count), "", "", -1);
}

// ------------------------------------------------------------ 2 dialogue

// The operator's whole answer goes in at once; the console readers take
// the lines as they come. Timed from the request to the whole reply.
bool station_dialogue(const server *s, int fd, double *us, const char *request = vm_request)
{
    char reply[128];
    double t0 = now_us();
    if (write(s->console, operator_script, sizeof operator_script - 1) !=
        static_cast<ssize_t>(sizeof operator_script - 1))
        return false;
    if (!send_message(fd, request, std::strlen(request) + 1))
        return false;
    int n = recv_reply(fd, reply, sizeof reply);
    *us = now_us() - t0;
    return n == VM_REPLY_SIZE && std::memcmp(reply, vm_reply_start, sizeof vm_reply_start - 1) == 0;
}

bool run_standin(programs *p, char *const argv[])
{
    pid_t pid = spawn_program(p->standin, argv, p->env.ptrs.data(), -1, -1);
    if (pid < 0)
        return false;
    reap(pid);
    return true;
}

// The floor: what the dialogue cannot avoid. The same two launches, with
// the same arguments, and one round trip of the same sizes.
bool floor_dialogue(programs *p, int echo_fd, double *us)
{
    char *web[] = {const_cast<char *>(p->standin), const_cast<char *>("10.0.0.7:8080"), nullptr};
    char *ssh[] = {const_cast<char *>(p->standin), const_cast<char *>("-newtab"),
                   const_cast<char *>("kim"), const_cast<char *>("-url"),
                   const_cast<char *>("ssh://stud:pw1234@10.0.0.7:8022"), nullptr};
    char reply[128];
    double t0 = now_us();
    bool ok = run_standin(p, web) && run_standin(p, ssh) &&
              send_message(echo_fd, vm_request, sizeof vm_request) &&
              recv_reply(echo_fd, reply, sizeof reply) == VM_REPLY_SIZE;
    *us = now_us() - t0;
    return ok;
}

void figure_dialogue(programs *p, const server *station, const server *echo)
{
    current_figure = 2;
    constexpr int PAIRS = 1000, WARMUP = 10;
    int sfd = connect_student(station->port), efd = connect_student(echo->port);
    std::vector<double> st, fl, paired;
    bool ok = sfd >= 0 && efd >= 0;
    for (int i = 0; i < PAIRS + WARMUP && ok; i++) {
        double a = 0, b = 0;
        ok = station_dialogue(station, sfd, &a) && floor_dialogue(p, efd, &b);
        if (ok && i >= WARMUP) {
            st.push_back(a);
            fl.push_back(b);
            paired.push_back(a / b);
        }
    }
    close(sfd);
    close(efd);
    if (!ok) {
        failed_row("2 \"$3\" dialogue", "wrong or missing reply, or a launch failed");
        return;
    }
    sample_stats s = stats_of(&st), f = stats_of(&fl), r = stats_of(&paired);
    row("2 \"$3\" dialogue vs 2 launches + 1 trip: median", time_text(s.median),
        time_text(f.median), ratio_text(s.median, f.median), "<= 1.20", s.median <= 1.2 * f.median);
    row("  99th percentile", time_text(s.p99), time_text(f.p99), ratio_text(s.p99, f.p99), "", -1);
    row("  median of paired ratios", "", "", fmt("%.2f", r.median), "", -1);
}

// ------------------------------------------------------ 3 room footprint

struct room_figures {
    proc_sample zero;
    proc_sample full;
};

bool measure_room(const server *s, int fds[], room_figures *out)
{
    if (!read_proc(s->pid, &out->zero) || !fill_room(s, fds, ROOM))
        return false;
    sleep_us(50000);
    return read_proc(s->pid, &out->full);
}

void print_room(const room_figures &st, const room_figures &fl)
{
    current_figure = 3;
    auto kib = [](long v) { return std::to_string(v) + " KiB"; };
    row("3 resident memory, 0 students", kib(st.zero.rss_kib), kib(fl.zero.rss_kib), "", "", -1);
    row("  50 idle students", kib(st.full.rss_kib), kib(fl.full.rss_kib), "", "", -1);
    row("  threads, 0 / 50 students",
        std::to_string(st.zero.threads) + " / " + std::to_string(st.full.threads),
        std::to_string(fl.zero.threads) + " / " + std::to_string(fl.full.threads), "", "", -1);
    row("  descriptors, 0 / 50 students",
        std::to_string(st.zero.fds) + " / " + std::to_string(st.full.fds),
        std::to_string(fl.zero.fds) + " / " + std::to_string(fl.full.fds), "", "", -1);
    double s = static_cast<double>(st.full.rss_kib - st.zero.rss_kib) / ROOM;
    double f = static_cast<double>(fl.full.rss_kib - fl.zero.rss_kib) / ROOM;
    double sa = static_cast<double>(st.full.anon_kib - st.zero.anon_kib) / ROOM;
    double fa = static_cast<double>(fl.full.anon_kib - fl.zero.anon_kib) / ROOM;
    row("  resident per student", fmt("%.1f KiB", s), fmt("%.1f KiB", f), ratio_text(s, f),
        "< 64 KiB", s < 64);
    row("  of it anonymous (stack, heap)", fmt("%.1f KiB", sa), fmt("%.1f KiB", fa), "", "", -1);
}

// ------------------------------------------- the room view, seen from outside

std::string view_dir = "/tmp";

std::string room_entry(const char *file)
{
    return "GRADEWELL_ROOM=" + view_dir + "/" + file;
}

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

// ---------------------------------------------------------------- 4 churn

// One cycle: connect, close the sending side, and wait for the server to
// close its side, so the driver never outruns the accept loop into the
// listen queue's limit.
bool churn_cycle(int port)
{
    int fd = connect_student(port);
    if (fd < 0)
        return false;
    char c;
    bool ok = shutdown(fd, SHUT_WR) == 0 && recv(fd, &c, 1, 0) == 0;
    close(fd);
    return ok;
}

bool churn(int port, int cycles, double *us)
{
    double t0 = now_us();
    for (int i = 0; i < cycles; i++) {
        if (!churn_cycle(port))
            return false;
    }
    *us += now_us() - t0;
    return true;
}

bool settled_sample(const server *s, proc_sample *out)
{
    return wait_threads(s->pid, s->idle_threads, WAIT_MS) && read_proc(s->pid, out);
}

void print_growth(const proc_sample &sb, const proc_sample &sa, const proc_sample &fb,
                  const proc_sample &fa)
{
    auto delta = [](long before, long after, const char *unit) {
        return fmt("%+.0f", static_cast<double>(after - before)) + unit;
    };
    row("  growth after: descriptors", delta(sb.fds, sa.fds, ""), delta(fb.fds, fa.fds, ""), "",
        "0", sa.fds <= sb.fds);
    row("  growth after: threads", delta(sb.threads, sa.threads, ""),
        delta(fb.threads, fa.threads, ""), "", "0", sa.threads <= sb.threads);
    row("  growth after: resident memory", delta(sb.rss_kib, sa.rss_kib, " KiB"),
        delta(fb.rss_kib, fa.rss_kib, " KiB"), "", "<= 64 KiB", sa.rss_kib - sb.rss_kib <= 64);
}

void figure_churn(const server *station, const server *echo)
{
    current_figure = 4;
    constexpr int WARMUP = 500, BLOCKS = 20, CYCLES = 10000;
    double st = 0, fl = 0, ignored = 0;
    std::vector<double> paired;
    proc_sample sb, sa, fb, fa;
    bool ok = churn(station->port, WARMUP, &ignored) && churn(echo->port, WARMUP, &ignored) &&
              settled_sample(station, &sb) && settled_sample(echo, &fb);
    for (int b = 0; b < BLOCKS && ok; b++) {
        double a = 0, c = 0;
        ok = churn(station->port, CYCLES / BLOCKS, &a) && churn(echo->port, CYCLES / BLOCKS, &c);
        st += a;
        fl += c;
        paired.push_back(c / a);
    }
    ok = ok && settled_sample(station, &sa) && settled_sample(echo, &fa);
    if (!ok) {
        failed_row("4 churn", "a cycle failed or threads did not settle");
        return;
    }
    double srate = CYCLES / (st / 1e6), frate = CYCLES / (fl / 1e6);
    row("4 churn, 10000 connect-close: cycles/s", fmt("%.0f", srate), fmt("%.0f", frate),
        ratio_text(srate, frate), "", -1);
    row("  median of paired ratios (20 blocks)", "", "", fmt("%.2f", stats_of(&paired).median), "",
        -1);
    print_growth(sb, sa, fb, fa);
}

// ------------------------------------------------- 6 a crowd at the door

constexpr int CROWD = 50;
const char vm_refused[] = "\n error:Virtual Machine data is bad. try another value.\n";

struct crowd_figures {
    int connected = 0;
    int served = 0;
    double slowest_us = 0;
};

// All n connect at the same moment, each timed on its own thread.
void connect_crowd(int port, int fds[], double us[], int n)
{
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++) {
        threads.emplace_back([&ready, port, fds, us, n, i] {
            ready++;
            while (ready.load() < n)
                std::this_thread::yield();
            double t0 = now_us();
            fds[i] = connect_student(port);
            us[i] = now_us() - t0;
        });
    }
    for (auto &t : threads)
        t.join();
}

// How many of the connected ones get the refusal to one request each.
int served_of(const int fds[], int n)
{
    int served = 0;
    for (int i = 0; i < n; i++) {
        if (fds[i] >= 0 && !send_message(fds[i], refused_request, sizeof refused_request))
            continue;
    }
    for (int i = 0; i < n; i++) {
        char reply[128];
        if (fds[i] >= 0 && recv_reply(fds[i], reply, sizeof reply) ==
                               static_cast<int>(sizeof refusal))
            served++;
    }
    return served;
}

// The station: one student's "$3" waits at the approval prompt while the
// crowd connects; the operator then refuses it. The floor server has no
// dialogue: it never stops accepting, which is the best the door can do.
bool crowd_at_the_door(const server *s, bool dialogue, crowd_figures *out)
{
    int holder = connect_student(s->port);
    if (holder < 0 || (dialogue && !send_message(holder, vm_request, sizeof vm_request)))
        return false;
    sleep_us(100000);
    int fds[CROWD];
    double us[CROWD];
    connect_crowd(s->port, fds, us, CROWD);
    bool ok = true;
    if (dialogue) {
        char reply[128];
        ok = write(s->console, "1\n", 2) == 2 &&
             recv_reply(holder, reply, sizeof reply) == static_cast<int>(sizeof vm_refused);
    }
    // A connect that failed counts too, with the time it took to fail.
    for (int i = 0; i < CROWD; i++) {
        out->connected += fds[i] >= 0 ? 1 : 0;
        out->slowest_us = us[i] > out->slowest_us ? us[i] : out->slowest_us;
    }
    out->served = served_of(fds, CROWD);
    for (int i = 0; i < CROWD; i++) {
        if (fds[i] >= 0)
            close(fds[i]);
    }
    close(holder);
    return ok && wait_threads(s->pid, s->idle_threads, WAIT_MS);
}

void figure_crowd(const server *station, const server *echo)
{
    current_figure = 6;
    crowd_figures st, fl;
    if (!crowd_at_the_door(station, true, &st) || !crowd_at_the_door(echo, false, &fl)) {
        failed_row("6 crowd at the door", "the dialogue did not end, or threads did not settle");
        return;
    }
    auto of = [](int n, int all) { return std::to_string(n) + " / " + std::to_string(all); };
    row("6 50 connect during a dialogue: connected", of(st.connected, CROWD),
        of(fl.connected, CROWD), "", "50", st.connected == CROWD);
    row("  slowest connect", time_text(st.slowest_us), time_text(fl.slowest_us),
        ratio_text(st.slowest_us, fl.slowest_us), "< 1 s", st.slowest_us < 1e6);
    // The room holds 50 with the dialogue's student: the 50th of the crowd is closed.
    row("  served once the dialogue ended", of(st.served, CROWD - 1), of(fl.served, CROWD), "",
        "49", st.served == CROWD - 1);
}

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


// ------------------------------------------------------------ 6 evidence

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

// The same "$3" dialogue to a station with evidence on and one with it off,
// alternately, both against the local servers: the difference is the cost of
// looking (two connects, one GET, one greeting).
void figure_evidence(programs *p)
{
    current_figure = 7;
    constexpr int PAIRS = 300, WARMUP = 10;
    programs with{p->station, p->standin, p->echo, {}};
    std::string with_room = room_entry("room-evidence.json");
    make_env(&with.env, p->standin, "GRADEWELL_EVIDENCE=on", with_room.c_str());
    look_servers looks;
    server on, off;
    bool ok = start_look_servers(&looks) && start_station(&with, &on) && start_station(p, &off);
    std::string request = std::string("$3 kim ") + looks.address + " stud pw1234";
    int on_fd = ok ? connect_student(on.port) : -1, off_fd = ok ? connect_student(off.port) : -1;
    std::vector<double> st, fl, extra;
    ok = ok && on_fd >= 0 && off_fd >= 0;
    for (int i = 0; i < PAIRS + WARMUP && ok; i++) {
        double a = 0, b = 0;
        ok = station_dialogue(&on, on_fd, &a, request.c_str()) &&
             station_dialogue(&off, off_fd, &b, request.c_str());
        if (ok && i >= WARMUP) {
            st.push_back(a);
            fl.push_back(b);
            extra.push_back(a - b);
        }
    }
    if (on_fd >= 0)
        close(on_fd);
    if (off_fd >= 0)
        close(off_fd);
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

// The same "$3" dialogue to a station with its room view on and one with it
// off, alternately: the difference is the cost of keeping the room's state
// (a few copies under the room lock) and of the writes it causes.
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

void figure_room_view(programs *p)
{
    current_figure = 10;
    constexpr int PAIRS = 300, WARMUP = 10;
    programs off_p{p->station, p->standin, p->echo, {}};
    make_env(&off_p.env, p->standin, nullptr, "GRADEWELL_ROOM=off");
    off_p.idle_threads = 1;
    server on, off;
    bool ok = start_station(p, &on) && start_station(&off_p, &off);
    if (ok)
        view_writes_in_churn(&on, "room.json");
    int on_fd = ok ? connect_student(on.port) : -1, off_fd = ok ? connect_student(off.port) : -1;
    std::vector<double> st, fl, extra;
    ok = ok && on_fd >= 0 && off_fd >= 0;
    for (int i = 0; i < PAIRS + WARMUP && ok; i++) {
        double a = 0, b = 0;
        ok = station_dialogue(&on, on_fd, &a) && station_dialogue(&off, off_fd, &b);
        if (ok && i >= WARMUP) {
            st.push_back(a);
            fl.push_back(b);
            extra.push_back(a - b);
        }
    }
    if (on_fd >= 0)
        close(on_fd);
    if (off_fd >= 0)
        close(off_fd);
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

// ------------------------------------------------------------------ main

// The figures run_table measures: all, or those named on the command line.
bool wanted[11];

int run_table(programs *p)
{
    server station, echo;
    if (!start_station(p, &station) || !start_echo(p, &echo)) {
        failed_row("start", "the station or the floor server did not listen");
        stop_server(&station);
        stop_server(&echo);
        print_rows();
        return 1;
    }
    int station_fds[ROOM], echo_fds[ROOM];
    room_figures sr, fr;
    bool room_wanted = wanted[1] || wanted[2] || wanted[3] || wanted[4] || wanted[6];
    if (!room_wanted) {
        // Nothing here is wanted.
    } else if (!measure_room(&station, station_fds, &sr) || !measure_room(&echo, echo_fds, &fr)) {
        failed_row("3 room", "a student was not taken in");
    } else {
        if (wanted[1])
            figure_refusal(station_fds, echo_fds);
        if (wanted[3])
            print_room(sr, fr);
    }
    bool emptied = !room_wanted ||
                   (empty_room(&station, station_fds, ROOM) && empty_room(&echo, echo_fds, ROOM));
    if (emptied) {
        if (wanted[2])
            figure_dialogue(p, &station, &echo);
        if (wanted[4])
            figure_churn(&station, &echo);
        if (wanted[6])
            figure_crowd(&station, &echo);
    } else {
        failed_row("2, 4, 6", "the room did not empty");
    }
    stop_server(&station);
    stop_server(&echo);
    if (wanted[5])
        figure_startup(p);
    if (wanted[7])
        figure_evidence(p);
    if (wanted[8])
        figure_newcomer(p);
    if (wanted[9])
        figure_non_reader(p);
    if (wanted[10])
        figure_room_view(p);
    print_rows();
    if (!all_ran)
        return 1;
    return all_met ? 0 : 3;
}

int usage()
{
    std::fprintf(stderr, "usage: gw-bench table <gradewell> <standin> <gw-bench-echo> [figure...]\n"
                         "       gw-bench start-once <gradewell> <standin>\n"
                         "       gw-bench spawn-once <standin>\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 3)
        return usage();
    std::string what = argv[1];
    if (const char *dir = std::getenv("GW_BENCH_VIEW_DIR"))
        view_dir = dir;
    std::string room = room_entry("room.json");
    programs p{};
    if (what == "table" && argc >= 5) {
        for (int i = 5; i < argc; i++) {
            int n = std::atoi(argv[i]);
            if (n < 1 || n > 10)
                return usage();
            wanted[n] = true;
        }
        if (argc == 5)
            std::fill(std::begin(wanted), std::end(wanted), true);
        p = {argv[2], argv[3], argv[4], {}};
        make_env(&p.env, p.standin, nullptr, room.c_str());
        return run_table(&p);
    }
    if (what == "start-once" && argc == 4) {
        p = {argv[2], argv[3], nullptr, {}};
        make_env(&p.env, p.standin, nullptr, room.c_str());
        return station_start(&p) < 0 ? 1 : 0;
    }
    if (what == "spawn-once" && argc == 3) {
        p = {nullptr, argv[2], nullptr, {}};
        make_env(&p.env, p.standin, nullptr, room.c_str());
        return standin_start(&p) < 0 ? 1 : 0;
    }
    return usage();
}
