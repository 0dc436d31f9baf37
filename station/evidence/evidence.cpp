// Evidence before each launch: the station looks at the student's page, host
// name or SSH server itself and shows what it found in one added line, so the
// operator sees a failing student before the browser opens. Each look is
// bounded (LOOK_CONNECT_MS, LOOK_TOTAL_MS) and sends nothing but a plain GET
// with "Connection: close", or nothing at all (the SSH greeting). A look
// fills its own struct (what it saw, and its line) and touches nothing else,
// so the looks of one check can run side by side; only show_look_line prints,
// with the station lock held.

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

static_assert(LOOK_LINE_SIZE == LINE_SIZE, "a look's line holds the longest line");

using line_text = look_line;

// A piece that does not fit is dropped whole, so a cut never splits a
// character or an escape.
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

// Connects to addr:port within the look's bounds; says why not into l, and
// whether it ran out of its bound or was refused.
pf_socket connect_for_look(std::uint32_t addr, std::uint16_t port, look_clock::time_point deadline,
                           line_text *l, bool *timed_out = nullptr, bool *refused = nullptr)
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
        bool late = ms_since(start) + 50 >= bound;
        if (late)
            add(l, "no connection within %d s", LOOK_CONNECT_MS / 1000);
        else
            add(l, "connection refused");
        if (timed_out != nullptr)
            *timed_out = *timed_out || late;
        if (refused != nullptr)
            *refused = !late;
        return PF_NO_SOCKET;
    }
    return s;
}

enum fetch_end { FETCH_DONE, FETCH_CLOSED, FETCH_TIMED_OUT, FETCH_FAILED };

// Reads the response into reader until it says enough, the peer closes, or
// the deadline passes.
fetch_end read_response(pf_socket s, look_clock::time_point deadline, http_reader *reader,
                        http_summary *sum)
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
        http_reader_feed(reader, piece, static_cast<std::size_t>(n));
        http_summarise(reader, sum);
        if (http_enough(reader, sum))
            return FETCH_DONE;
    }
}

// One GET of path with host as Host:, into page's reader. True when a status
// line and headers came; otherwise l says why not, and page whether the look
// ran out of its bound. refused: where a refused connection is noted.
bool fetch(std::uint32_t addr, std::uint16_t port, const char *host, const char *path,
           look_clock::time_point deadline, http_summary *sum, page_seen *page, bool *refused,
           line_text *l)
{
    http_reader *reader = &page->reader;
    http_reader_reset(reader);
    http_summarise(reader, sum);
    pf_socket s = connect_for_look(addr, port, deadline, l, &page->timed_out, refused);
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
        end = read_response(s, deadline, reader, sum);
    pf_close(s);
    // Without a length or chunks, the peer's close is what ends the body.
    if (end == FETCH_CLOSED && !sum->framed)
        sum->whole = true;
    // A body that has not all come when the bound ran out: its line says so.
    if (end == FETCH_TIMED_OUT)
        page->timed_out = true;
    if (sum->state == HTTP_NOT_HTTP) {
        add(l, "not HTTP: \"%s\"", sum->start);
        return false;
    }
    if (sum->state == HTTP_HEADERS)
        return true;
    unsigned kib = static_cast<unsigned>(HTTP_READ_MAX / 1024);
    if (reader->len == HTTP_READ_MAX && sum->status[0] != '\0')
        add(l, "%s, headers longer than %u KiB", sum->status, kib);
    else if (reader->len == HTTP_READ_MAX)
        add(l, "status line longer than %u KiB", kib);
    else if (end == FETCH_TIMED_OUT) {
        add(l, reader->len == 0 ? "no answer within %d s" : "no whole header within %d s",
            LOOK_TOTAL_MS / 1000);
        page->timed_out = true;
    } else if (reader->len == 0)
        add(l, "closed without an answer");
    else
        add(l, "answer cut short");
    return false;
}

// The status line and the title; a title that is not all in the bytes read
// is said so, apart from a page that has none, and so is a body that did not
// all come (timed_out: the bound ran out first).
void add_status(line_text *l, const http_summary *sum, const http_reader *reader, bool timed_out)
{
    add(l, "%s", sum->status);
    // A redirect's own little page ("301 Moved Permanently", as nginx sends)
    // is not the student's: the line goes on with where it leads.
    if (sum->code >= 300 && sum->code < 400 && sum->has_location)
        return;
    bool full = reader->len == HTTP_READ_MAX;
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
    if (timed_out)
        add(l, ", body not whole within %d s", LOOK_TOTAL_MS / 1000);
    else
        add(l, ", body cut short");
}

// What the last response said, kept in page.
void keep_status(const http_summary *sum, page_seen *page)
{
    page->code = sum->state == HTTP_HEADERS ? sum->code : 0;
    page->title_found = sum->state == HTTP_HEADERS && sum->title_found;
    std::snprintf(page->title, sizeof page->title, "%s", page->title_found ? sum->title : "");
    page->whole = sum->state == HTTP_HEADERS &&
                  (sum->whole || page->reader.len == HTTP_READ_MAX) && !sum->encoded;
    page->body_len = sum->body_len;
    page->body_digest = sum->body_digest;
}

