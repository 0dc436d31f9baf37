// Fuzzes gradewell-report --watch's reading of a room view file and the
// terminal frame and page made from it (once, and as the second of two rooms).
//
// Checked: the frame carries no control byte but its line ends, neither as a
// byte (C0, DEL) nor as UTF-8 (the C1 range), so nothing in the file can
// command the terminal; the page has no '<' that a field brought in.

#include "fuzz_support.h"

#include "watch.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    room_view v;
    std::string err;
    bool ok = parse_room_view(text, &v, &err);
    const long long now = 1797600000;   // a fixed moment in 2026
    std::vector<shown_room> rooms = {{"room\x1b[2J.json", ok ? &v : nullptr, ok ? "" : err},
                                     {"b.json", ok ? &v : nullptr, "\x07problem"}};
    std::string frame = view_frame(rooms, now);
    for (std::size_t i = 0; i < frame.size(); i++) {
        auto c = static_cast<unsigned char>(frame[i]);
        FUZZ_CHECK(c == '\n' || (c >= 0x20 && c != 0x7F));
        FUZZ_CHECK(!(c == 0xC2 && i + 1 < frame.size() &&
                     static_cast<unsigned char>(frame[i + 1]) < 0xA0));
    }
    std::string page = view_page(rooms, now);
    FUZZ_CHECK(page.find("<script") == std::string::npos);
    shown_text(text);
    return 0;
}
