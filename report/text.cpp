// The room on a terminal: one line per student, columns aligned, then the
// counts. Text is converted to code page 949 first and written through the
// console layer, which shows it as the console expects (UTF-8 terminals on
// POSIX, code page 949 on a Windows console). In code page 949 a Korean
// character takes two bytes and two columns, so bytes are columns. The
// widths come from a first pass over the lines, so no table is kept.

#include "report.h"

#include "pf_console.h"
#include "pf_text.h"

#include <vector>

namespace {

constexpr std::size_t CHUNK_BYTES = 64 * 1024;
// The widest a cell of the table gets, in columns: one line of a student
// with thousands of names must not pad every other line to its width.
constexpr std::size_t CELL_COLUMNS = 48;

std::string to_cp949(std::string_view utf8)
{
    std::vector<char> out(utf8.size() + 1);
    std::size_t n = pf_utf8_to_cp949(utf8.data(), utf8.size(), out.data(), out.size());
    return std::string(out.data(), n);
}

// Whole lines, written a chunk at a time.
struct screen {
    std::string pending;
};

void write_line(screen *out, const std::string &cp949)
{
    out->pending += cp949;
    out->pending += '\n';
    if (out->pending.size() >= CHUNK_BYTES) {
        pf_console_write(1, out->pending.data(), out->pending.size());
        out->pending.clear();
    }
}

void flush(screen *out)
{
    if (!out->pending.empty())
        pf_console_write(1, out->pending.data(), out->pending.size());
    out->pending.clear();
}

// Anything a student typed is shown without control bytes, which could
// redraw the examiner's screen.
std::string printable(std::string_view text)
{
    std::string s(text);
    for (char &c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            c = '?';
    }
    return s;
}

// How many bytes of cp949 text make one character there.
std::size_t char_bytes(const std::string &cp949, std::size_t at)
{
    return static_cast<unsigned char>(cp949[at]) >= 0x81 && at + 1 < cp949.size() ? 2 : 1;
}

// Code page 949 text cut to the cell's width on a character boundary.
std::string capped(std::string cp949)
{
    if (cp949.size() <= CELL_COLUMNS)
        return cp949;
    std::size_t at = 0;
    while (at + char_bytes(cp949, at) <= CELL_COLUMNS - 3)
        at += char_bytes(cp949, at);
    return cp949.substr(0, at) + "...";
}

// Values joined by ", " in code page 949, as many as fit the cell's width,
// then how many more: "kim, lee (+19998)".
std::string joined(const std::vector<std::string_view> &values)
{
    std::string out;
    for (std::size_t i = 0; i < values.size(); i++) {
        std::string next = (out.empty() ? "" : ", ") + to_cp949(printable(values[i]));
        std::string more = " (+" + std::to_string(values.size() - i - 1) + ")";
        std::size_t room = CELL_COLUMNS - (i + 1 < values.size() ? more.size() : 0);
        if (out.size() + next.size() > room) {
            if (out.empty())
                return capped(next) + (values.size() > 1 ? more : "");
            return out + " (+" + std::to_string(values.size() - i) + ")";
        }
        out += next;
    }
    return out;
}

std::string check_cell(const room *r, const student &s, request_kind c)
{
    int i = s.shown[c];
    if (i < 0)
        return "-";
    const row &w = r->rows[static_cast<std::size_t>(i)];
    std::string marks = shown_marks(r, s, c);
    return outcome_label(c, cell_of(r, w, COL_OUTCOME)) + " " +
           short_time(cell_of(r, w, COL_TIME)) + (marks.empty() ? "" : ", " + marks);
}

// The cells of one line in code page 949; the station column only when the
// records come from more than one station.
std::vector<std::string> line_cells(const room *r, const student &s)
{
    std::vector<std::string> cells = {
        capped(to_cp949(printable(s.address))), joined(s.names),
        capped(to_cp949(printable(s.host_name.empty() ? "-" : s.host_name)))};
    for (int c = 0; c < REQUEST_KINDS; c++)
        cells.push_back(check_cell(r, s, kind_at(c)));
    if (r->stations > 1)
        cells.insert(cells.begin() + 1, joined(s.stations));
    return cells;
}

std::string aligned(const std::vector<std::string> &cells, const std::vector<std::size_t> &width)
{
    std::string out;
    for (std::size_t k = 0; k < cells.size(); k++) {
        out += cells[k];
        if (k + 1 < cells.size())
            out += std::string(width[k] - cells[k].size() + 2, ' ');
    }
    return out;
}

} // namespace

void print_text(const room *r)
{
    std::vector<std::string> head = {"address", "names", "host name"};
    for (const check_look &look : check_looks)
        head.push_back(look.heading);
    if (r->stations > 1)
        head.insert(head.begin() + 1, "station");
    std::vector<std::size_t> width(head.size());
    for (std::size_t k = 0; k < head.size(); k++)
        width[k] = head[k].size();
    for (const student &s : r->students) {
        std::vector<std::string> cells = line_cells(r, s);
        for (std::size_t k = 0; k < cells.size(); k++)
            width[k] = cells[k].size() > width[k] ? cells[k].size() : width[k];
    }
    screen out;
    write_line(&out, aligned(head, width));
    for (const student &s : r->students)
        write_line(&out, aligned(line_cells(r, s), width));
    write_line(&out, "");
    write_line(&out, "students " + std::to_string(r->students.size()) + ", registered " +
                         std::to_string(registered_count(r)) + ", rows " +
                         std::to_string(r->rows.size()));
    for (int c = 0; c < REQUEST_KINDS; c++) {
        std::string line = std::string(check_looks[c].heading) + ":";
        for (const auto &count : outcome_counts(r, kind_at(c)))
            line += " " + count.first + " " + std::to_string(count.second) + ";";
        line.pop_back();
        write_line(&out, line);
    }
    for (const std::string &line : mark_legend(r))
        write_line(&out, to_cp949(line));
    flush(&out);
}
