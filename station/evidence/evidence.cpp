// Evidence before each launch: the station looks at the student's page, host
// name or SSH server itself and shows what it found in one added line, so the
// operator sees a failing student before the browser opens. Each look is
// bounded (LOOK_CONNECT_MS, LOOK_TOTAL_MS) and sends nothing but a plain GET
// with "Connection: close", or nothing at all (the SSH greeting). Handlers
// call the show_ functions with the station lock held; the buffers here are
// used only under it.

#include "evidence.h"
#include "station.h"

#include "pf_resolve.h"
#include "pf_socket.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using look_clock = std::chrono::steady_clock;

// The longest line (a page by name: the host name twice, a followed redirect,
// two status lines, a title and a Location, each cut to SHOWN_MAX) fits, and
// stays inside what console_note prints whole.
constexpr std::size_t LINE_SIZE = 1000;
constexpr std::size_t RECV_PIECE = 4096;
constexpr std::size_t PATH_SIZE = LOCATION_SIZE;
constexpr std::size_t HOST_SIZE = LABEL_SIZE + DOMAIN_SIZE + 8;

http_reader reader;

// A line being put together piece by piece. A piece that does not fit is
// dropped whole, so a cut never splits a character or an escape.
struct line_text {
    char text[LINE_SIZE];
    std::size_t len;
};

void add(line_text *l, const char *format, ...) __attribute__((format(printf, 2, 3)));
void add(line_text *l, const char *format, ...)
{
    std::size_t room = sizeof l->text - l->len;
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(l->text + l->len, room, format, ap);
    va_end(ap);
    if (n >= 0 && static_cast<std::size_t>(n) < room)
        l->len += static_cast<std::size_t>(n);
    l->text[l->len] = '\0';
}

long ms_since(look_clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(look_clock::now() - start).count());
}

