// The room's state: every update takes the room lock for a few copies and
// counts itself, so the writer knows a new view is due.

#include "room.h"

#include "pf_file.h"
#include "pf_room_lock.h"
#include "pf_socket.h"

#include <cstdio>
#include <cstring>

namespace {

room_state state;

bool own_id(int client_id)
{
    return client_id >= 0 && client_id < MAX_CLIENTS;
}

void now(char *out)
{
    if (pf_local_time(out, ROOM_TIME_SIZE) < 0)
        out[0] = '\0';
}

void copy_text(char *out, std::size_t size, const char *text)
{
    std::snprintf(out, size, "%s", text != nullptr ? text : "");
}

// Takes client_id off the waiting list, keeping the order of the others.
// Room lock held.
void drop_waiting(int client_id)
{
    int kept = 0;
    for (int i = 0; i < state.waiting_count; i++) {
        if (state.waiting[i].client_id != client_id)
            state.waiting[kept++] = state.waiting[i];
    }
    state.waiting_count = kept;
}

// A request of this client's, stamped now: before the room's lock is taken,
// so that nothing is done while it is held but the change itself.
room_request request_now(int client_id, request_kind kind)
{
    room_request r = {client_id, kind, ""};
    now(r.since);
    return r;
}

} // namespace

void room_note_connected(int client_id, pf_socket conn)
{
    if (!own_id(client_id))
        return;
    room_connection c = {};
    c.live = true;
    connection_label(client_id, c.connection, sizeof c.connection);
    if (pf_peer_address(conn, c.address, sizeof c.address) != 0)
        c.address[0] = '\0';
    now(c.connected);
    pf_room_lock();
    state.conns[client_id] = c;
    state.changes++;
    pf_room_unlock();
}

void room_note_gone(int client_id)
{
    if (!own_id(client_id))
        return;
    pf_room_lock();
    state.conns[client_id].live = false;
    drop_waiting(client_id);
    if (state.dialogue_on && state.dialogue.client_id == client_id)
        state.dialogue_on = false;
    state.changes++;
    pf_room_unlock();
}

void room_note_waiting(int client_id, request_kind kind)
{
    if (!own_id(client_id))
        return;
    room_request r = request_now(client_id, kind);
    pf_room_lock();
    drop_waiting(client_id);
    if (state.waiting_count < MAX_CLIENTS)
        state.waiting[state.waiting_count++] = r;
    state.changes++;
    pf_room_unlock();
}

void room_note_dialogue(int client_id, request_kind kind)
{
    if (!own_id(client_id))
        return;
    room_request r = request_now(client_id, kind);
    pf_room_lock();
    drop_waiting(client_id);
    state.dialogue = r;
    state.dialogue_on = true;
    state.changes++;
    pf_room_unlock();
    room_say_trouble();
}

void room_note_outcome(const dialogue_row *row)
{
    int id = row->client_id;
    if (!own_id(id))
        return;
    room_latest l = {};
    l.set = true;
    copy_text(l.outcome, sizeof l.outcome, row->outcome);
    if (row->request != REQUEST_VM && row->label != nullptr && row->label[0] != '\0')
        std::snprintf(l.host_name, sizeof l.host_name, "%s.%s", row->label, settings.domain);
    now(l.time);
    char student[NAME_SIZE];
    copy_text(student, sizeof student, client_records[id].student);
    pf_room_lock();
    if (state.conns[id].live) {
        state.conns[id].latest[row->request] = l;
        std::memcpy(state.conns[id].student, student, sizeof student);
    }
    if (state.dialogue_on && state.dialogue.client_id == id)
        state.dialogue_on = false;
    state.changes++;
    pf_room_unlock();
}

void room_snapshot(room_state *out)
{
    pf_room_lock();
    *out = state;
    pf_room_unlock();
}

unsigned room_changes()
{
    pf_room_lock();
    unsigned n = state.changes;
    pf_room_unlock();
    return n;
}
