// The servers under test in gw-bench (see servers.h): starting and stopping
// the station and the floor server, the room filled and emptied, the "$3"
// dialogue and the stand-in run.
#include "servers.h"

#include "support.h"

#include <poll.h>

std::string view_dir = "/tmp";

std::string room_entry(const char *file)
{
    return "GRADEWELL_ROOM=" + view_dir + "/" + file;
}

namespace {

// Reads and drops what the station prints, counting the approval prompts on
// the way (figure 8) until the station's output ends.
void drain_output(prompt_count *c)
{
    pollfd p{};
    p.fd = c->fd;
    p.events = POLLIN;
    while (poll(&p, 1, -1) >= 0 || errno == EINTR) {
        if (!count_printed(c))
            break;
    }
    close(c->fd);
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
    s->prompts.fd = out[0];
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL, 0) | O_NONBLOCK);
    s->drain = std::thread(drain_output, &s->prompts);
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
