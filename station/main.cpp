// Start-up in its fixed order, then the accept loop for the rest of the
// station's life. Every failure on the way ends the station with status 1.

#include "evidence.h"
#include "room.h"
#include "station.h"
#include "texts.h"

#include "pf_console.h"
#include "pf_ending.h"
#include "pf_ssh_login.h"
#include "pf_thread.h"
#include "protocol.h"

#include <cstdlib>
#include <cstring>

namespace {

pf_socket open_listening_socket(const char *port_text)
{
    char err[PF_ERR_LEN];
    pf_socket s = pf_tcp_socket(err);
    if (s == PF_NO_SOCKET)
        report_fatal_detail("socket() error", "listening socket: %s", pf_err_reason(err));
    auto port = static_cast<std::uint16_t>(leading_number(port_text) & 0xFFFF);
    if (pf_bind_any(s, port, err) != 0)
        report_fatal_detail("bind() error", "port %u: %s", port, pf_err_reason(err));
    // Students come in bursts (a whole room at the start): the system's
    // longest queue holds them all while a dialogue runs.
    if (pf_listen(s, PF_SOMAXCONN, err) != 0)
        report_fatal_detail("listen() error", "port %u: %s", port, pf_err_reason(err));
    return s;
}

void open_dns_link()
{
    char why[128];
    int rc = dns_link_open(-1, why, sizeof why);
    if (rc == 0)
        return;
    char where[32];
    dns_service_address(where, sizeof where);
    report_fatal_detail(rc == DNS_LINK_NO_SOCKET ? "socket() error" : "connect() error",
                        "DNS registration service %s: %s", where, why);
}

} // namespace

int main(int argc, char **argv)
{
    // Started by the SSH login look's client to hand it the password (Windows).
    int askpass_status;
    if (pf_askpass_role(argc, argv, &askpass_status))
        return askpass_status;
    pf_console_init(PF_CONSOLE_LOSSY);
    // Before any thread starts: a station ended from outside still makes the
    // room view's last write, which marks it ended.
    pf_on_outside_end(room_write_ended);
    locate_tools();
    if (argc != 5) {
        console_print("Usage : %s <port> <dnsip> <dnsport> <option>\n", argv[0]);
        return 1;
    }
    read_domain_setting();
    read_evidence_settings();
    read_start_check_setting();
    if (pf_net_start() != 0)
        report_fatal("WSAStartup() error!");
    if (pf_lock_create() != 0)
        report_fatal("CreateMutex() error");
    read_option(argv[4]);
    record_open_from_setting();
    show_record_notes();
    if (settings.option != 3) {
        settings.dns_addr = pf_inet_addr(argv[2]);
        settings.dns_port = static_cast<std::uint16_t>(leading_number(argv[3]) & 0xFFFF);
        open_dns_link();
    }
    pf_socket listener = open_listening_socket(argv[1]);
    record_set_station_port(pf_local_port(listener));
    note_station_start();
    room_open_from_setting(pf_local_port(listener));
    // After the port is bound, so that no other program can take it while the
    // looks wait; students who come meanwhile wait in the listen queue.
    if (settings.option != 3)
        check_at_start();
    accept_students(listener);
}
