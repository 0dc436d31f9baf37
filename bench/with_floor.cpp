// Figures 1 to 4 and 6 of gw-bench, on the station and the floor server
// that the table shares between them (see with_floor.h).
//
// Sections: 1 refusal latency; 2 dialogue; 3 room footprint; 4 churn;
// 6 a crowd at the door.
#include "with_floor.h"

#include "rows.h"
#include "servers.h"
#include "support.h"

#include <atomic>
#include <pthread.h>
#include <thread>

// ------------------------------------------------- 1 refusal latency

namespace {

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

} // namespace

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

namespace {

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

} // namespace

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

namespace {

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

} // namespace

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

namespace {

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

} // namespace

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
