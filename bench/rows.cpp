// The table of gw-bench (see rows.h): the texts of its cells, its rows kept
// until the end, and the table printed.
#include "rows.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>
#include <vector>

// Keeps benchmark results as finished lines of text, each paired with the value of current_figure
// when it was added. The callers' figure code sets current_figure first, then adds rows;
// print_rows sorts and prints them, and the two flags then decide the exit code.
bool all_met = true;
bool all_ran = true;

__attribute__((format(printf, 1, 2))) std::string fmt(const char *format, ...)
{
    char text[64];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    return text;
}

std::string time_text(double us)
{
    // The unit is chosen before rounding: 1500 gives "1.50 ms", 999.96 gives "1000.0 us".
    return us >= 1000 ? fmt("%.2f ms", us / 1000) : fmt("%.1f us", us);
}

int current_figure = 0;

namespace {

std::vector<std::pair<int, std::string>> rows;

void add_line(const char *text)
{
    rows.emplace_back(current_figure, text);
}

} // namespace

void row(const char *figure, const std::string &station, const std::string &floor,
         const std::string &ratio, const char *goal, int met)
{
    const char *verdict = met < 0 ? "-" : met ? "yes" : "NO";
    // A row without a goal (-1) leaves the flag alone.
    if (met == 0)
        all_met = false;
    char line[256];
    std::snprintf(line, sizeof line, "%-48s %12s %12s %6s %10s %4s", figure, station.c_str(),
                  floor.c_str(), ratio.c_str(), goal, verdict);
    add_line(line);
}

void failed_row(const char *figure, const char *why)
{
    all_ran = false;
    char line[256];
    std::snprintf(line, sizeof line, "%-48s FAILED: %s", figure, why);
    add_line(line);
}

void print_rows()
{
    char line[256];
    std::snprintf(line, sizeof line, "%-48s %12s %12s %6s %10s %4s", "figure", "station", "floor",
                  "ratio", "goal", "met");
    std::puts(line);
    // Must be stable: indented rows such as "  99th percentile" have to stay beneath their
    // figure's first row.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &r : rows)
        std::puts(r.second.c_str());
    std::fflush(stdout);
}

std::string ratio_text(double a, double b)
{
    // A floor of zero gives "?" instead of a division by zero.
    return b > 0 ? fmt("%.2f", a / b) : std::string("?");
}
