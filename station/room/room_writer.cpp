// The room view file: replaced whole within 250 ms of a change, at most four
// times a second, and at least every 5 s so that a file gone stale tells that
// the station is gone. UTF-8 JSON; the station's texts are code page 949 and
// converted on the way out.
//
//   setting   GRADEWELL_ROOM, the first view, the writer thread
//   text      JSON strings and the view's fields
//   trouble   the one added line when the file cannot be written

#include "room.h"

#include "pf_file.h"
#include "pf_text.h"
#include "pf_thread.h"
#include "pf_whole_file.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A change is seen within one look, and written at once unless the last
// write was less than MIN_GAP_MS ago.
constexpr int LOOK_MS = 50;
constexpr int MIN_GAP_MS = 250;
// A connection that closed while its request waits leaves the view within
// this and one write: well within a second.
constexpr int LEAVER_LOOK_MS = 200;
// A little under 5 s, so that a late wake-up still keeps the bound.
constexpr int REFRESH_MS = 4500;
// Fifty students with names and host names at their longest, escaped.
constexpr std::size_t VIEW_SIZE = 256 * 1024;

char view_path[PF_WHOLE_PATH_SIZE - 8];
int port;
char started[ROOM_TIME_SIZE];

// Only one thread writes at a time: start-up first, then the writer alone.
room_state snap;
char view[VIEW_SIZE];
std::size_t view_len;

// The first failure's reason, shown once by whoever holds the console.
std::atomic<bool> trouble_seen{false};
std::atomic<bool> trouble_due{false};
char trouble_why[PF_ERR_LEN];

// ------------------------------------------------------------------- text

void put(const char *text, std::size_t len)
{
    if (len > VIEW_SIZE - view_len)
        len = VIEW_SIZE - view_len;
    std::memcpy(view + view_len, text, len);
    view_len += len;
}

void put(const char *text)
{
    put(text, std::strlen(text));
}

// A code page 949 text as a JSON string in UTF-8: quotes, backslashes and
// control bytes escaped ("a\"b" for a"b, "\u0001" for byte 1).
void put_string(const char *cp949)
{
    char utf8[4 * ROOM_HOST_NAME_SIZE];
    std::size_t n = pf_cp949_to_utf8(cp949, std::strlen(cp949), utf8, sizeof utf8);
    put("\"", 1);
    for (std::size_t i = 0; i < n; i++) {
        auto c = static_cast<unsigned char>(utf8[i]);
        if (c == '"' || c == '\\') {
            char pair[2] = {'\\', static_cast<char>(c)};
            put(pair, 2);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            put(escaped);
        } else {
            put(&utf8[i], 1);
        }
    }
    put("\"", 1);
}

// A field's name and the colon and blank after it: "name": .
void put_name(const char *name)
{
    put("\"");
    put(name);
    put("\": ");
}

void put_field(const char *name, const char *cp949)
{
    put_name(name);
    put_string(cp949);
}

void put_number(const char *name, int value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%d", value);
    put_name(name);
    put(text);
}

// Who a request or dialogue is: the fields every one of them starts with.
void put_who(int client_id)
{
    const room_connection *c = &snap.conns[client_id];
    put_number(VIEW_CLIENT_ID, client_id);
    put(", ");
    put_field(VIEW_CONNECTION, c->connection);
    put(", ");
    put_field(VIEW_STUDENT_ADDRESS, c->address);
    put(", ");
    put_field(VIEW_STUDENT, c->student);
}

void put_request(const room_request *r)
{
    put("{");
    put_who(r->client_id);
    put(", ");
    put_field(VIEW_REQUEST, request_kind_names[r->kind]);
    put(", ");
    put_field(VIEW_SINCE, r->since);
    put("}");
}

void put_latest(const room_latest *l)
{
    if (!l->set) {
        put("null");
        return;
    }
    put("{");
    put_field(VIEW_OUTCOME, l->outcome);
    put(", ");
    put_field(VIEW_HOST_NAME, l->host_name);
    put(", ");
    put_field(VIEW_TIME, l->time);
    put("}");
}

void put_student(int client_id)
{
    const room_connection *c = &snap.conns[client_id];
    put("{");
    put_who(client_id);
    put(", ");
    put_field(VIEW_CONNECTED, c->connected);
    put(",\n   ");
    put_name(VIEW_LATEST);
    put("{");
    for (int k = 0; k < REQUEST_KINDS; k++) {
        put(k ? ", " : "");
        put_name(request_kind_names[k]);
        put_latest(&c->latest[k]);
    }
    put("}}");
}