// Milliseconds left until deadline, at least 0.
int ms_left(look_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - look_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

constexpr char LINE_MARK[] = "evidence: ";

// Shows the line; the grading record keeps it, without the mark that the
// column's name already says, in the dialogue's evidence column.
void finish_line(const line_text *l)
{
    console_note("%s", l->text);
    record_evidence_add(l->text + sizeof LINE_MARK - 1);
}

// Connects to addr:port within the look's bounds; says why not into l.
pf_socket connect_for_look(std::uint32_t addr, std::uint16_t port, look_clock::time_point deadline,
                           line_text *l)
{
    pf_socket s = pf_tcp_socket();
    if (s == PF_NO_SOCKET) {
        add(l, "no socket");
        return PF_NO_SOCKET;
    }
    int bound = ms_left(deadline) < LOOK_CONNECT_MS ? ms_left(deadline) : LOOK_CONNECT_MS;
    auto start = look_clock::now();
    if (pf_connect_within(s, addr, port, bound) != 0) {
        pf_close(s);
        // Both a refusal and silence fail the same call; the time tells them apart.
        if (ms_since(start) + 50 >= bound)
            add(l, "no connection within %d s", LOOK_CONNECT_MS / 1000);
        else
            add(l, "connection refused");
        return PF_NO_SOCKET;
    }
    return s;
}

enum fetch_end { FETCH_DONE, FETCH_CLOSED, FETCH_TIMED_OUT, FETCH_FAILED };

// How the latest fetch's read ended.
fetch_end fetch_ended;

// Reads the response into reader until it says enough, the peer closes, or
// the deadline passes.
fetch_end read_response(pf_socket s, look_clock::time_point deadline, http_summary *sum)
{
    char piece[RECV_PIECE];
    for (;;) {
        int left = ms_left(deadline);
        if (left == 0)
            return FETCH_TIMED_OUT;
        int n = pf_recv_within(s, piece, sizeof piece, left);
        if (n == PF_TIMED_OUT)
            return FETCH_TIMED_OUT;
        if (n < 0)
            return FETCH_FAILED;
        if (n == 0)
            return FETCH_CLOSED;
        http_reader_feed(&reader, piece, static_cast<std::size_t>(n));
        http_summarise(&reader, sum);
        if (http_enough(&reader, sum))
            return FETCH_DONE;
    }
}

// One GET of path with host as Host:. True when a status line and headers
// came; otherwise l says why not.
bool fetch(std::uint32_t addr, std::uint16_t port, const char *host, const char *path,
           look_clock::time_point deadline, http_summary *sum, line_text *l)
{
    http_reader_reset(&reader);
    http_summarise(&reader, sum);
    pf_socket s = connect_for_look(addr, port, deadline, l);
    if (s == PF_NO_SOCKET)
        return false;
    char request[PATH_SIZE + HOST_SIZE + 128];
    int n = port == 80
                ? std::snprintf(request, sizeof request,
                                "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n", path,
                                host)
                : std::snprintf(request, sizeof request,
                                "GET %s HTTP/1.1\r\nHost: %s:%u\r\nConnection: close\r\n\r\n", path,
                                host, static_cast<unsigned>(port));
    fetch_end end = FETCH_FAILED;
    if (n > 0 && static_cast<std::size_t>(n) < sizeof request &&
        pf_send_all(s, request, static_cast<std::size_t>(n)) == n)
        end = read_response(s, deadline, sum);
    pf_close(s);
    fetch_ended = end;
    // Without a length or chunks, the peer's close is what ends the body.
    if (end == FETCH_CLOSED && !sum->framed)
        sum->whole = true;
    if (sum->state == HTTP_NOT_HTTP) {
        add(l, "not HTTP: \"%s\"", sum->start);
        return false;
    }
    if (sum->state == HTTP_HEADERS)
        return true;
    unsigned kib = static_cast<unsigned>(HTTP_READ_MAX / 1024);
    if (reader.len == HTTP_READ_MAX && sum->status[0] != '\0')
        add(l, "%s, headers longer than %u KiB", sum->status, kib);
    else if (reader.len == HTTP_READ_MAX)
        add(l, "status line longer than %u KiB", kib);
    else if (end == FETCH_TIMED_OUT)
        add(l, reader.len == 0 ? "no answer within %d s" : "no whole header within %d s",
            LOOK_TOTAL_MS / 1000);
    else if (reader.len == 0)
        add(l, "closed without an answer");
    else
        add(l, "answer cut short");
    return false;
}

// The status line and the title; a title that is not all in the bytes read
// is said so, apart from a page that has none.
void add_status(line_text *l, const http_summary *sum)
{
    add(l, "%s", sum->status);
    bool full = reader.len == HTTP_READ_MAX;
    unsigned kib = static_cast<unsigned>(HTTP_READ_MAX / 1024);
    if (sum->title_found)
        add(l, ", title \"%s\"", sum->title);
    else if (sum->title_open && full)
        add(l, ", title longer than the %u KiB read", kib);
    else if (sum->title_open)
        add(l, ", title not ended");
    else if (sum->code >= 300 && sum->code < 400)
        return;
    else if (sum->encoded)
        add(l, ", body is %s-encoded; title not read", sum->encoding);
    else if (full)
        add(l, ", no title in the first %u KiB", kib);
    else
        add(l, ", no title");
    if (sum->whole || full || sum->encoded)
        return;
    if (fetch_ended == FETCH_TIMED_OUT)
        add(l, ", body not whole within %d s", LOOK_TOTAL_MS / 1000);
    else
        add(l, ", body cut short");
}

// The page look: the GET, and one redirect followed when it stays on the same
// host and port; any other redirect is named and left.
void look_at_page(std::uint32_t addr, std::uint16_t port, const char *host, const char *path,
                  line_text *l)
{
    auto start = look_clock::now();
    auto deadline = start + std::chrono::milliseconds(LOOK_TOTAL_MS);
    http_summary sum;
    char next[PATH_SIZE];
    bool got = fetch(addr, port, host, path, deadline, &sum, l);
    if (got) {
        add_status(l, &sum);
        bool redirect = sum.code >= 300 && sum.code < 400 && sum.has_location;
        if (redirect && sum.location_fits &&
            http_same_origin_path(sum.location, host, port, next, sizeof next)) {
            char shown_next[SHOWN_SIZE];
            show_printable(next, std::strlen(next), false, SHOWN_MAX, shown_next,
                           sizeof shown_next);
            add(l, " -> %s: ", shown_next);
            redirect = fetch(addr, port, host, next, deadline, &sum, l);
            if (redirect) {
                add_status(l, &sum);
                redirect = sum.code >= 300 && sum.code < 400 && sum.has_location;
            }
        }
        if (redirect) {
            char shown[SHOWN_SIZE];
            show_printable(sum.location, std::strlen(sum.location), false, SHOWN_MAX, shown,
                           sizeof shown);
            if (sum.location_fits)
                add(l, ", redirect to %s not followed", shown);
            else
                add(l, ", redirect not followed (its Location is not printable or too long)");
        }
    }
    add(l, ", %ld ms", ms_since(start));
}

void start_line(line_text *l, const char *what)
{
    l->len = 0;
    l->text[0] = '\0';
    add(l, "%s%s", LINE_MARK, what);
}

// The record's address when it is a strict dotted quad; else says so in l.
bool address_to_look_at(const char *address, std::uint32_t *addr, line_text *l)
{
    if (parse_dotted_quad(address, std::strlen(address), addr))
        return true;
    add(l, " not looked at: the IP address is %s", address[0] ? "not a dotted quad" : "empty");
    return false;
}

// Reads the server's first line (an SSH server speaks first) and says what it was.
void read_greeting(pf_socket s, look_clock::time_point deadline, line_text *l)
{
    char got[256];
    std::size_t have = 0;
    int n = 1;
    while (have < sizeof got && std::memchr(got, '\n', have) == nullptr && n > 0) {
        n = pf_recv_within(s, got + have, sizeof got - have, ms_left(deadline));
        if (n > 0)
            have += static_cast<std::size_t>(n);
    }
    const void *nl = std::memchr(got, '\n', have);
    std::size_t len = nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - got) : have;
    if (len > 0 && got[len - 1] == '\r')
        len--;
    char shown[SHOWN_SIZE];
    show_printable(got, len, false, SHOWN_MAX, shown, sizeof shown);
    if (have == 0 && n == PF_TIMED_OUT)
        add(l, "no greeting within %d s", LOOK_TOTAL_MS / 1000);
    else if (have == 0)
        add(l, "closed without a greeting");
    else if (len >= 4 && std::memcmp(got, "SSH-", 4) == 0)
        add(l, "%s", shown);
    else
        add(l, "not SSH: \"%s\"", shown);
    if (have == 0 || nl != nullptr)
        return;
    // A greeting is one line: without its end it is not all there.
    if (have == sizeof got)
        add(l, " (no line end in %u bytes)", static_cast<unsigned>(sizeof got));
    else if (n == PF_TIMED_OUT)
        add(l, " (no line end within %d s)", LOOK_TOTAL_MS / 1000);
    else if (n == 0)
        add(l, " (closed before its line end)");
    else
        add(l, " (failed before its line end)");
}

