// The room on a terminal: one line per student, columns aligned, then the
// counts. Text is converted to code page 949 first and written through the
// console layer, which shows it as the console expects (UTF-8 terminals on
// POSIX, code page 949 on a Windows console). In code page 949 a Korean
// character takes two bytes and two columns, so bytes are columns.

#include "report.h"

#include "pf_console.h"
#include "pf_text.h"

#include <vector>

namespace {

std::string to_cp949(const std::string &utf8)
{
    std::vector<char> out(utf8.size() + 1);
    std::size_t n = pf_utf8_to_cp949(utf8.data(), utf8.size(), out.data(), out.size());
    return std::string(out.data(), n);
}

void write_line(const std::string &cp949)
{
    std::string line = cp949 + "\n";
    pf_console_write(1, line.data(), line.size());
}

// Anything a student typed is shown without control bytes, which could
// redraw the examiner's screen.
std::string printable(std::string s)
{
    for (char &c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            c = '?';
    }
    return s;
}

std::string joined(const std::vector<std::string> &names)
{
    std::string out;
    for (const std::string &n : names)
        out += (out.empty() ? "" : ", ") + n;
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

void print_table(const std::vector<std::vector<std::string>> &table)
{
    std::vector<std::size_t> width;
    for (const auto &line : table) {
        for (std::size_t k = 0; k < line.size(); k++) {
            if (width.size() <= k)
                width.push_back(0);
            width[k] = line[k].size() > width[k] ? line[k].size() : width[k];
        }
    }
    for (const auto &line : table) {
        std::string out;
        for (std::size_t k = 0; k < line.size(); k++) {
            out += line[k];
            if (k + 1 < line.size())
                out += std::string(width[k] - line[k].size() + 2, ' ');
        }
        write_line(out);
    }
}

} // namespace

void print_text(const room *r)
{
    // The station column only when the records come from more than one station.
    bool stations = r->stations > 1;
    std::vector<std::vector<std::string>> table;
    table.push_back({"address", "names", "host name", "registration", "web", "vm"});
    if (stations)
        table[0].insert(table[0].begin() + 1, "station");
    for (const student &s : r->students) {
        table.push_back({to_cp949(printable(s.address)), to_cp949(printable(joined(s.names))),
                         to_cp949(printable(s.host_name.empty() ? "-" : s.host_name)),
                         check_cell(r, s, CHECK_REGISTRATION), check_cell(r, s, CHECK_WEB),
                         check_cell(r, s, CHECK_VM)});
        if (stations)
            table.back().insert(table.back().begin() + 1, printable(joined(s.stations)));
    }
    print_table(table);
    write_line("");
    write_line("students " + std::to_string(r->students.size()) + ", registered " +
               std::to_string(registered_count(r)) + ", rows " + std::to_string(r->rows.size()));
    for (int c = 0; c < CHECKS; c++) {
        std::string line = std::string(check_names[c]) + ":";
        for (const auto &count : outcome_counts(r, static_cast<check>(c)))
            line += " " + count.first + " " + std::to_string(count.second) + ";";
        line.pop_back();
        write_line(line);
    }
}
