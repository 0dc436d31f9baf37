// Real-server mode: each registration becomes one RFC 2136 UPDATE of the zone
// named by the registration domain, deleting the label's A records and adding
// the new one, signed with TSIG hmac-sha256. ldns builds, signs and sends it,
// and checks the TSIG of the server's answer.
#include "dnsregd.h"

#include <ldns/ldns.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Made once by dr_update_start; used only by the station link's thread.
ldns_resolver *resolver;
char zone_text[DR_DOMAIN_SIZE];
std::uint32_t record_ttl;
int wait_seconds;

// How long the look after a NOERROR asks, and the AAAA look after it: a server
// that applies its updates at once gives the address at the first answer.
constexpr std::int64_t CHECK_AFTER_NOERROR_MS = 1500;

// The name's owner in text form with its trailing dot.
void owner_text(const char *label, char *out, std::size_t size)
{
    std::snprintf(out, size, "%s.%s.", label, zone_text);
}

// The update section: delete every A record of the name, then add the new one.
ldns_rr_list *replacement(const char *label, std::uint32_t addr)
{
    char owner[DR_LABEL_MAX + DR_DOMAIN_SIZE + 4];
    owner_text(label, owner, sizeof owner);
    ldns_rr *del = ldns_rr_new();
    ldns_rdf *del_owner = ldns_dname_new_frm_str(owner);
    ldns_rr *add = ldns_rr_new();
    ldns_rdf *add_owner = ldns_dname_new_frm_str(owner);
    ldns_rdf *data = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, &addr);
    ldns_rr_list *list = ldns_rr_list_new();
    if (!del || !del_owner || !add || !add_owner || !data || !list) {
        ldns_rr_free(del);
        ldns_rr_free(add);
        ldns_rdf_deep_free(del_owner);
        ldns_rdf_deep_free(add_owner);
        ldns_rdf_deep_free(data);
        ldns_rr_list_free(list);
        return nullptr;
    }
    // Class ANY, TTL 0 and no data mean "delete this RRset".
    ldns_rr_set_owner(del, del_owner);
    ldns_rr_set_type(del, LDNS_RR_TYPE_A);
    ldns_rr_set_class(del, LDNS_RR_CLASS_ANY);
    ldns_rr_set_ttl(del, 0);
    ldns_rr_set_owner(add, add_owner);
    ldns_rr_set_type(add, LDNS_RR_TYPE_A);
    ldns_rr_set_class(add, LDNS_RR_CLASS_IN);
    ldns_rr_set_ttl(add, record_ttl);
    ldns_rr_push_rdf(add, data);
    ldns_rr_list_push_rr(list, del);
    ldns_rr_list_push_rr(list, add);
    return list;
}

// The TSIG error the server put in its answer, 0 when none.
unsigned tsig_error(const ldns_pkt *answer)
{
    const ldns_rr *tsig = ldns_pkt_tsig(answer);
    const ldns_rdf *error = tsig ? ldns_rr_rdf(tsig, 5) : nullptr;
    return error ? ldns_rdf2native_int16(error) : 0;
}

const char *tsig_error_name(unsigned error)
{
    switch (error) {
    case 16: return "BADSIG";
    case 17: return "BADKEY";
    case 18: return "BADTIME";
    case 22: return "BADTRUNC";
    default: return "TSIG error";
    }
}

void judge_answer(ldns_status status, const ldns_pkt *answer, dr_outcome *out)
{
    if (!answer) {
        out->code = DR_SERVER_SILENT;
        if (status == LDNS_STATUS_NETWORK_ERR || status == LDNS_STATUS_OK)
            std::snprintf(out->reason, sizeof out->reason, "no answer from the DNS server within %d s",
                          wait_seconds);
        else
            std::snprintf(out->reason, sizeof out->reason, "no answer from the DNS server: %s",
                          ldns_get_errorstr_by_id(status));
        return;
    }
    ldns_pkt_rcode rcode = ldns_pkt_get_rcode(answer);
    const ldns_lookup_table *name = ldns_lookup_by_id(ldns_rcodes, int(rcode));
    const char *rname = name ? name->name : "unknown answer";
    unsigned terr = tsig_error(answer);
    if (rcode != LDNS_RCODE_NOERROR) {
        out->code = DR_SERVER_REFUSED;
        std::snprintf(out->reason, sizeof out->reason, "DNS server answered %s%s%s", rname,
                      terr ? ", " : "", terr ? tsig_error_name(terr) : "");
    } else if (status != LDNS_STATUS_OK) {
        out->code = DR_SERVER_REFUSED;
        std::snprintf(out->reason, sizeof out->reason, "DNS server's answer failed its check (%s)",
                      ldns_get_errorstr_by_id(status));
    } else {
        out->code = DR_OK;
        std::snprintf(out->reason, sizeof out->reason, "registered (DNS server answered NOERROR)");
    }
}

