// The dispatcher's table: what is ignored, refused or handed on, under each option.

#include "station_fakes.h"

#include "pf_process.h"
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
        use_fake_room_with_tools(&room);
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

// Every console read and every launch of a dialogue happen with the station
// lock held; its reply leaves after the lock is given up, and the lock is
// free once the request is handled. One request of each kind, each up to its
// verdict.
TEST_F(Dispatch, ADialogueHoldsTheLockUntilItsReply)
{
    const struct {
        const char *request;
        const char *typed;
        std::size_t launches;
    } cases[] = {
        {"$1 [kim] web1 10.0.0.7", "1\n", 0},     // refused by the operator: no DNS link needed
        {"$2", "n\nn\n1\n", 2},
        {"$3 kim 10.0.0.7 lee pw", "0\nn\nn\n1\n", 2},
    };
    for (const auto &c : cases) {
        room = fake_room{};
        room.console_in = c.typed;
        use_fake_room(&room);
        chunk(c.request, 1);
        EXPECT_FALSE(pf_lock_held()) << c.request;
        ASSERT_FALSE(room.locked_at_read.empty()) << c.request;
        for (bool held : room.locked_at_read)
            EXPECT_TRUE(held) << c.request << ": a console read without the lock";
        EXPECT_EQ(room.locked_at_launch.size(), c.launches) << c.request << "\n" << room.console_out;
        for (bool held : room.locked_at_launch)
            EXPECT_TRUE(held) << c.request << ": a launch without the lock";
        ASSERT_EQ(room.locked_at_send.size(), 1u) << c.request;
        EXPECT_FALSE(room.locked_at_send[0]) << c.request << ": the reply waits with the lock";
    }
}

TEST_F(Dispatch, SshPasswordGoesBesideTheArgumentsWhereThePlatformSaysSo)
{
    room.console_in = "0\nn\nn\n1\n";
    chunk("$3 kim 1.2.3.4 lee Pw-Secret-123", 3);
    ASSERT_EQ(room.launches.size(), 2u);
    ASSERT_EQ(room.secrets.size(), 2u);
    EXPECT_EQ(room.secrets[0], nullptr) << "the browser gets no secret";
    if (pf_secret_on_pipe()) {
        EXPECT_EQ(room.launches[1],
                  (std::vector<std::string>{"/s", "-newtab", "kim", "-url", "ssh://lee@1.2.3.4:8022"}));
        EXPECT_STREQ(room.secrets[1], "Pw-Secret-123");
    } else {
        EXPECT_EQ(room.launches[1][4], "ssh://lee:Pw-Secret-123@1.2.3.4:8022");
        EXPECT_EQ(room.secrets[1], nullptr);
    }
    EXPECT_EQ(room.console_out.find("Pw-Secret-123"), std::string::npos);
}

// Which request texts the handlers refuse without asking, byte by byte.
TEST(RequestText, ControlBytesAndBadCodePage949AreUnfit)
{
    const struct {
        const char *text;
        const char *why;  // nullptr: fit
    } cases[] = {
        {"$3 kim 10.0.0.7 kim pw", nullptr},
        {"$3\tkim \t 10.0.0.7", nullptr},                  // tab and blank are separators
        {"$3 \xc8\xab\xb1\xe6\xb5\xbf 10.0.0.7", nullptr},  // whole Korean syllables
        {"$3 \x81\x41", nullptr},                          // beyond EUC-KR, still code page 949
        {"", nullptr},
        {"$3 a\x01", "the request holds a control byte"},
        {"$3 a\x08\x08", "the request holds a control byte"},
        {"$3 \x1b[2J", "the request holds a control byte"},
        {"$3 a\rb", "the request holds a control byte"},
        {"$3 a\nb", "the request holds a control byte"},
        {"$3 a\x0b\x0c", "the request holds a control byte"},
        {"$3 a\x1f", "the request holds a control byte"},
        {"$3 a\x7f", "the request holds a control byte"},
        {"$3 x\xb0", "the request is not well-formed code page 949"},
        {"$3 x\xb0 y", "the request is not well-formed code page 949"},
        {"$3 \xff", "the request is not well-formed code page 949"},
        {"$3 \xa2\xe8", "the request is not well-formed code page 949"},  // unassigned pair
    };
    for (const auto &c : cases) {
        const char *why = request_unfit(c.text);
        EXPECT_STREQ(why, c.why) << c.text;
    }
}

} // namespace
