// The room as one self-contained HTML page: no script, no network, every value
// escaped (names and details come from students). The counts first, then a
// students-by-checks table with each outcome coloured, then every row. The
// print styles keep the colours and repeat the table heads on each page.

#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char style[] = R"(
body { font-family: "Malgun Gothic", "NanumGothic", "Noto Sans CJK KR", sans-serif; margin: 1.5em; color: #111; }
h1 { font-size: 1.4em; margin: 0 0 .3em; }
h2 { font-size: 1.15em; margin: 1.4em 0 .4em; }
p.sources { color: #444; font-size: .9em; margin: 0 0 1em; }
table { border-collapse: collapse; }
th, td { border: 1px solid #999; padding: .2em .5em; text-align: left; vertical-align: top; }
thead th { background: #e4e8f0; }
table.counts th { background: #f2f2f2; }
td small { display: block; color: #333; font-size: .8em; }
.passed { background: #bfe8bf; }
.partly { background: #fde9a9; }
.failed { background: #f5b8b8; }
.not-checked { background: #e6e6e6; color: #555; }
.legend span { display: inline-block; padding: .1em .6em; margin-right: .4em; border: 1px solid #999; }
#log { font-size: .85em; }
#log td:first-child { white-space: nowrap; }
#log td.detail { max-width: 28em; white-space: pre-wrap; }
@media print {
  body { margin: 0; font-size: 9pt; }
  * { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
  thead { display: table-header-group; }
  tr { break-inside: avoid; page-break-inside: avoid; }
  #log { page-break-before: always; }
}
)";

const char *const grade_classes[] = {"passed", "partly", "failed", "not-checked"};

// Text for HTML: the five special characters as entities, and control bytes
// (but line ends and tabs) as '?', which HTML does not allow.
std::string esc(const std::string &s)
{
    std::string out;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '\r': break;   // a CR LF inside a cell shows as its line end
        default:
            out += ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7F) ? '?' : c;
        }
    }
    return out;
}

std::string counts_section(const room *r)
{
    std::string h = "<section id=\"counts\"><table class=\"counts\">\n";
    h += "<tr><th>students</th><td id=\"count-students\">" + std::to_string(r->students.size()) +
         "</td></tr>\n";
    h += "<tr><th>registered</th><td id=\"count-registered\">" + std::to_string(r->registered) +
         "</td></tr>\n";
    for (int c = 0; c < CHECKS; c++) {
        h += std::string("<tr><th>") + check_names[c] + "</th><td id=\"count-" + check_names[c] +
             "\">";
        bool first = true;
        for (const auto &count : outcome_counts(r, static_cast<check>(c))) {
            h += (first ? "" : ", ") + esc(count.first) + ": " + std::to_string(count.second);
            first = false;
        }
        h += "</td></tr>\n";
    }
    h += "<tr><th>rows</th><td id=\"count-rows\">" + std::to_string(r->rows.size()) + "</td></tr>\n";
    return h + "</table></section>\n";
}

std::string check_td(const room *r, const student &s, check c)
{
    int i = s.last[c].index;
    if (i < 0)
        return "<td class=\"not-checked\">not checked</td>";
    const row &w = r->rows[static_cast<std::size_t>(i)];
    const std::string &o = w.cell[COL_OUTCOME];
    return std::string("<td class=\"") + grade_classes[grade_of(c, o)] + "\" title=\"" +
           esc(w.cell[COL_DETAIL]) + "\">" + esc(outcome_label(c, o)) + "<small>" +
           esc(short_time(w.cell[COL_TIME])) + "</small></td>";
}

std::string students_section(const room *r)
{
    std::string h = "<h2>Students by checks</h2>\n<p class=\"legend\">"
                    "<span class=\"passed\">passed</span><span class=\"partly\">partly passed"
                    "</span><span class=\"failed\">failed</span><span class=\"not-checked\">"
                    "not checked</span></p>\n<table id=\"students\">\n<thead><tr><th>address"
                    "</th><th>names</th><th>host name</th><th>registration</th><th>web</th>"
                    "<th>vm</th></tr></thead>\n<tbody>\n";
    for (const student &s : r->students) {
        std::string names;
        for (const std::string &n : s.names)
            names += (names.empty() ? "" : ", ") + esc(n);
        h += "<tr class=\"student\"><td>" + esc(s.address) + "</td><td>" + names + "</td><td>" +
             esc(s.host_name) + "</td>" + check_td(r, s, CHECK_REGISTRATION) +
             check_td(r, s, CHECK_WEB) + check_td(r, s, CHECK_VM) + "</tr>\n";
    }
    return h + "</tbody></table>\n";
}

std::string log_section(const room *r)
{
    std::string h = "<h2>All rows</h2>\n<table id=\"log\">\n<thead><tr>";
    for (const char *name : column_names)
        h += std::string("<th>") + name + "</th>";
    h += "</tr></thead>\n<tbody>\n";
    for (const row &w : r->rows) {
        h += std::string("<tr class=\"row ") + grade_classes[grade_of(w.request, w.cell[COL_OUTCOME])] +
             "\">";
        for (int k = 0; k < COLUMNS; k++) {
            h += (k == COL_DETAIL || k == COL_EVIDENCE) ? "<td class=\"detail\">" : "<td>";
            h += esc(w.cell[k]) + "</td>";
        }
        h += "</tr>\n";
    }
    return h + "</tbody></table>\n";
}

} // namespace

bool write_html(const room *r, const char *path, const std::vector<std::string> &sources,
                std::string *err)
{
    std::string page = "<!DOCTYPE html>\n<html lang=\"ko\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<title>gradewell room report</title>\n<style>" +
                       std::string(style) + "</style>\n</head>\n<body>\n<h1>Room report</h1>\n"
                       "<p class=\"sources\">from ";
    for (std::size_t i = 0; i < sources.size(); i++)
        page += (i ? ", " : "") + esc(sources[i]);
    page += "</p>\n" + counts_section(r) + students_section(r) + log_section(r) + "</body>\n</html>\n";
    std::FILE *f = std::fopen(path, "wb");
    if (f == nullptr) {
        *err = std::string(path) + ": cannot be written (" + std::strerror(errno) + ")";
        return false;
    }
    bool ok = std::fwrite(page.data(), 1, page.size(), f) == page.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok)
        *err = std::string(path) + ": cannot be written";
    return ok;
}
