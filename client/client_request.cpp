/*
 * Turns typed lines into "$1", "$2" and "$3" requests and received bytes into printable text. For
 * the two prompts, take_tokens splits the line into fixed-size fields, snprintf joins them into
 * the message and check_composed measures the result. A reply goes the other way:
 * client_reply_whole tells when receiving may stop, client_end_reply must then place the zero
 * byte, and only after that can client_show_reply and client_reply_is_ok read it as a string. No
 * state is kept between calls.
 */
#include "client_request.h"

#include "protocol.h"

#include <cstdio>
#include <cstring>

namespace {

// One destination for take_tokens; size counts the zero byte, so a token may have at most size - 1
// bytes.
struct token_field {
    char *text;
    std::size_t size;
};

enum take_result { TAKE_OK, TAKE_TOO_FEW, TAKE_TOO_MANY, TAKE_TOO_LONG };

// Empties every field first, so a short answer can never leave a value from an
// earlier one behind, then copies the count tokens of line in order. A wrong
// number of tokens is told before a token too long for its field, which
// *failed then names.
take_result take_tokens(const char *line, token_field *fields, int count, int *failed)
{
    for (int i = 0; i < count; i++)
        fields[i].text[0] = '\0';
    take_result result = TAKE_OK;
    std::size_t pos = 0;
    for (int i = 0; i < count; i++) {
        std::size_t start = 0;
        std::size_t len = 0;
        if (!proto_next_token(line, &pos, &start, &len))
            return TAKE_TOO_FEW;
        if (len >= fields[i].size) {
            if (result == TAKE_OK)
                *failed = i;
            // The scan goes on because a wrong count outranks a long token: with four fields, a
            // 25-byte name and two more tokens give TAKE_TOO_FEW.
            result = TAKE_TOO_LONG;
            continue;
        }
        std::memcpy(fields[i].text, line + start, len);
        fields[i].text[len] = '\0';
    }
    std::size_t start = 0;
    std::size_t len = 0;
    if (proto_next_token(line, &pos, &start, &len))
        return TAKE_TOO_MANY;
    return result;
}

// Checks a composed request against the station's one receive; snprintf's
// result is the length it wanted, so a cut request is caught here too.
client_answer check_composed(int n, char *message, std::size_t size)
{
    if (n < 0 || static_cast<std::size_t>(n) >= size || n > PROTO_REQUEST_TEXT_MAX) {
        // snprintf leaves the cut text behind; emptying it keeps part of a request from being
        // sent.
        message[0] = '\0';
        return ANSWER_REQUEST_TOO_LONG;
    }
    return ANSWER_OK;
}

}  // namespace

int client_menu_choice(const char *line, std::size_t len)
{
    // Testing the first byte before parsing refuses a blank or a sign, whatever the integer reader
    // accepts; the range test below then catches "10", whose first digit passes.
    if (len == 0 || line[0] < '1' || line[0] > '9')
        return 0;
    int value = 0;
    if (!proto_leading_integer(line, len, &value) || value < 1 || value > 9)
        return 0;
    return value;
}

int client_form_name(char *out, std::size_t size, const char *arg)
{
    int n = std::snprintf(out, size, "[%s]", arg);
    // With a 40-byte out, a 37-byte arg gives n = 39 and fits, while 38 bytes give n = 40 and are
    // refused.
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        if (size > 0)
            out[0] = '\0';
        return -1;
    }
    return 0;
}

std::uint16_t client_port_value(const char *text)
{
    std::size_t i = 0;
    while (proto_is_space(text[i]))
        i++;
    bool negative = text[i] == '-';
    if (text[i] == '+' || text[i] == '-')
        i++;
    unsigned value = 0;
    // Masking at each digit keeps the low 16 bits without overflow, however long the number:
    // "65616" ends as 80.
    for (; text[i] >= '0' && text[i] <= '9'; i++)
        value = (value * 10 + static_cast<unsigned>(text[i] - '0')) & 0xFFFFu;
    // Negation wraps within 16 bits, so "-1" becomes 65535 and "-0" stays 0.
    if (negative)
        value = (0x10000u - value) & 0xFFFFu;
    return static_cast<std::uint16_t>(value);
}

