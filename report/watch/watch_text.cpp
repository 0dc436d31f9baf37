// The terminal frame: who is at the console and for how long, who waits in
// which order and for how long, and every student with a mark per check.
// Columns are measured in code page 949, where a Korean character takes two
// bytes and two columns, so the frame is converted before it is laid out.

#include "watch.h"

#include "pf_text.h"

#include <cstdio>

namespace {

// This table and grade_signs are indexed by what grade_of returns, so both must keep the order of
// the grade constants, and a new grade needs an entry in each.
const char *const grade_words[] = {"passed", "partly", "failed", "not yet"};
const char grade_signs[] = {'+', '~', 'x', '.'};

// Any text from the file without control bytes, which could redraw the
// screen or retitle the window.
std::string printable(const std::string &s)
{
    return shown_text(s);
}

// The frame as a whole, line ends kept, anything else a control byte no more.
std::string frame_filtered(const std::string &frame)
{
    std::string out;
    std::size_t start = 0;
    // The test is <= so that the text after the last line end gets a turn even when empty. For
    // "a\nb\n" start goes 0, 2, 4; at 4, the size, find fails, an empty rest is added and the loop
    // ends.
    while (start <= frame.size()) {
        std::size_t end = frame.find('\n', start);
        if (end == std::string::npos) {
            out += shown_text(frame.substr(start));
            break;
        }
        // shown_text would turn a line end into '?', so each line is filtered without its '\n',
        // which is then put back.
        out += shown_text(frame.substr(start, end - start)) + "\n";
        start = end + 1;
    }
    return out;
}

// Text in UTF-8 as code page 949 and back: the width a terminal gives it is
// its code page 949 length.
std::size_t columns(const std::string &utf8)
{
    // A Korean syllable shrinks from three bytes to two, so one followed by "a" is 4 bytes here
    // and 3 columns.
    std::vector<char> out(utf8.size() + 1);
    return pf_utf8_to_cp949(utf8.data(), utf8.size(), out.data(), out.size());
}

std::string who(const view_request &r)
{
    std::string s = "ID " + std::to_string(r.client_id);
    if (!r.student.empty())
        s += " " + printable(r.student);
    return s + " (" + printable(r.address) + ")";
}

// Measures every cell first, then pads. Cells must come already filtered: view_frame filters the
// whole frame again at the end, and a replacement made only then could shift the columns.
void table_lines(const std::vector<std::vector<std::string>> &table, std::string *out)
{
    std::vector<std::size_t> width;
    for (const auto &line : table) {
        for (std::size_t k = 0; k < line.size(); k++) {
            if (width.size() <= k)
                width.push_back(0);
            width[k] = columns(line[k]) > width[k] ? columns(line[k]) : width[k];
        }
    }
    for (const auto &line : table) {
        std::string text = "  ";
        for (std::size_t k = 0; k < line.size(); k++) {
            text += line[k];
            // The width is the column's maximum, so the subtraction cannot go below 0. In a column
            // 7 wide, "kim" gets 7 - 3 + 2 = 6 spaces. The last cell gets none, so lines have no
            // padding at the end.
            if (k + 1 < line.size())
                text += std::string(width[k] - columns(line[k]) + 2, ' ');
        }
        *out += text + "\n";
    }
}

std::string check_cell(const view_latest &l, request_kind c)
{
    if (!l.set)
        return std::string(1, mark_sign(l, c)) + " not yet";
    return std::string(1, mark_sign(l, c)) + " " + printable(outcome_label(c, l.outcome));
}

} // namespace

std::string clock_of(const std::string &time)
{
    // In "2026-12-18T14:03:07+09:00" the clock starts at index 11 and ends at 19, hence the length
    // test. The offset is dropped, not applied. Only the length is checked, so callers still
    // filter the result.
    return time.size() >= 19 ? time.substr(11, 8) : time;
}