// ------------------------------------------------------------ DNS lookups

std::uint16_t next_query_id()
{
    static std::uint16_t counter;
    auto now = look_clock::now().time_since_epoch().count();
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(now) ^ ++counter * 40503u);
}

// The answer over TCP, after a truncated one: the message with its 2-byte length.
bool dns_over_tcp(const unsigned char *query, int qlen, std::uint16_t id,
                  look_clock::time_point deadline, dns_answer *ans, line_text *l)
{
    pf_socket s =
        connect_for_look(settings.evidence_dns_addr, settings.evidence_dns_port, deadline, l);
    if (s == PF_NO_SOCKET)
        return false;
    static unsigned char msg[DNS_MSG_MAX + 2];
    msg[0] = static_cast<unsigned char>(qlen >> 8);
    msg[1] = static_cast<unsigned char>(qlen);
    std::memcpy(msg + 2, query, static_cast<std::size_t>(qlen));
    std::size_t have = 0;
    bool sent = pf_send_all(s, msg, static_cast<std::size_t>(qlen) + 2) == qlen + 2;
    std::size_t want = 2;
    while (sent && have < want && have < sizeof msg) {
        int n = pf_recv_within(s, msg + have, sizeof msg - have, ms_left(deadline));
        if (n <= 0)
            break;
        have += static_cast<std::size_t>(n);
        if (have >= 2)
            want = 2 + (static_cast<std::size_t>(msg[0]) << 8 | msg[1]);
    }
    pf_close(s);
    if (have < want || want > sizeof msg) {
        add(l, "no whole answer over TCP within %d s", LOOK_TOTAL_MS / 1000);
        return false;
    }
    dns_read_answer(msg + 2, want - 2, id, ans);
    if (ans->state != DNS_ANSWERED) {
        add(l, "%s", ans->state == DNS_MALFORMED ? "malformed answer over TCP"
                                                 : "no valid answer over TCP");
        return false;
    }
    return true;
}

