// The operator console readers over scripted console bytes.

#include "station_fakes.h"

#include <gtest/gtest.h>

namespace {

class Console : public ::testing::Test {
protected:
    fake_room room;
    // Leaves a dialogue without a reply or the console's end, as a handler's end would.
    static void end_dialogue_for_tests()
    {
        static const dialogue_row row = {REQUEST_WEB, 0,       nullptr,      nullptr,
                                         nullptr,    nullptr, OUTCOME_LEFT, LEFT_DETAIL};
        skip_dialogue(&row);
    }
    void type(const std::string &bytes)
    {
        room = fake_room{};
        room.console_in = bytes;
        use_fake_room(&room);
    }
};

TEST_F(Console, ApprovalAcceptsOnlyZero)
{
    struct {
        const char *typed;
        bool approved;
    } const cases[] = {
        {"0\n", true},  {"00\n", true}, {"+0\n", true}, {"-0\n", true}, {"\n\n  0\n", true},
        {"1\n", false}, {"2\n", false}, {"-1\n", false}, {"x\n", false}, {"", false},
    };
    for (const auto &c : cases) {
        type(c.typed);
        EXPECT_EQ(ask_approval("? "), c.approved) << c.typed;
        EXPECT_EQ(room.console_out, "? ") << "the prompt is shown once";
    }
}

TEST_F(Console, IntegerLeavesTheRestOfTheLineForTheNextRead)
{
    type("0n\n");
    int v = -1;
    ASSERT_TRUE(read_console_integer(&v));
    EXPECT_EQ(v, 0);
    char line[CONSOLE_LINE_SIZE];
    EXPECT_EQ(read_console_line(line), 2);
    EXPECT_STREQ(line, "n\n");
}

TEST_F(Console, ANonNumberIsDroppedWithItsLine)
{
    // Left unread, the word would refuse every later approval as well.
    type("yes please\n0\n");
    EXPECT_FALSE(ask_approval("? "));
    EXPECT_TRUE(ask_approval("? "));
}

// A dialogue's last answer ends its line: the next dialogue's first read
// drops the rest, and only then; within a dialogue the rest still counts.
TEST_F(Console, TheLastAnswersLineEndsWithItsDialogue)
{
    struct {
        const char *typed;   // the first dialogue's approval, then the next one's
        bool first, second;  // what each approval gave
    } const cases[] = {
        {"1 wrong address\n0\n", false, true},
        {"0 1\n0\n", true, true},
        {"1\n0\n", false, true},
        {"0\n\n1\n", true, false},      // an empty line answers nothing, as ever
        {"1 0", false, false},             // the console ends in the rest
    };
    for (const auto &c : cases) {
        type(c.typed);
        ASSERT_TRUE(begin_dialogue(7, 0, REQUEST_WEB));
        EXPECT_EQ(ask_approval("? "), c.first) << c.typed;
        end_dialogue_for_tests();
        ASSERT_TRUE(begin_dialogue(7, 0, REQUEST_WEB));
        EXPECT_EQ(ask_approval("? "), c.second) << c.typed;
        end_dialogue_for_tests();
    }
    // Inside one dialogue "0n" still ends the next launch pause at once.
    type("0n\n");
    ASSERT_TRUE(begin_dialogue(7, 0, REQUEST_WEB));
    EXPECT_TRUE(ask_approval("? "));
    EXPECT_TRUE(await_launch_line());
    end_dialogue_for_tests();
}

TEST_F(Console, LaunchPauseEndsOnlyAtALineBeginningWithN)
{
    type("\nN\n n\ny\nnext\n");
    EXPECT_TRUE(await_launch_line());
    EXPECT_EQ(room.console_pos, room.console_in.size());
    EXPECT_EQ(room.console_out, "") << "the pause prints nothing";
    type("\nN\ny\n");
    EXPECT_FALSE(await_launch_line()) << "the end of input ends the pause";
    EXPECT_TRUE(console_closed());
}

TEST_F(Console, LongLinesArriveIn99BytePieces)
{
    type(std::string(99, 'x') + std::string(50, 'n') + "\n");
    char line[CONSOLE_LINE_SIZE];
    EXPECT_EQ(read_console_line(line), 99);
    EXPECT_EQ(read_console_line(line), 51);
    EXPECT_EQ(line[0], 'n');
    EXPECT_EQ(read_console_line(line), -1);
}

TEST_F(Console, RereadingVerdictSkipsEverythingButOneToFour)
{
    type("0\n5\n-2\nword\n\n 3 and more\n");
    EXPECT_EQ(read_verdict_until_valid("? "), 3);
    EXPECT_EQ(room.console_out, "? ");
    type("2 good\n");
    EXPECT_EQ(read_verdict_until_valid("? "), 2);
    type("4x\n");
    EXPECT_EQ(read_verdict_until_valid("? "), 4);
    type("0\n9\n");
    EXPECT_EQ(read_verdict_until_valid("? "), 0) << "end of input gives no verdict";
}

TEST_F(Console, SingleReadVerdictHasNoSecondTry)
{
    type("7\n3\n");
    int v = 0;
    ASSERT_TRUE(read_verdict_once("? ", &v));
    EXPECT_EQ(v, 7);
    type("\n\nword\n");
    EXPECT_FALSE(read_verdict_once("? ", &v));
}

} // namespace
