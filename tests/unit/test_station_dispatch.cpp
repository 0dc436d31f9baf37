// The dispatcher's table: what is ignored, refused or handed on, under each option.

#include "station_fakes.h"

#include "pf_thread.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// 50 text bytes and the zero byte.
const std::string refusal("error: <mode 3> ONLY permitted for now. try again.", 51);

class Dispatch : public ::testing::Test {
protected:
    fake_room room;
    void SetUp() override
    {
        use_fake_room(&room);
        std::strcpy(settings.browser_path, "\"/b\"");
        std::strcpy(settings.ssh_client_path, "\"/s\"");
        std::strcpy(settings.domain, "netlab.example");
    }
    void chunk(const std::string &bytes, int option)
    {
        settings.option = option;
        char buf[101];
        std::memcpy(buf, bytes.data(), bytes.size());
        dispatch_request(buf, static_cast<int>(bytes.size()), 0, 7);
    }
};

TEST_F(Dispatch, NonRequestsAreIgnoredUnderEveryOption)
{
    const std::string chunks[] = {"hello there", "   ", std::string("\0$3 a", 5), "x$3"};
    for (int option = 1; option <= 3; option++) {
        for (const auto &c : chunks) {
            chunk(c, option);
            EXPECT_TRUE(room.replies.empty()) << c;
            EXPECT_EQ(room.console_out, "") << c;
        }
    }
}

TEST_F(Dispatch, OptionThreeRefusesEverythingButVmCheck)
{
    for (const char *c : {"$", "$7", "$1 [a] b c", "$2", "  $2x"}) {
        room.replies.clear();
        chunk(c, 3);
        ASSERT_EQ(room.replies.size(), 1u) << c;
        EXPECT_EQ(room.replies[0], refusal) << c;
        EXPECT_EQ(room.console_out, "");
    }
}

TEST_F(Dispatch, UnknownCommandsAreIgnoredUnderOptionsOneAndTwo)
{
    for (int option : {1, 2}) {
        for (const char *c : {"$", "$7", "$$", "$0 a"}) {
            chunk(c, option);
            EXPECT_TRUE(room.replies.empty()) << c;
        }
    }
}

TEST_F(Dispatch, CommandTokenWithLettersAttachedIsHandled)
{
    room.console_in = "1\n";
    chunk(" $3abc a b c d", 3);
    ASSERT_EQ(room.replies.size(), 1u);
    EXPECT_EQ(room.replies[0],
              std::string("\n error:Virtual Machine data is bad. try another value.\n") + '\0');
    EXPECT_NE(room.console_out.find("[ $3abc a b c ********]"), std::string::npos)
        << room.console_out;
}

TEST_F(Dispatch, ADialogueHoldsTheLockUntilItsReply)
{
    room.console_in = "1\n";
    chunk("$3 a b c d", 1);
    EXPECT_FALSE(pf_lock_held());
}

} // namespace