std::string span_text(long long s)
{
    // Each form drops what is smaller than its last unit: 3725 s is 62 whole minutes, shown as "1
    // h 02 min". Hours are not turned into days, so 90000 s is "25 h 00 min".
    char text[48];
    if (s < 60)
        std::snprintf(text, sizeof text, "%lld s", s);
    else if (s < 3600)
        std::snprintf(text, sizeof text, "%lld min %02lld s", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld h %02lld min", s / 3600, s / 60 % 60);
    return text;
}

// 0 covers both an unreadable time and one later than now, as when the two clocks differ. A caller
// that must tell them apart has to ask view_time_utc itself, as stale_line does.
long long seconds_since(const std::string &time, long long now)
{
    long long t = view_time_utc(time);
    return (t < 0 || now < t) ? 0 : now - t;
}

const char *mark_word(const view_latest &l, request_kind c)
{
    return grade_words[l.set ? grade_of(c, l.outcome) : GRADE_NOT_CHECKED];
}

char mark_sign(const view_latest &l, request_kind c)
{
    return grade_signs[l.set ? grade_of(c, l.outcome) : GRADE_NOT_CHECKED];
}

std::string latest_time(const view_student &s)
{
    std::string best;
    // Starting at -1 with a strict comparison keeps out unreadable times, which also give -1, and
    // leaves the earlier kind in place on a tie. Times are compared in UTC because the texts may
    // have different offsets, but the file's own text is returned.
    long long best_utc = -1;
    for (const view_latest &l : s.latest) {
        long long t = view_time_utc(l.time);
        if (l.set && t > best_utc) {
            best_utc = t;
            best = l.time;
        }
    }
    return best;
}

std::string stale_line(const room_view &v, long long now)
{
    long long age = seconds_since(v.updated, now);
    // An unreadable updated time gives no line. An age of exactly 15 s is still fresh; 16 s is
    // stale.
    if (view_time_utc(v.updated) < 0 || age <= VIEW_STALE_S)
        return "";
    return "the station has not written for " + std::to_string(age) + " s";
}

std::string shown_text(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); i++) {
        auto u = static_cast<unsigned char>(s[i]);
        // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
        if (u == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            out += '?';
            // Skips the second byte, so the pair becomes a single '?'. Other bytes from 0x80 up
            // are copied as they are, which keeps Korean text whole.
            i++;
        } else {
            out += u < 0x20 || u == 0x7F ? '?' : s[i];
        }
    }
    return out;
}

namespace {

std::string room_head(const room_view *v, const std::string &path, long long now,
                      const std::string &problem)
{
    // Before the first good read there is no station or time to show, only the path and the
    // problem.
    if (v == nullptr) {
        std::string f = "gradewell room: " + printable(path) + "\n";
        return problem.empty() ? f : f + printable(problem) + "\n";
    }
    std::string f = "gradewell room, station " + std::to_string(v->station) + ", updated " +
                    printable(clock_of(v->updated)) + "  (" + printable(path) + ")\n";
    if (!v->ended.empty())
        f += "the station ended at " + printable(clock_of(v->ended)) + "\n";
    // Asked for only while the station runs, since after its end the updated time would age past
    // the limit and add a second, misleading note.
    std::string stale = v->ended.empty() ? stale_line(*v, now) : "";
    if (!stale.empty())
        f += "!! " + stale + "\n";
    if (!problem.empty())
        f += "!! " + printable(problem) + "\n";
    return f;
}

// Needs a view that is not null; view_frame checks this. The running spans change with now, and
// that is what makes the loop redraw while the file stays the same.
std::string room_body(const room_view *v, long long now)
{
    std::string f = "\n";
    if (v->dialogue_on)
        f += "dialogue: " + who(v->dialogue) + " " + printable(v->dialogue.request) + ", for " +
             span_text(seconds_since(v->dialogue.since, now)) + "\n";
    else
        f += "dialogue: none\n";
    f += "waiting: " + std::to_string(v->waiting.size()) + "\n";
    for (std::size_t i = 0; i < v->waiting.size(); i++) {
        const view_request &w = v->waiting[i];
        f += "  " + std::to_string(i + 1) + ". " + who(w) + " " + printable(w.request) +
             ", waiting " + span_text(seconds_since(w.since, now)) + "\n";
    }
    if (!v->door.empty()) {
        f += "at the door: " + std::to_string(v->door.size()) + " (let in when the dialogue ends)\n";
        for (const view_door &d : v->door)
            f += "  " + printable(d.address) + ", came " + span_text(seconds_since(d.since, now)) +
                 " ago\n";
    }
    f += "students: " + std::to_string(v->students.size()) + "\n";
    std::vector<std::vector<std::string>> table;
    // The heading is the table's first row, so it is measured with the others. Each student row
    // must add its cells in this same order: three fixed ones, one per check, then the latest
    // time.
    table.push_back({"ID", "student", "address"});
    for (const check_look &look : check_looks)
        table.back().push_back(look.heading);
    table.back().push_back("latest");
    for (const view_student &s : v->students) {
        table.push_back({std::to_string(s.client_id), s.student.empty() ? "-" : printable(s.student),
                         printable(s.address)});
        for (int c = 0; c < REQUEST_KINDS; c++)
            table.back().push_back(check_cell(s.latest[c], kind_at(c)));
        table.back().push_back(latest_time(s).empty() ? "-" : printable(clock_of(latest_time(s))));
    }
    table_lines(table, &f);
    return f;
}

} // namespace

// The watch loop compares this text with the last frame to decide whether to redraw, so it should
// depend on nothing but rooms and now.
std::string view_frame(const std::vector<shown_room> &rooms, long long now)
{
    std::string f;
    for (std::size_t i = 0; i < rooms.size(); i++) {
        const shown_room &r = rooms[i];
        f += (i > 0 ? "\n" : "") + room_head(r.view, r.path, now, r.problem);
        if (r.view != nullptr)
            f += room_body(r.view, now);
    }
    // The signs and words are written out here, so a change to grade_signs or grade_words must be
    // made in this line too.
    f += "\n+ passed  ~ partly  x failed  . not yet        Ctrl-C ends the view\n";
    return frame_filtered(f);
}
