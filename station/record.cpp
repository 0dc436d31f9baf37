// The grading record: one CSV row for every dialogue a handler finished,
// written, flushed and synced before the reply leaves, so that a student who
// holds a verdict can always find it in the file.
//
//   notes     what the operator is to be told; the dialogue shows them, since
//             nothing here prints once the station runs (only a record
//             refused at start-up ends it with a message)
//   opening   the setting, the lock, the header check, a new file's byte order
//             mark, the last line's line end or a tail that is no whole row
//   the path  a record removed or replaced while the station runs
//   cells     UTF-8, the formula guard, RFC 4180 quoting
//   rows      the row of a dialogue, whole or absent
//
// Everything here runs under the station lock but record_open_from_setting
// (start-up, before any student thread) and record_set_station_port.

#include "station.h"

#include "pf_file.h"
#include "pf_socket.h"
#include "pf_text.h"
#include "pf_thread.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr int PATH_SIZE = 512;
constexpr int PEER_SIZE = 16;
constexpr std::size_t EVIDENCE_SIZE = 2048;
constexpr std::size_t CELL_SIZE = 4 * EVIDENCE_SIZE;
constexpr std::size_t ROW_SIZE = 8 * EVIDENCE_SIZE;
// Why a record cannot be used: a system error or one of the texts below.
constexpr std::size_t WHY_SIZE = 2 * PF_ERR_LEN + 240;
// Of a tail that is cut off, this many bytes are shown.
constexpr std::size_t CUT_SHOWN = 200;

constexpr char WHY_LOCKED[] = "another station is using it (it holds the file's lock); give each "
                              "station a record of its own";
constexpr char WHY_OLD[] = "it is a grading record of version 1.0 (12 columns, without student "
                           "and connection), which this station adds no rows to; start a new "
                           "record (another path, or move this file away); gradewell-report "
                           "still reads it";
constexpr char WHY_OTHER[] = "its first line is not the grading record's header; name another "
                             "file, or off for none";

bool record_wanted;
pf_file record = PF_NO_FILE;
char record_path[PATH_SIZE];
int station_port;
char peers[MAX_CLIENTS][PEER_SIZE];
char evidence[EVIDENCE_SIZE];
std::size_t evidence_len;

// Only one dialogue runs at a time, so one set of buffers serves them all.
char row_text[ROW_SIZE];
char utf8_cell[CELL_SIZE];
char tail_text[ROW_SIZE];


// ------------------------------------------------------------------ notes

constexpr int NOTES = 6;
constexpr std::size_t NOTE_SIZE = 1024;
char notes[NOTES][NOTE_SIZE];
int notes_count;
int notes_shown;

// Puts a note at position at of those not yet shown, moving later ones on.
__attribute__((format(printf, 2, 0))) void add_note_v(int at, const char *format, va_list ap)
{
    if (notes_count == NOTES)
        return;
    std::memmove(notes[at + 1], notes[at], (notes_count - at) * NOTE_SIZE);
    std::vsnprintf(notes[at], NOTE_SIZE, format, ap);
    notes_count++;
}

__attribute__((format(printf, 1, 2))) void add_note(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    add_note_v(notes_count, format, ap);
    va_end(ap);
}

__attribute__((format(printf, 2, 3))) void add_note_at(int at, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    add_note_v(at, format, ap);
    va_end(ap);
}

// ---------------------------------------------------------------- opening

[[noreturn]] void refuse_record(const char *why)
{
    char message[PATH_SIZE + WHY_SIZE + 64];
    std::snprintf(message, sizeof message, "cannot use the grading record \"%s\" "
                  "(GRADEWELL_RECORD): %s", record_path, why);
    report_fatal(message);
}

bool failed(char *why, const char *text)
{
    std::snprintf(why, WHY_SIZE, "%s", text);
    return false;
}

