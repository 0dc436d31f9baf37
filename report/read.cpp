// One grading record: the header (with or without the byte order mark, CR LF
// or LF after it; 14 columns, or the 12 of version 1.0), then RFC 4180 rows
// with CR LF or LF (quoted cells may hold commas, quotes and line ends), each cell
// checked for what it may hold. Cells go straight into the room's text.

#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace {

constexpr long long MAX_RECORD_BYTES = 256LL * 1024 * 1024;
// Spans are 32-bit; the records given together stay well below.
constexpr std::size_t MAX_TEXT_BYTES = 0xF0000000u;

// Where parsing is in the room's text. A record is read into the text's
// tail and its cells are moved down into place as they are read: a cell is
// never longer than its bytes in the file (quotes only go), so what is
// written never reaches what is still to be read, and a record costs its
// size once, not twice.
struct cursor {
    std::string_view d;   // the whole text, the record's bytes at its tail
    char *out;            // where the next cell's text goes
    std::size_t pos;      // the next byte to read
    std::size_t written;  // how far the cells reach
    int line;             // of the byte at pos, from 1
};

void move_down(cursor *c, std::size_t from, std::size_t len)
{
    if (len > 0 && from != c->written)
        std::memmove(c->out + c->written, c->out + from, len);
    c->written += len;
}

// The size of an open file, or -1 when it has none (a pipe).
long long size_of(std::FILE *f)
{
    if (std::fseek(f, 0, SEEK_END) != 0)
        return -1;
    long size = std::ftell(f);
    if (std::fseek(f, 0, SEEK_SET) != 0)
        return -1;
    return size < 0 ? -1 : static_cast<long long>(size);
}

// Memory for more bytes of text and rows, asked for once, or a message that
// says so instead of a failed allocation ending the program.
bool room_for(room *r, std::size_t text_bytes, std::size_t rows, const char *path,
              std::string *err)
{
    std::size_t need = r->text.size() + text_bytes;
    std::size_t need_rows = r->rows.size() + rows;
    if (need > MAX_TEXT_BYTES || need_rows > MAX_TEXT_BYTES / sizeof(row)) {
        *err = std::string(path) + ": the records given are too large to read together";
        return false;
    }
    std::size_t grow = (need > r->text.capacity() ? need : 0) +
                       (need_rows > r->rows.capacity() ? need_rows * sizeof(row) : 0);
    void *probe = grow > 0 ? std::malloc(grow) : nullptr;
    if (grow > 0 && probe == nullptr) {
        *err = std::string(path) + ": not enough memory to read it (" +
               std::to_string(grow / (1024 * 1024) + 1) +
               " MB more needed); read fewer records at once";
        return false;
    }
    std::free(probe);
    r->text.reserve(need);
    r->rows.reserve(need_rows);
    return true;
}

// Appends the file's bytes to r->text, never more than one byte past the
// largest record, however big the file.
bool read_file(const char *path, room *r, std::string *err)
{
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        *err = std::string(path) + ": cannot be read (" + std::strerror(errno) + ")";
        return false;
    }
    long long size = size_of(f);
    if (size > MAX_RECORD_BYTES) {
        std::fclose(f);
        *err = std::string(path) + ": larger than 256 MB, not a grading record";
        return false;
    }
    std::size_t start = r->text.size();
    if (size >= 0 && !room_for(r, static_cast<std::size_t>(size) + 1, 0, path, err)) {
        std::fclose(f);
        return false;
    }
    char buf[65536];
    for (;;) {
        long long left = MAX_RECORD_BYTES + 1 - static_cast<long long>(r->text.size() - start);
        std::size_t want = left < static_cast<long long>(sizeof buf) ? static_cast<std::size_t>(left)
                                                                     : sizeof buf;
        std::size_t n = std::fread(buf, 1, want, f);
        if (n == 0)
            break;
        // A file without a size (a pipe) grows its room by doubling.
        if (r->text.size() + n > r->text.capacity() &&
            !room_for(r, 2 * (r->text.size() - start) + n, 0, path, err)) {
            std::fclose(f);
            return false;
        }
        r->text.append(buf, n);
        if (static_cast<long long>(r->text.size() - start) > MAX_RECORD_BYTES) {
            std::fclose(f);
            *err = std::string(path) + ": larger than 256 MB, not a grading record";
            return false;
        }
    }
    int failure = std::ferror(f) != 0 ? errno : 0;
    std::fclose(f);
    if (failure != 0)
        *err = std::string(path) + ": cannot be read (" + std::strerror(failure) + ")";
    return failure == 0;
}

