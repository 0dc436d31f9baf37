// Real-server mode: each registration becomes one RFC 2136 UPDATE of the zone
// named by the registration domain, deleting the label's A records and adding
// the new one, signed with TSIG hmac-sha256. ldns builds, signs and sends it,
// and checks the TSIG of the server's answer.
#include "dnsregd.h"

#include <ldns/ldns.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

namespace {

// Made once by dr_update_start; used only by the station link's thread.
ldns_resolver *resolver;
char zone_text[DR_DOMAIN_SIZE];
std::uint32_t record_ttl;
int wait_seconds;

// The update section: delete every A record of the name, then add the new one.
ldns_rr_list *replacement(const char *label, std::uint32_t addr)
{
    char owner[DR_LABEL_MAX + DR_DOMAIN_SIZE + 4];
    std::snprintf(owner, sizeof owner, "%s.%s.", label, zone_text);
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
    ldns_pkt_free(answer);
    ldns_pkt_free(query);
}
