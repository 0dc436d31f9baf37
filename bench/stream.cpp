// Figures 8 and 9: a newcomer during a steady stream, and a student who
// reads nothing beside another who is served. Every wait is bounded.
#include "stream.h"

#include "support.h"

#include <atomic>
#include <thread>

namespace {

constexpr int BUSY = 4;
constexpr int NEWCOMERS = 7;
constexpr long OPERATOR_PAUSE_US = 100000;
// A newcomer kept out would wait for ever: this long counts as kept out.
constexpr int NEWCOMER_WAIT_S = 60;
constexpr int DIALOGUES = 20;
constexpr int REPLY_SIZE_VM = 81;
constexpr int REFUSED_SIZE_VM = 57;
const char operator_script[] = "0\nn\nn\n1\n";
const char vm_request[] = "$3 kim 10.0.0.7 stud pw1234";

void set_receive_wait(int fd, int seconds)
{
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A student who asks again as soon as the answer comes, until stop.
void keep_asking(int fd, int n, const std::atomic<bool> *stop, std::atomic<int> *answered)
{
    std::string request = "$3 busy" + std::to_string(n) + " 10.0.0.3 b pw";
    char reply[128];
    while (!stop->load()) {
        if (!send_message(fd, request.c_str(), request.size() + 1) ||
            recv_reply(fd, reply, sizeof reply) <= 0)
            return;
        (*answered)++;
    }
}

// Refuses every "$3" with a line every 0.1 s until stop, and then until every
// busy student has had its last answer, so that none is left waiting.
void answer_steadily(int console, const std::atomic<bool> *stop, const std::atomic<int> *left)
{
    while (!stop->load() || left->load() > 0) {
        if (write(console, "1\n", 2) != 2)
            return;
        sleep_us(OPERATOR_PAUSE_US);
    }
}

} // namespace

bool count_printed(prompt_count *c)
{
    static const char prompt[] = "(0)ok, (1)error ? ";
    // The newcomer's dialogue shows this before its prompt.
    static const char newcomer[] = "=[$3 newcomer ";
    constexpr std::size_t len = sizeof prompt - 1;
    constexpr std::size_t newcomer_len = sizeof newcomer - 1;
    static_assert(newcomer_len <= len, "one kept tail serves both texts");
    std::lock_guard<std::mutex> hold(c->lock);
    for (;;) {
        ssize_t n = read(c->fd, c->buf + c->kept, sizeof c->buf - c->kept);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == EAGAIN;
        if (n == 0)
            return false;
        std::size_t have = c->kept + static_cast<std::size_t>(n);
        for (std::size_t i = 0; i + newcomer_len <= have; i++) {
            if (i + len <= have && std::memcmp(c->buf + i, prompt, len) == 0)
                c->count++;
            // One found again in the next read's kept tail sets the same number.
            if (std::memcmp(c->buf + i, newcomer, newcomer_len) == 0)
                c->newcomer_prompt = c->count + 1;
        }
        c->kept = have < len - 1 ? have : len - 1;
        std::memmove(c->buf, c->buf + have - c->kept, c->kept);
    }
}

int prompts_now(prompt_count *c)
{
    count_printed(c);
    std::lock_guard<std::mutex> hold(c->lock);
    return c->count;
}

// The number of the newcomer's latest prompt, once it has been read.
int newcomer_prompt_now(prompt_count *c)
{
    count_printed(c);
    std::lock_guard<std::mutex> hold(c->lock);
    return c->newcomer_prompt;
}

bool measure_newcomer(int port, int console, prompt_count *prompts, newcomer_figures *out)
{
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, left{BUSY};
    int fds[BUSY];
    std::vector<std::thread> busy;
    bool ok = true;
    for (int i = 0; i < BUSY; i++) {
        fds[i] = connect_student(port);
        ok = ok && fds[i] >= 0;
    }
    if (ok) {
        for (int i = 0; i < BUSY; i++) {
            set_receive_wait(fds[i], NEWCOMER_WAIT_S);
            busy.emplace_back([&, i] {
                keep_asking(fds[i], i, &stop, &answered);
                left--;
            });
        }
    }
    std::thread op(answer_steadily, console, &stop, &left);
    // Steady once every busy student has been answered twice, in all.
    double t0 = now_us();
    while (ok && answered.load() < 2 * BUSY && now_us() - t0 < 30e6)
        sleep_us(10000);
    ok = ok && answered.load() >= 2 * BUSY;
    std::vector<double> dialogues, seconds;
    const char request[] = "$3 newcomer 10.0.0.4 n pw";
    for (int k = 0; k < NEWCOMERS && ok; k++) {
        int fd = connect_student(port);
        char reply[128];
        if (fd < 0)
            break;
        set_receive_wait(fd, NEWCOMER_WAIT_S);
        int before = prompts_now(prompts);
        double start = now_us();
        ok = send_message(fd, request, sizeof request) &&
             recv_reply(fd, reply, sizeof reply) == REFUSED_SIZE_VM;
        double waited = now_us() - start;
        // In a steady stream one dialogue is always in progress when the
        // newcomer asks: what counts is those begun after, its own included.
        // (Replies leave after the lock is given up, so counting the busy
        // students' replies would count one still in flight.)
        // Up to its own prompt: the next dialogue may have begun before its
        // reply arrived.
        int count = newcomer_prompt_now(prompts) - before;
        close(fd);
        if (ok) {
            dialogues.push_back(count);
            seconds.push_back(waited / 1e6);
            out->dialogues_most = count > out->dialogues_most ? count : out->dialogues_most;
            out->seconds_most = waited / 1e6 > out->seconds_most ? waited / 1e6 : out->seconds_most;
        }
        sleep_us(300000);
    }
    stop = true;
    for (auto &t : busy)
        t.join();
    left = 0;
    op.join();
    for (int i = 0; i < BUSY; i++) {
        if (fds[i] >= 0)
            close(fds[i]);
    }
    if (!ok || dialogues.empty())
        return false;
    out->dialogues_median = stats_of(&dialogues).median;
    out->seconds_median = stats_of(&seconds).median;
    return true;
}

namespace {

// One "$3" dialogue answered at once, as in figure 2; its time, or -1.
double timed_dialogue(int console, int fd)
{
    char reply[128];
    double t0 = now_us();
    if (write(console, operator_script, sizeof operator_script - 1) !=
            static_cast<ssize_t>(sizeof operator_script - 1) ||
        !send_message(fd, vm_request, sizeof vm_request) ||
        recv_reply(fd, reply, sizeof reply) != REPLY_SIZE_VM)
        return -1;
    return now_us() - t0;
}

bool timed_dialogues(int console, int fd, std::vector<double> *us)
{
    for (int i = 0; i < DIALOGUES; i++) {
        double t = timed_dialogue(console, fd);
        if (t < 0)
            return false;
        us->push_back(t);
    }
    return true;
}

// A student who reads nothing: its requests (a name too long, refused
// without the operator) flood the station until the replies it never reads
// fill both sides' buffers and the station's send waits.
struct non_reader {
    int fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<double> last_sent{0};
    std::thread sender;
};

void flood(non_reader *h)
{
    std::string request = "$3 " + std::string(60, 'k') + " 10.0.0.5 r pw";
    request.resize(99, ' ');
    while (!h->stop.load()) {
        if (send(h->fd, request.c_str(), request.size() + 1, MSG_NOSIGNAL) > 0)
            h->last_sent = now_us();
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return;
    }
}

bool start_non_reader(int port, non_reader *h)
{
    h->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 1024;
    setsockopt(h->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval tv{0, 200000};
    setsockopt(h->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(h->fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        return false;
    h->last_sent = now_us();
    h->sender = std::thread(flood, h);
    // Stuck: the station has taken nothing more from it for half a second.
    double t0 = now_us();
    while (now_us() - h->last_sent.load() < 500000) {
        if (now_us() - t0 > 30e6)
            return false;
        sleep_us(20000);
    }
    return true;
}

void stop_non_reader(non_reader *h)
{
    h->stop = true;
    if (h->sender.joinable())
        h->sender.join();
    if (h->fd >= 0)
        close(h->fd);
}

} // namespace

bool measure_non_reader(int port, int console, non_reader_figures *out)
{
    int fd = connect_student(port);
    if (fd < 0)
        return false;
    set_receive_wait(fd, 30);
    std::vector<double> alone, beside;
    non_reader h;
    bool ok = timed_dialogues(console, fd, &alone) && start_non_reader(port, &h) &&
              timed_dialogues(console, fd, &beside);
    stop_non_reader(&h);
    close(fd);
    if (!ok)
        return false;
    out->alone_us = stats_of(&alone).median;
    sample_stats b = stats_of(&beside);
    out->beside_us = b.median;
    out->beside_most_us = beside.back();
    return true;
}
