// The student client's pure part: menu choices, request composition and its
// limits, the client name, the port conversion and reply handling.

#include "client_request.h"
#include "protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// "홍길동" in code page 949.
const std::string HONG = "\xc8\xab\xb1\xe6\xb5\xbf";

struct choice_case {
    const char *line;
    int choice;
};

// A choice is one digit from 1 to 9 at the very start, with no digit right after it: "3abc" gives
// 3 and "4 5" gives 4, but "12", "09" and " 1" give 0, meaning no choice.
const choice_case CHOICES[] = {
    {"1\n", 1}, {"2\n", 2}, {"9\n", 9}, {"3abc\n", 3}, {"4 5\n", 4}, {"7", 7},
    {"0\n", 0}, {"10\n", 0}, {"12\n", 0}, {" 1\n", 0}, {"+1\n", 0}, {"-1\n", 0},
    {"a\n", 0}, {"\n", 0}, {"", 0}, {"\t3\n", 0}, {"99999999999999999999\n", 0},
    {"09\n", 0}, {"\xb0\xa1\n", 0},
};

TEST(ClientMenuChoice, Table)
{
    for (const choice_case &c : CHOICES) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(client_menu_choice(c.line, std::strlen(c.line)), c.choice);
    }
}

TEST(ClientMenuChoice, ReadsOnlyTheGivenLength)
{
    // "1" followed by a digit outside the given length is still 1.
    EXPECT_EQ(client_menu_choice("15", 1), 1);
}

// One row for a request builder; the expected request is empty wherever the answer is not
// ANSWER_OK.
struct build_case {
    const char *what;
    std::string line;
    client_answer answer;
    std::string request;
};

// The buffer starts full of 'x', so an empty result means the builder itself wrote a zero byte at
// the start.
std::string registration_of(const std::string &line, const char *client_name,
                            client_answer *answer)
{
    char message[PROTO_CLIENT_MESSAGE_SIZE];
    std::memset(message, 'x', sizeof message);
    *answer = client_build_registration(line.c_str(), client_name, message, sizeof message);
    return message;
}

TEST(ClientRegistration, Table)
{
    const std::string label81(81, 'l');
    const build_case cases[] = {
        {"example", "abcd 10.0.0.1\n", ANSWER_OK, "$1 [abc] abcd 10.0.0.1"},
        {"third token refused", "abcd 10.0.0.1 more\n", ANSWER_TOO_MANY, ""},
        {"third token after white space", "abcd 10.0.0.1 \t x \r\n", ANSWER_TOO_MANY, ""},
        {"trailing white space is no token", "abcd 10.0.0.1 \t \r\n", ANSWER_OK,
         "$1 [abc] abcd 10.0.0.1"},
        {"too many wins over too long", std::string(150, 'a') + " b c", ANSWER_TOO_MANY, ""},
        {"tabs and blanks", " \tabcd\t 10.0.0.1 \r\n", ANSWER_OK, "$1 [abc] abcd 10.0.0.1"},
        {"99 bytes", label81 + " 10.0.0.1\n", ANSWER_OK, "$1 [abc] " + label81 + " 10.0.0.1"},
        {"100 bytes", label81 + "x 10.0.0.1\n", ANSWER_REQUEST_TOO_LONG, ""},
        {"one token", "abcd\n", ANSWER_TOO_FEW, ""},
        {"empty", "\n", ANSWER_TOO_FEW, ""},
        {"token longer than its field", std::string(150, 'a') + " b", ANSWER_REQUEST_TOO_LONG, ""},
    };
    for (const build_case &c : cases) {
        SCOPED_TRACE(c.what);
        client_answer answer;
        EXPECT_EQ(registration_of(c.line, "[abc]", &answer), c.request);
        EXPECT_EQ(answer, c.answer);
    }
    client_answer answer;
    EXPECT_EQ(registration_of("abcd 10.0.0.1", "[abc]", &answer).size() + 1, 23u);
}

TEST(ClientRegistration, ShortMessageBufferIsNeverOverrun)
{
    char message[16];
    char guard[8];
    std::memset(guard, 'g', sizeof guard);
    // With its zero byte this request needs 23 bytes and the buffer has 16, so it is refused
    // though far below 99 bytes, and the buffer holds an empty string instead of a cut request.
    EXPECT_EQ(client_build_registration("abcd 10.0.0.1", "[abc]", message, sizeof message),
              ANSWER_REQUEST_TOO_LONG);
    EXPECT_EQ(message[0], '\0');
    EXPECT_EQ(std::string(guard, sizeof guard), std::string(8, 'g'));
}

