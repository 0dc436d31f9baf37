// Real-server mode: each registration becomes one RFC 2136 UPDATE of the zone
// named by the registration domain, deleting the label's A records and adding
// the new one, signed with TSIG hmac-sha256. ldns builds, signs and sends it,
// and checks the TSIG of the server's answer.
#include "dnsregd.h"

#include <ldns/ldns.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Made once by dr_update_start; used only by the station link's thread.
ldns_resolver *resolver;
char zone_text[DR_DOMAIN_SIZE];
std::uint32_t record_ttl;
int wait_seconds;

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

// Whether answer says that the name leads to addr and to no other address.
bool answer_gives(const ldns_pkt *answer, const ldns_rdf *owner, std::uint32_t addr)
{
    if (ldns_pkt_get_rcode(answer) != LDNS_RCODE_NOERROR)
        return false;
    const ldns_rr_list *rrs = ldns_pkt_answer(answer);
    int found = 0;
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(rrs); ++i) {
        const ldns_rr *rr = ldns_rr_list_rr(rrs, i);
        if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_A || ldns_dname_compare(ldns_rr_owner(rr), owner) != 0)
            continue;
        const ldns_rdf *data = ldns_rr_rdf(rr, 0);
        if (!data || ldns_rdf_size(data) != 4 || std::memcmp(ldns_rdf_data(data), &addr, 4) != 0)
            return false;
        ++found;
    }
    return found > 0;
}

void pause_ms(long ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// An update that went unanswered may still have reached the server, which then
// applies it late (a server busy or paused past our wait). So the server is
// asked, again and again for at most seconds in all, whether the name now leads
// to addr: true once it does.
bool name_leads_to(const char *label, std::uint32_t addr, int seconds)
{
    char text[DR_LABEL_MAX + DR_DOMAIN_SIZE + 4];
    owner_text(label, text, sizeof text);
    ldns_rdf *owner = ldns_dname_new_frm_str(text);
    ldns_pkt *query = owner ? ldns_pkt_query_new(ldns_rdf_clone(owner), LDNS_RR_TYPE_A,
                                                 LDNS_RR_CLASS_IN, 0)
                            : nullptr;
    bool leads = false;
    std::int64_t deadline = dr_now_ms() + std::int64_t(seconds) * 1000;
    for (std::int64_t left; query && !leads && (left = deadline - dr_now_ms()) > 0;) {
        ldns_resolver_set_timeout(resolver, timeval{time_t(left / 1000), suseconds_t(left % 1000 * 1000)});
        ldns_resolver_set_nameserver_rtt(resolver, 0, LDNS_RESOLV_RTT_MIN);
        ldns_pkt_set_random_id(query);
        ldns_pkt *answer = nullptr;
        if (ldns_send(&answer, resolver, query) == LDNS_STATUS_OK && answer)
            leads = answer_gives(answer, owner, addr);
        ldns_pkt_free(answer);
        // An answer without the address may be the old data: a moment, and again.
        if (!leads && deadline - dr_now_ms() > 250)
            pause_ms(250);
    }
    ldns_resolver_set_timeout(resolver, timeval{wait_seconds, 0});
    ldns_pkt_free(query);
    ldns_rdf_deep_free(owner);
    return leads;
}

// After an update without an answer: 0 when the name leads to the address all
// the same, else 6 saying that the update may still be applied. The look takes
// at most as long as the update's wait, and leaves the station's 30 s at least 5.
void check_after_silence(const char *label, std::uint32_t addr, dr_outcome *out)
{
    int seconds = wait_seconds < 25 - wait_seconds ? wait_seconds : 25 - wait_seconds;
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&addr);
    std::fprintf(stderr, "dnsregd: no answer to the update of %s within %d s; asking the DNS "
                 "server for %d s whether it leads to %u.%u.%u.%u\n", label, wait_seconds, seconds,
                 b[0], b[1], b[2], b[3]);
    std::fflush(stderr);
    if (name_leads_to(label, addr, seconds)) {
        out->code = DR_OK;
        std::snprintf(out->reason, sizeof out->reason,
                      "registered (no answer in time, but the DNS server now gives the address)");
        return;
    }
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
    ldns_pkt_free(answer);
    ldns_pkt_free(query);
}