// The byte order mark and the header, synced, in the empty file f; false, with
// the file empty again, when they could not be written.
bool start_new_file(pf_file f, char *err)
{
    char first[sizeof RECORD_BOM + sizeof RECORD_HEADER + 2];
    int n = std::snprintf(first, sizeof first, "%s%s\r\n", RECORD_BOM, RECORD_HEADER);
    if (pf_file_append(f, first, static_cast<std::size_t>(n), err) == 0 && pf_file_sync(f, err) == 0)
        return true;
    char ignored[PF_ERR_LEN];
    (void)pf_file_truncate(f, 0, ignored);
    return false;
}

enum first_line { FIRST_HEADER, FIRST_HEADER_UNENDED, FIRST_OLD_HEADER, FIRST_OTHER };

// 2 for CR LF at p, 1 for LF, else 0; left bytes are there.
std::size_t line_end_length(const char *p, std::size_t left)
{
    if (left >= 1 && p[0] == '\n')
        return 1;
    return (left >= 2 && p[0] == '\r' && p[1] == '\n') ? 2 : 0;
}

// What the file's first line is, and where the rows begin after it. The header
// counts with or without the byte order mark and with CR LF or LF after it, as
// a spreadsheet or an editor may save it; a header that ends the file without
// a line end (a hand edit) still counts. -1 when the file cannot be read.
int read_first_line(pf_file f, long long size, long long *rows_at, char *err)
{
    char start[sizeof RECORD_BOM + sizeof RECORD_HEADER + 2];
    int n = pf_file_read_at(f, 0, start, sizeof start, err);
    if (n < 0)
        return -1;
    std::size_t have = static_cast<std::size_t>(n);
    std::size_t at = (have >= 3 && std::memcmp(start, RECORD_BOM, 3) == 0) ? 3 : 0;
    const char *const headers[] = {RECORD_HEADER, RECORD_HEADER_1_0};
    for (const char *header : headers) {
        std::size_t end = at + std::strlen(header);
        if (have < end || std::memcmp(start + at, header, end - at) != 0)
            continue;
        bool old = header == RECORD_HEADER_1_0;
        std::size_t ends = line_end_length(start + end, have - end);
        if (ends > 0) {
            *rows_at = static_cast<long long>(end + ends);
            return old ? FIRST_OLD_HEADER : FIRST_HEADER;
        }
        bool at_end = static_cast<long long>(end) == size ||
                      (static_cast<long long>(end) + 1 == size && start[end] == '\r');
        if (at_end) {
            *rows_at = size;
            return old ? FIRST_OLD_HEADER : FIRST_HEADER_UNENDED;
        }
    }
    return FIRST_OTHER;
}

// The last line of a file of size bytes lacks its line end: it gets one (LF
// alone after a CR), synced.
bool add_line_end(pf_file f, long long size, char *err)
{
    char last;
    if (pf_file_read_at(f, size - 1, &last, 1, err) != 1)
        return false;
    const char *end = last == '\r' ? "\n" : "\r\n";
    return pf_file_append(f, end, std::strlen(end), err) == 0 && pf_file_sync(f, err) == 0;
}

// True when the line (without its line end) is a whole row: its quotes closed
// and all its cells there. An escaped quote turns the state twice.
bool whole_row(const char *line, std::size_t len)
{
    if (len > 0 && line[len - 1] == '\r')
        len--;
    int cells = 1;
    bool quoted = false;
    for (std::size_t i = 0; i < len; i++) {
        if (line[i] == '"')
            quoted = !quoted;
        else if (line[i] == ',' && !quoted)
            cells++;
    }
    return !quoted && cells == RECORD_COLUMNS;
}

// Bytes as a note shows them: printable ASCII as it is, a backslash as \\,
// every other byte as \xNN. out holds at least 4 * len + 1 bytes.
void escaped(const char *in, std::size_t len, char *out)
{
    std::size_t o = 0;
    for (std::size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(in[i]);
        if (c == '\\') {
            out[o++] = '\\';
            out[o++] = '\\';
        } else if (c < 0x20 || c >= 0x7F) {
            std::snprintf(out + o, 5, "\\x%02X", c);
            o += 4;
        } else {
            out[o++] = static_cast<char>(c);
        }
    }
    out[o] = '\0';
}

