// Rows to the report's lines. A connection (one run of a student's client)
// ties its rows together, and once it has sent a registration its rows carry
// the student client's name: every connection from one address with one such
// name is one student, across all the records given, so one student over two
// days is one line and two students on one PC are two. A connection that
// never registered is a line of its own. Nothing is joined by address alone:
// on a one-machine practical every student comes from 127.0.0.1, and a
// virtual machine check names the machine's owner, not the client.
//
// A record of version 1.0 has no connections; there a row joins the line of
// its address and its name, brackets off, which never puts one student's
// result on another's line (a check under another name stays apart).
//
// Each check shows the latest outcome that graded something: "left" and
// "console-ended" only where nothing else was ever recorded, and a
// registration the latest one registered, marked when a later attempt failed.

#include "report.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace {

bool is_ungraded(std::string_view outcome)
{
    return outcome == OUTCOME_LEFT || outcome == OUTCOME_CONSOLE_ENDED;
}

std::string_view outcome_at(const room *r, int i)
{
    if (i < 0)
        return std::string_view();
    return cell_of(r, r->rows[static_cast<std::size_t>(i)], COL_OUTCOME);
}

// What the grouping looks up: a connection (its station and label), a line
// (an address and a student's name), a name or station seen on a line. Its
// texts point into the room's text, so no key is ever copied.
struct key {
    char kind;
    int line;
    std::string_view a, b;
    bool operator==(const key &o) const
    {
        return kind == o.kind && line == o.line && a == o.a && b == o.b;
    }
};

struct key_hash {
    std::size_t operator()(const key &k) const
    {
        std::size_t h = std::hash<std::string_view>()(k.a);
        h ^= std::hash<std::string_view>()(k.b) + 0x9e3779b9u + (h << 6) + (h >> 2);
        return h ^ (static_cast<std::size_t>(k.line) * 31 + static_cast<unsigned char>(k.kind));
    }
};

struct grouping {
    std::unordered_map<key, std::string_view, key_hash> named;   // connection: student name
    std::unordered_map<key, int, key_hash> lines;                // line key: index
    std::unordered_set<key, key_hash> seen;                      // names and stations per line
};

// The line key of a row, and the student client's name it carries ("" for none).
key line_key(const room *r, const grouping &g, const row &w, std::string_view *name)
{
    std::string_view address = cell_of(r, w, COL_STUDENT_ADDRESS);
    std::string_view connection = cell_of(r, w, COL_CONNECTION);
    if (!connection.empty()) {
        key ck = {'c', 0, cell_of(r, w, COL_STATION), connection};
        auto it = g.named.find(ck);
        if (it == g.named.end()) {
            *name = std::string_view();
            return ck;
        }
        *name = it->second;
        return {'s', 0, address, it->second};
    }
    // A student named without a connection (a hand-made row) goes by that name.
    std::string_view student = cell_of(r, w, COL_STUDENT);
    if (!student.empty()) {
        *name = student;
        return {'s', 0, address, student};
    }
    // Version 1.0: only the client's own name comes in square brackets.
    std::string_view given = cell_of(r, w, COL_NAME);
    std::string_view bare = without_brackets(given);
    *name = bare.size() != given.size() ? bare : std::string_view();
    return {'s', 0, address, bare};
}

// Adds value to a line's list unless it is there: a look along a short list,
// the set of what every line has seen once a list grows long.
void note_once(grouping *g, std::vector<std::string_view> *list, char kind, int line,
               std::string_view value)
{
    constexpr std::size_t FEW = 8;
    if (value.empty())
        return;
    if (list->size() < FEW) {
        if (std::find(list->begin(), list->end(), value) != list->end())
            return;
        list->push_back(value);
        for (std::size_t i = 0; list->size() == FEW && i < FEW; i++)
            g->seen.insert({kind, line, (*list)[i], std::string_view()});
        return;
    }
    if (g->seen.insert({kind, line, value, std::string_view()}).second)
        list->push_back(value);
}

