// gradewell-report: reads grading records and shows the room at a glance.
//
//   read.cpp    one record file: the header check, RFC 4180 rows, each cell checked
//   room.cpp    rows to students: who is who, the outcome each check shows, counts
//   text.cpp    the terminal table, through the console text conversion
//   html.cpp    one self-contained HTML page: counts, students by checks, all rows
//   look.cpp    what both pages share (this one and --watch's): fonts, tables, outcome colours,
//               text made safe for HTML
//   sheet.cpp   the grade sheet: one CSV row per student line
//   write.cpp   the outputs: never over an input, written whole then renamed
//   main.cpp    the command line
//   watch/      --watch: the station's room view file live (its map is watch/watch.h)
//
// A batch program run after the practical, so it keeps whole records in
// memory (every cell once, in one text); it never writes to a record.
#pragma once

#include "pf_file.h"
#include "record_format.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What the report shows of each request kind (a check, as the report calls
// it), in request_kind order: every page's and the sheet's per-check columns
// and the counts are made from this table, one entry per kind.
struct check_look {
    const char *heading;   // its column's head, its line of the counts
    // How the verdicts "1" to "4" read ("1 DNS&IP"). A registration has none;
    // an outcome "1" to "4" given to one reads as a web check's.
    const char *const *verdict_labels;
    int always_counted;    // its first outcomes (kind_outcomes) counted even when none shows
};
inline constexpr const char *const web_verdict_labels[] = {"1 DNS&IP", "2 IP only", "3 DNS only",
                                                           "4 failed"};
inline constexpr const char *const vm_verdict_labels[] = {"1 Web&SSH", "2 Web only", "3 SSH only",
                                                          "4 failed"};
static_assert(sizeof web_verdict_labels / sizeof web_verdict_labels[0] == RECORD_VERDICTS &&
                  sizeof vm_verdict_labels / sizeof vm_verdict_labels[0] == RECORD_VERDICTS,
              "one label per verdict");
inline constexpr check_look check_looks[] = {
    {"registration", web_verdict_labels, 3},
    {"web", web_verdict_labels, RECORD_VERDICTS},
    {"vm", vm_verdict_labels, RECORD_VERDICTS},
};
static_assert(sizeof check_looks / sizeof check_looks[0] == REQUEST_KINDS,
              "one look per request kind");

// Each request kind in turn, for a loop over the checks.
constexpr request_kind kind_at(int k)
{
    return static_cast<request_kind>(k);
}

// Where a cell's text is in the room's text.
struct span {
    std::uint32_t at = 0, len = 0;
};

// One row of a record, cells in UTF-8 with the formula guard taken off. A
// record of version 1.0 has the first twelve columns, without student and
// connection; its rows read as if those two were empty.
struct row {
    span cell[RECORD_COLUMNS];
    long long utc;      // the time as seconds since 1970 in UTC, for ordering
    request_kind request;
    int line;           // in its record, from 1
};

// How an outcome reads at a glance.
enum grade { GRADE_PASSED, GRADE_PARTLY, GRADE_FAILED, GRADE_NOT_CHECKED };

// No row shown for any check.
constexpr std::array<int, REQUEST_KINDS> none_shown()
{
    std::array<int, REQUEST_KINDS> none{};
    for (int &i : none)
        i = -1;
    return none;
}

// One line of the report: one student, or a connection that never
// registered. Its texts point into the room's text.
struct student {
    std::string_view address;
    std::string_view name;                 // the student client's name; empty when never registered
    std::vector<std::string_view> names;   // every name the rows carry, brackets off, first seen first
    std::vector<std::string_view> stations;   // the station ports of its rows, first seen first
    std::string_view host_name;            // the latest host name registered
    std::array<int, REQUEST_KINDS> shown = none_shown();   // the row each check shows, -1: none
    int later = -1;                        // a registration refused after the one shown
    int first = -1;                        // its earliest row
    unsigned long long order = 0;          // the address as one number, for ordering
};

struct room {
    std::string text;                 // every cell of every row, one after another
    std::vector<row> rows;            // in time order once built
    std::vector<student> students;    // in address order, then by name
    int stations = 0;                 // how many station ports the rows come from
};

