// Fuzzes gradewell-report's reading of a grading record and the room built
// from it: the bytes are a record file, parsed in place (its cells moved down
// over the bytes still to be read), grouped into students, and each line's
// marks and labels made.
//
// Checked: a record that parses has every cell inside the room's text and
// made of strict UTF-8, never more text than bytes given; each line's shown
// rows are rows of its check; a record that does not parse names its line.

#include "fuzz_support.h"

#include "report.h"

#include <cstdint>
#include <string>

namespace {

bool strict_utf8(std::string_view s)
{
    // An independent reading: decode each character and check its range.
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3
                                   : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; k++) {
            auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (b & 0x3F);
        }
        static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    room r;
    r.text.assign(reinterpret_cast<const char *>(data), size);
    std::string err;
    if (!parse_record("fuzz.csv", &r, 0, &err)) {
        FUZZ_CHECK(err.compare(0, 9, "fuzz.csv:") == 0);
        return 0;
    }
    FUZZ_CHECK(r.text.size() <= size);
    for (const row &w : r.rows) {
        for (int k = 0; k < RECORD_COLUMNS; k++) {
            FUZZ_CHECK(static_cast<std::size_t>(w.cell[k].at) + w.cell[k].len <= r.text.size());
            FUZZ_CHECK(strict_utf8(cell_of(&r, w, static_cast<record_column>(k))));
        }
    }
    build_room(&r);
    for (const student &s : r.students) {
        for (int c = 0; c < REQUEST_KINDS; c++) {
            if (s.shown[c] >= 0) {
                FUZZ_CHECK(static_cast<std::size_t>(s.shown[c]) < r.rows.size());
                FUZZ_CHECK(r.rows[static_cast<std::size_t>(s.shown[c])].request == c);
            }
            shown_marks(&r, s, kind_at(c));
        }
    }
    mark_legend(&r);
    for (int c = 0; c < REQUEST_KINDS; c++)
        outcome_counts(&r, kind_at(c));
    return 0;
}
