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
    // Any refusal but the offered 1 is said, so a typo never refuses unseen;
    // the console's end is no answer at all.
    const std::string told = "? \n# refused: the answer was not 0, and only 0 approves\n";
    struct {
        const char *typed;
        bool approved;
        bool said;
    } const cases[] = {
        {"0\n", true, false},  {"00\n", true, false}, {"+0\n", true, false},
        {"-0\n", true, false}, {"\n\n  0\n", true, false}, {"1\n", false, false},
        {"01\n", false, false}, {"2\n", false, true}, {"-1\n", false, true},
        {"x\n", false, true},  {"o\n", false, true}, {"", false, false},
    };
    for (const auto &c : cases) {
        type(c.typed);
        EXPECT_EQ(ask_approval("? "), c.approved) << c.typed;
        EXPECT_EQ(room.console_out, c.said ? told : "? ") << "the prompt is shown once: " << c.typed;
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
    EXPECT_TRUE(await_launch_line("the page"));
    EXPECT_EQ(room.console_pos, room.console_in.size());
    EXPECT_EQ(room.console_out, "# type n and Enter to open the page\n")
        << "one line for the pause, however many lines it passes over";
    type("n\n");
    EXPECT_TRUE(await_launch_line("the page"));
    EXPECT_EQ(room.console_out, "") << "nothing passed over, nothing said";
    type("\nN\ny\n");
    EXPECT_FALSE(await_launch_line()) << "the end of input ends the pause";
    EXPECT_TRUE(console_closed());
}

// With a suggested verdict an empty line typed at the pause takes it; the
// rest of the approval's line ("0" and its line end) is no such line, and a
// line of blanks is no empty line.
TEST_F(Console, AnEmptyLineAtThePauseTakesASuggestion)
{
    struct {
        const char *typed;
        int suggested;
        launch_choice want;
        const char *said;
    } const cases[] = {
        {"\n", 2, LAUNCH_TAKE_SUGGESTION, ""},
        {"n\n", 2, LAUNCH_OPEN, ""},
        {"x\n\n", 2, LAUNCH_TAKE_SUGGESTION,
         "# type n and Enter to open the page, or Enter alone to give verdict 2\n"},
        {"  \nn\n", 1, LAUNCH_OPEN,
         "# type n and Enter to open the page, or Enter alone to give verdict 1\n"},
        {"\nn\n", 0, LAUNCH_OPEN, "# type n and Enter to open the page\n"},
        {"\n", 0, LAUNCH_CONSOLE_ENDED, "# type n and Enter to open the page\n"},
    };
    for (const auto &c : cases) {
        type(c.typed);
        EXPECT_EQ(await_launch_choice("the page", c.suggested), c.want) << c.typed;
        EXPECT_EQ(room.console_out, c.said) << c.typed;
    }
    // After an approval typed as 0 its line end is still unread: the pause
    // passes over it without a word and waits for a line typed there.
    for (const char *typed : {"0\n\n", "0 \nn\n", "0n\n"}) {
        type(typed);
        ASSERT_TRUE(begin_dialogue(7, 0, REQUEST_VM));
        EXPECT_TRUE(ask_approval("? "));
        launch_choice want = typed[1] == '\n' ? LAUNCH_TAKE_SUGGESTION : LAUNCH_OPEN;
        EXPECT_EQ(await_launch_choice("the page", 3), want) << typed;
        EXPECT_EQ(room.console_out, "? ") << typed;
        end_dialogue_for_tests();
    }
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
    std::string said = "? ";
    for (int i = 0; i < 5; i++)
        said += std::string(i == 0 ? "\n" : "") +
                "# not a verdict: type a number from 1 to 4 and Enter\n";
    EXPECT_EQ(room.console_out, said) << "each line passed over is said, the prompt not again";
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

// A suggested verdict: an empty line gives it, and says so; a number from
// anywhere overrides it; without one every input means what it always meant.
TEST_F(Console, AnEmptyLineAtTheVerdictPromptTakesASuggestion)
{
    struct {
        const char *typed;
        int suggested;
        bool got;
        int verdict;
        bool taken;
    } const once[] = {
        {"\n", 3, true, 3, true},   {"2\n", 3, true, 2, false}, {" \n4\n", 3, true, 4, false},
        {"\n1\n", 0, true, 1, false}, {"\n", 0, false, 0, false}, {"x\n", 1, false, 0, false},
    };
    for (const auto &c : once) {
        type(c.typed);
        int v = 0;
        bool taken = true;
        EXPECT_EQ(read_verdict_once("? ", &v, c.suggested, &taken), c.got) << c.typed;
        if (c.got) {
            EXPECT_EQ(v, c.verdict) << c.typed;
        }
        EXPECT_EQ(taken, c.taken) << c.typed;
        if (c.taken) {
            EXPECT_EQ(room.console_out, "? \n# verdict 3, as suggested\n");
        }
    }
    struct {
        const char *typed;
        int suggested;
        int verdict;
        bool taken;
    } const until_valid[] = {
        {"\n", 2, 2, true},     {"4\n", 2, 4, false}, {"x\n\n", 2, 2, true},
        {"\n3\n", 0, 3, false}, {"  \n1\n", 2, 1, false},
    };
    for (const auto &c : until_valid) {
        type(c.typed);
        bool taken = !c.taken;
        EXPECT_EQ(read_verdict_until_valid("? ", c.suggested, &taken), c.verdict) << c.typed;
        EXPECT_EQ(taken, c.taken) << c.typed;
    }
}

} // namespace