// One cell at c->pos, up to the comma or line end that ends it (left unread),
// moved down to where the cells reach.
bool read_cell(cursor *c, span *cell, const char **why)
{
    std::string_view d = c->d;
    cell->at = static_cast<std::uint32_t>(c->written);
    if (c->pos < d.size() && d[c->pos] == '"') {
        c->pos++;
        for (;;) {
            std::size_t quote = d.find('"', c->pos);
            if (quote == std::string_view::npos) {
                *why = "a quoted cell does not end";
                return false;
            }
            for (std::size_t i = c->pos; i < quote; i++)
                c->line += d[i] == '\n' ? 1 : 0;
            move_down(c, c->pos, quote - c->pos);
            c->pos = quote + 1;
            if (c->pos < d.size() && d[c->pos] == '"') {
                move_down(c, c->pos, 1);
                c->pos++;
                continue;
            }
            break;
        }
        cell->len = static_cast<std::uint32_t>(c->written - cell->at);
        if (c->pos < d.size() && d[c->pos] != ',' && d[c->pos] != '\r' && d[c->pos] != '\n') {
            *why = "text after a quoted cell";
            return false;
        }
        return true;
    }
    std::size_t end = d.find_first_of(",\r\n\"", c->pos);
    if (end == std::string_view::npos)
        end = d.size();
    if (end < d.size() && d[end] == '"') {
        *why = "a quote inside a cell that is not quoted";
        return false;
    }
    move_down(c, c->pos, end - c->pos);
    cell->len = static_cast<std::uint32_t>(end - c->pos);
    c->pos = end;
    return true;
}

// One whole row and its CR LF or LF into at most RECORD_COLUMNS + 1 cells
// (more only counts). False with why for anything else.
bool read_row(cursor *c, span *cells, int *count, const char **why)
{
    std::string_view d = c->d;
    *count = 0;
    for (;;) {
        span spare;
        if (!read_cell(c, *count < RECORD_COLUMNS ? &cells[*count] : &spare, why))
            return false;
        (*count)++;
        if (c->pos < d.size() && d[c->pos] == ',') {
            c->pos++;
            continue;
        }
        // The station writes CR LF; an editor that saved the record may have
        // left LF alone, which reads the same.
        std::size_t ending = d.compare(c->pos, 2, "\r\n") == 0 ? 2 : d.compare(c->pos, 1, "\n") == 0 ? 1 : 0;
        if (ending != 0) {
            c->pos += ending;
            c->line++;
            return true;
        }
        *why = c->pos >= d.size() ? "the last row has no line end (cut short)"
                                  : "a line end that is neither CR LF nor LF";
        return false;
    }
}

// True when nothing but line ends is left: the blank lines an editor may
// leave at the end of a file are no rows.
bool only_line_ends_left(const cursor *c)
{
    std::size_t at = c->pos;
    while (at < c->d.size()) {
        std::size_t ending = c->d.compare(at, 2, "\r\n") == 0 ? 2 : c->d[at] == '\n' ? 1 : 0;
        if (ending == 0)
            return false;
        at += ending;
    }
    return true;
}

// Rows a record of n bytes can hold at most: a row is at least its time,
// station, client_id, request and outcome and 13 commas and a line end.
constexpr std::size_t SMALLEST_ROW_BYTES = 45;

std::size_t most_rows(std::string_view d)
{
    std::size_t ends = static_cast<std::size_t>(std::count(d.begin(), d.end(), '\n'));
    std::size_t fit = d.size() / SMALLEST_ROW_BYTES + 1;
    return ends < fit ? ends : fit;
}

bool all_digits(std::string_view s)
{
    for (char ch : s) {
        if (ch < '0' || ch > '9')
            return false;
    }
    return !s.empty();
}