// Where the last line begins: just after the last LF at or after rows_at, or
// rows_at itself. -1 when the file cannot be read.
long long last_line_start(pf_file f, long long size, long long rows_at, char *err)
{
    char piece[4096];
    long long end = size;
    while (end > rows_at) {
        long long from = end - rows_at > static_cast<long long>(sizeof piece)
                             ? end - static_cast<long long>(sizeof piece)
                             : rows_at;
        int n = pf_file_read_at(f, from, piece, static_cast<std::size_t>(end - from), err);
        if (n != end - from) {
            if (n >= 0)
                std::snprintf(err, PF_ERR_LEN, "read: the file shrank while it was read");
            return -1;
        }
        for (int i = n - 1; i >= 0; i--) {
            if (piece[i] == '\n')
                return from + i + 1;
        }
        end = from;
    }
    return rows_at;
}

// The last line, when it has no line end: a whole row (a hand edit) gets its
// line end and is kept. Anything else is a row that a power loss or a crash
// left half-written; it was never synced, so its reply was never sent: it is
// cut off and shown, so the next row starts on a line of its own. Rows hold no
// line ends inside their cells, so the last LF ends the last whole row.
bool settle_last_line(pf_file f, long long size, long long rows_at, char *err)
{
    long long from = last_line_start(f, size, rows_at, err);
    if (from < 0)
        return false;
    long long tail = size - from;
    if (tail == 0)
        return true;
    std::size_t got = tail < static_cast<long long>(sizeof tail_text) ? static_cast<std::size_t>(tail)
                                                                      : sizeof tail_text;
    if (pf_file_read_at(f, from, tail_text, got, err) != static_cast<int>(got))
        return false;
    if (got == static_cast<std::size_t>(tail) && whole_row(tail_text, got)) {
        if (!add_line_end(f, size, err))
            return false;
        add_note("grading record: its last row had no line end (an edit by hand?): the line "
                 "end is added and the row kept");
        return true;
    }
    if (pf_file_truncate(f, from, err) != 0 || pf_file_sync(f, err) != 0)
        return false;
    char shown[4 * CUT_SHOWN + 1];
    escaped(tail_text, got < CUT_SHOWN ? got : CUT_SHOWN, shown);
    add_note("grading record: cut off %lld bytes of a row that was never finished: \"%s\"%s", tail,
             shown, tail > static_cast<long long>(CUT_SHOWN) ? " (the first 200 shown)" : "");
    return true;
}

// A new or empty file gets the byte order mark and the header; any other file
// must begin with the header of this version, or it is refused.
bool check_contents(pf_file f, char *why, bool *started)
{
    char err[PF_ERR_LEN];
    long long size = pf_file_size(f, err);
    if (size < 0)
        return failed(why, err);
    if (size == 0) {
        *started = true;
        return start_new_file(f, err) || failed(why, err);
    }
    long long rows_at = 0;
    switch (read_first_line(f, size, &rows_at, err)) {
    case FIRST_HEADER:
        return settle_last_line(f, size, rows_at, err) || failed(why, err);
    case FIRST_HEADER_UNENDED:
        return add_line_end(f, size, err) || failed(why, err);
    case FIRST_OLD_HEADER:
        return failed(why, WHY_OLD);
    case FIRST_OTHER:
        return failed(why, WHY_OTHER);
    default:
        return failed(why, err);
    }
}

