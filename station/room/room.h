// The room at a glance: who is connected, which dialogue runs, who waits for
// it in which order, and how each connection's requests came out, kept while
// the station runs and written to the room view file for gradewell-report
// --watch.
//
//   room.h           this map; the calls the station makes and the state
//   room_state.cpp   the state and its updates, under the room lock
//   room_writer.cpp  the room view file: its setting, the JSON text and the
//                    thread that replaces the file
//
// The state has a lock of its own (pf_room_lock), never the station lock,
// which a dialogue holds for minutes: the accept loop, the student threads
// and the writer each hold it only for a few copies. A thread that holds the
// station lock may take the room lock; the writer never takes the station
// lock, so it writes while a dialogue waits for the operator. Nothing here
// keeps a password, a login or a request's text.
#pragma once

#include "station.h"

// ------------------------------------------------------ the station's calls

// A connection entered in the client table. Station lock held.
void room_note_connected(int client_id, pf_socket conn);
// A connection left the client table. Station lock held.
void room_note_gone(int client_id);
// A handler is about to wait for the station lock for a request of kind; it
// joins the end of the waiting list.
void room_note_waiting(int client_id, request_kind kind);
// The handler has the station lock: it leaves the waiting list and its
// dialogue is the one in progress. Station lock held.
void room_note_dialogue(int client_id, request_kind kind);
// The dialogue of row has ended with its outcome (console-ended once the
// console has closed); no dialogue is in progress any more. Also takes the
// student's name from the connection's client record. Station lock held.
void room_note_outcome(const dialogue_row *row);
// Reads GRADEWELL_ROOM (unset: gradewell-room.json in the working directory;
// "off": none), writes the first view and starts the writer. Called once at
// start-up, after the listening socket and the station's start are known and
// before any student thread. A file that cannot be written never stops the
// station: one added console line says so, the first time only.
void room_open_from_setting(int station_port);
// Prints the writer's one added line when a later write failed; the writer
// itself never touches the console, which a dialogue owns. Station lock held.
void room_say_trouble();

// ------------------------------------------------------------ the state

constexpr int ROOM_TIME_SIZE = 32;      // "2026-12-18T14:03:07+09:00"
constexpr int ROOM_OUTCOME_SIZE = 16;
constexpr int ROOM_HOST_NAME_SIZE = LABEL_SIZE + DOMAIN_SIZE + 2;


struct room_latest {
    bool set;
    char outcome[ROOM_OUTCOME_SIZE];
    char host_name[ROOM_HOST_NAME_SIZE];   // code page 949; empty for vm
    char time[ROOM_TIME_SIZE];
};

// One client ID's live connection. Texts are code page 949 as the station
// holds them.
struct room_connection {
    bool live;
    char connection[CONNECTION_LABEL_SIZE];
    char address[ADDRESS_SIZE];
    char student[NAME_SIZE];
    char connected[ROOM_TIME_SIZE];
    room_latest latest[REQUEST_KINDS];
};

struct room_request {
    int client_id;
    request_kind kind;
    char since[ROOM_TIME_SIZE];
};

struct room_state {
    unsigned changes;   // counts every update, so the writer sees that one came
    room_connection conns[MAX_CLIENTS];
    bool dialogue_on;
    room_request dialogue;
    int waiting_count;
    room_request waiting[MAX_CLIENTS];   // oldest first: the order they are served in
};

// Copies the whole state, under the room lock.
void room_snapshot(room_state *out);
// The update counter alone, under the room lock.
unsigned room_changes();
