// The grading record: one CSV row for every dialogue a handler finished,
// written, flushed and synced before the reply leaves, so that a student who
// holds a verdict can always find it in the file.
//
//   opening   the setting, the header check, a new file's byte order mark
//   cells     UTF-8, the formula guard, RFC 4180 quoting
//   rows      the row of a dialogue, whole or absent
//
// Everything here runs under the station lock but record_open_from_setting
// (start-up, before any student thread) and record_set_station_port.

#include "station.h"

#include "pf_file.h"
#include "pf_socket.h"
#include "pf_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char BOM[] = "\xEF\xBB\xBF";
constexpr char HEADER[] = "time,station,client_id,student_address,request,name,host_name,"
                          "address,login,outcome,detail,evidence";
constexpr int PATH_SIZE = 512;
constexpr int PEER_SIZE = 16;
constexpr std::size_t EVIDENCE_SIZE = 2048;
constexpr std::size_t CELL_SIZE = 4 * EVIDENCE_SIZE;
constexpr std::size_t ROW_SIZE = 8 * EVIDENCE_SIZE;
constexpr int CELLS = 12;

pf_file record = PF_NO_FILE;
char record_path[PATH_SIZE];
int station_port;
char peers[MAX_CLIENTS][PEER_SIZE];
char evidence[EVIDENCE_SIZE];
std::size_t evidence_len;

// Only one dialogue runs at a time, so one set of buffers serves them all.
char row_text[ROW_SIZE];
char utf8_cell[CELL_SIZE];

const char *const request_names[] = {"registration", "web", "vm"};
const char *const verdicts[] = {"1", "2", "3", "4"};

[[noreturn]] void refuse_record(const char *why)
{
    char message[PATH_SIZE + 2 * PF_ERR_LEN];
    std::snprintf(message, sizeof message, "cannot use the grading record \"%s\" "
                  "(GRADEWELL_RECORD): %s", record_path, why);
    report_fatal(message);
}

// True when the file starts with the header line, with or without the byte
// order mark that a spreadsheet may drop when it saves.
bool starts_with_header(const char *start, int n)
{
    std::size_t at = 0;
    if (n >= 3 && std::memcmp(start, BOM, 3) == 0)
        at = 3;
    std::size_t header_len = sizeof HEADER - 1;
    if (static_cast<std::size_t>(n) < at + header_len + 1 ||
        std::memcmp(start + at, HEADER, header_len) != 0)
        return false;
    const char *end = start + at + header_len;
    return end[0] == '\n' || (end[0] == '\r' && static_cast<std::size_t>(n) > at + header_len + 1 &&
                              end[1] == '\n');
}

// The byte order mark and the header, synced, in the empty record; false, with
// the file empty again, when they could not be written.
bool start_new_file(char *err)
{
    char first[sizeof BOM + sizeof HEADER + 2];
    int n = std::snprintf(first, sizeof first, "%s%s\r\n", BOM, HEADER);
    if (pf_file_append(record, first, static_cast<std::size_t>(n), err) == 0 &&
        pf_file_sync(record, err) == 0)
        return true;
    char ignored[PF_ERR_LEN];
    (void)pf_file_truncate(record, 0, ignored);
    return false;
}

// A row that a power loss or a crash left half-written was never synced, so
// its reply was never sent: it is cut off, and the next row starts on a line
// of its own. Rows hold no line ends inside their cells, so the last LF ends
// the last whole row.
void cut_unfinished_row(long long size, char *err)
{
    char tail[512];
    long long end = size;
    while (end > 0) {
        long long from = end > static_cast<long long>(sizeof tail) ? end - sizeof tail : 0;
        int n = pf_file_read_at(record, from, tail, static_cast<std::size_t>(end - from), err);
        if (n <= 0)
            refuse_record(n < 0 ? err : "read: the file shrank while it was read");
        for (int i = n - 1; i >= 0; i--) {
            if (tail[i] != '\n')
                continue;
            long long whole = from + i + 1;
            if (whole == size)
                return;
            if (pf_file_truncate(record, whole, err) != 0 || pf_file_sync(record, err) != 0)
                refuse_record(err);
            console_note("grading record: cut off %lld bytes of a row that was never finished",
                         size - whole);
            return;
        }
        end = from;
    }
}

