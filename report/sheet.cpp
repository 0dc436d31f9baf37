// The grade sheet: the report's lines as a CSV to hand in or import, one row
// per line in the report's order. UTF-8 with a byte order mark, RFC 4180
// quoting, CR LF, and the record's formula guard: a cell that would begin
// with "=", "+", "-", "@", a tab or a CR gets a leading "'", so a spreadsheet
// never runs a student's text as a formula.

#include "report.h"

#include <cstring>

namespace {

constexpr char HEADER[] = "student_address,student,names,host_name,registration,"
                          "registration_time,web,web_time,vm,vm_time\r\n";

void add_cell(std::string *out, std::string_view v, bool last)
{
    std::string cell;
    if (!v.empty() && std::strchr("=+-@\t\r", v[0]) != nullptr)
        cell = "'";
    cell.append(v.data(), v.size());
    if (cell.find_first_of(",\"\r\n") != std::string::npos) {
        out->push_back('"');
        for (char c : cell) {
            if (c == '"')
                out->push_back('"');
            out->push_back(c);
        }
        out->push_back('"');
    } else {
        *out += cell;
    }
    *out += last ? "\r\n" : ",";
}

// A check's outcome and time, both empty when nothing graded it.
void add_check(std::string *out, const room *r, const student &s, check c, bool last)
{
    int i = s.shown[c];
    std::string_view outcome, time;
    if (i >= 0) {
        const row &w = r->rows[static_cast<std::size_t>(i)];
        if (grade_of(c, cell_of(r, w, COL_OUTCOME)) != GRADE_NOT_CHECKED) {
            outcome = cell_of(r, w, COL_OUTCOME);
            time = cell_of(r, w, COL_TIME);
        }
    }
    add_cell(out, outcome, false);
    add_cell(out, time, last);
}

} // namespace

void write_sheet(const room *r, whole_file *sheet)
{
    whole_add(sheet, "\xEF\xBB\xBF");
    whole_add(sheet, HEADER);
    std::string line;
    for (const student &s : r->students) {
        std::string names;
        for (std::string_view n : s.names) {
            if (!names.empty())
                names += "; ";
            names.append(n.data(), n.size());
        }
        line.clear();
        std::string *out = &line;
        add_cell(out, s.address, false);
        add_cell(out, s.name, false);
        add_cell(out, names, false);
        add_cell(out, s.host_name, false);
        add_check(out, r, s, CHECK_REGISTRATION, false);
        add_check(out, r, s, CHECK_WEB, false);
        add_check(out, r, s, CHECK_VM, true);
        whole_add(sheet, line);
    }
}