void note_outcome(const room *r, student *s, int i)
{
    const row &w = r->rows[static_cast<std::size_t>(i)];
    std::string_view o = cell_of(r, w, COL_OUTCOME);
    int *shown = &s->shown[w.request];
    if (is_ungraded(o)) {
        if (*shown < 0 || is_ungraded(outcome_at(r, *shown)))
            *shown = i;
    } else if (w.request != REQUEST_REGISTRATION) {
        *shown = i;
    } else if (o == OUTCOME_REGISTERED) {
        *shown = i;
        s->host_name = cell_of(r, w, COL_HOST_NAME);
        s->later = -1;
    } else if (outcome_at(r, *shown) == OUTCOME_REGISTERED) {
        s->later = i;
    } else {
        *shown = i;
    }
}

// A dotted quad as one number for ordering; anything else after every address.
unsigned long long address_key(std::string_view a)
{
    constexpr unsigned long long OTHER = 1ULL << 40;
    unsigned long long number = 0;
    std::size_t i = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0 && (i >= a.size() || a[i++] != '.'))
            return OTHER;
        unsigned value = 0;
        std::size_t digits = 0;
        for (; i < a.size() && a[i] >= '0' && a[i] <= '9' && digits < 3; i++, digits++)
            value = value * 10 + static_cast<unsigned>(a[i] - '0');
        if (digits == 0 || value > 255)
            return OTHER;
        number = number * 256 + value;
    }
    return i == a.size() ? number : OTHER;
}

std::string_view first_name(const student &s)
{
    return !s.name.empty() ? s.name : s.names.empty() ? std::string_view() : s.names[0];
}

bool student_order(const student &a, const student &b)
{
    if (a.order != b.order)
        return a.order < b.order;
    if (a.address != b.address)
        return a.address < b.address;
    if (first_name(a) != first_name(b))
        return first_name(a) < first_name(b);
    return a.first < b.first;
}

} // namespace

std::string_view without_brackets(std::string_view name)
{
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        return name.substr(1, name.size() - 2);
    return name;
}

void build_room(room *r)
{
    auto by_time = [](const row &a, const row &b) { return a.utc < b.utc; };
    // One record is in time order already; several are merged.
    if (!std::is_sorted(r->rows.begin(), r->rows.end(), by_time))
        std::stable_sort(r->rows.begin(), r->rows.end(), by_time);
    grouping g;
    g.named.reserve(r->rows.size());
    g.lines.reserve(r->rows.size());
    // Each connection's student: the latest name its rows carry.
    for (const row &w : r->rows) {
        std::string_view connection = cell_of(r, w, COL_CONNECTION);
        std::string_view name = cell_of(r, w, COL_STUDENT);
        if (!connection.empty() && !name.empty())
            g.named[{'c', 0, cell_of(r, w, COL_STATION), connection}] = name;
    }
    std::unordered_set<std::string_view> ports;
    for (std::size_t i = 0; i < r->rows.size(); i++) {
        const row &w = r->rows[i];
        std::string_view name;
        auto found = g.lines.emplace(line_key(r, g, w, &name), static_cast<int>(r->students.size()));
        if (found.second) {
            r->students.emplace_back();
            student &added = r->students.back();
            added.address = cell_of(r, w, COL_STUDENT_ADDRESS);
            added.order = address_key(added.address);
            added.first = static_cast<int>(i);
        }
        int line = found.first->second;
        student *s = &r->students[static_cast<std::size_t>(line)];
        if (s->name.empty())
            s->name = name;
        note_once(&g, &s->names, 'n', line, without_brackets(cell_of(r, w, COL_NAME)));
        note_once(&g, &s->stations, 'p', line, cell_of(r, w, COL_STATION));
        ports.insert(cell_of(r, w, COL_STATION));
        note_outcome(r, s, static_cast<int>(i));
    }
    r->stations = static_cast<int>(ports.size());
    std::stable_sort(r->students.begin(), r->students.end(), student_order);
}

