// The station lock is first come, first served: threads that asked while it
// was held get it in the order they asked, whatever order the scheduler wakes
// them in, and pf_lock_first goes before all of them. Misuse ends the process
// with one line and status 1.

#include "pf_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace {

constexpr int QUEUED = 12;
constexpr int FIRST = 100;  // the number of a thread that asks with pf_lock_first

std::mutex order_guard;
std::vector<int> served;

unsigned take_in_turn(void *arg)
{
    int n = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
    if (n >= FIRST)
        (void)pf_lock_first();
    else
        pf_lock();
    {
        std::lock_guard<std::mutex> hold(order_guard);
        served.push_back(n);
    }
    pf_unlock();
    return 0;
}

// Waits (up to 10 s) until count threads wait for the lock.
bool waiting_reaches(int count)
{
    for (int i = 0; i < 10000 && pf_lock_waiting() < count; i++)
        pf_sleep_ms(1);
    return pf_lock_waiting() == count;
}

bool tried_and_took = true;

unsigned try_once(void *)
{
    tried_and_took = pf_lock_try();
    if (tried_and_took)
        pf_unlock();
    return 0;
}

pf_thread start(int n)
{
    return pf_thread_start(take_in_turn, reinterpret_cast<void *>(static_cast<std::intptr_t>(n)));
}

TEST(StationLock, WaitersAreServedInTheOrderTheyAsked)
{
    ASSERT_EQ(pf_lock_create(), 0);
    served.clear();
    pf_lock();
    std::vector<pf_thread> threads;
    std::vector<int> want;
    // Two who jump the queue among the others: first among themselves, too.
    for (int n = 0; n < QUEUED; n++) {
        int number = (n == 4 || n == 9) ? FIRST + n : n;
        threads.push_back(start(number));
        ASSERT_NE(threads.back(), PF_NO_THREAD);
        ASSERT_TRUE(waiting_reaches(n + 1)) << "thread " << number << " never waited";
    }
    want = {FIRST + 4, FIRST + 9, 0, 1, 2, 3, 5, 6, 7, 8, 10, 11};
    pf_thread trier = pf_thread_start(try_once, nullptr);
    ASSERT_NE(trier, PF_NO_THREAD);
    pf_thread_wait(trier);
    EXPECT_FALSE(tried_and_took) << "a try while others wait";
    pf_unlock();
    for (pf_thread t : threads)
        pf_thread_wait(t);
    EXPECT_EQ(served, want);
    EXPECT_EQ(pf_lock_waiting(), 0);
    EXPECT_TRUE(pf_lock_try());
    EXPECT_TRUE(pf_lock_held());
    pf_unlock();
}

unsigned long places[QUEUED];

unsigned wait_for_place(void *arg)
{
    int n = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
    pf_lock_wait(places[n]);
    {
        std::lock_guard<std::mutex> hold(order_guard);
        served.push_back(n);
    }
    pf_unlock();
    return 0;
}

// A place drawn is served in the order of the draw, whenever its thread
// comes to wait for it: the threads here wait last drawn first.
std::atomic<bool> holder_may_go{false};
std::atomic<bool> holder_holds{false};

unsigned hold_until_told(void *)
{
    pf_lock();
    holder_holds = true;
    while (!holder_may_go)
        pf_sleep_ms(1);
    pf_unlock();
    return 0;
}

TEST(StationLock, PlacesAreServedInTheOrderTheyWereDrawn)
{
    served.clear();
    pf_thread holder = pf_thread_start(hold_until_told, nullptr);
    ASSERT_NE(holder, PF_NO_THREAD);
    while (!holder_holds)
        pf_sleep_ms(1);
    for (int n = 0; n < QUEUED; n++)
        places[n] = pf_lock_draw();
    for (int n = 1; n < QUEUED; n++)
        EXPECT_EQ(places[n], places[n - 1] + 1) << "places are numbered in the line's order";
    std::vector<pf_thread> threads;
    std::vector<int> want;
    for (int n = QUEUED - 1; n >= 0; n--) {
        threads.push_back(
            pf_thread_start(wait_for_place, reinterpret_cast<void *>(static_cast<std::intptr_t>(n))));
        ASSERT_NE(threads.back(), PF_NO_THREAD);
    }
    for (int n = 0; n < QUEUED; n++)
        want.push_back(n);
    holder_may_go = true;
    pf_thread_wait(holder);
    for (pf_thread t : threads)
        pf_thread_wait(t);
    EXPECT_EQ(served, want);
    EXPECT_EQ(pf_lock_waiting(), 0);
}

TEST(StationLock, FirstTakesAFreeLockAtOnce)
{
    EXPECT_FALSE(pf_lock_first()) << "it had to wait for a free lock";
    EXPECT_TRUE(pf_lock_held());
    pf_unlock();
    EXPECT_FALSE(pf_lock_held());
}

unsigned give_up(void *)
{
    pf_unlock();
    return 0;
}

void required_here()
{
    pf_lock_required("required_here");
}

// Each misuse in a child process of its own: the line it says, and status 1.
TEST(StationLockDeathTest, MisuseEndsTheProcessWithOneLine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            pf_lock();
            pf_lock();
        },
        ::testing::ExitedWithCode(1), "^lock misused: taken twice by one thread\n$");
    EXPECT_EXIT(
        {
            pf_lock();
            (void)pf_lock_first();
        },
        ::testing::ExitedWithCode(1), "^lock misused: taken twice by one thread\n$");
    EXPECT_EXIT(
        {
            pf_lock();
            (void)pf_lock_try();
        },
        ::testing::ExitedWithCode(1), "^lock misused: taken twice by one thread\n$");
    EXPECT_EXIT(pf_unlock(), ::testing::ExitedWithCode(1),
                "^lock misused: given up by a thread that does not hold it\n$");
    EXPECT_EXIT(
        {
            pf_lock();
            pf_thread_wait(pf_thread_start(give_up, nullptr));
        },
        ::testing::ExitedWithCode(1), "^lock misused: given up by a thread that does not hold it\n$");
    EXPECT_EXIT(required_here(), ::testing::ExitedWithCode(1),
                "^lock misused: required_here runs only with the lock held\n$");
}

TEST(StationLock, ARequirementHeldGoesOn)
{
    pf_lock();
    required_here();
    EXPECT_TRUE(pf_lock_held());
    pf_unlock();
}

} // namespace