void make_view()
{
    char updated[ROOM_TIME_SIZE] = "";
    pf_local_time(updated, sizeof updated);
    view_len = 0;
    put("{");
    put_field(VIEW_FORMAT, ROOM_VIEW_FORMAT);
    put(", ");
    put_number(VIEW_STATION, port);
    put(",\n ");
    put_field(VIEW_STARTED, started);
    put(", ");
    put_field(VIEW_UPDATED, updated);
    put(",\n ");
    put_name(VIEW_DIALOGUE);
    if (snap.dialogue_on)
        put_request(&snap.dialogue);
    else
        put("null");
    put(",\n ");
    put_name(VIEW_WAITING);
    put("[");
    // A request whose connection is still at the door is shown there; one
    // whose connection has closed is nobody's to wait for.
    bool first = true;
    for (int i = 0; i < snap.waiting_count; i++) {
        const room_request *r = &snap.waiting[i];
        if (r->client_id < 0 || r->gone || !snap.conns[r->client_id].live)
            continue;
        put(first ? "\n  " : ",\n  ");
        first = false;
        put_request(r);
    }
    put("],\n ");
    put_name(VIEW_DOOR);
    put("[");
    for (int i = 0; i < snap.door_count; i++) {
        put(i ? ",\n  {" : "\n  {");
        put_field(VIEW_STUDENT_ADDRESS, snap.door[i].address);
        put(", ");
        put_field(VIEW_SINCE, snap.door[i].since);
        put("}");
    }
    put("],\n ");
    if (snap.ended) {
        put_field(VIEW_ENDED, snap.ended_at);
        put(",\n ");
    }
    put_name(VIEW_STUDENTS);
    put("[");
    first = true;
    for (int id = 0; id < MAX_CLIENTS; id++) {
        if (!snap.conns[id].live)
            continue;
        put(first ? "\n  " : ",\n  ");
        first = false;
        put_student(id);
    }
    put("]}\n");
}

// ---------------------------------------------------------------- writing

void note_trouble(const char *err)
{
    if (trouble_seen.exchange(true))
        return;
    std::snprintf(trouble_why, sizeof trouble_why, "%s", err);
    trouble_due = true;
}

// One write at a time: the writer's, or the last one as the station ends,
// after which the writer writes no more.
std::atomic_flag writing = ATOMIC_FLAG_INIT;
std::atomic<bool> writer_started{false};
bool last_written;

// Returns the update count of the state it wrote.
unsigned write_view()
{
    while (writing.test_and_set())
        pf_sleep_ms(1);
    if (!last_written) {
        room_snapshot(&snap);
        make_view();
        char err[PF_ERR_LEN];
        if (pf_file_replace(view_path, view, view_len, err) != 0)
            note_trouble(err);
        last_written = snap.ended;
    }
    unsigned changes = snap.changes;
    writing.clear();
    return changes;
}

unsigned writer(void *)
{
    using clock = std::chrono::steady_clock;
    using ms = std::chrono::milliseconds;
    clock::time_point last = clock::now();
    unsigned written = write_view();
    clock::time_point last_look = last;
    for (;;) {
        pf_sleep_ms(LOOK_MS);
        clock::time_point t = clock::now();
        // A look at each waiting request's connection, a few times a second.
        if (t - last_look >= ms(LEAVER_LOOK_MS)) {
            (void)room_look_for_leavers();
            last_look = t;
        }
        unsigned changes = room_changes();
        bool changed = changes != written;
        if ((changed && t - last >= ms(MIN_GAP_MS)) || t - last >= ms(REFRESH_MS)) {
            written = write_view();
            last = t;
        }
    }
    return 0;
}

} // namespace

void room_open_from_setting(int station_port)
{
    const char *setting = std::getenv("GRADEWELL_ROOM");
    if (setting == nullptr || setting[0] == '\0')
        setting = "gradewell-room.json";
    if (std::strcmp(setting, "off") == 0)
        return;
    port = station_port;
    pf_local_time(started, sizeof started);
    if (std::strlen(setting) >= sizeof view_path) {
        console_note("room view: the path in GRADEWELL_ROOM is longer than %d bytes; no room view",
                     static_cast<int>(sizeof view_path) - 1);
        return;
    }
    std::snprintf(view_path, sizeof view_path, "%s", setting);
    write_view();
    writer_started = true;
    std::atexit(room_write_ended);
    room_say_trouble();
    pf_thread t = pf_thread_start(writer, nullptr);
    if (t == PF_NO_THREAD) {
        console_note("room view: no thread for its writer; %s is not kept up to date", view_path);
        return;
    }
    pf_thread_detach(t);
}

void room_write_ended()
{
    if (!writer_started)
        return;
    room_mark_ended();
    write_view();
}

void room_say_trouble()
{
    if (!trouble_due.exchange(false))
        return;
    console_note("room view: %s cannot be written (%s); the station goes on and tries again", view_path,
                 trouble_why);
}