grade grade_of(request_kind c, std::string_view outcome)
{
    if (outcome.empty() || is_ungraded(outcome))
        return GRADE_NOT_CHECKED;
    if (outcome == OUTCOME_REGISTERED || outcome == record_verdicts[0])
        return GRADE_PASSED;
    bool middle = outcome == record_verdicts[1] || outcome == record_verdicts[2];
    if (c != REQUEST_REGISTRATION && middle)
        return GRADE_PARTLY;
    return GRADE_FAILED;
}

std::string outcome_label(request_kind c, std::string_view outcome)
{
    for (int v = 0; v < RECORD_VERDICTS; v++) {
        if (outcome == record_verdicts[v])
            return check_looks[c].verdict_labels[v];
    }
    return outcome.empty() ? "-" : std::string(outcome);
}

namespace {

bool begins(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

// What each mark means, in the order the marks are shown.
const char *const mark_meanings[][2] = {
    {"evidence only", "the verdict was given on the station's evidence, nothing opened"},
    {"suggested", "the evidence's suggestion, taken at the verdict prompt"},
    {"own work?", "the evidence notes that the server looks like another student's"},
};
constexpr int MARKS = sizeof mark_meanings / sizeof mark_meanings[0];

} // namespace

std::string shown_marks(const room *r, const student &s, request_kind c)
{
    std::string marks;
    auto add = [&marks](const std::string &mark) { marks += (marks.empty() ? "" : ", ") + mark; };
    if (c == REQUEST_REGISTRATION && s.later >= 0)
        add("later " + std::string(outcome_at(r, s.later)));
    int i = s.shown[c];
    if (i < 0)
        return marks;
    const row &w = r->rows[static_cast<std::size_t>(i)];
    std::string_view detail = cell_of(r, w, COL_DETAIL);
    if (begins(detail, DETAIL_NOT_DELIVERED))
        add("not delivered");
    if (begins(detail, DETAIL_EVIDENCE_ONLY))
        add(mark_meanings[0][0]);
    if (begins(detail, DETAIL_SUGGESTED))
        add(mark_meanings[1][0]);
    if (cell_of(r, w, COL_EVIDENCE).find("own work:") != std::string_view::npos)
        add(mark_meanings[2][0]);
    return marks;
}

std::vector<std::string> mark_legend(const room *r)
{
    bool used[MARKS] = {};
    for (const student &s : r->students) {
        for (int c = 0; c < REQUEST_KINDS; c++) {
            std::string marks = shown_marks(r, s, kind_at(c));
            for (int k = 0; k < MARKS; k++)
                used[k] = used[k] || marks.find(mark_meanings[k][0]) != std::string::npos;
        }
    }
    std::vector<std::string> lines;
    for (int k = 0; k < MARKS; k++) {
        if (used[k])
            lines.push_back(std::string(mark_meanings[k][0]) + ": " + mark_meanings[k][1]);
    }
    return lines;
}

std::vector<std::pair<std::string, int>> outcome_counts(const room *r, request_kind c)
{
    const char *const *order = kind_outcomes[c];
    std::vector<std::pair<std::string, int>> counts;
    for (int k = 0; k < KIND_OUTCOMES_MAX && order[k] != nullptr; k++) {
        int n = 0;
        for (const student &s : r->students)
            n += outcome_at(r, s.shown[c]) == order[k] ? 1 : 0;
        // The verdicts and the registration's own outcomes always show; the rest when they occur.
        if (n > 0 || k < check_looks[c].always_counted)
            counts.push_back({outcome_label(c, order[k]), n});
    }
    int never = 0;
    for (const student &s : r->students)
        never += s.shown[c] < 0 ? 1 : 0;
    counts.push_back({"not checked", never});
    return counts;
}

int registered_count(const room *r)
{
    int n = 0;
    for (const student &s : r->students)
        n += outcome_at(r, s.shown[REQUEST_REGISTRATION]) == OUTCOME_REGISTERED ? 1 : 0;
    return n;
}

std::string short_time(std::string_view time)
{
    if (time.size() < 16)
        return std::string(time);
    return std::string(time.substr(0, 10)) + " " + std::string(time.substr(11, 5));
}
