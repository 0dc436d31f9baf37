// gradewell-report --watch ROOM.json... [--html FILE]: the station's room
// view files, live (one room each, or two stations sharing one room). A
// terminal view redrawn in place whenever a file or the time shown changes,
// and with --html a page that refreshes itself.
//
//   watch.h          this map; the view as read and the calls between the files
//   watch.cmake      the sources and the JSON library's headers for the build
//   watch_read.cpp   the room view file's JSON (nlohmann-json) and its times
//   watch_text.cpp   the terminal frame: the dialogue, the waiting list, students
//   watch_html.cpp   the self-contained page that refreshes itself every 2 s
//   watch.cpp        the command line and the loop, through platform/pf_screen.h
//
// Texts are UTF-8 here, as in the file; the terminal frame is converted to
// code page 949 for the console layer, like the rest of gradewell-report.
#pragma once

#include "report.h"

#include <string>
#include <vector>

// A file older than this tells the watcher that its station has stopped.
constexpr long long VIEW_STALE_S = 15;

struct view_request {
    int client_id = -1;
    std::string connection, address, student, request, since;
};

struct view_latest {
    bool set = false;
    std::string outcome, host_name, time;
};

// A connection that came while a dialogue ran, entered as it ends.
struct view_door {
    std::string address, since;
};

struct view_student {
    int client_id = -1;
    std::string connection, address, student, connected;
    view_latest latest[REQUEST_KINDS];
};

struct room_view {
    int station = 0;
    std::string started, updated;
    std::string ended;   // the station's end, "" while it runs
    bool dialogue_on = false;
    view_request dialogue;
    std::vector<view_request> waiting;
    std::vector<view_door> door;
    std::vector<view_student> students;
};

// Reads the text of a room view file. False, with the reason in err, when it
// is not JSON or not a room view of format "gradewell-room 1".
bool parse_room_view(const std::string &text, room_view *out, std::string *err);
// Seconds since 1970 in UTC of a time with its offset
// ("2026-12-18T14:03:07+09:00"), or -1 when it is not one.
long long view_time_utc(const std::string &time);
// "14:03:07" of such a time, or the text as it is.
std::string clock_of(const std::string &time);
// "45 s", "3 min 05 s", "1 h 02 min".
std::string span_text(long long seconds);
// How long ago a time was, at now (seconds since 1970), never below 0.
long long seconds_since(const std::string &time, long long now);
// "passed", "partly", "failed", "not yet", and its one-character mark.
const char *mark_word(const view_latest &l, request_kind c);
char mark_sign(const view_latest &l, request_kind c);
// The latest of a student's outcome times, or "".
std::string latest_time(const view_student &s);
// The line about a stale file, or "" when it is fresh.
std::string stale_line(const room_view &v, long long now);

// One room as the view shows it: the file's path as shown, the view as last
// read (null before any), and a problem to show ("" for none).
struct shown_room {
    std::string path;
    const room_view *view;
    std::string problem;
};

// The terminal frame in UTF-8, lines ending in '\n': each room in turn, then
// the legend.
std::string view_frame(const std::vector<shown_room> &rooms, long long now);
// The page, self-contained, with a refresh every 2 s.
std::string view_page(const std::vector<shown_room> &rooms, long long now);
// Text as the view shows it: every control byte (C0, DEL, and the C1 range
// as UTF-8 encodes it) as '?', line ends included; nothing a terminal could
// take as a command.
std::string shown_text(const std::string &utf8);

// The whole of --watch; argv as main got it. The exit status.
int watch_main(int argc, char **argv);
// True when the command line asks for --watch.
bool watch_wanted(int argc, char **argv);