// What the server's answer to an A query says of the name, beside the address
// it should now lead to.
enum name_state {
    NAME_GIVES,          // the address, and no other
    NAME_CNAME,          // a CNAME: the server keeps no other data at the name
    NAME_DELEGATED,      // a referral: the name lies in a zone cut below the domain
    NAME_OTHER_ADDRESS,  // A records, but not (only) the address
    NAME_NO_ADDRESS,     // no A record, or NXDOMAIN
    NAME_NOT_ASKED,      // no answer to the query, or a refusal to answer it
};

struct name_look {
    name_state state;
    char what[DR_NAME_MAX + 32];   // the CNAME's target, the NS, the address or the rcode
    bool beside;                   // another address: given beside the new one
};

void set_look(name_look *look, name_state state, const char *what)
{
    look->state = state;
    std::snprintf(look->what, sizeof look->what, "%s", what);
    if (state != NAME_OTHER_ADDRESS)
        look->beside = false;
}

// A name in text form without its trailing dot, printable.
void name_text(const ldns_rdf *name, char *out, std::size_t size)
{
    char *text = name ? ldns_rdf2str(name) : nullptr;
    std::size_t len = text ? std::strlen(text) : 0;
    if (len > 1 && text[len - 1] == '.')
        --len;
    dr_printable(text ? text : "?", text ? len : 1, out, size);
    std::free(text);
}

// The first record of type in rrs whose owner is owner (any owner when
// owner is nullptr), or nullptr.
const ldns_rr *first_rr(const ldns_rr_list *rrs, ldns_rr_type type, const ldns_rdf *owner)
{
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(rrs); ++i) {
        const ldns_rr *rr = ldns_rr_list_rr(rrs, i);
        if (ldns_rr_get_type(rr) == type &&
            (!owner || ldns_dname_compare(ldns_rr_owner(rr), owner) == 0))
            return rr;
    }
    return nullptr;
}

void read_addresses(const ldns_pkt *answer, const ldns_rdf *owner, std::uint32_t addr,
                    name_look *look)
{
    const ldns_rr_list *rrs = ldns_pkt_answer(answer);
    bool ours = false;
    char other[INET_ADDRSTRLEN] = "";
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(rrs); ++i) {
        const ldns_rr *rr = ldns_rr_list_rr(rrs, i);
        if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_A || ldns_dname_compare(ldns_rr_owner(rr), owner) != 0)
            continue;
        const ldns_rdf *data = ldns_rr_rdf(rr, 0);
        bool four = data && ldns_rdf_size(data) == 4;
        if (four && std::memcmp(ldns_rdf_data(data), &addr, 4) == 0)
            ours = true;
        else if (other[0] == '\0' && !(four && inet_ntop(AF_INET, ldns_rdf_data(data), other, sizeof other)))
            std::snprintf(other, sizeof other, "?");
    }
    look->beside = ours;
    if (other[0] != '\0')
        set_look(look, NAME_OTHER_ADDRESS, other);
    else if (ours)
        set_look(look, NAME_GIVES, "");
    else
        set_look(look, NAME_NO_ADDRESS, "no A record");
}