// Reads path (as given on the command line) and appends its rows to r.
// False, with "FILE:LINE: reason" in err, when the file is not a grading
// record or any line does not parse: a partial report is never made.
bool read_record(const char *path, room *r, std::string *err);
// The same for a record's bytes already at the end of r->text, from start
// on: they are replaced by its cells. path only names it in err.
bool parse_record(const char *path, room *r, std::size_t start, std::string *err);
// A time as the record and the room view write it, 2026-12-18T14:03:07+09:00,
// as seconds since 1970 in UTC. False for anything else.
bool parse_record_time(std::string_view t, long long *utc);
inline std::string_view cell_of(const room *r, const row &w, record_column c)
{
    return std::string_view(r->text.data() + w.cell[c].at, w.cell[c].len);
}

// Sorts the rows by time and groups them into the report's lines.
void build_room(room *r);
// A registration's square brackets off: "[kim]" is "kim".
std::string_view without_brackets(std::string_view name);
// What a check's outcome means, and how it is shown ("1 DNS&IP", "registered").
grade grade_of(request_kind c, std::string_view outcome);
std::string outcome_label(request_kind c, std::string_view outcome);
// What a line's outcome of a check leaves out or how it was reached: "later
// refused" (a registration refused after the one shown), "not delivered" (a
// verdict that reached nobody), "evidence only" (given on the station's
// evidence, nothing opened), "suggested" (the evidence's suggestion taken at
// the verdict prompt), "own work?" (its evidence carries an own-work note);
// joined by ", ", empty for none.
std::string shown_marks(const room *r, const student &s, request_kind c);
// One line for each mark the room's lines show that needs saying what it
// means ("evidence only: ..."), none when no line shows one.
std::vector<std::string> mark_legend(const room *r);
// The counts of the outcomes the lines show for one check: label and
// number, the lines that show none last.
std::vector<std::pair<std::string, int>> outcome_counts(const room *r, request_kind c);
// The lines whose registration shows "registered".
int registered_count(const room *r);

// "2026-12-18 14:03" from a record's time cell.
std::string short_time(std::string_view time);

// A file being written whole: a new file beside path (path and
// ".gradewell-new"), renamed over path only once it is whole and on the
// disk, so a failure leaves the old one. The new file is removed should the
// program be ended meanwhile, and a new file a run that was ended left behind
// is removed at the next.
struct whole_file {
    std::string path, temporary;
    pf_file f = PF_NO_FILE;
    std::string pending;   // written out a megabyte at a time
    std::string err;       // the first failure; nothing is written after it
};
// The name of path's new file.
std::string temporary_of(const char *path);
// False, with the reason in err, when the new file cannot be made.
bool whole_begin(whole_file *w, const char *path, std::string *err);
void whole_add(whole_file *w, std::string_view text);
// Puts it on the disk, closed. False, with the reason in err.
bool whole_finish(whole_file *w, std::string *err);
// Renames it over path. False, with the reason in err, the new file gone.
bool whole_place(whole_file *w, std::string *err);
// Removes the new file, for a set of outputs of which one failed.
void whole_abandon(whole_file *w);

void print_text(const room *r);
void write_html(const room *r, const std::vector<std::string> &sources, whole_file *out);
// The style rules both pages start from (the report's and --watch's), and the
// class that colours each grade there.
extern const char page_look[];
extern const char *const grade_classes[GRADE_NOT_CHECKED + 1];
// Text for either page.
std::string html_text(std::string_view s, bool keep_line_ends);
void write_sheet(const room *r, whole_file *out);

// An output file: where it goes, the new file it is first written to, and
// what it is called in a message.
struct output {
    const char *path;
    std::string temporary;
    const char *what;   // "the page", "the sheet"
};
// False, with the reason in err, when any output or its new file is one of
// the inputs (the same file by any path or link, or one name in one folder),
// another output or its new file, a link, a folder, a device or pipe, or in a
// folder that is not there; also when an input is a folder or is given
// twice. inputs are records, or room views when views is true (which need
// not exist yet).
bool check_paths(const std::vector<std::string> &inputs, bool views,
                 const std::vector<output> &outputs, std::string *err);
