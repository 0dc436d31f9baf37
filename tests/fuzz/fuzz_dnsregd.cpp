// Fuzzes what the DNS registration service reads from outside: the station's
// DNS command (dr_parse_command, with dr_check_label and dr_check_address),
// the printable form of peers' bytes for its log (dr_printable), and any DNS
// query message on its own zone (dr_zone_answer, over UDP and TCP limits).
//
// Input: [selector] bytes. Selector bit 0: the command or the query; bit 1:
// UDP or TCP limit. Buffers are exactly as large as they are said to be, so
// a read or write beyond them is caught.

#include "fuzz_support.h"

#include "dnsregd.h"

#include <arpa/inet.h>
#include <cstdint>
#include <initializer_list>

namespace {

void fuzz_command(const std::uint8_t *data, std::size_t size)
{
    char *text = new char[size > 0 ? size : 1];
    std::memcpy(text, data, size);
    char label[DR_LABEL_MAX + 1];
    std::uint32_t addr = 0;
    dr_outcome out{};
    int rc = dr_parse_command(text, size, label, &addr, &out);
    FUZZ_CHECK(rc == 0 || rc == -1);
    FUZZ_CHECK(fuzz_terminated(out.reason, DR_REASON_SIZE));
    if (rc == 0) {
        FUZZ_CHECK(fuzz_terminated(label, sizeof label));
        FUZZ_CHECK(dr_check_label(label, std::strlen(label)) == nullptr);
        for (const char *p = label; *p; p++)
            FUZZ_CHECK(!(*p >= 'A' && *p <= 'Z'));
    } else {
        FUZZ_CHECK(out.code != DR_OK && out.reason[0] != '\0');
    }
    for (std::size_t n : {std::size_t(1), std::size_t(3), std::size_t(4), std::size_t(9),
                          std::size_t(80)}) {
        char *shown = new char[n];
        dr_printable(text, size, shown, n);
        FUZZ_CHECK(fuzz_terminated(shown, n));
        for (const char *p = shown; *p; p++)
            FUZZ_CHECK(*p >= 0x20 && *p < 0x7f);
        delete[] shown;
    }
    delete[] text;
}

void fuzz_query(const std::uint8_t *data, std::size_t size, bool udp)
{
    std::uint8_t *query = new std::uint8_t[size > 0 ? size : 1];
    std::memcpy(query, data, size);
    std::size_t limit = udp ? 512 : 65535;
    std::uint8_t *answer = new std::uint8_t[limit];
    std::size_t n = dr_zone_answer(query, size, answer, limit, udp);
    FUZZ_CHECK(n <= limit);
    if (n >= 2 && size >= 2)
        FUZZ_CHECK(answer[0] == query[0] && answer[1] == query[1]);  // the query's ID
    delete[] answer;
    delete[] query;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    dr_table_start();
    FUZZ_CHECK(dr_zone_start("netlab.example", 60, htonl(0x7f000001)) == 0);   // ns: 127.0.0.1
    std::uint32_t addr = 0;
    FUZZ_CHECK(dr_check_address("10.0.0.7", 8, &addr) == nullptr);
    FUZZ_CHECK(dr_table_put("web1", addr) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] & 1)
        fuzz_query(data + 1, size - 1, (data[0] & 2) == 0);
    else
        fuzz_command(data + 1, size - 1);
    return 0;
}
