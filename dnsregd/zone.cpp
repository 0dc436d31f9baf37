// Own-zone answers: the registration domain's SOA and NS at the apex, one A
// record per registered label, the name server's own A record (ns, the
// address queries are served on), NXDOMAIN for every other name inside the
// zone and REFUSED outside it. Messages are parsed and built by ldns.
#include "dnsregd.h"

#include <ldns/ldns.h>

#include <cstdio>
#include <cstring>

namespace {

// Made once by dr_zone_start and only read afterwards, by both query threads.
ldns_rdf *apex;
ldns_rdf *ns_name;                 // ns.<domain>
char apex_text[DR_DOMAIN_SIZE];
std::uint32_t zone_ttl;
std::uint32_t ns_addr;             // network order; 0: none to give

// The SOA or NS record of the apex; nullptr when ldns cannot build it.
ldns_rr *apex_rr(ldns_rr_type type)
{
    char text[3 * DR_DOMAIN_SIZE + 80];
    if (type == LDNS_RR_TYPE_SOA)
        std::snprintf(text, sizeof text, "%s. %u IN SOA ns.%s. hostmaster.%s. %u 3600 600 86400 %u",
                      apex_text, zone_ttl, apex_text, apex_text, dr_table_serial(), zone_ttl);
    else
        std::snprintf(text, sizeof text, "%s. %u IN NS ns.%s.", apex_text, zone_ttl, apex_text);
    ldns_rr *rr = nullptr;
    if (ldns_rr_new_frm_str(&rr, text, 0, nullptr, nullptr) != LDNS_STATUS_OK)
        return nullptr;
    return rr;
}

bool push_apex(ldns_pkt *a, ldns_pkt_section section, ldns_rr_type type)
{
    ldns_rr *rr = apex_rr(type);
    return rr && ldns_pkt_push_rr(a, section, rr);
}

ldns_rr *a_record(const ldns_rdf *owner, std::uint32_t addr)
{
    ldns_rr *rr = ldns_rr_new();
    ldns_rdf *data = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, &addr);
    ldns_rdf *name = ldns_rdf_clone(owner);
    if (!rr || !data || !name) {
        ldns_rr_free(rr);
        ldns_rdf_deep_free(data);
        ldns_rdf_deep_free(name);
        return nullptr;
    }
    ldns_rr_set_owner(rr, name);   // the asker's spelling, so case-randomised queries match
    ldns_rr_set_type(rr, LDNS_RR_TYPE_A);
    ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
    ldns_rr_set_ttl(rr, zone_ttl);
    ldns_rr_push_rdf(rr, data);
    return rr;
}

// A reply with the query's id, opcode, RD flag and question, and no records yet.
ldns_pkt *reply_new(const ldns_pkt *q, ldns_pkt_rcode rcode)
{
    ldns_pkt *a = ldns_pkt_new();
    if (!a)
        return nullptr;
    ldns_pkt_set_id(a, ldns_pkt_id(q));
    ldns_pkt_set_qr(a, true);
    ldns_pkt_set_opcode(a, ldns_pkt_get_opcode(q));
    ldns_pkt_set_rd(a, ldns_pkt_rd(q));
    ldns_pkt_set_rcode(a, rcode);
    const ldns_rr_list *qs = ldns_pkt_question(q);
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(qs); ++i)
        ldns_pkt_push_rr(a, LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(qs, i)));
    if (ldns_pkt_edns(q)) {
        ldns_pkt_set_edns_udp_size(a, 1232);
        // The asker's DNSSEC OK bit goes back as it came, as EDNS responders
        // must; the zone is unsigned, so the answer is the same either way.
        ldns_pkt_set_edns_do(a, ldns_pkt_edns_do(q));
    }
    return a;
}

// The name server's address beside an NS answer, so the asker need not look it up.
bool push_glue(ldns_pkt *a)
{
    if (ns_addr == 0)
        return true;
    ldns_rr *rr = a_record(ns_name, ns_addr);
    return rr && ldns_pkt_push_rr(a, LDNS_SECTION_ADDITIONAL, rr);
}

ldns_pkt_rcode answer_apex(ldns_pkt *a, ldns_rr_type qtype)
{
    bool ok = true;
    if (qtype == LDNS_RR_TYPE_SOA || qtype == LDNS_RR_TYPE_ANY)
        ok = push_apex(a, LDNS_SECTION_ANSWER, LDNS_RR_TYPE_SOA);
    if (ok && (qtype == LDNS_RR_TYPE_NS || qtype == LDNS_RR_TYPE_ANY))
        ok = push_apex(a, LDNS_SECTION_ANSWER, LDNS_RR_TYPE_NS) && push_glue(a);
    if (ok && ldns_pkt_ancount(a) == 0)
        ok = push_apex(a, LDNS_SECTION_AUTHORITY, LDNS_RR_TYPE_SOA);
    return ok ? LDNS_RCODE_NOERROR : LDNS_RCODE_SERVFAIL;
}

