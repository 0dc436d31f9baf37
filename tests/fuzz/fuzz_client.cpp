// Fuzzes the student client's parsing: the menu choice, the client name, the
// port argument, the two answers that become "$1" and "$3" requests, the end of
// a received reply, and the console line reader over a standard input held in
// memory. Each is checked against a reading written here; a composed request
// must also split on the station's side into exactly the tokens typed.
//
// Input: [name length] name, then the rest as a typed console line (cut at
// its first zero byte and to 99 bytes for the parsers; given whole, zero
// bytes included, to the line reader).

#include "fuzz_support.h"
#include "pf_console.h"

#include "client_console.h"
#include "client_request.h"
#include "protocol.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

int ref_menu_choice(const std::string &line)
{
    if (line.empty() || line[0] < '1' || line[0] > '9')
        return 0;
    // One digit 1..9 followed by a non-digit, or the number is 10 or more.
    if (line.size() > 1 && line[1] >= '0' && line[1] <= '9')
        return 0;
    return line[0] - '0';
}

std::uint16_t ref_port(const std::string &text)
{
    std::size_t i = 0;
    while (i < text.size() && fuzz_is_space(static_cast<unsigned char>(text[i])))
        i++;
    bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        i++;
    unsigned long long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
        v = (v * 10 + static_cast<unsigned>(text[i] - '0')) % 65536;
    return static_cast<std::uint16_t>(negative ? (65536 - v) % 65536 : v);
}

bool has_space(const std::string &s)
{
    for (char c : s) {
        if (fuzz_is_space(static_cast<unsigned char>(c)))
            return true;
    }
    return false;
}

std::string token(const std::string &line, const fuzz_tokens *t, int i)
{
    return line.substr(t->start[i], t->len[i]);
}

// The request that an answer must give, or "" when the client must refuse it.
std::string ref_request(const std::string &line, const std::string &name, int kind,
                        client_answer *why)
{
    fuzz_tokens t;
    fuzz_split(line.c_str(), &t);
    int need = kind == 1 ? 2 : 4;
    if (t.count < need) {
        *why = ANSWER_TOO_FEW;
        return "";
    }
    if (t.count > need) {
        *why = ANSWER_TOO_MANY;
        return "";
    }
    if (kind == 3 && t.len[0] >= CLIENT_STUDENT_NAME_SIZE) {
        *why = ANSWER_NAME_TOO_LONG;
        return "";
    }
    std::string r = kind == 1 ? "$1 " + name : "$3";
    for (int i = 0; i < need; i++)
        r += " " + token(line, &t, i);
    *why = r.size() <= PROTO_REQUEST_TEXT_MAX ? ANSWER_OK : ANSWER_REQUEST_TOO_LONG;
    return *why == ANSWER_OK ? r : "";
}

// What the station reads from message: the command token and the typed tokens.
void check_station_view(const char *message, const std::string &line, const std::string &name,
                        int kind)
{
    fuzz_tokens want, got;
    fuzz_split(line.c_str(), &want);
    fuzz_split(message, &got);
    int need = kind == 1 ? 2 : 4;
    int first = kind == 1 ? 2 : 1;  // after "$1" and the name, or after "$3"
    FUZZ_CHECK(got.count == first + need);
    if (kind == 1)
        FUZZ_CHECK(token(message, &got, 1) == name);
    for (int i = 0; i < need; i++)
        FUZZ_CHECK(token(message, &got, first + i) == token(line, &want, i));
}

void check_answer(const std::string &line, const std::string &name, int kind)
{
    char *message = new char[PROTO_CLIENT_MESSAGE_SIZE];
    client_answer got = kind == 1
        ? client_build_registration(line.c_str(), name.c_str(), message, PROTO_CLIENT_MESSAGE_SIZE)
        : client_build_vm_check(line.c_str(), message, PROTO_CLIENT_MESSAGE_SIZE);
    client_answer why = ANSWER_OK;
    std::string want = ref_request(line, name, kind, &why);
    FUZZ_CHECK(fuzz_terminated(message, PROTO_CLIENT_MESSAGE_SIZE));
    FUZZ_CHECK(got == why && message == want);
    // The client name always has its brackets; one with a blank splits on the station.
    if (got == ANSWER_OK && !name.empty() && !has_space(name))
        check_station_view(message, line, name, kind);
    delete[] message;
}

