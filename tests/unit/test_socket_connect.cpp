// A blocking connect that a signal interrupts: the attempt goes on in the
// system, and may even have succeeded by the time the caller looks again, so
// the connection must still be reported as made. And what a failed socket
// call says: its name and the system's reason, in the caller's buffer.

#include "pf_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Set once the listener has accepted the interrupted attempt's connection.
std::atomic<bool> accepted{false};

// Holds the interrupted thread until the connection is made (10 s at most),
// so that the caller only looks again once the attempt has succeeded.
void hold_until_accepted(int)
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (accepted.load() || now.tv_sec - start.tv_sec > 10)
            return;
    }
}

struct attempt {
    pf_socket s = PF_NO_SOCKET;
    std::uint16_t port = 0;
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    int result = -2;
};

void *connect_now(void *arg)
{
    attempt *a = static_cast<attempt *>(arg);
    a->started = true;
    a->result = pf_connect(a->s, pf_inet_addr("127.0.0.1"), a->port);
    a->done = true;
    return nullptr;
}

// Accepts one connection if one waits; true when it did.
bool accept_one(int listener)
{
    pollfd p{};
    p.fd = listener;
    p.events = POLLIN;
    if (poll(&p, 1, 10) != 1)
        return false;
    int c = accept(listener, nullptr, nullptr);
    if (c < 0)
        return false;
    close(c);
    return true;
}

TEST(Connect, InterruptedConnectStillConnects)
{
    // Without SA_RESTART, so that the blocked connect returns EINTR.
    struct sigaction hold {};
    hold.sa_handler = hold_until_accepted;
    sigemptyset(&hold.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGUSR1, &hold, &before), 0);

    // A listener whose queue is full drops new connection attempts, so the
    // next connect waits for its retry, which the drained queue then accepts.
    pf_socket listener = pf_tcp_socket();
    ASSERT_NE(listener, PF_NO_SOCKET);
    ASSERT_EQ(pf_bind_any(listener, 0), 0);
    ASSERT_EQ(listen(static_cast<int>(listener), 0), 0);
    int port = pf_local_port(listener);
    pf_socket filler = pf_tcp_socket();
    ASSERT_EQ(pf_connect(filler, pf_inet_addr("127.0.0.1"), static_cast<std::uint16_t>(port)), 0);

    attempt a;
    a.s = pf_tcp_socket();
    a.port = static_cast<std::uint16_t>(port);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, connect_now, &a), 0);
    while (!a.started)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pthread_kill(t, SIGUSR1);
    int listen_fd = static_cast<int>(listener);
    ASSERT_TRUE(accept_one(listen_fd)) << "the first connection was not queued";
    // The retry comes after a second or so; 20 s is far beyond it.
    for (int i = 0; i < 2000 && !accepted; i++)
        accepted = accept_one(listen_fd);
    EXPECT_TRUE(accepted.load());
    for (int i = 0; i < 2000 && !a.done; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!a.done)
        shutdown(static_cast<int>(a.s), SHUT_RDWR);
    pthread_join(t, nullptr);
    EXPECT_EQ(a.result, 0) << "an interrupted connect that went on to succeed was given up";

    pf_close(a.s);
    pf_close(filler);
    pf_close(listener);
    sigaction(SIGUSR1, &before, nullptr);
}

TEST(SocketErrors, AFailedCallNamesItselfAndTheSystemsReason)
{
    pf_socket taken = pf_tcp_socket();
    ASSERT_NE(taken, PF_NO_SOCKET);
    ASSERT_EQ(pf_bind_any(taken, 0), 0);
    ASSERT_EQ(pf_listen(taken, 1), 0);
    auto port = static_cast<std::uint16_t>(pf_local_port(taken));

    char err[PF_ERR_LEN] = "";
    pf_socket second = pf_tcp_socket(err);
    ASSERT_NE(second, PF_NO_SOCKET) << err;
    EXPECT_EQ(pf_bind_any(second, port, err), -1);
    EXPECT_STREQ(err, "bind: Address already in use");
    EXPECT_STREQ(pf_err_reason(err), "Address already in use");
    pf_close(second);

    // A port nobody listens on any more: the refusal and its words.
    pf_close(taken);
    pf_socket s = pf_tcp_socket();
    EXPECT_EQ(pf_connect(s, pf_inet_addr("127.0.0.1"), port, err), -1);
    EXPECT_STREQ(err, "connect: Connection refused");
    pf_close(s);
    s = pf_tcp_socket();
    EXPECT_EQ(pf_connect_within(s, pf_inet_addr("127.0.0.1"), port, 5000, err), -1);
    EXPECT_STREQ(err, "connect: Connection refused");
    pf_close(s);

    EXPECT_STREQ(pf_err_reason("no call named"), "no call named");
}

}  // namespace