int number_at(std::string_view s, std::size_t from, std::size_t n)
{
    int v = 0;
    for (std::size_t i = from; i < from + n; i++)
        v = v * 10 + (s[i] - '0');
    return v;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d)
{
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

int days_in_month(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

bool known_outcome(request_kind c, std::string_view o)
{
    for (int k = 0; k < KIND_OUTCOMES_MAX && kind_outcomes[c][k] != nullptr; k++) {
        if (o == kind_outcomes[c][k])
            return true;
    }
    return false;
}

// "the request is not registration, web or vm": every kind's name, made once.
const char *unknown_request()
{
    static const std::string why = [] {
        std::string w = "the request is not ";
        for (int k = 0; k < REQUEST_KINDS; k++)
            w += std::string(k == 0 ? "" : k + 1 < REQUEST_KINDS ? ", " : " or ") +
                 request_kind_names[k];
        return w;
    }();
    return why.c_str();
}

// Strict UTF-8: each character in its shortest form, no surrogate halves,
// nothing past U+10FFFF. A byte that is not is no text the station wrote.
bool valid_utf8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            i++;
            continue;
        }
        std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : (c >> 4) == 0xE ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (std::size_t k = 1; k < n; k++) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        }
        // The second byte's range that each lead byte allows.
        auto second = static_cast<unsigned char>(s[i + 1]);
        if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) ||
            (c == 0xF0 && second < 0x90) || (c == 0xF4 && second > 0x8F))
            return false;
        i += n;
    }
    return true;
}

std::string_view view(const std::string &text, span s)
{
    return std::string_view(text.data() + s.at, s.len);
}

// The station writes a leading "'" before a cell that a spreadsheet would
// run as a formula; the report shows the student's text without it.
void drop_formula_guard(const std::string &text, span *cell)
{
    std::string_view v = view(text, *cell);
    if (v.size() >= 2 && v[0] == '\'' && std::strchr("=+-@\t\r", v[1]) != nullptr) {
        cell->at++;
        cell->len--;
    }
}

// Checks the cells of one row and fills in what is read from them; the
// reason when a cell is not what a record holds.
const char *check_row(const std::string &text, row *out)
{
    for (span &cell : out->cell) {
        if (!valid_utf8(view(text, cell)))
            return "a cell that is not UTF-8";
        drop_formula_guard(text, &cell);
    }
    if (!parse_record_time(view(text, out->cell[COL_TIME]), &out->utc))
        return "the time is not like 2026-12-18T14:03:07+09:00";
    std::string_view id = view(text, out->cell[COL_CLIENT_ID]);
    if (id.size() > 2 || !all_digits(id) || number_at(id, 0, id.size()) > 49)
        return "the client_id is not 0 to 49";
    std::string_view port = view(text, out->cell[COL_STATION]);
    if (port.size() > 5 || !all_digits(port))
        return "the station is not a port number";
    int c = 0;
    while (c < REQUEST_KINDS && view(text, out->cell[COL_REQUEST]) != request_kind_names[c])
        c++;
    if (c == REQUEST_KINDS)
        return unknown_request();
    out->request = kind_at(c);
    if (!known_outcome(out->request, view(text, out->cell[COL_OUTCOME])))
        return "the outcome is not one a grading record holds for this request";
    return nullptr;
}

// Up to 40 bytes of a header cell as the message shows it: control bytes and
// anything not printable ASCII as \xNN, so a message never garbles a terminal.
std::string shown_cell(std::string_view s)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size() && i < 40; i++) {
        auto u = static_cast<unsigned char>(s[i]);
        if (u < 0x20 || u >= 0x7F || u == '"' || u == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else {
            out.push_back(s[i]);
        }
    }
    return out + (s.size() > 40 ? "...\"" : "\"");
}