// A new or empty file gets the byte order mark and the header; any other file
// must already begin with the header, or it is some other file and refused.
void check_or_start(char *err)
{
    long long size = pf_file_size(record, err);
    if (size < 0)
        refuse_record(err);
    if (size == 0) {
        if (!start_new_file(err))
            refuse_record(err);
        return;
    }
    char start[sizeof BOM + sizeof HEADER + 2];
    int n = pf_file_read_at(record, 0, start, sizeof start, err);
    if (n < 0)
        refuse_record(err);
    if (!starts_with_header(start, n))
        refuse_record("its first line is not the grading record's header; name another file, "
                      "or off for none");
    cut_unfinished_row(size, err);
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
    const char *text[CELLS];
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
    for (int i = 0; i < CELLS; i++) {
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
    for (int i = 0; i < CELLS && len + 1 < size; i++) {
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

// A record removed while the station ran would swallow every later row: a new
// one is started at the same path, so the rows from now on are found there.
void reopen_if_removed()
{
    if (!pf_file_removed(record))
        return;
    char err[PF_ERR_LEN];
    pf_file f = pf_file_open_append(record_path, err);
    if (f == PF_NO_FILE) {
        console_note("grading record: %s was removed and cannot be made again (%s)", record_path,
                     err);
        return;
    }
    pf_file_close(record);
    record = f;
    if (pf_file_size(record, err) == 0)
        (void)start_new_file(err);
    console_note("grading record: %s was removed; a new one is started there", record_path);
}

} // namespace

const char *record_verdict(int verdict)
{
    return (verdict >= 1 && verdict <= 4) ? verdicts[verdict - 1] : "";
}

void record_open_from_setting()
{
    const char *setting = std::getenv("GRADEWELL_RECORD");
    if (setting == nullptr || setting[0] == '\0')
        setting = "gradewell-record.csv";
    if (std::strcmp(setting, "off") == 0)
        return;
    std::snprintf(record_path, sizeof record_path, "%s", setting);
    if (std::strlen(setting) >= sizeof record_path)
        refuse_record("the path is longer than 511 bytes");
    char err[PF_ERR_LEN];
    record = pf_file_open_append(record_path, err);
    if (record == PF_NO_FILE)
        refuse_record(err);
    check_or_start(err);
}

void record_set_station_port(int port)
{
    station_port = port;
}

void record_note_peer(int client_id, pf_socket conn)
{
    if (client_id < 0 || client_id >= MAX_CLIENTS)
        return;
    if (pf_peer_address(conn, peers[client_id], PEER_SIZE) != 0)
        peers[client_id][0] = '\0';
}

void record_evidence_add(const char *line)
{
    std::size_t room = EVIDENCE_SIZE - 1 - evidence_len;
    int n = std::snprintf(evidence + evidence_len, room + 1, "%s%s", evidence_len ? " | " : "",
                          line);
    if (n > 0)
        evidence_len += static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room;
}

void record_dialogue(const dialogue_row *row, const char *reply)
{
    if (record == PF_NO_FILE) {
        evidence_len = 0;
        evidence[0] = '\0';
        return;
    }
    char time_text[40] = "";
    char port_text[8], id_text[8];
    char host_name[LABEL_SIZE + DOMAIN_SIZE + 2] = "";
    char detail[CONSOLE_LINE_SIZE + 160];
    pf_local_time(time_text, sizeof time_text);
    std::snprintf(port_text, sizeof port_text, "%d", station_port);
    std::snprintf(id_text, sizeof id_text, "%d", row->client_id);
    if (row->request != RECORD_VM && row->label != nullptr && row->label[0] != '\0')
        std::snprintf(host_name, sizeof host_name, "%s.%s", row->label, settings.domain);
    const char *outcome = row->outcome;
    // The student then gets a failure text whatever the dialogue had reached.
    if (console_closed()) {
        outcome = OUTCOME_CONSOLE_ENDED;
        trimmed(reply, detail, sizeof detail);
    } else {
        trimmed(row->detail ? row->detail : "", detail, sizeof detail);
    }
    bool own_id = row->client_id >= 0 && row->client_id < MAX_CLIENTS;
    const row_cells cells = {{time_text, port_text, id_text, own_id ? peers[row->client_id] : "",
                              request_names[row->request], row->name, host_name, row->address,
                              row->login, outcome, detail, evidence}};
    reopen_if_removed();
    std::size_t len;
    put_row_utf8(&cells, &len);
    char err[PF_ERR_LEN];
    if (!append_whole_row(len, err)) {
        static char shown[ROW_SIZE];
        put_row_console(&cells, shown, 900);
        console_note("grading record: this row is not in %s (%s): %s", record_path, err, shown);
    }
    evidence_len = 0;
    evidence[0] = '\0';
}
