// gradewell-report: reads grading records and shows the room at a glance.
//
//   read.cpp   one record file: the header check, RFC 4180 rows, each cell checked
//   room.cpp   rows to students: who is who, the latest outcome of each check, counts
//   text.cpp   the terminal table, through the console text conversion
//   html.cpp   one self-contained HTML page: counts, students by checks, all rows
//   main.cpp   the command line
//   watch/     --watch: the station's room view file live (its map is watch/watch.h)
//
// A batch program run after the practical, so it keeps whole records in
// memory; it never writes to a record.
#pragma once

#include <string>
#include <vector>

enum column {
    COL_TIME, COL_STATION, COL_CLIENT_ID, COL_STUDENT_ADDRESS, COL_REQUEST, COL_NAME,
    COL_HOST_NAME, COL_ADDRESS, COL_LOGIN, COL_OUTCOME, COL_DETAIL, COL_EVIDENCE, COLUMNS
};
extern const char *const column_names[COLUMNS];

// The three checks a student goes through, in the order the report shows them.
enum check { CHECK_REGISTRATION, CHECK_WEB, CHECK_VM, CHECKS };
extern const char *const check_names[CHECKS];

// One row of a record, cells in UTF-8 with the formula guard taken off.
struct row {
    std::string cell[COLUMNS];
    check request;
    long long utc;      // the time as seconds since 1970 in UTC, for ordering
    std::string file;   // where it came from, for the log
    int line;
};

// Reads path (as given on the command line) and appends its rows to rows.
// False, with "FILE:LINE: reason" in err, when the file is not a grading
// record or any line does not parse: a partial report is never made.
bool read_record(const char *path, std::vector<row> *rows, std::string *err);

// How an outcome reads at a glance.
enum grade { GRADE_PASSED, GRADE_PARTLY, GRADE_FAILED, GRADE_NOT_CHECKED };

struct latest {
    int index = -1;     // into the rows, -1 when never checked
};

struct student {
    std::string address;
    std::string name;                 // the name the student is known by at this address
    std::vector<std::string> names;   // every name seen, in order of first sight
    std::string host_name;            // the latest registered (or asked for) host name
    latest last[CHECKS];
};

struct room {
    std::vector<row> rows;            // in time order
    std::vector<student> students;    // in address order, then by name
    int registered = 0;               // students with a name the service registered
};

// Sorts the rows by time and groups them into students.
void build_room(room *r);
// What a check's outcome means, and how it is shown ("1 DNS&IP", "registered").
grade grade_of(check c, const std::string &outcome);
std::string outcome_label(check c, const std::string &outcome);
// The counts of the latest outcomes of one check: label and number, the
// students never checked last.
std::vector<std::pair<std::string, int>> outcome_counts(const room *r, check c);

// "2026-12-18 14:03" from a record's time cell.
std::string short_time(const std::string &time);

void print_text(const room *r);
// Writes the page to path. False, with the reason in err, when it cannot.
bool write_html(const room *r, const char *path, const std::vector<std::string> &sources,
                std::string *err);
