// The menu loop: one turn shows the menu, reads a choice and, for choices 1 to
// 3, reads what the request needs, sends it and prints the one reply. Answers
// that would send something half-filled, cut or too long are refused on the
// console and asked for again; nothing is sent for them.

#include "client_menu.h"

#include "client_console.h"
#include "client_request.h"
#include "client_startup.h"
#include "client_text.h"
#include "pf_console.h"
#include "pf_text.h"
#include "protocol.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

// A reply that comes in pieces is waited for this long after its first byte.
constexpr int REPLY_REST_MS = 2000;

struct menu_state {
    pf_socket conn;
    bool registered;  // set by an "ok" reply to a registration
    char line[CLIENT_LINE_SIZE];
    char message[PROTO_CLIENT_MESSAGE_SIZE];
};

menu_state menu;

// Choice 9 and the end of input both leave this way.
[[noreturn]] void quit_client(pf_socket conn)
{
    pf_close(conn);
    std::exit(0);
}

// The station has gone: the end is the same as a quit, but said on standard
// error, so that standard output stays the dialogue alone.
[[noreturn]] void station_gone(pf_socket conn)
{
    client_print_error(TEXT_STATION_CLOSED);
    quit_client(conn);
}

bool loopback(const char *dotted)
{
    return std::strncmp(dotted, "127.", 4) == 0;
}

// The address the station sees this connection come from; when that is a
// loopback address (the station on this PC), the PC's own from its host
// name, unless that too is loopback, as a Linux host name often maps to
// 127.0.1.1: a student must never register an address no other PC reaches,
// so then no line is shown.
void show_own_address(pf_socket conn)
{
    char address[64];
    if (pf_local_address(conn, address, sizeof address) != 0 || loopback(address)) {
        if (pf_own_address(address, sizeof address) != 0 || loopback(address))
            return;
    }
    client_print(TEXT_OWN_ADDRESS);
    client_print(address);
    client_print("\n");
}

// Reads one console line into menu.line. Ends the client at the end of input;
// false, after saying so, for a line that has no code page 949 form.
bool read_console_line(std::size_t *len, bool *whole)
{
    client_line got = client_read_line(menu.line, sizeof menu.line, len, whole);
    if (got == LINE_END)
        quit_client(menu.conn);
    if (got == LINE_NO_CP949) {
        client_print(TEXT_NO_CP949);
        return false;
    }
    return true;
}

// Shows prompt and reads one whole answer line into menu.line, asking again
// after a line that could not be read as typed.
void read_answer(const char *prompt)
{
    for (;;) {
        client_print(prompt);
        std::size_t len = 0;
        bool whole = false;
        if (!read_console_line(&len, &whole))
            continue;
        if (whole && !pf_cp949_valid(menu.line, len)) {
            // The station would refuse it; nothing is sent.
            client_wipe(menu.line, sizeof menu.line);
            client_print(TEXT_INPUT_NOT_CP949);
            client_print(pf_console_input_advice());
            client_print(TEXT_INPUT_NOT_CP949_END);
            continue;
        }
        if (whole)
            return;
        // Taking only the first part would cut a token without a word.
        client_skip_line();
        client_print(TEXT_LINE_LONG);
    }
}

const char *refusal_text(client_answer answer, const char *too_few, const char *too_many)
{
    switch (answer) {
    case ANSWER_TOO_FEW:
        return too_few;
    case ANSWER_TOO_MANY:
        return too_many;
    case ANSWER_NAME_TOO_LONG:
        return TEXT_NAME_LONG;
    default:
        return TEXT_REQUEST_LONG;
    }
}

void choose_registration()
{
    for (;;) {
        read_answer(TEXT_PROMPT_1);
        client_answer answer = client_build_registration(menu.line, client_name, menu.message,
                                                         sizeof menu.message);
        if (answer == ANSWER_OK)
            break;
        client_print(refusal_text(answer, TEXT_FEW_1, TEXT_MANY_1));
    }
    exchange_with_station(menu.conn, menu.message);
    menu.registered = client_reply_is_ok(menu.message);
}

