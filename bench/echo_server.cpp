// The floor for the socket figures: a server with the station's own serving
// model and nothing else. One detached thread per connection, one receive of
// at most 100 bytes at a time, and for every chunk whose first token begins
// with "$" one fixed reply text with its zero byte, of the same size as the
// station's reply ("$3": 81 bytes, anything else: the 51-byte refusal).
//
//   gw-bench-echo <port>
//
// Listens on every local IPv4 address with the longest backlog (SOMAXCONN),
// as the station does.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char refusal[] = "error: <mode 3> ONLY permitted for now. try again.";
// 80 text bytes, the length of the station's longest "$3" reply.
const char vm_reply[] = "\n ok: your VM is registered in database.\n"
                        " 12345678901234567890123456789012345678";

static_assert(sizeof refusal == 51, "refusal reply size");
static_assert(sizeof vm_reply == 81, "vm reply size");

bool send_all(int fd, const char *p, std::size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

void answer(int fd, char *buf, int n)
{
    buf[n] = '\0';
    const char *p = buf;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    if (*p != '$')
        return;
    if (p[1] == '3')
        send_all(fd, vm_reply, sizeof vm_reply);
    else
        send_all(fd, refusal, sizeof refusal);
}

void *serve(void *arg)
{
    int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
    char buf[101];
    for (;;) {
        ssize_t n = recv(fd, buf, 100, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        answer(fd, buf, static_cast<int>(n));
    }
    close(fd);
    return nullptr;
}

int listen_on(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(s, SOMAXCONN) != 0) {
        std::perror("gw-bench-echo: listen");
        std::exit(1);
    }
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: gw-bench-echo <port>\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    int s = listen_on(std::atoi(argv[1]));
    for (;;) {
        int c = accept(s, nullptr, nullptr);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            std::perror("gw-bench-echo: accept");
            return 1;
        }
        pthread_t t;
        if (pthread_create(&t, nullptr, serve, reinterpret_cast<void *>(static_cast<std::intptr_t>(c))) != 0) {
            std::perror("gw-bench-echo: pthread_create");
            return 1;
        }
        pthread_detach(t);
    }
}
