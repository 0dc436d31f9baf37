// "$1": a student asks for a host label under the registration domain that
// leads to their web server. The operator approves; the DNS registration
// service registers it over the DNS link.

#include "station.h"
#include "texts.h"

#include "pf_thread.h"
#include "protocol.h"

#include <cstdio>
#include <cstring>

namespace {

const char registered[] = "ok: your name is registered in DNS database.";
const char not_registered[] = "error: DNS name or IP address is bad. try another value.";

// A service that never answers must not hold the whole room: after this long
// the registration is answered as failed and the link is dropped, so that a
// late reply can never be read as the answer to the next command.
constexpr int DNS_REPLY_WAIT_MS = 30000;
// Reconnecting is bounded too: an address that swallows connection attempts
// would otherwise hold the lock for the system's own two minutes or more.
constexpr int DNS_RECONNECT_WAIT_MS = 5000;
constexpr int DNS_COMMAND_SIZE = 250;
constexpr int DNS_REPLY_MAX = 100;

pf_socket dns_link = PF_NO_SOCKET;

void drop_dns_link(const char *why)
{
    pf_close(dns_link);
    dns_link = PF_NO_SOCKET;
    console_note("DNS link: %s; the next registration connects again.", why);
}

// A link that is closed, or holds bytes nobody asked for (an unasked message,
// the rest of an overlong reply), would answer the next command wrongly: such a
// link is dropped before it is used. Never waits.
void drop_stale_dns_link()
{
    if (dns_link == PF_NO_SOCKET)
        return;
    char stale[DNS_REPLY_MAX];
    int n = pf_recv_within(dns_link, stale, sizeof stale, 0);
    if (n == PF_TIMED_OUT)
        return;
    drop_dns_link(n > 0 ? "unexpected bytes from the service" : "closed by the service");
}

// The service's reply as it came, for the operator: up to its zero byte or
// its first line end, each byte that is not printable ASCII shown as '?'.
void show_dns_reply(const char *reply, std::size_t n)
{
    char shown[DNS_REPLY_MAX + 1];
    std::size_t len = 0;
    for (; len < n && reply[len] != '\0' && reply[len] != '\n' && reply[len] != '\r'; len++) {
        unsigned char c = static_cast<unsigned char>(reply[len]);
        shown[len] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    shown[len] = '\0';
    console_note("DNS service answered: %s", shown);
}

// What became of one registration: the row's outcome and its words, and
// whether a value was not valid (the record's fields are then empty).
struct registration_result {
    const char *outcome;
    char detail[DNS_REPLY_MAX + 64];
    bool value_not_valid;
};

// The service's answer as the record shows it: up to its zero byte, at most
// what one receive brought.
void note_service_reply(registration_result *res, const char *reply, int n)
{
    std::snprintf(res->detail, sizeof res->detail, "the DNS service answered: %.*s", n, reply);
}

void note_link_trouble(registration_result *res, const char *why)
{
    std::snprintf(res->detail, sizeof res->detail, "DNS link: %s", why);
}

// Sends one command and reads its reply. True only for a reply that begins with 0.
bool exchange_with_dns_service(const char *command, registration_result *res)
{
    drop_stale_dns_link();
    char why[128];
    if (dns_link == PF_NO_SOCKET && dns_link_open(DNS_RECONNECT_WAIT_MS, why, sizeof why) != 0) {
        console_note("DNS link: cannot reach the DNS registration service (%s).", why);
        note_link_trouble(res, "cannot reach the DNS registration service");
        return false;
    }
    if (pf_send_all(dns_link, command, proto_message_length(command)) < 0) {
        drop_dns_link("send failed");
        note_link_trouble(res, "send failed");
        return false;
    }
    char reply[DNS_REPLY_MAX];
    int n = pf_recv_within(dns_link, reply, sizeof reply, DNS_REPLY_WAIT_MS);
    if (n == PF_TIMED_OUT) {
        drop_dns_link("no reply within 30 s");
        note_link_trouble(res, "no reply within 30 s");
        return false;
    }
    if (n <= 0) {
        const char *lost = n == 0 ? "closed by the service" : "receive failed";
        drop_dns_link(lost);
        note_link_trouble(res, lost);
        return false;
    }
    show_dns_reply(reply, static_cast<std::size_t>(n));
    const void *zero = std::memchr(reply, '\0', static_cast<std::size_t>(n));
    note_service_reply(res, reply, zero ? static_cast<int>(static_cast<const char *>(zero) - reply) : n);
    int answer;
    if (!proto_leading_integer(reply, static_cast<std::size_t>(n), &answer)) {
        drop_dns_link("the reply does not begin with a number");
        return false;
    }
    return answer == 0;
}

// Fills the record's name, label and address from the request. False, with one
// console line, when the request may not be used, a value is longer than its
// field holds, or the label is not a DNS label (it would lead the by-name
// page's argument, so a label such as "10.0.0.7/wordpress?" could open the page
// by address where the operator judges DNS); res->detail then says why.
bool fill_registration(const char *request, registration_values *r, registration_result *res)
{
    r->name[0] = r->label[0] = r->address[0] = '\0';
    const char *unfit = request_unfit(request);
    if (unfit != nullptr) {
        console_note("domain registration refused: %s", unfit);
        std::snprintf(res->detail, sizeof res->detail, "%s", unfit);
        return false;
    }
    request_tokens t;
    split_request(request, &t);
    const char *too_long = nullptr;
    if (!copy_token(request, &t, 1, r->name, NAME_SIZE))
        too_long = "the name is longer than 49 bytes";
    else if (!copy_token(request, &t, 2, r->label, LABEL_SIZE))
        too_long = "the domain label is longer than 79 bytes";
    else if (!copy_token(request, &t, 3, r->address, ADDRESS_SIZE))
        too_long = "the IP address is longer than 49 bytes";
    else if (r->label[0] != '\0' && !valid_host_label(r->label, std::strlen(r->label)))
        too_long = "the domain label is not a DNS label (1 to 63 letters, digits and hyphens, "
                   "no hyphen first or last)";
    if (too_long == nullptr)
        return true;
    res->value_not_valid = true;
    r->name[0] = r->label[0] = r->address[0] = '\0';
    console_note("(domain registration refused: %s)", too_long);
    std::snprintf(res->detail, sizeof res->detail, "%s", too_long);
    return false;
}

// Fills the record, shows the registration and, once approved, forwards it.
// True only when the service registered the name.
bool registration_dialogue(const char *request, registration_values *r, registration_result *res)
{
    res->outcome = OUTCOME_REFUSED;
    res->detail[0] = '\0';
    res->value_not_valid = false;
    if (!fill_registration(request, r, res))
        return false;
    request_tokens t;
    split_request(request, &t);
    console_print(TEXT_REGISTRATION_ECHO, static_cast<int>(t.len[0]), request + t.start[0],
                  r->name, r->label, settings.domain, r->address);
    char command[DNS_COMMAND_SIZE];
    std::snprintf(command, sizeof command, "%s %s", r->label, r->address);
    char prompt[DNS_COMMAND_SIZE + 64];
    std::snprintf(prompt, sizeof prompt, "sending DNS command=[%s]... (0)ok, (1)error ? ", command);
    if (!ask_approval(prompt)) {
        std::snprintf(res->detail, sizeof res->detail, "refused by the operator");
        return false;
    }
    if (student_gone_before("nothing is sent to the DNS service"))
        return false;
    bool ok = exchange_with_dns_service(command, res);
    res->outcome = ok ? OUTCOME_REGISTERED : OUTCOME_DNS_ERROR;
    return ok;
}

// The values as the request gave them, each empty when it does not fit its
// field: what the row shows when the record's fields could not hold them.
void values_given(const char *request, registration_values *given)
{
    request_tokens t;
    split_request(request, &t);
    (void)copy_token(request, &t, 1, given->name, NAME_SIZE);
    (void)copy_token(request, &t, 2, given->label, LABEL_SIZE);
    (void)copy_token(request, &t, 3, given->address, ADDRESS_SIZE);
}

} // namespace

int dns_link_open(int wait_ms, char *why, std::size_t why_size)
{
    char err[PF_ERR_LEN];
    pf_socket s = pf_tcp_socket(err);
    if (s == PF_NO_SOCKET) {
        std::snprintf(why, why_size, "%s", pf_err_reason(err));
        return DNS_LINK_NO_SOCKET;
    }
    int rc = wait_ms < 0 ? pf_connect(s, settings.dns_addr, settings.dns_port, err)
                         : pf_connect_within(s, settings.dns_addr, settings.dns_port, wait_ms, err);
    if (rc != 0) {
        std::snprintf(why, why_size, "%s", pf_err_reason(err));
        pf_close(s);
        return DNS_LINK_NO_CONNECT;
    }
    dns_link = s;
    return 0;
}

void dns_service_address(char *out, std::size_t size)
{
    const auto *b = reinterpret_cast<const unsigned char *>(&settings.dns_addr);
    std::snprintf(out, size, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], settings.dns_port);
}

void handle_domain_registration(const char *request, int client_id, pf_socket conn)
{
    bool here = begin_dialogue(conn, client_id, REQUEST_REGISTRATION);
    registration_values given;
    values_given(request, &given);
    // Who the connection is, even when this registration is refused; a name
    // with bytes that are refused names nobody.
    if (request_unfit(request) == nullptr)
        note_student_name(client_id, given.name);
    if (!here) {
        const dialogue_row row = {REQUEST_REGISTRATION, client_id, given.name, given.label,
                                  given.address, nullptr, OUTCOME_LEFT, LEFT_DETAIL};
        skip_dialogue(&row);
        return;
    }
    registration_values *r = &client_records[client_id].registration;
    registration_result res;
    bool ok = registration_dialogue(request, r, &res);
    // A value not valid leaves the record empty; the row still says who asked
    // for which address, never the label that was refused.
    const dialogue_row row = {REQUEST_REGISTRATION, client_id,
                              res.value_not_valid ? given.name : r->name,
                              res.value_not_valid ? "" : r->label,
                              res.value_not_valid ? given.address : r->address,
                              nullptr, res.outcome, res.detail};
    end_dialogue(conn, ok ? registered : not_registered, &row);
}
