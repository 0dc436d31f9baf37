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

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The record's columns (record_format.h). A record of version 1.0 has the
// first twelve, without student and connection; its rows read as if those two
// were empty.
using column = record_column;
constexpr int COLUMNS = RECORD_COLUMNS;
constexpr int COLUMNS_1_0 = RECORD_COLUMNS_1_0;

// The three checks a student goes through, in the order the report shows
// them: the request kinds of the record, under the report's names for them.
using check = request_kind;
constexpr check CHECK_REGISTRATION = REQUEST_REGISTRATION;
constexpr check CHECK_WEB = REQUEST_WEB;
constexpr check CHECK_VM = REQUEST_VM;
constexpr int CHECKS = REQUEST_KINDS;

// Where a cell's text is in the room's text.
struct span {
    std::uint32_t at = 0, len = 0;
};

// One row of a record, cells in UTF-8 with the formula guard taken off.
struct row {
    span cell[COLUMNS];
    long long utc;      // the time as seconds since 1970 in UTC, for ordering
    check request;
    int line;           // in its record, from 1
};

// How an outcome reads at a glance.
enum grade { GRADE_PASSED, GRADE_PARTLY, GRADE_FAILED, GRADE_NOT_CHECKED };

// One line of the report: one student, or a connection that never
// registered. Its texts point into the room's text.
struct student {
    std::string_view address;
    std::string_view name;                 // the student client's name; empty when never registered
    std::vector<std::string_view> names;   // every name the rows carry, brackets off, first seen first
    std::vector<std::string_view> stations;   // the station ports of its rows, first seen first
    std::string_view host_name;            // the latest host name registered
    int shown[CHECKS] = {-1, -1, -1};      // the row each check shows, -1 for none
    static_assert(CHECKS == 3, "one -1 per check in shown");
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
// A time as the record and the room view write it, 2026-12-18T14:03:07+09:00,
// as seconds since 1970 in UTC. False for anything else.
bool parse_record_time(std::string_view t, long long *utc);
inline std::string_view cell_of(const room *r, const row &w, column c)
{
    return std::string_view(r->text.data() + w.cell[c].at, w.cell[c].len);
}

// Sorts the rows by time and groups them into the report's lines.
void build_room(room *r);
// A registration's square brackets off: "[kim]" is "kim".
std::string_view without_brackets(std::string_view name);
// What a check's outcome means, and how it is shown ("1 DNS&IP", "registered").
grade grade_of(check c, std::string_view outcome);
std::string outcome_label(check c, std::string_view outcome);
// What a line's outcome of a check leaves out: "later refused" (a
// registration refused after the one shown), "not delivered" (a verdict that
// reached nobody); empty for neither.
std::string shown_marks(const room *r, const student &s, check c);
// The counts of the outcomes the lines show for one check: label and
// number, the lines that show none last.
std::vector<std::pair<std::string, int>> outcome_counts(const room *r, check c);
// The lines whose registration shows "registered".
int registered_count(const room *r);

// "2026-12-18 14:03" from a record's time cell.
std::string short_time(std::string_view time);

// A file being written whole: a new file beside path, renamed over path
// only once it is whole and on the disk, so a failure leaves the old one.
struct whole_file {
    std::string path, temporary;
    pf_file f = PF_NO_FILE;
    std::string pending;   // written out a megabyte at a time
    std::string err;       // the first failure; nothing is written after it
};
// False, with the reason in err, when the new file cannot be made.
bool whole_begin(whole_file *w, const char *path, std::string *err);
void whole_add(whole_file *w, std::string_view text);
// Puts it on the disk and in place. False, with the reason in err.
bool whole_end(whole_file *w, std::string *err);

void print_text(const room *r);
void write_html(const room *r, const std::vector<std::string> &sources, whole_file *out);
// The style rules both pages start from (the report's and --watch's), and the
// class that colours each grade there.
extern const char page_look[];
extern const char *const grade_classes[GRADE_NOT_CHECKED + 1];
// Text for either page.
std::string html_text(std::string_view s, bool keep_line_ends);
void write_sheet(const room *r, whole_file *out);

// An output file: where it goes, and what it is called in a message.
struct output {
    const char *path;
    const char *what;   // "the page", "the sheet"
};
// False, with the reason in err, when any output names one of the records
// (by the file itself, whatever the path), a folder, or another output;
// also when a record is a folder or is given twice.
bool check_paths(const std::vector<std::string> &records, const std::vector<output> &outputs,
                 std::string *err);