// Reads the server's answer about the name: a CNAME at the name, a referral to
// a zone cut, its A records.
void read_answer(const ldns_pkt *answer, const ldns_rdf *owner, std::uint32_t addr, name_look *look)
{
    ldns_pkt_rcode rcode = ldns_pkt_get_rcode(answer);
    if (rcode != LDNS_RCODE_NOERROR) {
        // NXDOMAIN says the name holds nothing; REFUSED or SERVFAIL say only
        // that this question was not answered (a server that limits queries).
        const ldns_lookup_table *name = ldns_lookup_by_id(ldns_rcodes, int(rcode));
        set_look(look, rcode == LDNS_RCODE_NXDOMAIN ? NAME_NO_ADDRESS : NAME_NOT_ASKED,
                 name ? name->name : "an error");
        return;
    }
    char text[DR_NAME_MAX + 8];
    if (const ldns_rr *cname = first_rr(ldns_pkt_answer(answer), LDNS_RR_TYPE_CNAME, owner)) {
        name_text(ldns_rr_rdf(cname, 0), text, sizeof text);
        set_look(look, NAME_CNAME, text);
        return;
    }
    const ldns_rr *ns = first_rr(ldns_pkt_authority(answer), LDNS_RR_TYPE_NS, nullptr);
    if (ldns_rr_list_rr_count(ldns_pkt_answer(answer)) == 0 && ns && !ldns_pkt_aa(answer)) {
        name_text(ldns_rr_rdf(ns, 0), text, sizeof text);
        set_look(look, NAME_DELEGATED, text);
        return;
    }
    read_addresses(answer, owner, addr, look);
}

void pause_ms(long ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// One query of type for the name, waiting at most ms: the answer, or nullptr.
ldns_pkt *ask_server(const ldns_rdf *owner, ldns_rr_type type, std::int64_t ms)
{
    ldns_pkt *query = ldns_pkt_query_new(ldns_rdf_clone(owner), type, LDNS_RR_CLASS_IN, 0);
    if (!query)
        return nullptr;
    ldns_resolver_set_timeout(resolver, timeval{time_t(ms / 1000), suseconds_t(ms % 1000 * 1000)});
    ldns_resolver_set_nameserver_rtt(resolver, 0, LDNS_RESOLV_RTT_MIN);
    ldns_pkt_set_random_id(query);
    ldns_pkt *answer = nullptr;
    if (ldns_send(&answer, resolver, query) != LDNS_STATUS_OK) {
        ldns_pkt_free(answer);
        answer = nullptr;
    }
    ldns_resolver_set_timeout(resolver, timeval{wait_seconds, 0});
    ldns_pkt_free(query);
    return answer;
}

// Asks the server, again and again for at most ms in all, what the name now
// gives, until it gives addr or says what stands in its way (a CNAME, a zone
// cut). An answer without the address may be the old data of a server that
// applies the update late: a moment, and again.
void look_at_name(const char *label, std::uint32_t addr, std::int64_t ms, name_look *look)
{
    look->beside = false;
    set_look(look, NAME_NOT_ASKED, "");
    char text[DR_LABEL_MAX + DR_DOMAIN_SIZE + 4];
    owner_text(label, text, sizeof text);
    ldns_rdf *owner = ldns_dname_new_frm_str(text);
    std::int64_t deadline = dr_now_ms() + ms;
    for (std::int64_t left; owner && (left = deadline - dr_now_ms()) > 0;) {
        ldns_pkt *answer = ask_server(owner, LDNS_RR_TYPE_A, left);
        if (answer)
            read_answer(answer, owner, addr, look);
        ldns_pkt_free(answer);
        if (look->state == NAME_GIVES || look->state == NAME_CNAME || look->state == NAME_DELEGATED)
            break;
        if (deadline - dr_now_ms() > 250)
            pause_ms(250);
    }
    ldns_rdf_deep_free(owner);
}

// Whether the server gives an AAAA record for the name too: a browser may try
// that address first and never reach the registered one.
bool name_has_aaaa(const char *label, std::int64_t ms)
{
    char text[DR_LABEL_MAX + DR_DOMAIN_SIZE + 4];
    owner_text(label, text, sizeof text);
    ldns_rdf *owner = ldns_dname_new_frm_str(text);
    ldns_pkt *answer = owner ? ask_server(owner, LDNS_RR_TYPE_AAAA, ms) : nullptr;
    bool has = answer && ldns_pkt_get_rcode(answer) == LDNS_RCODE_NOERROR &&
               first_rr(ldns_pkt_answer(answer), LDNS_RR_TYPE_AAAA, owner);
    ldns_pkt_free(answer);
    ldns_rdf_deep_free(owner);
    return has;
}

// The reply when the name does not lead to the address: 5, saying what stands
// in the way; false when the look gives no such reason.
bool refuse_for(const name_look *look, bool aaaa, dr_outcome *out)
{
    const char *also = aaaa ? "; it has an AAAA record too" : "";
    int n = -1;
    switch (look->state) {
    case NAME_CNAME:
        n = std::snprintf(out->reason, sizeof out->reason,
                          "not registered: the name is a CNAME, to %s", look->what);
        break;
    case NAME_DELEGATED:
        n = std::snprintf(out->reason, sizeof out->reason,
                          "not registered: the name is delegated, to %s", look->what);
        break;
    case NAME_OTHER_ADDRESS:
        n = std::snprintf(out->reason, sizeof out->reason,
                          "not registered: the DNS server gives %s for the name%s%s", look->what,
                          look->beside ? " too" : "", also);
        break;
    case NAME_NO_ADDRESS:
        n = std::snprintf(out->reason, sizeof out->reason,
                          "not registered: the DNS server gives no address for the name (%s)%s",
                          look->what, also);
        break;
    default:
        return false;
    }
    // A long target is cut; the log has it whole.
    if (n >= int(sizeof out->reason))
        std::memcpy(out->reason + sizeof out->reason - 4, "...", 4);
    out->code = DR_SERVER_REFUSED;
    return true;
}

void log_look(const char *label, std::uint32_t addr, const name_look *look, bool aaaa)
{
    static const char *const says[] = {"it does", "it is a CNAME, to ", "it is delegated, to ",
                                       "it gives ", "it gives no address: ",
                                       "no answer to the check "};
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&addr);
    std::fprintf(stderr, "dnsregd: does %s now lead to %u.%u.%u.%u? %s%s%s\n", label, b[0], b[1],
                 b[2], b[3], says[look->state], look->what, aaaa ? "; it has an AAAA record too" : "");
    std::fflush(stderr);
}

