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

std::string joined(const std::vector<std::string_view> &values)
{
    std::string out;
    for (std::string_view v : values) {
        if (!out.empty())
            out += ", ";
        out.append(v.data(), v.size());
    }
    return out;
}

std::string check_cell(const room *r, const student &s, check c)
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
        to_cp949(printable(s.address)), to_cp949(printable(joined(s.names))),
        to_cp949(printable(s.host_name.empty() ? "-" : s.host_name)),
        check_cell(r, s, CHECK_REGISTRATION), check_cell(r, s, CHECK_WEB),
        check_cell(r, s, CHECK_VM)};
    if (r->stations > 1)
        cells.insert(cells.begin() + 1, printable(joined(s.stations)));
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
    std::vector<std::string> head = {"address", "names", "host name", "registration", "web", "vm"};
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
    for (int c = 0; c < CHECKS; c++) {
        std::string line = std::string(request_kind_names[c]) + ":";
        for (const auto &count : outcome_counts(r, static_cast<check>(c)))
            line += " " + count.first + " " + std::to_string(count.second) + ";";
        line.pop_back();
        write_line(&out, line);
    }
    flush(&out);
}