// The page look: the GET, and one redirect followed when it stays on the same
// host and port; any other redirect is named and left.
void look_at_page(std::uint32_t addr, std::uint16_t port, const char *host, const char *path,
                  page_seen *page, line_text *l)
{
    auto start = look_clock::now();
    auto deadline = start + std::chrono::milliseconds(LOOK_TOTAL_MS);
    page->looked = true;
    http_summary sum;
    char next[PATH_SIZE];
    bool got = fetch(addr, port, host, path, deadline, &sum, page, &page->refused, l);
    keep_status(&sum, page);
    if (got) {
        add_status(l, &sum, &page->reader, page->timed_out);
        bool redirect = sum.code >= 300 && sum.code < 400 && sum.has_location;
        if (redirect && sum.location_fits &&
            http_same_origin_path(sum.location, host, port, next, sizeof next)) {
            char shown_next[SHOWN_SIZE];
            show_printable(next, std::strlen(next), false, SHOWN_MAX, shown_next,
                           sizeof shown_next);
            add(l, " -> %s: ", shown_next);
            redirect = fetch(addr, port, host, next, deadline, &sum, page, nullptr, l);
            keep_status(&sum, page);
            if (redirect) {
                add_status(l, &sum, &page->reader, page->timed_out);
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

void reset_page(page_seen *page)
{
    page->looked = page->timed_out = page->refused = page->title_found = false;
    page->code = 0;
    page->title[0] = '\0';
    page->whole = false;
    page->body_len = 0;
    page->body_digest = 0;
    http_reader_reset(&page->reader);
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
void read_greeting(pf_socket s, look_clock::time_point deadline, ssh_look *out)
{
    line_text *l = &out->line;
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
    out->greeting = GREETING_OTHER;
    out->timed_out = n == PF_TIMED_OUT && nl == nullptr;
    if (have == 0 && n == PF_TIMED_OUT)
        add(l, "no greeting within %d s", LOOK_TOTAL_MS / 1000);
    else if (have == 0)
        add(l, "closed without a greeting");
    else if (len >= 4 && std::memcmp(got, "SSH-", 4) == 0)
        add(l, "%s", shown);
    else
        add(l, "not SSH: \"%s\"", shown);
    if (have == 0 || nl != nullptr) {
        if (nl != nullptr && len >= 4 && std::memcmp(got, "SSH-", 4) == 0)
            out->greeting = GREETING_SSH;
        return;
    }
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
                  look_clock::time_point deadline, dns_answer *ans, bool *timed_out, line_text *l)
{
    pf_socket s = connect_for_look(settings.evidence_dns_addr, settings.evidence_dns_port,
                                   deadline, l, timed_out);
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
        if (n == PF_TIMED_OUT)
            *timed_out = true;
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
bool dns_lookup(const char *name, dns_answer *ans, bool *timed_out, line_text *l)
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
        return dns_over_tcp(query, qlen, id, deadline, ans, timed_out, l);
    if (ans->state == DNS_ANSWERED)
        return true;
    if (ans->state == DNS_MALFORMED)
        add(l, "malformed answer from the DNS server");
    else if (n == PF_TIMED_OUT || n >= 0) {
        add(l, "no answer from the DNS server within %d s", LOOK_TOTAL_MS / 1000);
        *timed_out = true;
    } else
        add(l, "the DNS server refused the query (nothing listens there)");
    return false;
}

// name's first address, from the configured DNS server or the system's
// resolver, into out->found. False with the line saying why, and out saying
// whether the name is not registered or the answer was unclear or late.
bool resolve_name(const char *name, name_look *out)
{
    line_text *l = &out->line;
    out->answer = NAME_NO_ANSWER;
    if (!settings.evidence_dns_set) {
        int rc = pf_resolve_within(name, &out->found, LOOK_TOTAL_MS);
        if (rc == 0)
            return true;
        if (rc == PF_RESOLVE_NO_ADDRESS) {
            add(l, "no address (system resolver)");
            out->answer = NAME_NOT_REGISTERED;
        } else if (rc == PF_TIMED_OUT) {
            add(l, "no answer from the system resolver within %d s", LOOK_TOTAL_MS / 1000);
            out->timed_out = true;
        } else {
            add(l, "system resolver not available");
        }
        return false;
    }
    dns_answer ans;
    if (!dns_lookup(name, &ans, &out->timed_out, l))
        return false;
    char buf[16];
    if (ans.rcode != 0) {
        add(l, "%s", dns_rcode_name(ans.rcode, buf));
        if (ans.rcode == 3)   // NXDOMAIN: no such name
            out->answer = NAME_NOT_REGISTERED;
        return false;
    }
    if (ans.count == 0) {
        add(l, "no A record");
        out->answer = NAME_NOT_REGISTERED;
        return false;
    }
    out->found = ans.addrs[0];
    return true;
}

} // namespace

// ------------------------------------------------------------ settings

void read_evidence_settings()
{
    const char *mode = std::getenv("GRADEWELL_EVIDENCE");
    settings.evidence = EVIDENCE_OFF;
    if (mode != nullptr && std::strcmp(mode, "on") == 0)
        settings.evidence = EVIDENCE_ON;
    else if (mode != nullptr && std::strcmp(mode, "quick") == 0)
        settings.evidence = EVIDENCE_QUICK;
    else if (mode != nullptr && std::strcmp(mode, "off") != 0) {
        console_print("GRADEWELL_EVIDENCE must be on, quick or off\n");
        std::exit(1);
    }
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

void look_page_by_address(const char *address, page_look *out)
{
    reset_page(&out->page);
    start_line(&out->line, "page by address");
    std::uint32_t addr;
    if (address_to_look_at(address, &addr, &out->line)) {
        add(&out->line, " http://%s/wordpress: ", address);
        look_at_page(addr, 80, address, "/wordpress", &out->page, &out->line);
    }
}

void look_page_by_name(const char *label, const char *address, name_look *out)
{
    reset_page(&out->page);
    out->answer = NAME_NOT_LOOKED;
    out->timed_out = false;
    out->practical_dns = settings.evidence_dns_set;
    out->found = 0;
    line_text *l = &out->line;
    start_line(l, "page by name");
    char host[HOST_SIZE];
    std::snprintf(host, sizeof host, "%s.%s", label, settings.domain);
    if (label[0] == '\0') {
        add(l, " not looked at: no host label registered");
        return;
    }
    if (!valid_domain(host)) {
        add(l, " not looked at: the host name is not a DNS name");
        return;
    }
    add(l, " %s: ", host);
    if (!resolve_name(host, out))
        return;
    char dotted[16];
    format_dotted_quad(out->found, dotted);
    std::uint32_t registered;
    out->answer = NAME_OTHER_ADDRESS;
    if (!parse_dotted_quad(address, std::strlen(address), &registered)) {
        add(l, "%s (the registered IP address is not a dotted quad)", dotted);
    } else if (registered == out->found) {
        add(l, "%s, the registered address", dotted);
        out->answer = NAME_REGISTERED_ADDRESS;
    } else {
        add(l, "%s, NOT the registered address %s", dotted, address);
    }
    add(l, "; http://%s/wordpress: ", host);
    look_at_page(out->found, 80, host, "/wordpress", &out->page, l);
}

void look_vm_page(const char *address, page_look *out)
{
    reset_page(&out->page);
    start_line(&out->line, "VM web server");
    std::uint32_t addr;
    if (address_to_look_at(address, &addr, &out->line)) {
        add(&out->line, " http://%s:8080/: ", address);
        look_at_page(addr, 8080, address, "/", &out->page, &out->line);
    }
}

void look_ssh_greeting(const char *address, ssh_look *out)
{
    out->greeting = GREETING_NOT_LOOKED;
    out->timed_out = false;
    out->login_tried = false;
    out->host_key[0] = '\0';
    start_line(&out->line, "VM SSH server");
    std::uint32_t addr;
    if (!address_to_look_at(address, &addr, &out->line))
        return;
    add(&out->line, " %s:8022: ", address);
    auto start = look_clock::now();
    auto deadline = start + std::chrono::milliseconds(LOOK_TOTAL_MS);
    out->greeting = GREETING_OTHER;
    pf_socket s = connect_for_look(addr, 8022, deadline, &out->line, &out->timed_out);
    if (s != PF_NO_SOCKET) {
        read_greeting(s, deadline, out);
        pf_close(s);
    }
    add(&out->line, ", %ld ms", ms_since(start));
}

// Shows the line; the grading record keeps it, without the mark that the
// column's name already says, in the dialogue's evidence column.
void show_look_line(const look_line *line)
{
    console_note("%s", line->text);
    record_evidence_add(line->text + sizeof LINE_MARK - 1);
}

namespace {

// One set of results, used by one dialogue at a time under the station lock.
page_look one_page;
name_look one_name;
ssh_look one_ssh;

} // namespace

void show_page_by_address(const char *address)
{
    if (settings.evidence == EVIDENCE_OFF)
        return;
    look_page_by_address(address, &one_page);
    own_work_page_by_address(&one_page, address);
    show_look_line(&one_page.line);
}

void show_page_by_name(const char *label, const char *address)
{
    if (settings.evidence == EVIDENCE_OFF)
        return;
    look_page_by_name(label, address, &one_name);
    show_look_line(&one_name.line);
}

void show_vm_page(const char *address)
{
    if (settings.evidence == EVIDENCE_OFF)
        return;
    look_vm_page(address, &one_page);
    own_work_vm_page(&one_page, address);
    show_look_line(&one_page.line);
}

void show_ssh_greeting(const char *address)
{
    if (settings.evidence == EVIDENCE_OFF)
        return;
    look_ssh_greeting(address, &one_ssh);
    look_ssh_host_key(address, &one_ssh);
    own_work_vm_ssh(&one_ssh);
    show_look_line(&one_ssh.line);
}
