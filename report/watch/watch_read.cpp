// The room view file read with nlohmann-json, without exceptions: every
// field is looked at for its type first, and a missing or mistyped field
// reads as empty, so a newer station's extra fields never stop the view.

#define JSON_NOEXCEPTION
#include <nlohmann/json.hpp>

#include "watch.h"

#include <cstdio>

namespace {

using json = nlohmann::json;

// An array element may be any JSON value, so a non-object reads as "". The is_string test must
// come before get: with JSON_NOEXCEPTION a type mismatch in the library aborts the program instead
// of throwing.
std::string text_of(const json &o, const char *key)
{
    if (!o.is_object())
        return "";
    auto it = o.find(key);
    return (it != o.end() && it->is_string()) ? it->get<std::string>() : "";
}

// -1 stands for a missing or mistyped number; 3.0 and "3" count as mistyped, since only a JSON
// integer passes.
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
    r.client_id = number_of(o, VIEW_CLIENT_ID);
    r.connection = text_of(o, VIEW_CONNECTION);
    r.address = text_of(o, VIEW_STUDENT_ADDRESS);
    r.student = text_of(o, VIEW_STUDENT);
    r.request = text_of(o, VIEW_REQUEST);
    r.since = text_of(o, VIEW_SINCE);
    return r;
}

view_student student_of(const json &o)
{
    view_student s;
    s.client_id = number_of(o, VIEW_CLIENT_ID);
    s.connection = text_of(o, VIEW_CONNECTION);
    s.address = text_of(o, VIEW_STUDENT_ADDRESS);
    s.student = text_of(o, VIEW_STUDENT);
    s.connected = text_of(o, VIEW_CONNECTED);
    // find on a value that is not an object gives end(), so a student entry of another type comes
    // back with id -1, empty texts and no check set.
    auto latest = o.find(VIEW_LATEST);
    if (latest == o.end() || !latest->is_object())
        return s;
    // Checks are looked up by name and stored by kind, so their order in the file does not matter.
    // One left out stays unset and shows as "not yet"; an object without an outcome still counts
    // as set.
    for (int c = 0; c < REQUEST_KINDS; c++) {
        auto l = latest->find(request_kind_names[c]);
        if (l == latest->end() || !l->is_object())
            continue;
        s.latest[c].set = true;
        s.latest[c].outcome = text_of(*l, VIEW_OUTCOME);
        s.latest[c].host_name = text_of(*l, VIEW_HOST_NAME);
        s.latest[c].time = text_of(*l, VIEW_TIME);
    }
    return s;
}

} // namespace

// Builds the view in v and assigns *out only at the end, so a false return leaves the caller's
// last view as it was.
bool parse_room_view(const std::string &text, room_view *out, std::string *err)
{
    // The false argument turns exceptions off for this parse: bad text gives a discarded value,
    // tested next, rather than an abort.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        *err = "not JSON";
        return false;
    }
    if (text_of(doc, VIEW_FORMAT) != ROOM_VIEW_FORMAT) {
        *err = std::string("not a room view of format \"") + ROOM_VIEW_FORMAT + "\"";
        return false;
    }
    room_view v;
    v.station = number_of(doc, VIEW_STATION);
    v.started = text_of(doc, VIEW_STARTED);
    v.updated = text_of(doc, VIEW_UPDATED);
    auto dialogue = doc.find(VIEW_DIALOGUE);
    // A null or absent dialogue leaves dialogue_on false.
    if (dialogue != doc.end() && dialogue->is_object()) {
        v.dialogue_on = true;
        v.dialogue = request_of(*dialogue);
    }
    auto waiting = doc.find(VIEW_WAITING);
    if (waiting != doc.end() && waiting->is_array()) {
        for (const json &w : *waiting)
            v.waiting.push_back(request_of(w));
    }
    v.ended = text_of(doc, VIEW_ENDED);
    auto door = doc.find(VIEW_DOOR);
    if (door != doc.end() && door->is_array()) {
        for (const json &d : *door)
            v.door.push_back({text_of(d, VIEW_STUDENT_ADDRESS), text_of(d, VIEW_SINCE)});
    }
    auto students = doc.find(VIEW_STUDENTS);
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
