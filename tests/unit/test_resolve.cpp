// The system's resolver, bounded: a lookup that answers in time gives its
// address; lookups abandoned at once free their slots when they end, so the
// table of slots never runs out for good.

#include "pf_resolve.h"
#include "pf_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

TEST(Resolve, LocalhostInTime)
{
    std::uint32_t addr = 0;
    ASSERT_EQ(pf_resolve_within("localhost", &addr, 5000), 0);
    const unsigned char loopback[4] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(&addr, loopback, 4), 0);
}

TEST(Resolve, NameTooLong)
{
    char name[PF_RESOLVE_NAME_SIZE + 1];
    std::memset(name, 'a', sizeof name - 1);
    name[sizeof name - 1] = '\0';
    std::uint32_t addr = 0;
    EXPECT_EQ(pf_resolve_within(name, &addr, 1000), -1);
}

TEST(Resolve, AbandonedLookupsFreeTheirSlots)
{
    std::uint32_t addr = 0;
    // Far more abandoned lookups than there are slots: each either answers at
    // once or is abandoned; a full table says so and never blocks.
    for (int i = 0; i < 40; i++) {
        int rc = pf_resolve_within("localhost", &addr, 0);
        EXPECT_TRUE(rc == 0 || rc == PF_TIMED_OUT || rc == PF_RESOLVE_BUSY) << rc;
    }
    // Once the abandoned lookups have ended, a lookup in time works again.
    int rc = PF_RESOLVE_BUSY;
    for (int tries = 0; tries < 100 && rc != 0; tries++) {
        rc = pf_resolve_within("localhost", &addr, 2000);
        if (rc != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(rc, 0);
}

} // namespace