// Opens the record at record_path, locks it and checks its contents, as at
// start-up. PF_NO_FILE, with why (WHY_SIZE bytes), when it cannot be used;
// *started when it was empty and is begun anew.
pf_file open_checked(char *why, bool *started)
{
    char err[PF_ERR_LEN];
    *started = false;
    pf_file f = pf_file_open_append(record_path, err);
    if (f == PF_NO_FILE) {
        failed(why, err);
        return PF_NO_FILE;
    }
    // Locked before anything is read or cut: the other station's rows are its own.
    int locked = pf_file_lock(f, err);
    if (locked == PF_FILE_LOCKED) {
        pf_file_close(f);
        failed(why, WHY_LOCKED);
        return PF_NO_FILE;
    }
    if (locked != 0)
        add_note("grading record: %s cannot be locked here (%s): make sure no other station "
                 "uses it", record_path, err);
    if (!check_contents(f, why, started)) {
        pf_file_close(f);
        return PF_NO_FILE;
    }
    return f;
}

// --------------------------------------------------------------- the path

// Before each row: the path may no longer name the file the station holds (it
// was removed, or another file was renamed over it, as a spreadsheet saves).
// The file now at the path is then opened and checked as at start-up, and one
// note says what happened. False, with why, while no usable record is there.
bool follow_the_path(char *why)
{
    bool started;
    int at = notes_count;
    if (record == PF_NO_FILE) {
        // Unusable at the last row: looked at again.
        record = open_checked(why, &started);
        if (record != PF_NO_FILE)
            add_note_at(at, "grading record: %s can be used again; the rows go on there",
                        record_path);
        return record != PF_NO_FILE;
    }
    pf_file_place place = pf_file_at_path(record, record_path);
    if (place == PF_FILE_AT_PATH)
        return true;
    pf_file_close(record);
    record = open_checked(why, &started);
    bool usable = record != PF_NO_FILE;
    if (place == PF_FILE_PATH_GONE && usable)
        add_note_at(at, "grading record: %s was removed; a new one is started there", record_path);
    else if (place == PF_FILE_PATH_GONE)
        add_note_at(at, "grading record: %s was removed and cannot be made again (%s)",
                    record_path, why);
    else if (usable)
        add_note_at(at, "grading record: %s was replaced by another file (a save by rename?); "
                    "%s, and the rows go on in it", record_path,
                    started ? "it was empty and is begun anew" : "its header is checked");
    else
        add_note_at(at, "grading record: %s was replaced by another file, which cannot be "
                    "used: %s", record_path, why);
    return usable;
}

// ------------------------------------------------------------------ cells

bool needs_guard(char first)
{
    return first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' ||
           first == '\r';
}

bool needs_quotes(const char *text)
{
    return std::strpbrk(text, ",\"") != nullptr;
}

// Appends text (UTF-8) as one RFC 4180 cell at row_text[*len], with a leading
// "'" when a spreadsheet would read it as a formula. Cut when the row is full.
void put_cell(std::size_t *len, const char *text, bool first)
{
    char *out = row_text;
    std::size_t room = ROW_SIZE - 3;  // CR LF and the zero always fit
    if (!first && *len < room)
        out[(*len)++] = ',';
    bool quoted = needs_quotes(text);
    if (quoted && *len < room)
        out[(*len)++] = '"';
    if (needs_guard(text[0]) && *len < room)
        out[(*len)++] = '\'';
    for (const char *p = text; *p != '\0'; p++) {
        std::size_t need = (quoted && *p == '"') ? 2 : 1;
        if (*len + need + (quoted ? 1 : 0) > room)
            break;
        if (need == 2)
            out[(*len)++] = '"';
        out[(*len)++] = *p;
    }
    if (quoted)
        out[(*len)++] = '"';
}

// The cells of a row in code page 949, in the order of the header.
struct row_cells {
    const char *text[RECORD_COLUMNS];
};

// A cell keeps to one line: a line end inside it (a service's answer, a
// reply text) becomes a blank, any other control byte but a tab '?'. So every
// LF in the file ends a row, and a half-written row can be found and cut off.
void one_line(const char *in, char *out, std::size_t size)
{
    std::size_t n = 0;
    for (; *in != '\0' && n + 1 < size; in++) {
        auto c = static_cast<unsigned char>(*in);
        out[n++] = (c == '\r' || c == '\n') ? ' ' : ((c < 0x20 && c != '\t') || c == 0x7F) ? '?' : *in;
    }
    out[n] = '\0';
}

