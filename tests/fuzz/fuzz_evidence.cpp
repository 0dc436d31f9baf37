// Fuzzes the readers of what a student's machine or a DNS server sends back
// for the evidence lines, each against the invariants the console relies on:
//   http_reader_feed, http_summarise, http_enough   a response fed in two
//       receives (the first byte picks the cut): every shown text printable,
//       no longer than the shown width and its "...", zero-terminated; what
//       the first part already showed (status line, title, a whole body)
//       stays the same once the rest has arrived
//   http_same_origin_path   the path it gives starts with "/" and is a tail
//       of the Location
//   dns_read_answer   at most DNS_ADDRS_MAX addresses, never a read past the
//       message (the input sits in a buffer of its own size)
//   parse_dotted_quad, format_dotted_quad   a parsed quad prints back as itself

#include "fuzz_support.h"

#include "evidence.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

http_reader reader;

// Printable as the console needs it: no byte below 0x20 and no 0x7F, and, when
// ascii, nothing from 0x80. A code page 949 pair counts as one character.
void check_shown(const char *text, std::size_t size, bool ascii)
{
    FUZZ_CHECK(fuzz_terminated(text, size));
    std::size_t len = std::strlen(text);
    FUZZ_CHECK(len <= SHOWN_MAX + 3);
    for (std::size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        FUZZ_CHECK(c >= 0x20 && c != 0x7F);
        FUZZ_CHECK(!ascii || c < 0x80);
    }
}

void fuzz_http(const std::uint8_t *data, std::size_t size)
{
    static http_summary first, whole;
    std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    http_reader_reset(&reader);
    http_reader_feed(&reader, reinterpret_cast<const char *>(data), cut);
    http_summarise(&reader, &first);
    http_enough(&reader, &first);
    http_reader_feed(&reader, reinterpret_cast<const char *>(data) + cut, size - cut);
    http_summarise(&reader, &whole);
    http_enough(&reader, &whole);
    if (first.state != HTTP_INCOMPLETE)
        FUZZ_CHECK(whole.state == first.state);
    if (first.state == HTTP_HEADERS) {
        FUZZ_CHECK(whole.code == first.code && std::strcmp(whole.status, first.status) == 0);
        FUZZ_CHECK(!first.title_found || std::strcmp(whole.title, first.title) == 0);
        // What the headers said of the body, and a body once whole, stay so.
        FUZZ_CHECK(whole.framed == first.framed && whole.encoded == first.encoded);
        FUZZ_CHECK(!first.whole || (whole.whole && whole.body_len == first.body_len &&
                                    whole.body_digest == first.body_digest));
    }
    FUZZ_CHECK(whole.body_len <= HTTP_READ_MAX);
    FUZZ_CHECK(!whole.whole || whole.framed);
    check_shown(whole.encoding, sizeof whole.encoding, true);
    check_shown(whole.status, sizeof whole.status, true);
    check_shown(whole.start, sizeof whole.start, true);
    check_shown(whole.title, sizeof whole.title, false);
    FUZZ_CHECK(fuzz_terminated(whole.location, sizeof whole.location));
    if (whole.has_location && whole.location_fits) {
        char path[LOCATION_SIZE];
        if (http_same_origin_path(whole.location, "10.0.0.7", 80, path, sizeof path)) {
            std::size_t plen = std::strlen(path), llen = std::strlen(whole.location);
            FUZZ_CHECK(path[0] == '/');
            FUZZ_CHECK(plen == 1 || (plen <= llen && std::strcmp(whole.location + llen - plen, path) == 0));
        }
    }
}

void fuzz_dns(const std::uint8_t *data, std::size_t size)
{
    std::vector<unsigned char> msg(data, data + size);
    dns_answer ans;
    dns_read_answer(msg.data(), msg.size(), size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0,
                    &ans);
    FUZZ_CHECK(ans.count >= 0 && ans.count <= DNS_ADDRS_MAX);
    FUZZ_CHECK(ans.state == DNS_ANSWERED || ans.count == 0);
}

void fuzz_quad(const std::uint8_t *data, std::size_t size)
{
    std::vector<char> text(data, data + size);
    std::uint32_t addr;
    if (!parse_dotted_quad(text.data(), text.size(), &addr))
        return;
    char back[16];
    format_dotted_quad(addr, back);
    FUZZ_CHECK(std::strlen(back) == size && std::memcmp(back, text.data(), size) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_http(data, size);
    fuzz_dns(data, size);
    fuzz_quad(data, size);
    return 0;
}
