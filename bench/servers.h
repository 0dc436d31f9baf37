// The servers under test in gw-bench: the station under option 3 and the
// floor server (gw-bench-echo), started and stopped by the driver; a room
// filled and emptied one student at a time; the "$3" dialogue with the
// operator's whole answer, and the stand-in run as the dialogue runs it.
// Every wait is bounded.
//
// Every station keeps its room view (GRADEWELL_ROOM) in the folder that
// GW_BENCH_VIEW_DIR names (bench/run's own temporary folder), as a station
// does by default; only figure 10's second station has it off.
#pragma once

#include "stream.h"
#include "support.h"

#include <atomic>
#include <string>
#include <thread>

constexpr int ROOM = 50;
constexpr int WAIT_MS = 5000;

const char refusal[] = "error: <mode 3> ONLY permitted for now. try again.";
const char refused_request[] = "$1 a b c";
const char vm_request[] = "$3 kim 10.0.0.7 stud pw1234";
const char vm_reply_start[] = "\n ok: your VM is registered in database.\n";
constexpr int VM_REPLY_SIZE = 81;
// One approved-and-graded dialogue: approve, start the browser, start the
// SSH client, verdict 1.
const char operator_script[] = "0\nn\nn\n1\n";

struct programs {
    const char *station;
    const char *standin;
    const char *echo;
    bench_env env;
    // A station's threads with nobody connected: the accept loop and the
    // room view's writer (1 with GRADEWELL_ROOM=off).
    int idle_threads = 2;
};

struct server {
    pid_t pid = -1;
    int port = -1;
    int console = -1; // write end of the station's standard input
    int idle_threads = 1; // with nobody connected
    prompt_count prompts; // approval prompts it has printed so far
    std::thread drain; // reads and drops what the station prints
};

// The folder of the stations' room views: GW_BENCH_VIEW_DIR, else /tmp.
extern std::string view_dir;

// The GRADEWELL_ROOM entry of a station's environment for a view file in
// view_dir.
std::string room_entry(const char *file);

bool start_station(programs *p, server *s);
bool start_echo(programs *p, server *s);
void stop_server(server *s);

// Connects n students one at a time, each only once the server runs its
// thread, so the backlog of 5 never overflows into SYN retries.
bool fill_room(const server *s, int fds[], int n);
bool empty_room(const server *s, int fds[], int n);

// One "$3" dialogue, timed from the request to the whole reply; false when
// the reply is not the 81-byte one that a registered VM gets.
bool station_dialogue(const server *s, int fd, double *us, const char *request = vm_request);

// Starts the stand-in with argv and waits for its end.
bool run_standin(programs *p, char *const argv[]);
