// One grading record: the header, then RFC 4180 rows (CR LF, quoted cells may
// hold commas, quotes and line ends), each cell checked for what it may hold.

#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

const char *const column_names[COLUMNS] = {
    "time", "station", "client_id", "student_address", "request", "name", "host_name",
    "address", "login", "outcome", "detail", "evidence"};
const char *const check_names[CHECKS] = {"registration", "web", "vm"};

namespace {

constexpr char BOM[] = "\xEF\xBB\xBF";
constexpr long long MAX_RECORD_BYTES = 256LL * 1024 * 1024;

struct cursor {
    const std::string *data;
    std::size_t pos;
    int line;   // of the byte at pos, from 1
};

bool read_file(const char *path, std::string *data, std::string *err)
{
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        *err = std::string(path) + ": cannot be read (" + std::strerror(errno) + ")";
        return false;
    }
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        data->append(buf, n);
        if (static_cast<long long>(data->size()) > MAX_RECORD_BYTES) {
            std::fclose(f);
            *err = std::string(path) + ": larger than 256 MB, not a grading record";
            return false;
        }
    }
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed)
        *err = std::string(path) + ": cannot be read";
    return !failed;
}

// One cell at c->pos, up to the comma or line end that ends it (left unread).
bool read_cell(cursor *c, std::string *cell, const char **why)
{
    const std::string &d = *c->data;
    cell->clear();
    if (c->pos < d.size() && d[c->pos] == '"') {
        c->pos++;
        for (;;) {
            if (c->pos >= d.size()) {
                *why = "a quoted cell does not end";
                return false;
            }
            char ch = d[c->pos++];
            if (ch == '"') {
                if (c->pos < d.size() && d[c->pos] == '"') {
                    cell->push_back('"');
                    c->pos++;
                    continue;
                }
                break;
            }
            if (ch == '\n')
                c->line++;
            cell->push_back(ch);
        }
        if (c->pos < d.size() && d[c->pos] != ',' && d[c->pos] != '\r') {
            *why = "text after a quoted cell";
            return false;
        }
        return true;
    }
    while (c->pos < d.size() && d[c->pos] != ',' && d[c->pos] != '\r' && d[c->pos] != '\n') {
        if (d[c->pos] == '"') {
            *why = "a quote inside a cell that is not quoted";
            return false;
        }
        cell->push_back(d[c->pos++]);
    }
    return true;
}

// One whole row and its CR LF into cells. False with why for anything else.
bool read_row(cursor *c, std::vector<std::string> *cells, const char **why)
{
    const std::string &d = *c->data;
    cells->clear();
    for (;;) {
        std::string cell;
        if (!read_cell(c, &cell, why))
            return false;
        cells->push_back(cell);
        if (c->pos < d.size() && d[c->pos] == ',') {
            c->pos++;
            continue;
        }
        if (c->pos + 1 < d.size() && d[c->pos] == '\r' && d[c->pos + 1] == '\n') {
            c->pos += 2;
            c->line++;
            return true;
        }
        *why = c->pos >= d.size() ? "the last row has no line end (cut short)"
                                  : "a line end that is not CR LF";
        return false;
    }
}

bool all_digits(const std::string &s, std::size_t from, std::size_t n)
{
    if (s.size() < from + n)
        return false;
    for (std::size_t i = from; i < from + n; i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
    }
    return true;
}

int number_at(const std::string &s, std::size_t from, std::size_t n)
{
    return std::stoi(s.substr(from, n));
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

// 2026-12-18T14:03:07+09:00 as seconds in UTC.
bool parse_time(const std::string &t, long long *utc)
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
    if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60 ||
        off > 14 * 60)
        return false;
    long long local = days_from_civil(number_at(t, 0, 4), static_cast<unsigned>(mon),
                                      static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + min * 60 + sec;
    *utc = local - (t[19] == '-' ? -off : off) * 60LL;
    return true;
}

bool is_verdict(const std::string &o)
{
    return o.size() == 1 && o[0] >= '1' && o[0] <= '4';
}

bool known_outcome(check c, const std::string &o)
{
    static const char *const shared[] = {"refused", "left", "console-ended"};
    for (const char *s : shared) {
        if (o == s)
            return true;
    }
    if (c == CHECK_REGISTRATION)
        return o == "registered" || o == "dns-error";
    return is_verdict(o) || (c == CHECK_WEB && o == "fallback");
}

bool valid_utf8(const std::string &s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (std::size_t k = 1; k < n; k++) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += n;
    }
    return true;
}

// The station writes a leading "'" before a cell that a spreadsheet would
// run as a formula; the report shows the student's text without it.
void drop_formula_guard(std::string *cell)
{
    if (cell->size() >= 2 && (*cell)[0] == '\'' && std::strchr("=+-@\t\r", (*cell)[1]) != nullptr)
        cell->erase(0, 1);
}

// Fills out from the cells of one row; the reason when a cell is not what a
// record holds.
const char *check_row(std::vector<std::string> *cells, row *out)
{
    if (cells->size() != COLUMNS)
        return "not 12 cells";
    for (std::string &cell : *cells) {
        if (!valid_utf8(cell))
            return "a cell that is not UTF-8";
        drop_formula_guard(&cell);
    }
    for (int i = 0; i < COLUMNS; i++)
        out->cell[i] = (*cells)[i];
    if (!parse_time(out->cell[COL_TIME], &out->utc))
        return "the time is not like 2026-12-18T14:03:07+09:00";
    const std::string &id = out->cell[COL_CLIENT_ID];
    if (id.empty() || id.size() > 2 || !all_digits(id, 0, id.size()) || std::stoi(id) > 49)
        return "the client_id is not 0 to 49";
    const std::string &port = out->cell[COL_STATION];
    if (port.empty() || port.size() > 5 || !all_digits(port, 0, port.size()))
        return "the station is not a port number";
    int c = 0;
    while (c < CHECKS && out->cell[COL_REQUEST] != check_names[c])
        c++;
    if (c == CHECKS)
        return "the request is not registration, web or vm";
    out->request = static_cast<check>(c);
    if (!known_outcome(out->request, out->cell[COL_OUTCOME]))
        return "the outcome is not one a grading record holds for this request";
    return nullptr;
}

} // namespace

bool read_record(const char *path, std::vector<row> *rows, std::string *err)
{
    std::string data;
    if (!read_file(path, &data, err))
        return false;
    cursor c = {&data, 0, 1};
    if (data.compare(0, 3, BOM) == 0)
        c.pos = 3;
    std::vector<std::string> cells;
    const char *why = nullptr;
    bool header = read_row(&c, &cells, &why) && cells.size() == COLUMNS;
    for (int i = 0; header && i < COLUMNS; i++)
        header = cells[static_cast<std::size_t>(i)] == column_names[i];
    if (!header) {
        *err = std::string(path) + ":1: not a grading record (its first line is not the header)";
        return false;
    }
    while (c.pos < data.size()) {
        int line = c.line;
        row r;
        if (read_row(&c, &cells, &why))
            why = check_row(&cells, &r);
        if (why != nullptr) {
            *err = std::string(path) + ":" + std::to_string(line) + ": " + why;
            return false;
        }
        r.file = path;
        r.line = line;
        rows->push_back(r);
    }
    return true;
}
