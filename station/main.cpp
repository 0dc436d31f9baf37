// Start-up in its fixed order, then the accept loop for the rest of the
// station's life. Every failure on the way ends the station with status 1.

#include "station.h"
#include "texts.h"

#include "pf_console.h"
#include "pf_thread.h"
#include "protocol.h"

#include <cstdlib>
#include <cstring>

namespace {

pf_socket open_listening_socket(const char *port_text)
{
    pf_socket s = pf_tcp_socket();
    if (s == PF_NO_SOCKET)
        report_fatal("socket() error");
    auto port = static_cast<std::uint16_t>(leading_number(port_text) & 0xFFFF);
    if (pf_bind_any(s, port) != 0)
        report_fatal("bind() error");
    if (pf_listen(s, 5) != 0)
        report_fatal("listen() error");
    return s;
}

// A connection beyond the room's 50 is closed at once, so the live students
// are not disturbed and the newcomer learns at once that it was not let in.
[[noreturn]] void accept_students(pf_socket listener)
{
    for (;;) {
        pf_socket conn = pf_accept(listener);
        if (conn == PF_NO_SOCKET)
            report_fatal("accept() error");
        pf_lock();
        int id = client_table_append(conn);
        pf_unlock();
        if (id < 0) {
            pf_close(conn);
            continue;
        }
        pf_thread t = pf_thread_start(serve_student, reinterpret_cast<void *>(conn));
        if (t == PF_NO_THREAD)
            report_fatal(TEXT_THREAD_ERROR);
        pf_thread_detach(t);
    }
}

} // namespace

int main(int argc, char **argv)
{
    pf_console_init(PF_CONSOLE_LOSSY);
    locate_tools();
    if (argc != 5) {
        console_print("Usage : %s <port> <dnsip> <dnsport> <option>\n", argv[0]);
        return 1;
    }
    read_domain_setting();
    if (pf_net_start() != 0)
        report_fatal("WSAStartup() error!");
    if (pf_lock_create() != 0)
        report_fatal("CreateMutex() error");
    read_option(argv[4]);
    if (settings.option != 3) {
        settings.dns_addr = pf_inet_addr(argv[2]);
        settings.dns_port = static_cast<std::uint16_t>(leading_number(argv[3]) & 0xFFFF);
        int rc = dns_link_open(-1);
        if (rc == DNS_LINK_NO_SOCKET)
            report_fatal("socket() error");
        if (rc == DNS_LINK_NO_CONNECT)
            report_fatal("connect() error");
    }
    accept_students(open_listening_socket(argv[1]));
}
