// Trouble known at start-up: under options 1 and 2, once the DNS link is
// open, the station looks whether the DNS service will serve it and whether
// this PC's resolver finds the registration domain where the service's DNS
// server does. Each finding is one added console line with its mend; nothing
// is printed when all is well, and no look takes longer than START_CHECK_MS.
// Nothing goes over the DNS link for it and nothing changes anywhere.

#include "evidence.h"
#include "station.h"

#include "pf_resolve.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int START_CHECK_MS = 2000;
constexpr std::uint16_t DNS_PORT = 53;

using check_clock = std::chrono::steady_clock;

// Off where the browser finds the names itself on the practical's DNS server
// (a practical's own browser helper): this PC's resolver does not matter then.
bool resolver_check = true;

int ms_until(check_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - check_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

enum ask_result {
    ASKED,          // the server's answer is in *ans
    NO_SERVER,      // nothing takes a DNS connection there
    NOT_IN_TIME,    // no whole answer before the deadline
    NOT_AN_ANSWER,  // bytes that are no answer to the query
};

// Sends the query over TCP with its 2-byte length and reads the answer.
ask_result exchange_over_tcp(pf_socket s, const unsigned char *query, int qlen, std::uint16_t id,
                             check_clock::time_point deadline, dns_answer *ans)
{
    static unsigned char msg[DNS_MSG_MAX + 2];
    msg[0] = static_cast<unsigned char>(qlen >> 8);
    msg[1] = static_cast<unsigned char>(qlen);
    std::memcpy(msg + 2, query, static_cast<std::size_t>(qlen));
    if (pf_send_all(s, msg, static_cast<std::size_t>(qlen) + 2) != qlen + 2)
        return NO_SERVER;
    std::size_t have = 0;
    std::size_t want = 2;
    while (have < want && want <= sizeof msg) {
        int n = pf_recv_within(s, msg + have, sizeof msg - have, ms_until(deadline));
        if (n == PF_TIMED_OUT)
            return NOT_IN_TIME;
        if (n <= 0)
            return NOT_AN_ANSWER;
        have += static_cast<std::size_t>(n);
        if (have >= 2)
            want = 2 + (static_cast<std::size_t>(msg[0]) << 8 | msg[1]);
    }
    if (want > sizeof msg)
        return NOT_AN_ANSWER;
    dns_read_answer(msg + 2, want - 2, id, ans);
    return ans->state == DNS_ANSWERED ? ASKED : NOT_AN_ANSWER;
}

// Asks the DNS server at addr:port for name's A records over TCP, which tells
// at once when nothing listens there (a datagram would only go unanswered).
ask_result ask_server(std::uint32_t addr, std::uint16_t port, const char *name,
                      check_clock::time_point deadline, dns_answer *ans)
{
    unsigned char query[300];
    auto id = static_cast<std::uint16_t>(check_clock::now().time_since_epoch().count());
    int qlen = dns_build_query(name, id, query, sizeof query);
    pf_socket s = pf_tcp_socket();
    if (qlen < 0 || s == PF_NO_SOCKET) {
        pf_close(s);
        return NOT_AN_ANSWER;
    }
    if (pf_connect_within(s, addr, port, ms_until(deadline)) != 0) {
        pf_close(s);
        return ms_until(deadline) == 0 ? NOT_IN_TIME : NO_SERVER;
    }
    ask_result r = exchange_over_tcp(s, query, qlen, id, deadline, ans);
    pf_close(s);
    return r;
}

bool among(std::uint32_t addr, const dns_answer *ans)
{
    for (int i = 0; i < ans->count && i < DNS_ADDRS_MAX; ++i) {
        if (ans->addrs[i] == addr)
            return true;
    }
    return false;
}

// The DNS server that names under the registration domain are asked on: the
// evidence's GRADEWELL_DNS_SERVER when given, else the DNS service's own
// address at port 53, where dnsregd serves its zone.
void reference_server(std::uint32_t *addr, std::uint16_t *port, char *shown, std::size_t size)
{
    *addr = settings.evidence_dns_set ? settings.evidence_dns_addr : settings.dns_addr;
    *port = settings.evidence_dns_set ? settings.evidence_dns_port : DNS_PORT;
    char dotted[16];
    format_dotted_quad(*addr, dotted);
    std::snprintf(shown, size, "%s:%u", dotted, *port);
}

// Compares this PC's resolver with the server for name: one line when they differ.
void compare_resolver(const char *name, const char *server, const dns_answer *ans,
                      check_clock::time_point deadline)
{
    char want[16];
    format_dotted_quad(ans->addrs[0], want);
    std::uint32_t found = 0;
    int rc = pf_resolve_within(name, &found, ms_until(deadline));
    if (rc == 0 && among(found, ans))
        return;
    const char *mend = "make that server this PC's DNS server, or have this PC's DNS server "
                       "forward the domain to it";
    if (rc == 0) {
        char got[16];
        format_dotted_quad(found, got);
        console_note("start-up check: this PC's resolver gives %s for %s, the DNS server %s gives "
                     "%s: the browser's pages by name would go elsewhere; %s", got, name, server,
                     want, mend);
    } else if (rc == PF_RESOLVE_NO_ADDRESS) {
        console_note("start-up check: this PC's resolver finds no address for %s, the DNS server "
                     "%s gives %s: the browser's pages by name would fail; %s", name, server, want,
                     mend);
    } else if (rc == PF_TIMED_OUT) {
        console_note("start-up check not finished within %d s: this PC's resolver did not answer "
                     "for %s (the DNS server %s gives %s); if pages by name fail, %s",
                     START_CHECK_MS / 1000, name, server, want, mend);
    } else {
        console_note("start-up check not made: this PC's resolver could not be asked for %s", name);
    }
}

// Whether this PC's resolver finds the zone's name server, ns.<domain>, as the
// service's DNS server gives it: the name dnsregd's own zone always holds.
void check_resolver()
{
    char name[PF_RESOLVE_NAME_SIZE];
    if (std::snprintf(name, sizeof name, "ns.%s", settings.domain) >= static_cast<int>(sizeof name))
        return;
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    char server[32];
    reference_server(&addr, &port, server, sizeof server);
    auto deadline = check_clock::now() + std::chrono::milliseconds(START_CHECK_MS);
    dns_answer ans{};
    ask_result r = ask_server(addr, port, name, deadline, &ans);
    if (r == NO_SERVER)
        return;   // no DNS server to compare with: nothing to say
    if (r == NOT_IN_TIME) {
        console_note("start-up check not finished within %d s: no answer from the DNS server %s "
                     "for %s; this PC's resolver was not compared with it (GRADEWELL_DNS_SERVER "
                     "names the practical's DNS server)", START_CHECK_MS / 1000, server, name);
        return;
    }
    if (r == NOT_AN_ANSWER || ans.rcode != 0 || ans.count == 0) {
        char rcode[16];
        console_note("start-up check not made: the DNS server %s gives no address for %s (%s); "
                     "this PC's resolver was not compared with it", server, name,
                     r == NOT_AN_ANSWER ? "no valid answer"
                     : ans.rcode != 0   ? dns_rcode_name(ans.rcode, rcode)
                                        : "no A record");
        return;
    }
    compare_resolver(name, server, &ans, deadline);
}

} // namespace

void read_start_check_setting()
{
    const char *value = std::getenv("GRADEWELL_RESOLVER_CHECK");
    if (value != nullptr && std::strcmp(value, "on") != 0 && std::strcmp(value, "off") != 0) {
        console_print("GRADEWELL_RESOLVER_CHECK must be on or off\n");
        std::exit(1);
    }
    resolver_check = value == nullptr || std::strcmp(value, "on") == 0;
}

void check_at_start()
{
    dns_link_check_refusal();
    if (resolver_check)
        check_resolver();
}