TEST(ClientVmCheck, Table)
{
    // Nine two-byte characters, 18 bytes. The name limit counts bytes, not characters: an added
    // 'a' makes 19 and passes, an added two-byte character makes 20 and is refused.
    const std::string nine = "\xb0\xa1\xb0\xa1\xb0\xa1\xb0\xa1\xb0\xa1\xb0\xa1\xb0\xa1\xb0\xa1\xb0\xa1";
    const std::string tail = " 10.0.0.7 kim pw";
    // The token count is judged before the name's length, so the same 20-byte name gives
    // ANSWER_TOO_MANY with five tokens, ANSWER_TOO_FEW with two and ANSWER_NAME_TOO_LONG with
    // four. In the length rows the text before the password takes 3 + 6 + 14 = 23 bytes, which
    // leaves 76 for the password within 99.
    const build_case cases[] = {
        {"example", HONG + tail + "\n", ANSWER_OK, "$3 " + HONG + tail},
        {"fifth token refused", HONG + tail + " more\n", ANSWER_TOO_MANY, ""},
        {"password with a blank", HONG + " 10.0.0.7 kim pass word\n", ANSWER_TOO_MANY, ""},
        {"too many wins over long name", nine + "\xb0\xa1" + tail + " x", ANSWER_TOO_MANY, ""},
        {"19-byte name", nine + "a" + tail, ANSWER_OK, "$3 " + nine + "a" + tail},
        {"20-byte name", nine + "\xb0\xa1" + tail, ANSWER_NAME_TOO_LONG, ""},
        {"three tokens", HONG + " 10.0.0.7 kim\n", ANSWER_TOO_FEW, ""},
        {"too few wins over long name", nine + "\xb0\xa1 1.2.3.4\n", ANSWER_TOO_FEW, ""},
        {"empty", "", ANSWER_TOO_FEW, ""},
        {"100 bytes", HONG + " 10.0.0.7 kim " + std::string(77, 'p'), ANSWER_REQUEST_TOO_LONG, ""},
        {"99 bytes", HONG + " 10.0.0.7 kim " + std::string(76, 'p'), ANSWER_OK,
         "$3 " + HONG + " 10.0.0.7 kim " + std::string(76, 'p')},
    };
    for (const build_case &c : cases) {
        SCOPED_TRACE(c.what);
        char message[PROTO_CLIENT_MESSAGE_SIZE];
        std::memset(message, 'x', sizeof message);
        EXPECT_EQ(client_build_vm_check(c.line.c_str(), message, sizeof message), c.answer);
        EXPECT_EQ(std::string(message), c.request);
        EXPECT_LE(std::strlen(message), static_cast<std::size_t>(PROTO_REQUEST_TEXT_MAX));
    }
}

TEST(ClientWebCheck, IsThreeBytes)
{
    char message[PROTO_CLIENT_MESSAGE_SIZE];
    ASSERT_TRUE(client_build_web_check(message, sizeof message));
    // Comparing by length takes in the closing zero byte. The two-byte buffer below has room for
    // "$2" but not for that byte, so the builder reports failure.
    EXPECT_EQ(std::string(message, 3), std::string("$2\0", 3));
    char tiny[2] = {'x', 'x'};
    EXPECT_FALSE(client_build_web_check(tiny, sizeof tiny));
}

TEST(ClientName, FitsOrIsRefused)
{
    char name[CLIENT_NAME_SIZE];
    ASSERT_EQ(client_form_name(name, sizeof name, "abc"), 0);
    EXPECT_STREQ(name, "[abc]");
    // 37 bytes and two brackets make 39, which still fits with the zero byte; 38 do not, and the
    // refusal empties the name so that the earlier one does not stay behind.
    ASSERT_EQ(client_form_name(name, sizeof name, std::string(37, 'n').c_str()), 0);
    EXPECT_EQ(std::strlen(name), 39u);
    EXPECT_EQ(client_form_name(name, sizeof name, std::string(38, 'n').c_str()), -1);
    EXPECT_STREQ(name, "");
    ASSERT_EQ(client_form_name(name, sizeof name, "a b"), 0);
    EXPECT_STREQ(name, "[a b]");
}

TEST(ClientPort, AsTheConnectTakesIt)
{
    // The number is reduced to its low 16 bits, so 70000 gives 70000 - 65536 = 4464 and -1 gives
    // 65535. Reading stops at the first byte that is no digit, and text without a number gives 0.
    const struct {
        const char *text;
        unsigned port;
    } cases[] = {
        {"5000", 5000}, {"65535", 65535}, {"65536", 0}, {"70000", 4464}, {"12ab", 12},
        {"ab", 0}, {"", 0}, {" 80", 80}, {"+80", 80}, {"-1", 65535},
        // Far beyond any integer type: still the low 16 bits, never an overflow.
        {"99999999999999999999", 65535},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(client_port_value(c.text), c.port);
    }
}

