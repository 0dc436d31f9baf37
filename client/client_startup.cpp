#include "client_startup.h"

#include "client_console.h"
#include "client_menu.h"
#include "client_text.h"
#include "pf_console.h"
#include "pf_thread.h"
#include "protocol.h"

#include <cstdlib>
#include <cstring>

char client_name[CLIENT_NAME_SIZE];

namespace {

// The worker's only argument; it lives as long as the process.
pf_socket worker_conn = PF_NO_SOCKET;

[[noreturn]] void usage_exit(const char *program, const char *extra)
{
    client_print("Usage : ");
    client_print(program);
    client_print(" <IP> <port> <name>\n");
    if (extra != nullptr)
        client_print(extra);
    std::exit(1);
}

}  // namespace

void report_fatal(const char *message)
{
    pf_console_write(2, message, std::strlen(message));
    pf_console_write(2, "\n", 1);
    std::exit(1);
}

const char *check_command_line(int argc, char **argv)
{
    // The name as the wire carries it: typed in UTF-8 on a UTF-8 terminal.
    static char name[CLIENT_NAME_ARG_MAX + 1];
    const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "askwell";
    if (argc != 4)
        usage_exit(program, nullptr);
    // Refused before anything starts, so a long name is never cut in silence.
    if (pf_console_to_wire(argv[3], name, sizeof name) < 0) {
        bool fits = std::strlen(argv[3]) <= CLIENT_NAME_ARG_MAX;
        usage_exit(program, fits ? TEXT_USAGE_NAME_CHARS : TEXT_USAGE_NAME);
    }
    // The station splits requests at white space: a blank inside the name
    // would shift the label into the name and the address into the label.
    for (const char *p = name; *p != '\0'; p++) {
        if (proto_is_space(*p))
            usage_exit(program, TEXT_USAGE_NAME_BLANK);
    }
    return name;
}

pf_socket open_station_connection(const char *ip, const char *port, const char *name)
{
    if (pf_net_start() != 0)
        report_fatal("WSAStartup() error!");
    if (client_form_name(client_name, sizeof client_name, name) != 0)
        report_fatal("client name too long");
    pf_socket conn = pf_tcp_socket();
    if (conn == PF_NO_SOCKET)
        report_fatal("socket() error");
    if (pf_connect(conn, pf_inet_addr(ip), client_port_value(port)) != 0)
        report_fatal("connect() error");
    return conn;
}

void run_worker(pf_socket conn)
{
    worker_conn = conn;
    pf_thread worker = pf_thread_start(run_menu, &worker_conn);
    if (worker == PF_NO_THREAD)
        report_fatal(TEXT_THREAD_ERROR);
    pf_thread_wait(worker);
    pf_close(conn);
    pf_net_stop();
}
