// The table of gw-bench: one row a measurement (station, floor, ratio, goal,
// met). Rows are kept until the end and printed in figure order, since
// figures 1 and 3 are measured together.
#pragma once

#include <string>

extern bool all_met; // no row has said NO
extern bool all_ran; // no row has said FAILED
// The figure whose rows are being added: the rows are sorted by it.
extern int current_figure;

__attribute__((format(printf, 1, 2))) std::string fmt(const char *format, ...);
std::string time_text(double us);
std::string ratio_text(double a, double b);

// met: 1 the goal is met, 0 it is missed, -1 the row has no goal.
void row(const char *figure, const std::string &station, const std::string &floor,
         const std::string &ratio, const char *goal, int met);
void failed_row(const char *figure, const char *why);
// The heading, then every row in figure order.
void print_rows();
