// wine_text: the Win32 code page 949 conversions held to the same byte-string
// table as the native unit test, run under Wine by test_wine_platform.py.
//
// Standard output, one line per case: "ok ..." or "fail ...". Exit status 0
// when every case held.
#include "pf_text.h"
#include "text_cases.h"
#include "wine_check.h"

#include <cstdio>
#include <cstring>

int main()
{
    int index = 0;
    for (const text_validity_case &c : TEXT_VALIDITY_CASES) {
        check_f(pf_cp949_valid(c.bytes, c.len) == c.valid, "validity %d", index++);
    }
    index = 0;
    for (const text_conversion_case &c : TEXT_CONVERSION_CASES) {
        char out[32];
        std::size_t n = c.direction == TO_UTF8 ? pf_cp949_to_utf8(c.in, c.in_len, out, c.size)
                                               : pf_utf8_to_cp949(c.in, c.in_len, out, c.size);
        check_f(n == std::strlen(c.out) && std::memcmp(out, c.out, n) == 0 && out[n] == 0,
                "conversion %d", index++);
    }
    return checks_status();
}
