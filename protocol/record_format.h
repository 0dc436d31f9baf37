// What the station writes and gradewell-report reads: the grading record (a
// CSV file) and the room view file (JSON). Both sides take their names from
// here, so a format changes in one place, and a table that misses an entry
// does not build.
//
//   request kinds   the kinds and their names in both files
//   the record      its columns, the header of this version and of 1.0, the
//                   outcome words, the outcomes of each kind and the detail
//                   prefixes the report looks for
//   the room view   its format line and its field names
//
// A new request kind is one entry in request_kind and one in each table
// indexed by it: its name and its outcomes here, its command byte
// (protocol.cpp), the console's name for it (station/dialogue.cpp), its case
// in the dispatcher, what the report shows of it (report/report.h) and its
// two columns in the grade sheet's fixed header (report/sheet.cpp). The
// static checks beside those tables, and the compiler's check of the
// dispatcher's switch, fail until each has it.
#pragma once

#include <cstddef>

// ---------------------------------------------------------- request kinds

// The kinds of request a student makes, in the order of the record's request
// values and of the room view's "latest" fields.
enum request_kind { REQUEST_REGISTRATION, REQUEST_WEB, REQUEST_VM, REQUEST_KINDS };

// The request column's value and the room view's "request" and "latest" names.
inline constexpr const char *const request_kind_names[] = {"registration", "web", "vm"};
static_assert(sizeof request_kind_names / sizeof request_kind_names[0] == REQUEST_KINDS,
              "one name per request kind");

// ------------------------------------------------------------- the record

// The record's columns, in file order.
enum record_column {
    COL_TIME, COL_STATION, COL_CLIENT_ID, COL_STUDENT_ADDRESS, COL_REQUEST, COL_NAME,
    COL_HOST_NAME, COL_ADDRESS, COL_LOGIN, COL_OUTCOME, COL_DETAIL, COL_EVIDENCE, COL_STUDENT,
    COL_CONNECTION, RECORD_COLUMNS
};
// A record of version 1.0 has the first twelve columns, without student and
// connection.
constexpr int RECORD_COLUMNS_1_0 = COL_STUDENT;

inline constexpr const char *const record_column_names[] = {
    "time",    "station", "client_id", "student_address", "request",  "name",    "host_name",
    "address", "login",   "outcome",   "detail",          "evidence", "student", "connection"};
static_assert(sizeof record_column_names / sizeof record_column_names[0] == RECORD_COLUMNS,
              "one name per column");

// The header lines (without their line end): the column names joined by commas.
constexpr char RECORD_HEADER[] = "time,station,client_id,student_address,request,name,host_name,"
                                 "address,login,outcome,detail,evidence,student,connection";
constexpr char RECORD_HEADER_1_0[] = "time,station,client_id,student_address,request,name,"
                                     "host_name,address,login,outcome,detail,evidence";
// What a new record file begins with.
constexpr char RECORD_BOM[] = "\xEF\xBB\xBF";

// True when header is the first columns names joined by commas, nothing more.
constexpr bool header_lists_columns(const char *header, int columns)
{
    std::size_t at = 0;
    for (int c = 0; c < columns; c++) {
        if (c > 0 && header[at++] != ',')
            return false;
        for (const char *name = record_column_names[c]; *name != '\0'; name++) {
            if (header[at++] != *name)
                return false;
        }
    }
    return header[at] == '\0';
}
static_assert(header_lists_columns(RECORD_HEADER, RECORD_COLUMNS), "the header lists every column");
static_assert(header_lists_columns(RECORD_HEADER_1_0, RECORD_COLUMNS_1_0),
              "the header of 1.0 lists its twelve columns");

// The outcome column: a verdict "1" to "4" (of a web or vm check), or one of these.
inline constexpr const char *const record_verdicts[] = {"1", "2", "3", "4"};
constexpr int RECORD_VERDICTS = sizeof record_verdicts / sizeof record_verdicts[0];
constexpr char OUTCOME_REGISTERED[] = "registered";   // registrations only
constexpr char OUTCOME_DNS_ERROR[] = "dns-error";     // registrations only
constexpr char OUTCOME_REFUSED[] = "refused";         // by the operator, or a value not valid
constexpr char OUTCOME_FALLBACK[] = "fallback";       // a web check without a valid verdict
constexpr char OUTCOME_LEFT[] = "left";               // the student had gone; nothing was asked
constexpr char OUTCOME_CONSOLE_ENDED[] = "console-ended";

// The outcomes a row of each kind may hold, in request_kind order: its
// verdicts if it has any, then its own words, then those every kind may end
// in; each list ends at its first null. The report counts them in this order
// and takes no other.
constexpr int KIND_OUTCOMES_MAX = 8;
inline constexpr const char *const kind_outcomes[][KIND_OUTCOMES_MAX + 1] = {
    {OUTCOME_REGISTERED, OUTCOME_DNS_ERROR, OUTCOME_REFUSED, OUTCOME_LEFT, OUTCOME_CONSOLE_ENDED},
    {record_verdicts[0], record_verdicts[1], record_verdicts[2], record_verdicts[3],
     OUTCOME_FALLBACK, OUTCOME_REFUSED, OUTCOME_LEFT, OUTCOME_CONSOLE_ENDED},
    {record_verdicts[0], record_verdicts[1], record_verdicts[2], record_verdicts[3],
     OUTCOME_REFUSED, OUTCOME_LEFT, OUTCOME_CONSOLE_ENDED},
};
static_assert(sizeof kind_outcomes / sizeof kind_outcomes[0] == REQUEST_KINDS,
              "one list of outcomes per request kind");

// How the detail column may begin: a reply that reached nobody, a verdict
// that stands on what the station saw alone, and one the station suggested.
constexpr char DETAIL_NOT_DELIVERED[] = "not delivered: ";
constexpr char DETAIL_EVIDENCE_ONLY[] = "evidence only: ";
constexpr char DETAIL_SUGGESTED[] = "suggested: ";

// ---------------------------------------------------------- the room view

// The value of the view's "format" field.
constexpr char ROOM_VIEW_FORMAT[] = "gradewell-room 1";

// The view's field names. At the top: format, station, started, updated,
// dialogue, waiting, door (when present), ended (when present), students. A
// request (the dialogue, each waiting one) and a student start with
// client_id, connection, student_address and student; a request goes on with
// request and since, a door entry is student_address and since, a student
// goes on with connected and latest, whose entries (one per request kind, or
// null) are outcome, host_name and time.
constexpr char VIEW_FORMAT[] = "format";
constexpr char VIEW_STATION[] = "station";
constexpr char VIEW_STARTED[] = "started";
constexpr char VIEW_UPDATED[] = "updated";
constexpr char VIEW_DIALOGUE[] = "dialogue";
constexpr char VIEW_WAITING[] = "waiting";
constexpr char VIEW_DOOR[] = "door";
constexpr char VIEW_ENDED[] = "ended";
constexpr char VIEW_STUDENTS[] = "students";
constexpr char VIEW_CLIENT_ID[] = "client_id";
constexpr char VIEW_CONNECTION[] = "connection";
constexpr char VIEW_STUDENT_ADDRESS[] = "student_address";
constexpr char VIEW_STUDENT[] = "student";
constexpr char VIEW_REQUEST[] = "request";
constexpr char VIEW_SINCE[] = "since";
constexpr char VIEW_CONNECTED[] = "connected";
constexpr char VIEW_LATEST[] = "latest";
constexpr char VIEW_OUTCOME[] = "outcome";
constexpr char VIEW_HOST_NAME[] = "host_name";
constexpr char VIEW_TIME[] = "time";