// The label's address: the name server's for ns (never registered), else the table's.
bool label_address(const std::uint8_t *label, std::size_t len, std::uint32_t *addr)
{
    if (len == 2 && (label[0] | 0x20) == 'n' && (label[1] | 0x20) == 's') {
        *addr = ns_addr;
        return ns_addr != 0;
    }
    return dr_table_get(reinterpret_cast<const char *>(label), len, addr);
}

// A name one label below the apex that is registered: its A record, or no data
// for other types. Every other name below the apex does not exist.
ldns_pkt_rcode answer_below(ldns_pkt *a, const ldns_rdf *qname, ldns_rr_type qtype)
{
    std::uint32_t addr = 0;
    bool found = false;
    if (ldns_dname_label_count(qname) == ldns_dname_label_count(apex) + 1) {
        ldns_rdf *first = ldns_dname_label(qname, 0);
        if (first) {
            const std::uint8_t *d = ldns_rdf_data(first);
            found = label_address(d + 1, d[0], &addr);
            ldns_rdf_deep_free(first);
        }
    }
    if (found && (qtype == LDNS_RR_TYPE_A || qtype == LDNS_RR_TYPE_ANY)) {
        ldns_rr *rr = a_record(qname, addr);
        return rr && ldns_pkt_push_rr(a, LDNS_SECTION_ANSWER, rr) ? LDNS_RCODE_NOERROR
                                                                  : LDNS_RCODE_SERVFAIL;
    }
    if (!push_apex(a, LDNS_SECTION_AUTHORITY, LDNS_RR_TYPE_SOA))
        return LDNS_RCODE_SERVFAIL;
    return found ? LDNS_RCODE_NOERROR : LDNS_RCODE_NXDOMAIN;
}

ldns_pkt_rcode answer_question(ldns_pkt *a, const ldns_rr *question)
{
    const ldns_rdf *qname = ldns_rr_owner(question);
    ldns_rr_class qclass = ldns_rr_get_class(question);
    // The zone is served name by name; whole-zone transfers are not given.
    ldns_rr_type qtype = ldns_rr_get_type(question);
    if (qtype == LDNS_RR_TYPE_AXFR || qtype == LDNS_RR_TYPE_IXFR)
        return LDNS_RCODE_REFUSED;
    if (qclass != LDNS_RR_CLASS_IN && qclass != LDNS_RR_CLASS_ANY)
        return LDNS_RCODE_REFUSED;
    bool at_apex = ldns_dname_compare(qname, apex) == 0;
    if (!at_apex && !ldns_dname_is_subdomain(qname, apex))
        return LDNS_RCODE_REFUSED;
    ldns_pkt_set_aa(a, true);
    if (at_apex)
        return answer_apex(a, ldns_rr_get_type(question));
    return answer_below(a, qname, ldns_rr_get_type(question));
}

// Renders a into out; 0 when it does not fit in limit bytes.
std::size_t render(const ldns_pkt *a, std::uint8_t *out, std::size_t limit)
{
    std::uint8_t *wire = nullptr;
    std::size_t size = 0;
    if (ldns_pkt2wire(&wire, a, &size) != LDNS_STATUS_OK)
        return 0;
    std::size_t n = 0;
    if (size <= limit) {
        std::memcpy(out, wire, size);
        n = size;
    }
    LDNS_FREE(wire);
    return n;
}

// The reply to a message that ldns could not read: FORMERR with the message's id.
std::size_t answer_unreadable(const std::uint8_t *query, std::size_t qlen, std::uint8_t *out,
                              std::size_t limit)
{
    if (qlen < 12 || (query[2] & 0x80))   // too short to have an id, or itself a reply
        return 0;
    ldns_pkt *a = ldns_pkt_new();
    if (!a)
        return 0;
    ldns_pkt_set_id(a, std::uint16_t(query[0] << 8 | query[1]));
    ldns_pkt_set_qr(a, true);
    ldns_pkt_set_opcode(a, ldns_pkt_opcode((query[2] >> 3) & 0x0f));
    ldns_pkt_set_rcode(a, LDNS_RCODE_FORMERR);
    std::size_t n = render(a, out, limit);
    ldns_pkt_free(a);
    return n;
}

std::uint16_t wire_u16(const std::uint8_t *p)
{
    return std::uint16_t(p[0] << 8 | p[1]);
}

// The position after the name at m[pos], or 0 when it runs off the end.
std::size_t skip_name(const std::uint8_t *m, std::size_t len, std::size_t pos)
{
    while (pos < len) {
        if (m[pos] == 0)
            return pos + 1;
        if ((m[pos] & 0xC0) == 0xC0)
            return pos + 2 <= len ? pos + 2 : 0;
        pos += 1u + m[pos];
    }
    return 0;
}

// Whether the name at m[pos] is the root, also through compression pointers.
bool name_is_root(const std::uint8_t *m, std::size_t len, std::size_t pos)
{
    for (int hops = 0; hops < 16 && pos < len; ++hops) {
        if ((m[pos] & 0xC0) != 0xC0)
            return m[pos] == 0;
        if (pos + 1 >= len)
            return false;
        pos = std::size_t(wire_u16(m + pos) & 0x3FFF);
    }
    return false;
}