void put_row_utf8(const row_cells *cells, std::size_t *len)
{
    static char flat[EVIDENCE_SIZE];
    *len = 0;
    for (int i = 0; i < RECORD_COLUMNS; i++) {
        one_line(cells->text[i] ? cells->text[i] : "", flat, sizeof flat);
        pf_cp949_to_utf8(flat, std::strlen(flat), utf8_cell, sizeof utf8_cell);
        put_cell(len, utf8_cell, i == 0);
    }
    row_text[(*len)++] = '\r';
    row_text[(*len)++] = '\n';
    row_text[*len] = '\0';
}

// The row for the console: the same cells in code page 949, joined by ", ",
// with anything unprintable shown as '?' so a student's bytes cannot redraw
// the operator's screen.
void put_row_console(const row_cells *cells, char *out, std::size_t size)
{
    std::size_t len = 0;
    for (int i = 0; i < RECORD_COLUMNS && len + 1 < size; i++) {
        const char *cell = cells->text[i] ? cells->text[i] : "";
        if (i > 0) {
            std::size_t n = std::snprintf(out + len, size - len, ", ");
            len = n < size - len ? len + n : size - 1;
        }
        for (const char *p = cell; *p != '\0' && len + 1 < size; p++) {
            auto c = static_cast<unsigned char>(*p);
            out[len++] = (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
        }
    }
    out[len] = '\0';
}

// A reply or a service's answer as detail: without the line ends and blanks
// that frame it on the wire.
void trimmed(const char *text, char *out, std::size_t size)
{
    while (*text == '\n' || *text == '\r' || *text == ' ')
        text++;
    std::snprintf(out, size, "%s", text);
    std::size_t n = std::strlen(out);
    while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r' || out[n - 1] == ' '))
        out[--n] = '\0';
}

// ------------------------------------------------------------------- rows

// Appends the row; after any failure the file is cut back to where it was, so
// a row is whole or absent. False, with the reason in err, when it failed.
bool append_whole_row(std::size_t len, char *err)
{
    long long before = pf_file_size(record, err);
    if (before < 0)
        return false;
    if (pf_file_append(record, row_text, len, err) == 0 && pf_file_sync(record, err) == 0)
        return true;
    char ignored[PF_ERR_LEN];
    if (pf_file_truncate(record, before, ignored) == 0)
        (void)pf_file_sync(record, ignored);
    return false;
}

} // namespace

const char *record_verdict(int verdict)
{
    return (verdict >= 1 && verdict <= RECORD_VERDICTS) ? record_verdicts[verdict - 1] : "";
}

void record_open_from_setting()
{
    const char *setting = std::getenv("GRADEWELL_RECORD");
    if (setting == nullptr || setting[0] == '\0')
        setting = "gradewell-record.csv";
    if (std::strcmp(setting, "off") == 0)
        return;
    record_wanted = true;
    std::snprintf(record_path, sizeof record_path, "%s", setting);
    if (std::strlen(setting) >= sizeof record_path)
        refuse_record("the path is longer than 511 bytes");
    char why[WHY_SIZE];
    bool started;
    record = open_checked(why, &started);
    if (record == PF_NO_FILE)
        refuse_record(why);
}

const char *record_next_note()
{
    if (notes_shown < notes_count)
        return notes[notes_shown++];
    notes_count = notes_shown = 0;
    return nullptr;
}