// Asks the configured DNS server for name's A records: over UDP, then over
// TCP when the answer was truncated. False with l saying why.
bool dns_lookup(const char *name, dns_answer *ans, line_text *l)
{
    auto deadline = look_clock::now() + std::chrono::milliseconds(LOOK_TOTAL_MS);
    unsigned char query[300];
    std::uint16_t id = next_query_id();
    int qlen = dns_build_query(name, id, query, sizeof query);
    pf_socket s = pf_udp_socket();
    if (qlen < 0 || s == PF_NO_SOCKET ||
        pf_udp_send_to(s, settings.evidence_dns_addr, settings.evidence_dns_port, query,
                       static_cast<std::size_t>(qlen)) != qlen) {
        pf_close(s);
        add(l, "query not sent");
        return false;
    }
    static unsigned char msg[DNS_MSG_MAX];
    int n = 0;
    ans->state = DNS_NOT_ANSWER;
    while (ans->state == DNS_NOT_ANSWER) {
        std::uint32_t from_addr = 0;
        std::uint16_t from_port = 0;
        n = pf_udp_recv_within(s, msg, sizeof msg, ms_left(deadline), &from_addr, &from_port);
        if (n < 0 || ms_left(deadline) == 0)
            break;
        // Only the server's own answer to this query counts.
        if (from_addr == settings.evidence_dns_addr && from_port == settings.evidence_dns_port)
            dns_read_answer(msg, static_cast<std::size_t>(n), id, ans);
    }
    pf_close(s);
    if (ans->state == DNS_TRUNCATED)
        return dns_over_tcp(query, qlen, id, deadline, ans, l);
    if (ans->state == DNS_ANSWERED)
        return true;
    if (ans->state == DNS_MALFORMED)
        add(l, "malformed answer from the DNS server");
    else if (n == PF_TIMED_OUT || n >= 0)
        add(l, "no answer from the DNS server within %d s", LOOK_TOTAL_MS / 1000);
    else
        add(l, "the DNS server refused the query (nothing listens there)");
    return false;
}

// name's first address, from the configured DNS server or the system's
// resolver. False with l saying why.
bool resolve_name(const char *name, std::uint32_t *addr, line_text *l)
{
    if (!settings.evidence_dns_set) {
        int rc = pf_resolve_within(name, addr, LOOK_TOTAL_MS);
        if (rc == 0)
            return true;
        if (rc == PF_RESOLVE_NO_ADDRESS)
            add(l, "no address (system resolver)");
        else if (rc == PF_TIMED_OUT)
            add(l, "no answer from the system resolver within %d s", LOOK_TOTAL_MS / 1000);
        else
            add(l, "system resolver not available");
        return false;
    }
    dns_answer ans;
    if (!dns_lookup(name, &ans, l))
        return false;
    char buf[16];
    if (ans.rcode != 0) {
        add(l, "%s", dns_rcode_name(ans.rcode, buf));
        return false;
    }
    if (ans.count == 0) {
        add(l, "no A record");
        return false;
    }
    *addr = ans.addrs[0];
    return true;
}

} // namespace

