// The pure part of the student client: menu choices, the answers to the two
// prompts, the requests built from them and the replies read back. Nothing here
// touches the console or the network, so every rule can be tested on its own.
#pragma once

#include <cstddef>
#include <cstdint>

// Field sizes in bytes, zero byte included.
constexpr std::size_t CLIENT_LINE_SIZE = 100;         // one console read: 99 bytes at most
constexpr std::size_t CLIENT_TOKEN_SIZE = 100;        // holds any token of one line
constexpr std::size_t CLIENT_STUDENT_NAME_SIZE = 20;  // nine Korean syllables
constexpr std::size_t CLIENT_NAME_SIZE = 40;          // "[" name "]"
constexpr std::size_t CLIENT_NAME_ARG_MAX = CLIENT_NAME_SIZE - 3;

// What came of an answer typed at a prompt.
enum client_answer {
    ANSWER_OK,              // the request is composed and may be sent
    ANSWER_TOO_FEW,         // fewer tokens than the prompt asks for
    ANSWER_TOO_MANY,        // more tokens than the prompt asks for
    ANSWER_NAME_TOO_LONG,   // the student name does not fit its field
    ANSWER_REQUEST_TOO_LONG // the request would not fit one station receive
};

// The menu choice at the start of line (len bytes): 1 to 9, or 0 when invalid.
// Valid only when the first byte is a digit 1..9 and the number read there
// lies in 1..9, so "3abc" is 3 while "10", " 1", "+1" and "" are invalid.
int client_menu_choice(const char *line, std::size_t len);

// Forms the client name "[" arg "]" into out (size bytes). Returns 0, or -1
// when it does not fit, leaving out empty.
int client_form_name(char *out, std::size_t size, const char *arg);

// The station port as the connect takes it: the leading decimal integer of
// text (blanks and one sign allowed, 0 when no digit follows), low 16 bits.
std::uint16_t client_port_value(const char *text);

// Builds "$1 <client name> <label> <address>" from the two tokens of line
// into message (size bytes). A line with a token more is refused rather than
// cut, since a blank typed inside a value would otherwise lose its end without
// a word. On anything but ANSWER_OK the message is left empty and nothing may
// be sent.
client_answer client_build_registration(const char *line, const char *client_name,
                                        char *message, std::size_t size);

// Builds "$3 <student name> <address> <login ID> <password>" from the four
// tokens of line into message, as client_build_registration does.
client_answer client_build_vm_check(const char *line, char *message, std::size_t size);

// Builds "$2" into message. Returns false only when size is below 3.
bool client_build_web_check(char *message, std::size_t size);

// Ends the received bytes of a reply as text: places a zero byte after the
// received count (clamped to size - 1), so no byte beyond them is ever shown.
void client_end_reply(char *message, std::size_t size, int received);

// True when the first received bytes of message hold the whole reply: its
// zero byte has come, or all the bytes a reply may take.
bool client_reply_whole(const char *message, std::size_t received);

// A reply's shown form: up to its zero byte, with every control byte but the
// line end (below 0x20, and 0x7F) as \xNN, so that no escape sequence, carriage
// return or backspace from the station reaches the terminal. out holds
// CLIENT_SHOWN_REPLY_SIZE bytes.
//   "ok\x1b[2J\r" -> "ok\x1B[2J\x0D"
constexpr std::size_t CLIENT_SHOWN_REPLY_SIZE = 4 * 119 + 1;
void client_show_reply(const char *reply, char *out, std::size_t size);

// True when text is a port as a user means one: decimal digits only, 1 to 65535.
bool client_port_plain(const char *text);

// True when the reply begins with the two lower-case letters "ok".
bool client_reply_is_ok(const char *reply);

// Overwrites size bytes so that a password does not outlive its request.
void client_wipe(void *buf, std::size_t size);