// After NOERROR: a server may answer NOERROR and still ignore the new record (a
// CNAME at the name, a zone cut over it), so it is asked what the name gives.
void check_after_noerror(const char *label, std::uint32_t addr, dr_outcome *out)
{
    name_look look;
    look_at_name(label, addr, CHECK_AFTER_NOERROR_MS, &look);
    bool aaaa = look.state != NAME_CNAME && look.state != NAME_DELEGATED &&
                look.state != NAME_NOT_ASKED && name_has_aaaa(label, CHECK_AFTER_NOERROR_MS);
    log_look(label, addr, &look, aaaa);
    if (refuse_for(&look, aaaa, out))
        return;
    out->code = DR_OK;
    if (aaaa)
        std::snprintf(out->reason, sizeof out->reason,
                      "registered, but the name also has an AAAA record, which browsers may try first");
    else if (look.state == NAME_NOT_ASKED && look.what[0] != '\0')
        std::snprintf(out->reason, sizeof out->reason,
                      "registered (DNS server answered NOERROR; the check was answered %.12s)",
                      look.what);
    else if (look.state == NAME_NOT_ASKED)
        std::snprintf(out->reason, sizeof out->reason,
                      "registered (DNS server answered NOERROR; no answer to the check)");
}

// After an update without an answer: 0 when the name leads to the address all
// the same, 5 when the server says what stands in the way, else 6 saying that
// the update may still be applied. The look takes at most as long as the
// update's wait, and leaves the station's 30 s at least 5.
void check_after_silence(const char *label, std::uint32_t addr, dr_outcome *out)
{
    int seconds = wait_seconds < 25 - wait_seconds ? wait_seconds : 25 - wait_seconds;
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&addr);
    std::fprintf(stderr, "dnsregd: no answer to the update of %s within %d s; asking the DNS "
                 "server for %d s whether it leads to %u.%u.%u.%u\n", label, wait_seconds, seconds,
                 b[0], b[1], b[2], b[3]);
    std::fflush(stderr);
    name_look look;
    look_at_name(label, addr, std::int64_t(seconds) * 1000, &look);
    log_look(label, addr, &look, false);
    if (look.state == NAME_GIVES) {
        out->code = DR_OK;
        std::snprintf(out->reason, sizeof out->reason,
                      "registered (no answer in time, but the DNS server now gives the address)");
        return;
    }
    if ((look.state == NAME_CNAME || look.state == NAME_DELEGATED) && refuse_for(&look, false, out))
        return;
    out->code = DR_SERVER_SILENT;
    std::snprintf(out->reason, sizeof out->reason,
                  "no answer from the DNS server within %d s; the update may still be applied",
                  wait_seconds);
}

} // namespace

