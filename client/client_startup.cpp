#include "client_startup.h"

#include "client_console.h"
#include "client_menu.h"
#include "client_text.h"
#include "pf_console.h"
#include "pf_text.h"
#include "pf_thread.h"
#include "protocol.h"

#include <cstdio>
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

// An argument as a detail line shows it: in code page 949 when it has that
// form (else each byte from 0x80 as '?'), control bytes as '?', at most 40
// bytes and "..." after.
void show_argument(const char *arg, char *out, std::size_t size)
{
    char wire[256];
    if (pf_console_to_wire(arg, wire, sizeof wire) < 0) {
        std::size_t i = 0;
        for (; arg[i] != '\0' && i + 1 < sizeof wire; i++)
            wire[i] = static_cast<unsigned char>(arg[i]) >= 0x80 ? '?' : arg[i];
        wire[i] = '\0';
    }
    std::size_t o = 0;
    for (std::size_t i = 0; wire[i] != '\0' && o + 4 < size; i++) {
        if (o >= 40) {
            std::memcpy(out + o, "...", 3);
            o += 3;
            break;
        }
        auto c = static_cast<unsigned char>(wire[i]);
        bool pair = c >= 0x81 && wire[i + 1] != '\0';
        if (pair) {
            out[o++] = wire[i++];
            out[o++] = wire[i];
        } else {
            out[o++] = (c < 0x20 || c == 0x7F) ? '?' : wire[i];
        }
    }
    out[o] = '\0';
}

// "connect() error", then one "# " line saying why: the value that cannot be an
// address or a port, else the system's reason.
[[noreturn]] void report_connect_failure(const char *ip, std::uint32_t addr, const char *port,
                                         std::uint16_t port_value, const char *err)
{
    const char *why = pf_err_reason(err);
    char shown[64];
    char detail[320];
    if (addr == 0xFFFFFFFFu && std::strcmp(ip, "255.255.255.255") != 0) {
        show_argument(ip, shown, sizeof shown);
        std::snprintf(detail, sizeof detail,
                      "# the IP address \"%s\" is not a dotted IPv4 address\n", shown);
    } else if (!client_port_plain(port)) {
        show_argument(port, shown, sizeof shown);
        std::snprintf(detail, sizeof detail,
                      "# the port \"%s\" is not a number from 1 to 65535\n", shown);
    } else {
        show_argument(ip, shown, sizeof shown);
        std::snprintf(detail, sizeof detail, "# the station %s port %u: %s\n", shown,
                      static_cast<unsigned>(port_value), why);
    }
    pf_console_write(2, "connect() error\n", 16);
    pf_console_write(2, detail, std::strlen(detail));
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
    // Under a locale that is not UTF-8 the argument passes unchanged, and
    // bytes that are not code page 949 would have every request refused.
    int len = pf_console_to_wire(argv[3], name, sizeof name);
    if (len < 0 || !pf_cp949_valid(name, static_cast<std::size_t>(len))) {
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
    std::uint32_t addr = pf_inet_addr(ip);
    std::uint16_t port_value = client_port_value(port);
    char err[PF_ERR_LEN];
    if (pf_connect(conn, addr, port_value, err) != 0)
        report_connect_failure(ip, addr, port, port_value, err);
    // A station whose PC crashed or lost its cable is noticed within the
    // station's own bound, not after the system's two hours.
    (void)pf_keepalive(conn, PROTO_KEEPALIVE_IDLE_S, PROTO_KEEPALIVE_INTERVAL_S,
                       PROTO_KEEPALIVE_PROBES);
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
