// The room as one self-contained HTML page: no script, no network, every value
// escaped (names and details come from students). The counts first, then a
// students-by-checks table with each outcome coloured, then every row. At a
// 1280 px window nothing runs off the right edge: names never wrap, long cells
// wrap inside a bounded width, and a long time or column name may break at a
// marked place. The print styles keep the colours, repeat the table heads on
// each page and start "All rows" on a page of its own.

#include "report.h"

namespace {

// The report's own rules, after the look it shares with the live page.
const char style[] = R"(
h2 { break-after: avoid; page-break-after: avoid; }
p.sources { overflow-wrap: anywhere; }
table.counts th { background: #f2f2f2; }
td.name, td.time, #students td { white-space: nowrap; }
small.mark { font-weight: bold; }
p.marks { font-size: .9em; }
td.own-work { outline: 2px solid #a33; }
div.wrap { max-width: 22em; white-space: pre-wrap; overflow-wrap: anywhere; word-break: break-word; }
#log { font-size: .8em; }
#log th, #log td { padding: .15em .3em; }
#log div.wrap { max-width: 18em; }
#log div.wrap.short { max-width: 9em; }
@media print {
  body { margin: 0; font-size: 9pt; }
  * { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
  thead { display: table-header-group; }
  tr { break-inside: avoid; page-break-inside: avoid; }
  #all-rows { break-before: page; page-break-before: always; }
}
)";

// Cells keep their line breaks.
std::string esc(std::string_view s)
{
    return html_text(s, true);
}

// s escaped, with a place to break after each of the characters in after.
std::string esc_breaking(std::string_view s, const char *after)
{
    // The set in after is searched in the raw text and each piece is escaped on its own, so a
    // break can never land inside an entity such as &amp;. With "." the name "pc.lab.local"
    // becomes pc.<wbr>lab.<wbr>local.
    std::string out;
    for (std::size_t at = 0; at < s.size();) {
        std::size_t end = s.find_first_of(after, at);
        end = end == std::string_view::npos ? s.size() : end + 1;
        out += esc(s.substr(at, end - at));
        // The last piece gets no break, so a text that ends in a separator does not end in a stray
        // <wbr>.
        if (end < s.size())
            out += "<wbr>";
        at = end;
    }
    return out;
}

// A cell's list: the first few values, then how many more ("kim, lee
// (+19998)"), so one line with thousands of names keeps the page's width;
// every row, with every name, is in "All rows".
std::string joined(const std::vector<std::string_view> &values)
{
    constexpr std::size_t SHOWN = 8;
    std::string out;
    for (std::size_t i = 0; i < values.size() && i < SHOWN; i++)
        out += (out.empty() ? "" : ", ") + esc(values[i]);
    if (values.size() > SHOWN)
        out += " (+" + std::to_string(values.size() - SHOWN) + ")";
    return out;
}

std::string counts_section(const room *r)
{
    std::string h = "<section id=\"counts\"><table class=\"counts\">\n";
    h += "<tr><th>students</th><td id=\"count-students\">" + std::to_string(r->students.size()) +
         "</td></tr>\n";
    h += "<tr><th>registered</th><td id=\"count-registered\">" +
         std::to_string(registered_count(r)) + "</td></tr>\n";
    for (int c = 0; c < REQUEST_KINDS; c++) {
        h += std::string("<tr><th>") + check_looks[c].heading + "</th><td id=\"count-" +
             request_kind_names[c] + "\">";
        bool first = true;
        for (const auto &count : outcome_counts(r, kind_at(c))) {
            h += (first ? "" : ", ") + esc(count.first) + ": " + std::to_string(count.second);
            first = false;
        }
        h += "</td></tr>\n";
    }
    h += "<tr><th>rows</th><td id=\"count-rows\">" + std::to_string(r->rows.size()) + "</td></tr>\n";
    return h + "</table></section>\n";
}

std::string check_td(const room *r, const student &s, request_kind c)
{
    int i = s.shown[c];
    if (i < 0)
        return "<td class=\"not-checked\">not checked</td>";
    const row &w = r->rows[static_cast<std::size_t>(i)];
    std::string_view o = cell_of(r, w, COL_OUTCOME);
    std::string marks = shown_marks(r, s, c);
    return std::string("<td class=\"") + grade_classes[grade_of(c, o)] + "\" title=\"" +
           esc(cell_of(r, w, COL_DETAIL)) + "\">" + esc(outcome_label(c, o)) + "<small>" +
           esc(short_time(cell_of(r, w, COL_TIME))) + "</small>" +
           (marks.empty() ? "" : "<small class=\"mark\">" + esc(marks) + "</small>") + "</td>";
}

void students_section(const room *r, whole_file *out)
{
    bool stations = r->stations > 1;
    std::string h = "<h2>Students by checks</h2>\n<p class=\"legend\">"
                    "<span class=\"passed\">passed</span><span class=\"partly\">partly passed"
                    "</span><span class=\"failed\">failed</span><span class=\"not-checked\">"
                    "not checked</span></p>\n<table id=\"students\">\n<thead><tr><th>address"
                    "</th>";
    h += stations ? "<th>station</th>" : "";
    h += "<th>names</th><th>host name</th>";
    for (const check_look &look : check_looks)
        h += std::string("<th>") + look.heading + "</th>";
    h += "</tr></thead>\n<tbody>\n";
    whole_add(out, h);
    for (const student &s : r->students) {
        h = "<tr class=\"student\"><td>" + esc(s.address) + "</td>";
        if (stations)
            h += "<td>" + joined(s.stations) + "</td>";
        h += "<td class=\"name\">" + joined(s.names) + "</td><td><div class=\"wrap\">" +
             esc_breaking(s.host_name, ".") + "</div></td>";
        for (int c = 0; c < REQUEST_KINDS; c++)
            h += check_td(r, s, kind_at(c));
        h += "</tr>\n";
        whole_add(out, h);
    }
    whole_add(out, "</tbody></table>\n");
    std::vector<std::string> legend = mark_legend(r);
    if (legend.empty())
        return;
    h = "<p class=\"marks\" id=\"mark-legend\">";
    for (std::size_t i = 0; i < legend.size(); i++)
        h += (i ? "<br>" : "") + esc(legend[i]);
    whole_add(out, h + "</p>\n");
}

std::string log_cell(const room *r, const row &w, int k)
{
    std::string_view v = cell_of(r, w, static_cast<record_column>(k));
    switch (k) {
    case COL_TIME:
        return "<td class=\"time\">" + esc_breaking(v, "T") + "</td>";
    case COL_NAME:
    case COL_STUDENT:
        return "<td class=\"name\">" + esc(v) + "</td>";
    case COL_HOST_NAME:
        return "<td><div class=\"wrap short\">" + esc_breaking(v, ".") + "</div></td>";
    case COL_CONNECTION:
        return "<td><div class=\"wrap short\">" + esc_breaking(v, "T/") + "</div></td>";
    case COL_LOGIN:
        return "<td><div class=\"wrap short\">" + esc(v) + "</div></td>";
    case COL_EVIDENCE:
        // A note that the server looks like another student's stands out.
        if (v.find("own work:") != std::string_view::npos)
            return "<td class=\"detail own-work\"><div class=\"wrap\">" + esc(v) + "</div></td>";
        return "<td class=\"detail\"><div class=\"wrap\">" + esc(v) + "</div></td>";
    case COL_DETAIL:
        return "<td class=\"detail\"><div class=\"wrap\">" + esc(v) + "</div></td>";
    default:
        return "<td>" + esc(v) + "</td>";
    }
}

void log_section(const room *r, whole_file *out)
{
    std::string h = "<section id=\"all-rows\">\n<h2>All rows</h2>\n<table id=\"log\">\n<thead><tr>";
    for (const char *name : record_column_names)
        h += "<th>" + esc_breaking(name, "_") + "</th>";
    h += "</tr></thead>\n<tbody>\n";
    whole_add(out, h);
    for (const row &w : r->rows) {
        h = std::string("<tr class=\"row ") +
             grade_classes[grade_of(w.request, cell_of(r, w, COL_OUTCOME))] + "\">";
        for (int k = 0; k < RECORD_COLUMNS; k++)
            h += log_cell(r, w, k);
        h += "</tr>\n";
        whole_add(out, h);
    }
    whole_add(out, "</tbody></table>\n</section>\n");
}

} // namespace

// Expects a room that build_room has already filled, as main does. Nothing is returned:
// write_output learns from whole_end whether the page was written.
void write_html(const room *r, const std::vector<std::string> &sources, whole_file *out)
{
    // style comes after page_look because, between CSS rules of equal weight, the later one wins;
    // swapping them would let the shared look override the report's own rules.
    std::string head = "<!DOCTYPE html>\n<html lang=\"ko\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<title>gradewell room report</title>\n<style>" +
                       std::string(page_look) + style +
                       "</style>\n</head>\n<body>\n<h1>Room report</h1>\n<p class=\"sources\">from ";
    // The sources are the file names as shown_name prepared them, already converted for display
    // but not yet escaped.
    for (std::size_t i = 0; i < sources.size(); i++)
        head += (i ? ", " : "") + esc(sources[i]);
    whole_add(out, head + "</p>\n" + counts_section(r));
    students_section(r, out);
    log_section(r, out);
    whole_add(out, "</body>\n</html>\n");
}