int dr_update_start(const dr_settings *s, const dr_key *key, char *err, std::size_t size)
{
    std::snprintf(zone_text, sizeof zone_text, "%s", s->domain);
    record_ttl = s->ttl;
    wait_seconds = s->wait_seconds;
    resolver = ldns_resolver_new();
    ldns_rdf *server = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, &s->server_addr);
    if (!resolver || !server || ldns_resolver_push_nameserver(resolver, server) != LDNS_STATUS_OK) {
        std::snprintf(err, size, "cannot set up the resolver for the DNS server");
        ldns_rdf_deep_free(server);
        return -1;
    }
    ldns_rdf_deep_free(server);   // the resolver keeps its own copy
    ldns_resolver_set_port(resolver, std::uint16_t(s->server_port));
    ldns_resolver_set_timeout(resolver, timeval{s->wait_seconds, 0});
    // One try, no pause: the station waits at most 30 s for the whole reply.
    ldns_resolver_set_retry(resolver, 1);
    ldns_resolver_set_retrans(resolver, 0);
    ldns_resolver_set_recursive(resolver, false);
    ldns_resolver_set_random(resolver, false);
    // The setters keep copies of their own (ldns 1.8), so the key stays in key.
    ldns_resolver_set_tsig_keyname(resolver, key->name);
    ldns_resolver_set_tsig_keydata(resolver, key->secret);
    ldns_resolver_set_tsig_algorithm(resolver, "hmac-sha256.");
    return 0;
}

void dr_update_register(const char *label, std::uint32_t addr, dr_outcome *out)
{
    out->code = DR_INTERNAL;
    std::snprintf(out->reason, sizeof out->reason, "cannot build the update");
    ldns_rr_list *updates = replacement(label, addr);
    ldns_rdf *zone = ldns_dname_new_frm_str(zone_text);
    ldns_pkt *query = updates && zone ? ldns_update_pkt_new(zone, LDNS_RR_CLASS_IN, nullptr, updates, nullptr)
                                      : nullptr;
    ldns_rr_list_deep_free(updates);   // the packet holds copies
    if (!query) {
        ldns_rdf_deep_free(zone);
        return;
    }
    if (ldns_update_pkt_tsig_add(query, resolver) != LDNS_STATUS_OK) {
        std::snprintf(out->reason, sizeof out->reason, "cannot sign the update with the key");
        ldns_pkt_free(query);
        return;
    }
    // ldns marks a server that once failed to answer as unreachable and would
    // never ask it again; every registration gives the one server a new chance.
    ldns_resolver_set_nameserver_rtt(resolver, 0, LDNS_RESOLV_RTT_MIN);
    ldns_pkt *answer = nullptr;
    // ldns_send, not ldns_resolver_send_pkt: the latter drops an answer whose TSIG
    // does not verify, and with it the server's reason (NOTAUTH, BADSIG) for refusing.
    ldns_status status = ldns_send(&answer, resolver, query);
    judge_answer(status, answer, out);
    if (!answer && (status == LDNS_STATUS_NETWORK_ERR || status == LDNS_STATUS_OK))
        check_after_silence(label, addr, out);
    else if (out->code == DR_OK)
        check_after_noerror(label, addr, out);
    ldns_pkt_free(answer);
    ldns_pkt_free(query);
}