client_answer client_build_registration(const char *line, const char *client_name,
                                        char *message, std::size_t size)
{
    char label[CLIENT_TOKEN_SIZE];
    char address[CLIENT_TOKEN_SIZE];
    token_field fields[] = {{label, sizeof label}, {address, sizeof address}};
    message[0] = '\0';
    int failed = 0;
    take_result taken = take_tokens(line, fields, 2, &failed);
    if (taken == TAKE_TOO_FEW)
        return ANSWER_TOO_FEW;
    if (taken == TAKE_TOO_MANY)
        return ANSWER_TOO_MANY;
    if (taken == TAKE_TOO_LONG)
        return ANSWER_REQUEST_TOO_LONG;
    int n = std::snprintf(message, size, "$1 %s %s %s", client_name, label, address);
    return check_composed(n, message, size);
}

client_answer client_build_vm_check(const char *line, char *message, std::size_t size)
{
    char name[CLIENT_STUDENT_NAME_SIZE];
    char address[CLIENT_TOKEN_SIZE];
    char login[CLIENT_TOKEN_SIZE];
    char password[CLIENT_TOKEN_SIZE];
    token_field fields[] = {
        {name, sizeof name}, {address, sizeof address},
        {login, sizeof login}, {password, sizeof password}};
    message[0] = '\0';
    int failed = 0;
    take_result taken = take_tokens(line, fields, 4, &failed);
    // Each outcome is stored rather than returned at once, so that every path reaches the wipe of
    // the password copy.
    client_answer result = ANSWER_OK;
    if (taken == TAKE_TOO_FEW)
        result = ANSWER_TOO_FEW;
    else if (taken == TAKE_TOO_MANY)
        result = ANSWER_TOO_MANY;
    else if (taken == TAKE_TOO_LONG)
        result = failed == 0 ? ANSWER_NAME_TOO_LONG : ANSWER_REQUEST_TOO_LONG;
    else
        result = check_composed(std::snprintf(message, size, "$3 %s %s %s %s", name, address,
                                              login, password),
                                message, size);
    client_wipe(password, sizeof password);
    return result;
}

bool client_build_web_check(char *message, std::size_t size)
{
    if (size < 3)
        return false;
    std::memcpy(message, "$2", 3);
    return true;
}

void client_end_reply(char *message, std::size_t size, int received)
{
    if (size == 0)
        return;
    // A negative count must become 0 before the cast; as a huge unsigned value it would be clamped
    // to size - 1 and show stale bytes.
    std::size_t end = received < 0 ? 0 : static_cast<std::size_t>(received);
    if (end > size - 1)
        end = size - 1;
    message[end] = '\0';
}

bool client_reply_whole(const char *message, std::size_t received)
{
    // The search covers only received bytes, so zeros already in the buffer do not pass for the
    // end of the reply.
    return received >= static_cast<std::size_t>(PROTO_CLIENT_RECV_MAX) ||
           std::memchr(message, '\0', received) != nullptr;
}

void client_show_reply(const char *reply, char *out, std::size_t size)
{
    std::size_t o = 0;
    for (const char *p = reply; *p != '\0'; p++) {
        // Where char is signed, a byte from 0x80 up would compare below 0x20 and Korean text would
        // be escaped.
        auto c = static_cast<unsigned char>(*p);
        bool control = (c < 0x20 && c != '\n') || c == 0x7F;
        std::size_t width = control ? 4 : 1;
        // A byte's form goes in whole or not at all, with one byte left for the zero: in 5 bytes
        // an escape fits at o = 0 but not at o = 1.
        if (o + width >= size)
            break;
        if (control)
            std::snprintf(out + o, 5, "\\x%02X", c);
        else
            out[o] = *p;
        o += width;
    }
    if (size > 0)
        out[o] = '\0';
}

bool client_port_plain(const char *text)
{
    unsigned long value = 0;
    std::size_t i = 0;
    // Six digits are enough to pass 65535 and cannot overflow; a seventh stays unread and fails
    // the end-of-text test.
    for (; text[i] >= '0' && text[i] <= '9' && i < 6; i++)
        value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    return i > 0 && text[i] == '\0' && value >= 1 && value <= 65535;
}

bool client_reply_is_ok(const char *reply)
{
    // An empty reply stops at the first comparison, and text after the two letters does not
    // matter.
    return reply[0] == 'o' && reply[1] == 'k';
}

void client_wipe(void *buf, std::size_t size)
{
    // Written through volatile so that the compiler keeps a store to a buffer
    // that is about to go out of use.
    volatile unsigned char *p = static_cast<volatile unsigned char *>(buf);
    for (std::size_t i = 0; i < size; i++)
        p[i] = 0;
}