TEST(ClientReply, EndedAfterReceivedBytes)
{
    char message[PROTO_CLIENT_MESSAGE_SIZE];
    std::memset(message, 'x', sizeof message);
    std::memcpy(message, "ok", 2);
    client_end_reply(message, sizeof message, 2);
    EXPECT_STREQ(message, "ok");
    std::memset(message, 'y', sizeof message);
    // A full receive keeps all its bytes: the zero goes just past them, so the buffer needs at
    // least PROTO_CLIENT_RECV_MAX + 1 bytes.
    client_end_reply(message, sizeof message, PROTO_CLIENT_RECV_MAX);
    EXPECT_EQ(std::strlen(message), static_cast<std::size_t>(PROTO_CLIENT_RECV_MAX));
    client_end_reply(message, sizeof message, 500);
    EXPECT_EQ(std::strlen(message), sizeof message - 1);
}

TEST(ClientReply, OkIsLowerCaseOnly)
{
    const struct {
        const char *reply;
        bool ok;
    } cases[] = {
        {"ok", true}, {"ok: registered", true}, {"okay", true}, {"OK", false}, {"Ok", false},
        {"oK", false}, {"o", false}, {"", false}, {"error", false}, {" ok", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(client_reply_is_ok(c.reply), c.ok);
    }
}

TEST(ClientReply, WholeAtItsZeroByteOrItsLastByte)
{
    // A zero byte anywhere in the received bytes makes the reply whole, even with more after it;
    // without one, only the full PROTO_CLIENT_RECV_MAX bytes do. The explicit string lengths keep
    // the zero bytes in the rows.
    const struct {
        std::string received;
        bool whole;
    } cases[] = {
        {"o", false}, {std::string("ok\0", 3), true}, {std::string("\0", 1), true},
        {std::string("ab\0cd", 5), true}, {std::string(PROTO_CLIENT_RECV_MAX - 1, 'x'), false},
        {std::string(PROTO_CLIENT_RECV_MAX, 'x'), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.received));
        EXPECT_EQ(client_reply_whole(c.received.data(), c.received.size()), c.whole);
    }
}

TEST(ClientReply, ControlBytesShowAsEscapes)
{
    // A control byte becomes a backslash, an x and two upper-case hex digits, 0x7F, tab and
    // carriage return included; a line feed stays as it is.
    const struct {
        const char *reply;
        const char *shown;
    } cases[] = {
        {"ok done", "ok done"},
        {"a\nb", "a\nb"},
        {"\x1b[2J\r\b\x7f\t", "\\x1B[2J\\x0D\\x08\\x7F\\x09"},
        {"\xc8\xab\xb1\xe6 ok", "\xc8\xab\xb1\xe6 ok"},  // code page 949 passes
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        char shown[CLIENT_SHOWN_REPLY_SIZE];
        client_show_reply(c.reply, shown, sizeof shown);
        EXPECT_STREQ(shown, c.shown);
    }
    // The longest reply, all control bytes, fits whole.
    std::string worst(PROTO_CLIENT_RECV_MAX, '\x01');
    char shown[CLIENT_SHOWN_REPLY_SIZE];
    client_show_reply(worst.c_str(), shown, sizeof shown);
    EXPECT_EQ(std::strlen(shown), 4u * PROTO_CLIENT_RECV_MAX);
    // A small buffer is never overrun and never ends inside an escape.
    char small[6];
    // 'a', the four-byte escape and the zero byte fill all 6 bytes, so 'b' is left out. The
    // literal is in two parts because the compiler would otherwise read b as a further hex digit.
    client_show_reply("a\x01" "b", small, sizeof small);
    EXPECT_STREQ(small, "a\\x01");
}

// Stricter than client_port_value: "70000", "80x" and " 80" are refused here, while that function
// turns such text into some port number.
TEST(ClientPort, PlainOnlyFrom1To65535)
{
    const struct {
        const char *text;
        bool plain;
    } cases[] = {
        {"1", true}, {"45003", true}, {"65535", true}, {"0", false}, {"65536", false},
        {"70000", false}, {"notaport", false}, {"", false}, {"80x", false}, {" 80", false},
        {"-1", false}, {"+80", false}, {"1000000", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(client_port_plain(c.text), c.plain);
    }
}

}  // namespace