// How many columns the first line names (14, or 12 for version 1.0), with
// c->pos after it; 0 and what exactly is wrong with it otherwise.
int read_header(cursor *c, std::string *why)
{
    std::string_view d = c->d.substr(c->pos);
    const std::string expected = "(a grading record begins with the line time,station,...,"
                                 "student,connection)";
    if (d.empty()) {
        *why = "the file is empty " + expected;
        return 0;
    }
    if (d.compare(0, 2, "\xFF\xFE") == 0 || d.compare(0, 2, "\xFE\xFF") == 0) {
        *why = "the file is UTF-16 text; a grading record is UTF-8 (save it as CSV UTF-8)";
        return 0;
    }
    std::size_t begin = d.compare(0, 3, RECORD_BOM) == 0 ? 3 : 0;
    std::size_t end = d.find('\n', begin);
    if (end == std::string_view::npos) {
        *why = d.find('\r', begin) != std::string_view::npos
                   ? "its first line ends in a CR without LF (a line end is CR LF or LF)"
                   : "its first line has no line end";
        return 0;
    }
    std::string_view line = d.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    std::vector<std::string_view> cells;
    for (std::size_t at = 0;;) {
        std::size_t comma = line.find(',', at);
        cells.push_back(line.substr(at, comma == std::string_view::npos ? comma : comma - at));
        if (comma == std::string_view::npos)
            break;
        at = comma + 1;
    }
    for (std::size_t i = 0; i < cells.size() && i < RECORD_COLUMNS; i++) {
        if (cells[i] != record_column_names[i]) {
            *why = "cell " + std::to_string(i + 1) + " of its first line is " +
                   shown_cell(cells[i]) + " where the header has \"" + record_column_names[i] + "\" " +
                   expected;
            return 0;
        }
    }
    if (cells.size() != RECORD_COLUMNS && cells.size() != RECORD_COLUMNS_1_0) {
        *why = "its first line has " + std::to_string(cells.size()) +
               " cells; the header has 14 (12 in a record of version 1.0)";
        return 0;
    }
    c->pos += end + 1;
    c->line = 2;
    return static_cast<int>(cells.size());
}

} // namespace

bool parse_record_time(std::string_view t, long long *utc)
{
    static const char shape[] = "dddd-dd-ddTdd:dd:dd+dd:dd";
    if (t.size() != sizeof shape - 1)
        return false;
    for (std::size_t i = 0; i < t.size(); i++) {
        bool ok = shape[i] == 'd' ? (t[i] >= '0' && t[i] <= '9')
                  : shape[i] == '+' ? (t[i] == '+' || t[i] == '-')
                                    : t[i] == shape[i];
        if (!ok)
            return false;
    }
    int mon = number_at(t, 5, 2), day = number_at(t, 8, 2), hour = number_at(t, 11, 2);
    int min = number_at(t, 14, 2), sec = number_at(t, 17, 2);
    int off = number_at(t, 20, 2) * 60 + number_at(t, 23, 2);
    int year = number_at(t, 0, 4);
    if (mon < 1 || mon > 12 || day < 1 || day > days_in_month(year, mon) || hour > 23 ||
        min > 59 || sec > 60 || off > 14 * 60 || number_at(t, 23, 2) > 59)
        return false;
    long long local = days_from_civil(year, static_cast<unsigned>(mon),
                                      static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + min * 60 + sec;
    *utc = local - (t[19] == '-' ? -off : off) * 60LL;
    return true;
}

bool read_record(const char *path, room *r, std::string *err)
{
    std::size_t start = r->text.size();
    return read_file(path, r, err) && parse_record(path, r, start, err);
}

bool parse_record(const char *path, room *r, std::size_t start, std::string *err)
{
    std::size_t end = r->text.size();
    cursor c = {std::string_view(r->text.data(), end), &r->text[0], start, start, 1};
    if (!room_for(r, 0, most_rows(c.d.substr(start)), path, err))
        return false;
    std::string why_header;
    int columns = read_header(&c, &why_header);
    if (columns == 0) {
        *err = std::string(path) + ":1: not a grading record: " + why_header;
        return false;
    }
    while (c.pos < end && !only_line_ends_left(&c)) {
        int line = c.line, count = 0;
        row w;
        const char *why = nullptr;
        if (read_row(&c, w.cell, &count, &why)) {
            if (count != columns)
                why = columns == RECORD_COLUMNS ? "not 14 cells like the header"
                                                : "not 12 cells like the header";
            else
                why = check_row(r->text, &w);
        }
        if (why != nullptr) {
            r->text.resize(start);
            *err = std::string(path) + ":" + std::to_string(line) + ": " + why;
            return false;
        }
        w.line = line;
        r->rows.push_back(w);
    }
    r->text.resize(c.written);
    return true;
}
