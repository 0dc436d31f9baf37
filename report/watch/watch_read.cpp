// The room view file read with nlohmann-json, without exceptions: every
// field is looked at for its type first, and a missing or mistyped field
// reads as empty, so a newer station's extra fields never stop the view.

#define JSON_NOEXCEPTION
#include <nlohmann/json.hpp>

#include "watch.h"

#include <cstdio>

namespace {

using json = nlohmann::json;

std::string text_of(const json &o, const char *key)
{
    if (!o.is_object())
        return "";
    auto it = o.find(key);
    return (it != o.end() && it->is_string()) ? it->get<std::string>() : "";
}

int number_of(const json &o, const char *key)
{
    if (!o.is_object())
        return -1;
    auto it = o.find(key);
    return (it != o.end() && it->is_number_integer()) ? it->get<int>() : -1;
}

view_request request_of(const json &o)
{
    view_request r;
    r.client_id = number_of(o, "client_id");
    r.connection = text_of(o, "connection");
    r.address = text_of(o, "student_address");
    r.student = text_of(o, "student");
    r.request = text_of(o, "request");
    r.since = text_of(o, "since");
    return r;
}

view_student student_of(const json &o)
{
    view_student s;
    s.client_id = number_of(o, "client_id");
    s.connection = text_of(o, "connection");
    s.address = text_of(o, "student_address");
    s.student = text_of(o, "student");
    s.connected = text_of(o, "connected");
    auto latest = o.find("latest");
    if (latest == o.end() || !latest->is_object())
        return s;
    for (int c = 0; c < CHECKS; c++) {
        auto l = latest->find(check_names[c]);
        if (l == latest->end() || !l->is_object())
            continue;
        s.latest[c].set = true;
        s.latest[c].outcome = text_of(*l, "outcome");
        s.latest[c].host_name = text_of(*l, "host_name");
        s.latest[c].time = text_of(*l, "time");
    }
    return s;
}

} // namespace

bool parse_room_view(const std::string &text, room_view *out, std::string *err)
{
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        *err = "not JSON";
        return false;
    }
    if (text_of(doc, "format") != "gradewell-room 1") {
        *err = "not a room view of format \"gradewell-room 1\"";
        return false;
    }
    room_view v;
    v.station = number_of(doc, "station");
    v.started = text_of(doc, "started");
    v.updated = text_of(doc, "updated");
    auto dialogue = doc.find("dialogue");
    if (dialogue != doc.end() && dialogue->is_object()) {
        v.dialogue_on = true;
        v.dialogue = request_of(*dialogue);
    }
    auto waiting = doc.find("waiting");
    if (waiting != doc.end() && waiting->is_array()) {
        for (const json &w : *waiting)
            v.waiting.push_back(request_of(w));
    }
    v.ended = text_of(doc, "ended");
    auto door = doc.find("door");
    if (door != doc.end() && door->is_array()) {
        for (const json &d : *door)
            v.door.push_back({text_of(d, "student_address"), text_of(d, "since")});
    }
    auto students = doc.find("students");
    if (students != doc.end() && students->is_array()) {
        for (const json &s : *students)
            v.students.push_back(student_of(s));
    }
    *out = v;
    return true;
}

long long view_time_utc(const std::string &time)
{
    long long utc;
    return parse_record_time(time, &utc) ? utc : -1;
}