// ------------------------------------------------------------ settings

void read_evidence_settings()
{
    const char *on = std::getenv("GRADEWELL_EVIDENCE");
    if (on != nullptr && std::strcmp(on, "on") != 0 && std::strcmp(on, "off") != 0) {
        console_print("GRADEWELL_EVIDENCE must be on or off\n");
        std::exit(1);
    }
    settings.evidence = on != nullptr && std::strcmp(on, "on") == 0;
    const char *server = std::getenv("GRADEWELL_DNS_SERVER");
    settings.evidence_dns_set = server != nullptr;
    if (server != nullptr &&
        !parse_dns_server(server, &settings.evidence_dns_addr, &settings.evidence_dns_port)) {
        console_print("GRADEWELL_DNS_SERVER must be IP or IP:PORT, a dotted quad such as "
                      "10.0.0.2:53\n");
        std::exit(1);
    }
}

// ------------------------------------------------------------ the looks

void show_page_by_address(const char *address)
{
    if (!settings.evidence)
        return;
    line_text l;
    start_line(&l, "page by address");
    std::uint32_t addr;
    if (address_to_look_at(address, &addr, &l)) {
        add(&l, " http://%s/wordpress: ", address);
        look_at_page(addr, 80, address, "/wordpress", &l);
    }
    finish_line(&l);
}

void show_page_by_name(const char *label, const char *address)
{
    if (!settings.evidence)
        return;
    line_text l;
    start_line(&l, "page by name");
    char host[HOST_SIZE];
    std::snprintf(host, sizeof host, "%s.%s", label, settings.domain);
    std::uint32_t found;
    if (label[0] == '\0') {
        add(&l, " not looked at: no host label registered");
    } else if (!valid_domain(host)) {
        add(&l, " not looked at: the host name is not a DNS name");
    } else {
        add(&l, " %s: ", host);
        if (resolve_name(host, &found, &l)) {
            char dotted[16];
            format_dotted_quad(found, dotted);
            std::uint32_t registered;
            if (!parse_dotted_quad(address, std::strlen(address), &registered))
                add(&l, "%s (the registered IP address is not a dotted quad)", dotted);
            else if (registered == found)
                add(&l, "%s, the registered address", dotted);
            else
                add(&l, "%s, NOT the registered address %s", dotted, address);
            add(&l, "; http://%s/wordpress: ", host);
            look_at_page(found, 80, host, "/wordpress", &l);
        }
    }
    finish_line(&l);
}

void show_vm_page(const char *address)
{
    if (!settings.evidence)
        return;
    line_text l;
    start_line(&l, "VM web server");
    std::uint32_t addr;
    if (address_to_look_at(address, &addr, &l)) {
        add(&l, " http://%s:8080/: ", address);
        look_at_page(addr, 8080, address, "/", &l);
    }
    finish_line(&l);
}

void show_ssh_greeting(const char *address)
{
    if (!settings.evidence)
        return;
    line_text l;
    start_line(&l, "VM SSH server");
    std::uint32_t addr;
    if (address_to_look_at(address, &addr, &l)) {
        add(&l, " %s:8022: ", address);
        auto start = look_clock::now();
        auto deadline = start + std::chrono::milliseconds(LOOK_TOTAL_MS);
        pf_socket s = connect_for_look(addr, 8022, deadline, &l);
        if (s != PF_NO_SOCKET) {
            read_greeting(s, deadline, &l);
            pf_close(s);
        }
        add(&l, ", %ld ms", ms_since(start));
    }
    finish_line(&l);
}