bool record_holds_run(const char *stamp)
{
    if (record == PF_NO_FILE)
        return false;
    // Rows are appended in time, so the last row's connection, the last cell,
    // names the latest run: "...,20261218T050307Z/7" and its line end.
    char err[PF_ERR_LEN];
    char end[64];
    long long size = pf_file_size(record, err);
    long long from = size > static_cast<long long>(sizeof end) ? size - static_cast<long long>(sizeof end) : 0;
    if (size <= 0)
        return false;
    int n = pf_file_read_at(record, from, end, static_cast<std::size_t>(size - from), err);
    if (n <= 0)
        return false;
    std::string_view last(end, static_cast<std::size_t>(n));
    while (!last.empty() && (last.back() == '\n' || last.back() == '\r'))
        last.remove_suffix(1);
    std::size_t comma = last.rfind(',');
    if (comma == std::string_view::npos)
        return false;
    std::string_view label = last.substr(comma + 1);
    std::size_t stamp_len = std::strlen(stamp);
    return label.size() > stamp_len && label.compare(0, stamp_len, stamp) == 0 &&
           label[stamp_len] == '/';
}

void record_set_station_port(int port)
{
    station_port = port;
}

void record_note_peer(int client_id, const char *address)
{
    pf_lock_required(__func__);
    if (client_id < 0 || client_id >= MAX_CLIENTS)
        return;
    std::snprintf(peers[client_id], PEER_SIZE, "%s", address);
}

const char *record_peer_address(int client_id)
{
    return client_id >= 0 && client_id < MAX_CLIENTS ? peers[client_id] : "";
}

void record_evidence_add(const char *line)
{
    pf_lock_required(__func__);
    std::size_t room = EVIDENCE_SIZE - 1 - evidence_len;
    int n = std::snprintf(evidence + evidence_len, room + 1, "%s%s", evidence_len ? " | " : "",
                          line);
    if (n > 0)
        evidence_len += static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room;
}

void record_dialogue(const dialogue_row *row)
{
    pf_lock_required(__func__);
    if (!record_wanted) {
        evidence_len = 0;
        evidence[0] = '\0';
        return;
    }
    char time_text[40] = "";
    char port_text[8], id_text[8];
    char host_name[LABEL_SIZE + DOMAIN_SIZE + 2] = "";
    char detail[CONSOLE_LINE_SIZE + 160];
    char connection[CONNECTION_LABEL_SIZE] = "";
    pf_local_time(time_text, sizeof time_text);
    std::snprintf(port_text, sizeof port_text, "%d", station_port);
    std::snprintf(id_text, sizeof id_text, "%d", row->client_id);
    if (row->request != REQUEST_VM && row->label != nullptr && row->label[0] != '\0')
        std::snprintf(host_name, sizeof host_name, "%s.%s", row->label, settings.domain);
    trimmed(row->detail ? row->detail : "", detail, sizeof detail);
    bool own_id = row->client_id >= 0 && row->client_id < MAX_CLIENTS;
    if (own_id)
        connection_label(row->client_id, connection, sizeof connection);
    row_cells cells = {};
    cells.text[COL_TIME] = time_text;
    cells.text[COL_STATION] = port_text;
    cells.text[COL_CLIENT_ID] = id_text;
    cells.text[COL_STUDENT_ADDRESS] = own_id ? student_address_of(row->client_id) : "";
    cells.text[COL_REQUEST] = request_kind_names[row->request];
    cells.text[COL_NAME] = row->name;
    cells.text[COL_HOST_NAME] = host_name;
    cells.text[COL_ADDRESS] = row->address;
    cells.text[COL_LOGIN] = row->login;
    cells.text[COL_OUTCOME] = row->outcome;
    cells.text[COL_DETAIL] = detail;
    cells.text[COL_EVIDENCE] = evidence;
    cells.text[COL_STUDENT] = own_id ? client_record_of(row->client_id)->student : "";
    cells.text[COL_CONNECTION] = connection;
    char why[WHY_SIZE];
    bool usable = follow_the_path(why);
    std::size_t len;
    put_row_utf8(&cells, &len);
    char err[PF_ERR_LEN];
    if (!usable || !append_whole_row(len, err)) {
        static char shown[ROW_SIZE];
        put_row_console(&cells, shown, 900);
        add_note("grading record: this row is not in %s (%s): %s", record_path,
                 usable ? err : why, shown);
    }
    evidence_len = 0;
    evidence[0] = '\0';
}
