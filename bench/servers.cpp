// The servers under test in gw-bench (see servers.h): starting and stopping
// the station and the floor server, the room filled and emptied, the "$3"
// dialogue and the stand-in run.
#include "servers.h"

#include "support.h"

std::string view_dir = "/tmp";

std::string room_entry(const char *file)
{
    return "GRADEWELL_ROOM=" + view_dir + "/" + file;
}

namespace {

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

} // namespace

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

// The operator's whole answer goes in at once; the console readers take
// the lines as they come. Timed from the request to the whole reply.
bool station_dialogue(const server *s, int fd, double *us, const char *request)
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
