// Rows to students. A student is an address and the name they registered
// with, since on a one-machine practical every student comes from 127.0.0.1.
// A virtual machine check names the machine's own owner, often in another
// form (and a web check after it shows that name); such a row joins the
// student of the same name at that address, or else the only student who
// registered there. Without registrations each name is a student of its own.

#include "report.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int find_student(const room *r, const std::string &address, const std::string &name)
{
    for (std::size_t i = 0; i < r->students.size(); i++) {
        if (r->students[i].address == address && r->students[i].name == name)
            return static_cast<int>(i);
    }
    return -1;
}

// The one student at address known from a registration, or -1.
int only_student_at(const room *r, const std::string &address)
{
    int found = -1;
    for (std::size_t i = 0; i < r->students.size(); i++) {
        if (r->students[i].address != address || r->students[i].last[CHECK_REGISTRATION].index < 0)
            continue;
        if (found >= 0)
            return -1;
        found = static_cast<int>(i);
    }
    return found;
}

int add_student(room *r, const std::string &address, const std::string &name)
{
    student s;
    s.address = address;
    s.name = name;
    r->students.push_back(s);
    return static_cast<int>(r->students.size() - 1);
}

int student_of(room *r, const row &w)
{
    const std::string &address = w.cell[COL_STUDENT_ADDRESS];
    const std::string &name = w.cell[COL_NAME];
    int i = find_student(r, address, name);
    if (i < 0 && w.request != CHECK_REGISTRATION)
        i = only_student_at(r, address);
    return i >= 0 ? i : add_student(r, address, name);
}

void note_name(student *s, const std::string &name)
{
    if (!name.empty() && std::find(s->names.begin(), s->names.end(), name) == s->names.end())
        s->names.push_back(name);
}

// A dotted quad as one number for ordering; anything else after every address.
unsigned long long address_key(const std::string &a)
{
    unsigned parts[4];
    char end;
    if (std::sscanf(a.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3],
                    &end) != 4)
        return 1ULL << 40;
    unsigned long long key = 0;
    for (unsigned p : parts)
        key = key * 256 + (p > 255 ? 255 : p);
    return key;
}

bool student_order(const student &a, const student &b)
{
    unsigned long long ka = address_key(a.address), kb = address_key(b.address);
    if (ka != kb)
        return ka < kb;
    if (a.address != b.address)
        return a.address < b.address;
    return a.name < b.name;
}

} // namespace

void build_room(room *r)
{
    std::stable_sort(r->rows.begin(), r->rows.end(),
                     [](const row &a, const row &b) { return a.utc < b.utc; });
    // Registrations first: they carry the names students go by.
    for (int pass = 0; pass < CHECKS; pass++) {
        for (std::size_t i = 0; i < r->rows.size(); i++) {
            const row &w = r->rows[i];
            if (w.request != pass)
                continue;
            student *s = &r->students[static_cast<std::size_t>(student_of(r, w))];
            note_name(s, w.cell[COL_NAME]);
            s->last[w.request].index = static_cast<int>(i);   // rows are in time order
            if (!w.cell[COL_HOST_NAME].empty() && w.request == CHECK_REGISTRATION &&
                (s->host_name.empty() || w.cell[COL_OUTCOME] == "registered"))
                s->host_name = w.cell[COL_HOST_NAME];
        }
    }
    std::stable_sort(r->students.begin(), r->students.end(), student_order);
    r->registered = 0;
    for (const student &s : r->students) {
        for (const row &w : r->rows) {
            if (w.request == CHECK_REGISTRATION && w.cell[COL_OUTCOME] == "registered" &&
                w.cell[COL_STUDENT_ADDRESS] == s.address && w.cell[COL_NAME] == s.name) {
                r->registered++;
                break;
            }
        }
    }
}

grade grade_of(check c, const std::string &outcome)
{
    if (outcome.empty() || outcome == "left" || outcome == "console-ended")
        return GRADE_NOT_CHECKED;
    if (outcome == "registered" || outcome == "1")
        return GRADE_PASSED;
    if (c != CHECK_REGISTRATION && (outcome == "2" || outcome == "3"))
        return GRADE_PARTLY;
    return GRADE_FAILED;
}

std::string outcome_label(check c, const std::string &outcome)
{
    static const char *const web[] = {"1 DNS&IP", "2 IP only", "3 DNS only", "4 failed"};
    static const char *const vm[] = {"1 Web&SSH", "2 Web only", "3 SSH only", "4 failed"};
    if (outcome.size() == 1 && outcome[0] >= '1' && outcome[0] <= '4')
        return (c == CHECK_VM ? vm : web)[outcome[0] - '1'];
    return outcome.empty() ? "-" : outcome;
}

std::vector<std::pair<std::string, int>> outcome_counts(const room *r, check c)
{
    static const char *const order[CHECKS][9] = {
        {"registered", "dns-error", "refused", "left", "console-ended"},
        {"1", "2", "3", "4", "fallback", "refused", "left", "console-ended"},
        {"1", "2", "3", "4", "refused", "left", "console-ended"}};
    std::vector<std::pair<std::string, int>> counts;
    int never = 0;
    for (int k = 0; k < 9 && order[c][k] != nullptr; k++) {
        int n = 0;
        for (const student &s : r->students) {
            int i = s.last[c].index;
            if (i >= 0 && r->rows[static_cast<std::size_t>(i)].cell[COL_OUTCOME] == order[c][k])
                n++;
        }
        // The verdicts and the registration's own outcomes always show; the rest when they occur.
        if (n > 0 || k < (c == CHECK_REGISTRATION ? 3 : 4))
            counts.push_back({outcome_label(c, order[c][k]), n});
    }
    for (const student &s : r->students)
        never += s.last[c].index < 0 ? 1 : 0;
    counts.push_back({"not checked", never});
    return counts;
}

std::string short_time(const std::string &time)
{
    return time.size() >= 16 ? time.substr(0, 10) + " " + time.substr(11, 5) : time;
}