// RFC 6891's format errors: more than one OPT record, or one whose owner is not
// the root. ldns keeps only the last OPT's fields and drops its owner, so the
// message itself is read, before ldns reads it: every bound is checked here.
bool opt_fault(const std::uint8_t *m, std::size_t len)
{
    if (len < 12)
        return false;
    unsigned questions = wire_u16(m + 4);
    unsigned records = unsigned(wire_u16(m + 6)) + wire_u16(m + 8) + wire_u16(m + 10);
    std::size_t pos = 12;
    for (unsigned i = 0; i < questions; ++i) {
        pos = skip_name(m, len, pos);
        if (pos == 0 || pos + 4 > len)
            return false;
        pos += 4;
    }
    int opts = 0;
    for (unsigned i = 0; i < records; ++i) {
        std::size_t owner = pos;
        pos = skip_name(m, len, pos);
        if (pos == 0 || pos + 10 > len)
            return false;
        bool opt = wire_u16(m + pos) == LDNS_RR_TYPE_OPT;
        pos += 10u + wire_u16(m + pos + 8);
        if (pos > len)
            return false;
        if (opt && (++opts > 1 || !name_is_root(m, len, owner)))
            return true;
    }
    return false;
}

ldns_pkt *answer_for(const ldns_pkt *q, bool bad_opt)
{
    ldns_pkt *a = reply_new(q, LDNS_RCODE_NOERROR);
    if (!a)
        return nullptr;
    if (bad_opt)
        ldns_pkt_set_rcode(a, LDNS_RCODE_FORMERR);
    else if (ldns_pkt_edns(q) && ldns_pkt_edns_version(q) > 0) {
        // Only EDNS version 0 is known here: BADVERS (16) is 1 in the OPT record's
        // upper rcode bits and 0 in the header's, with our version, 0, beside it.
        ldns_pkt_set_edns_extended_rcode(a, 16 >> 4);
        ldns_pkt_set_edns_version(a, 0);
        ldns_pkt_set_rcode(a, 16 & 0x0f);
    } else if (ldns_pkt_get_opcode(q) != LDNS_PACKET_QUERY)
        ldns_pkt_set_rcode(a, LDNS_RCODE_NOTIMPL);
    else if (ldns_pkt_qdcount(q) != 1)
        ldns_pkt_set_rcode(a, LDNS_RCODE_FORMERR);
    else
        ldns_pkt_set_rcode(a, answer_question(a, ldns_rr_list_rr(ldns_pkt_question(q), 0)));
    return a;
}

} // namespace

int dr_zone_start(const char *domain, std::uint32_t ttl, std::uint32_t ns_address)
{
    std::snprintf(apex_text, sizeof apex_text, "%s", domain);
    zone_ttl = ttl;
    ns_addr = ns_address;
    apex = ldns_dname_new_frm_str(domain);
    char ns_text[DR_DOMAIN_SIZE + 4];
    std::snprintf(ns_text, sizeof ns_text, "%s.%s", DR_NS_LABEL, domain);
    ns_name = ldns_dname_new_frm_str(ns_text);
    ldns_rr *soa = apex_rr(LDNS_RR_TYPE_SOA);
    ldns_rr *ns = apex_rr(LDNS_RR_TYPE_NS);
    bool ok = apex && ns_name && soa && ns;
    ldns_rr_free(soa);
    ldns_rr_free(ns);
    return ok ? 0 : -1;
}

std::size_t dr_zone_answer(const std::uint8_t *query, std::size_t qlen, std::uint8_t *out,
                           std::size_t limit, bool udp)
{
    // ldns keeps the last of several OPT records and loses the memory of the
    // others, so a message with an OPT fault, which is answered FORMERR
    // anyway, is read without its additional section.
    bool bad_opt = opt_fault(query, qlen);
    std::uint8_t trimmed[65535];
    if (bad_opt && qlen <= sizeof trimmed) {
        std::memcpy(trimmed, query, qlen);
        trimmed[10] = trimmed[11] = 0;
        query = trimmed;
    }
    ldns_pkt *q = nullptr;
    if (ldns_wire2pkt(&q, query, qlen) != LDNS_STATUS_OK)
        return answer_unreadable(query, qlen, out, limit);
    std::size_t n = 0;
    if (!ldns_pkt_qr(q)) {
        if (udp && !ldns_pkt_edns(q) && limit > 512)
            limit = 512;
        ldns_pkt *a = answer_for(q, bad_opt);
        n = a ? render(a, out, limit) : 0;
        if (a && n == 0) {
            // Too big for this transport: an empty truncated reply sends the asker to TCP.
            ldns_pkt_free(a);
            a = reply_new(q, LDNS_RCODE_NOERROR);
            if (a) {
                ldns_pkt_set_tc(a, true);
                n = render(a, out, limit);
            }
        }
        ldns_pkt_free(a);
    }
    ldns_pkt_free(q);
    return n;
}
