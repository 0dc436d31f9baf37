// The grade sheet: the report's lines as a CSV to hand in or import, one row
// per line in the report's order. UTF-8 with a byte order mark, RFC 4180
// quoting, CR LF, and the record's formula guard: a cell that would begin
// with "=", "+", "-", "@", a tab or a CR gets a leading "'", so a spreadsheet
// never runs a student's text as a formula.

#include "report.h"

#include <cstring>

namespace {

// The header is fixed: whoever imports the sheet reads its columns by these
// names. Each check has two columns, its outcome and its time, named after its
// request kind; a new kind fails the check below until the header has them.
constexpr char HEADER[] = "student_address,student,names,host_name,registration,"
                          "registration_time,web,web_time,vm,vm_time\r\n";

// True when header[*at] on begins with text; *at moves past it.
constexpr bool takes(const char *header, std::size_t *at, const char *text)
{
    for (; *text != '\0'; text++) {
        if (header[(*at)++] != *text)
            return false;
    }
    return true;
}

constexpr bool header_lists_checks(const char *header)
{
    std::size_t at = 0;
    if (!takes(header, &at, "student_address,student,names,host_name"))
        return false;
    for (int k = 0; k < REQUEST_KINDS; k++) {
        if (!takes(header, &at, ",") || !takes(header, &at, request_kind_names[k]) ||
            !takes(header, &at, ",") || !takes(header, &at, request_kind_names[k]) ||
            !takes(header, &at, "_time"))
            return false;
    }
    return takes(header, &at, "\r\n") && header[at] == '\0';
}
static_assert(header_lists_checks(HEADER), "the sheet's header has two columns per check");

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
void add_check(std::string *out, const room *r, const student &s, request_kind c, bool last)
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
        for (int c = 0; c < REQUEST_KINDS; c++)
            add_check(out, r, s, kind_at(c), c + 1 == REQUEST_KINDS);
        whole_add(sheet, line);
    }
}