void choose_web_check()
{
    client_print(TEXT_START_2);
    if (client_build_web_check(menu.message, sizeof menu.message))
        exchange_with_station(menu.conn, menu.message);
}

void choose_vm_check()
{
    for (;;) {
        read_answer(TEXT_PROMPT_3);
        client_answer answer = client_build_vm_check(menu.line, menu.message, sizeof menu.message);
        // The line holds the password; it is not needed past this point.
        client_wipe(menu.line, sizeof menu.line);
        if (answer == ANSWER_OK)
            break;
        client_print(refusal_text(answer, TEXT_FEW_3, TEXT_MANY_3));
    }
    client_print(TEXT_START_3);
    exchange_with_station(menu.conn, menu.message);
}

void choose_quit()
{
    quit_client(menu.conn);
}

struct menu_entry {
    int choice;
    void (*run)();
};

// Choices 4 to 8 have no entry: they do nothing and the menu comes again.
const menu_entry menu_entries[] = {
    {1, choose_registration},
    {2, choose_web_check},
    {3, choose_vm_check},
    {9, choose_quit},
};

void menu_turn()
{
    client_print(TEXT_MENU);
    std::size_t len = 0;
    bool whole = false;
    if (!read_console_line(&len, &whole))
        return;
    int choice = client_menu_choice(menu.line, len);
    if (choice == 0) {
        client_print(TEXT_INVALID_CHOICE);
        return;
    }
    if (choice == 2 && !menu.registered) {
        client_print(TEXT_NOT_REGISTERED);
        return;
    }
    for (const menu_entry &entry : menu_entries) {
        if (entry.choice == choice)
            entry.run();
    }
}

// The rest of a reply whose first got bytes are in message: read until its
// zero byte or its last byte has come, the station stops or closes, or
// REPLY_REST_MS have passed. Returns the count in all.
int receive_rest_of_reply(pf_socket conn, char *message, int got)
{
    using reply_clock = std::chrono::steady_clock;
    auto deadline = reply_clock::now() + std::chrono::milliseconds(REPLY_REST_MS);
    while (!client_reply_whole(message, static_cast<std::size_t>(got))) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          reply_clock::now());
        if (left.count() <= 0)
            break;
        int n = pf_recv_within(conn, message + got,
                               static_cast<std::size_t>(PROTO_CLIENT_RECV_MAX - got),
                               static_cast<int>(left.count()));
        // A close or a failure shows what came; the menu's wait notices the end.
        if (n <= 0)
            break;
        got += n;
    }
    return got;
}

}  // namespace

void exchange_with_station(pf_socket conn, char *message)
{
    // Whatever is still waiting (the rest of an over-long reply, a message
    // nobody asked for) would otherwise be taken as the answer to this request.
    if (pf_discard_waiting(conn) < 0) {
        client_wipe(message, PROTO_CLIENT_MESSAGE_SIZE);
        station_gone(conn);
    }
    (void)pf_send_all(conn, message, proto_message_length(message));
    // A "$3" request carries the password; the reply replaces it.
    client_wipe(message, PROTO_CLIENT_MESSAGE_SIZE);
    int got = pf_recv(conn, message, PROTO_CLIENT_RECV_MAX);
    if (got <= 0)
        station_gone(conn);
    got = receive_rest_of_reply(conn, message, got);
    client_end_reply(message, PROTO_CLIENT_MESSAGE_SIZE, got);
    static char shown[CLIENT_SHOWN_REPLY_SIZE];
    client_show_reply(message, shown, sizeof shown);
    client_print(shown);
    client_print("\n");
}

unsigned run_menu(void *arg)
{
    menu.conn = *static_cast<pf_socket *>(arg);
    menu.registered = false;
    // The end of the station is told at once, not at the next request.
    pf_console_watch_peer(menu.conn, TEXT_STATION_CLOSED);
    show_own_address(menu.conn);
    for (;;)
        menu_turn();
}