void check_reply_end(const std::uint8_t *data, std::size_t size)
{
    char *message = new char[PROTO_CLIENT_MESSAGE_SIZE];
    std::size_t n = size < PROTO_CLIENT_RECV_MAX ? size : PROTO_CLIENT_RECV_MAX;
    std::memcpy(message, data, n);
    for (int received : {static_cast<int>(n), -1, 0, PROTO_CLIENT_MESSAGE_SIZE + 5}) {
        client_end_reply(message, PROTO_CLIENT_MESSAGE_SIZE, received);
        std::size_t end = received < 0 ? 0 : static_cast<std::size_t>(received);
        end = end < PROTO_CLIENT_MESSAGE_SIZE - 1 ? end : PROTO_CLIENT_MESSAGE_SIZE - 1;
        FUZZ_CHECK(message[end] == '\0');
    }
    std::memcpy(message, data, n);
    client_end_reply(message, PROTO_CLIENT_MESSAGE_SIZE, static_cast<int>(n));
    FUZZ_CHECK(client_reply_is_ok(message) == (n >= 2 && data[0] == 'o' && data[1] == 'k'));
    delete[] message;
}

// The console line reader over a standard input in memory: pieces of at most
// size - 1 bytes, each ending at its line end, until the end of input.
void check_read_line(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return;
    // The POSIX console loses the rest of a line after a zero byte (it takes
    // fgets's line by strlen), so with one in the input only bounds are checked.
    bool nul_in_input = std::memchr(data, '\0', size) != nullptr;
    int saved = fuzz_stdin_begin(data, size);
    // A fresh console for each input (the last one's end of input stays
    // ended), under the C locale, where its bytes pass unchanged.
    setenv("LC_ALL", "C", 1);
    pf_console_init(PF_CONSOLE_STRICT);
    std::size_t total = 0;
    char *line = new char[CLIENT_LINE_SIZE];
    for (;;) {
        std::size_t len = 0;
        bool whole = false;
        client_line got = client_read_line(line, CLIENT_LINE_SIZE, &len, &whole);
        if (got == LINE_END)
            break;
        FUZZ_CHECK(got == LINE_READ && len < CLIENT_LINE_SIZE && line[len] == '\0');
        FUZZ_CHECK(nul_in_input || std::memcmp(line, data + total, len) == 0);
        FUZZ_CHECK(std::memchr(line, '\n', len) == nullptr || line[len - 1] == '\n');
        FUZZ_CHECK(whole == (line[len - 1] == '\n' || len < CLIENT_LINE_SIZE - 1));
        total += len;
        FUZZ_CHECK(total <= size);
    }
    FUZZ_CHECK(nul_in_input ? total <= size : total == size);
    delete[] line;
    fuzz_stdin_end(saved);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::size_t name_len = data[0] % 48;
    name_len = name_len < size - 1 ? name_len : size - 1;
    std::string arg(reinterpret_cast<const char *>(data + 1), name_len);
    arg = arg.c_str();
    const std::uint8_t *rest = data + 1 + name_len;
    std::size_t rest_len = size - 1 - name_len;
    std::string line(reinterpret_cast<const char *>(rest), rest_len);
    line = line.c_str();
    if (line.size() > CLIENT_LINE_SIZE - 1)
        line.resize(CLIENT_LINE_SIZE - 1);

    FUZZ_CHECK(client_menu_choice(line.c_str(), line.size()) == ref_menu_choice(line));
    FUZZ_CHECK(client_port_value(line.c_str()) == ref_port(line));

    char name[CLIENT_NAME_SIZE];
    int formed = client_form_name(name, sizeof name, arg.c_str());
    FUZZ_CHECK(formed == (arg.size() + 2 < sizeof name ? 0 : -1));
    FUZZ_CHECK(std::string(name) == (formed == 0 ? "[" + arg + "]" : ""));

    check_answer(line, name, 1);
    check_answer(line, name, 3);
    check_reply_end(rest, rest_len);
    check_read_line(rest, rest_len);
    return 0;
}
