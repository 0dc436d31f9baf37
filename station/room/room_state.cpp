// The room's state: every update takes the room lock for a few copies and
// counts itself, so the writer knows a new view is due.

#include "room.h"

#include "pf_file.h"
#include "pf_room_lock.h"
#include "pf_socket.h"
#include "pf_thread.h"

#include <cstdio>
#include <cstring>

namespace {

// Static storage starts it zeroed: nobody live, both lists empty, no dialogue. Only the first
// waiting_count and door_count entries of the two lists count; what lies beyond them is left over
// from earlier moves.
room_state state;

bool own_id(int client_id)
{
    return client_id >= 0 && client_id < MAX_CLIENTS;
}

// An unreadable clock gives an empty text. Callers fill their times before taking the room lock,
// which keeps the hold short.
void now(char *out)
{
    if (pf_local_time(out, ROOM_TIME_SIZE) < 0)
        out[0] = '\0';
}

void copy_text(char *out, std::size_t size, const char *text)
{
    std::snprintf(out, size, "%s", text != nullptr ? text : "");
}

// Takes the requests that match off the waiting list, keeping the order of
// the others. Room lock held.
void drop_waiting_if(bool (*match)(const room_request *, int), int key)
{
    int kept = 0;
    for (int i = 0; i < state.waiting_count; i++) {
        // Compacts in place: kept never passes i, so no entry is overwritten before it is read.
        // Slots 4, 7, 9 with key 7 become 4, 9.
        if (!match(&state.waiting[i], key))
            state.waiting[kept++] = state.waiting[i];
    }
    state.waiting_count = kept;
}

bool of_client(const room_request *r, int client_id)
{
    return r->client_id == client_id;
}

bool of_slot(const room_request *r, int slot)
{
    return r->slot == slot;
}

void drop_door(int slot)
{
    int kept = 0;
    for (int i = 0; i < state.door_count; i++) {
        if (state.door[i].slot != slot)
            state.door[kept++] = state.door[i];
    }
    state.door_count = kept;
}

// Lists r by its place in the line. Room lock held.
void insert_waiting(const room_request *r)
{
    // A full list costs the request only its line in the view; room_draw_turn still returns its
    // place.
    if (state.waiting_count >= STUDENT_SLOTS)
        return;
    int i = state.waiting_count;
    // Searches from the tail, since a newly drawn place is normally the highest. Inserting place 4
    // into 3, 5 moves 5 up and gives 3, 4, 5.
    while (i > 0 && state.waiting[i - 1].place > r->place) {
        state.waiting[i] = state.waiting[i - 1];
        i--;
    }
    state.waiting[i] = *r;
    state.waiting_count++;
}

} // namespace

void room_note_door(int slot, const char *address)
{
    room_door_entry d = {slot, "", ""};
    copy_text(d.address, sizeof d.address, address);
    now(d.since);
    pf_room_lock();
    // Clears any earlier entry of a reused slot, so a slot is listed once and its new connection
    // stands last.
    drop_door(slot);
    if (state.door_count < STUDENT_SLOTS)
        state.door[state.door_count++] = d;
    state.changes++;
    pf_room_unlock();
}

void room_note_door_gone(int slot)
{
    pf_room_lock();
    drop_door(slot);
    drop_waiting_if(of_slot, slot);
    state.changes++;
    pf_room_unlock();
}

void room_note_connected(int client_id, int slot, const char *address)
{
    if (!own_id(client_id))
        return;
    // Starting from an empty record keeps the ID's previous holder's name and outcomes from
    // showing under the newcomer.
    room_connection c = {};
    c.live = true;
    connection_label(client_id, c.connection, sizeof c.connection);
    copy_text(c.address, sizeof c.address, address);
    now(c.connected);
    pf_room_lock();
    state.conns[client_id] = c;
    // Without this test, -1 would match every waiting request listed without a slot and hand them
    // all to this client.
    if (slot >= 0) {
        drop_door(slot);
        for (int i = 0; i < state.waiting_count; i++) {
            if (state.waiting[i].slot == slot)
                state.waiting[i].client_id = client_id;
        }
    }
    state.changes++;
    pf_room_unlock();
}

void room_note_gone(int client_id)
{
    if (!own_id(client_id))
        return;
    pf_room_lock();
    // The texts stay until the ID is used again, so readers must check live first.
    state.conns[client_id].live = false;
    drop_waiting_if(of_client, client_id);
    if (state.dialogue_on && state.dialogue.client_id == client_id)
        state.dialogue_on = false;
    state.changes++;
    pf_room_unlock();
}

unsigned long room_draw_turn(int client_id, int slot, pf_socket conn, request_kind kind)
{
    // An ID out of range becomes -1, because the writer uses any ID that is not negative as an
    // index into conns.
    room_request r = {own_id(client_id) ? client_id : -1, slot, kind, 0, conn, false, ""};
    now(r.since);
    pf_room_lock();
    r.place = pf_lock_draw();
    // Keeps one listed request per connection: an older one goes before the new one is inserted.
    // With neither slot nor ID there is nothing to match.
    if (slot >= 0)
        drop_waiting_if(of_slot, slot);
    else if (r.client_id >= 0)
        drop_waiting_if(of_client, r.client_id);
    insert_waiting(&r);
    state.changes++;
    pf_room_unlock();
    return r.place;
}

void room_note_not_waiting(int slot)
{
    pf_room_lock();
    drop_waiting_if(of_slot, slot);
    state.changes++;
    pf_room_unlock();
}

void room_note_dialogue(int client_id, request_kind kind)
{
    // One whose place went to a newcomer is out of the view: its ID is the
    // newcomer's now.
    if (!own_id(client_id) || client_held_apart(client_id))
        return;
    room_request r = {client_id, -1, kind, 0, PF_NO_SOCKET, false, ""};
    now(r.since);
    pf_room_lock();
    // Matching by ID also finds a request queued at the door, because room_note_connected has put
    // the ID on it.
    drop_waiting_if(of_client, client_id);
    state.dialogue = r;
    state.dialogue_on = true;
    state.changes++;
    pf_room_unlock();
    // Called after the unlock, so console output never holds up threads that need the room lock.
    room_say_trouble();
}

void room_note_outcome(const dialogue_row *row)
{
    int id = row->client_id;
    if (!own_id(id) || client_held_apart(id))
        return;
    room_latest l = {};
    l.set = true;
    copy_text(l.outcome, sizeof l.outcome, row->outcome);
    // Label "web1" under netlab.example gives "web1.netlab.example"; otherwise the name stays
    // empty.
    if (row->request != REQUEST_VM && row->label != nullptr && row->label[0] != '\0')
        std::snprintf(l.host_name, sizeof l.host_name, "%s.%s", row->label, settings.domain);
    now(l.time);
    char student[NAME_SIZE];
    copy_text(student, sizeof student, client_records[id].student);
    pf_room_lock();
    // An outcome for a connection already taken out is dropped, though the dialogue below is still
    // cleared.
    if (state.conns[id].live) {
        state.conns[id].latest[row->request] = l;
        std::memcpy(state.conns[id].student, student, sizeof student);
    }
    if (state.dialogue_on && state.dialogue.client_id == id)
        state.dialogue_on = false;
    state.changes++;
    pf_room_unlock();
}

// The looks never wait, and a connection is closed only after its request
// has left the list under this same lock, so each look is at the request's
// own connection.
bool room_look_for_leavers()
{
    bool found = false;
    pf_room_lock();
    for (int i = 0; i < state.waiting_count; i++) {
        room_request *r = &state.waiting[i];
        // Skipping requests already marked makes each leaver count as one change; otherwise every
        // look would cause another write.
        if (!r->gone && r->conn != PF_NO_SOCKET && pf_peer_gone(r->conn)) {
            r->gone = true;
            found = true;
        }
    }
    if (found)
        state.changes++;
    pf_room_unlock();
    return found;
}

// The connections stay as they are, so the last view still lists the students and their outcomes.
void room_mark_ended()
{
    char at[ROOM_TIME_SIZE];
    now(at);
    pf_room_lock();
    state.ended = true;
    std::memcpy(state.ended_at, at, sizeof at);
    state.dialogue_on = false;
    state.waiting_count = 0;
    state.door_count = 0;
    state.changes++;
    pf_room_unlock();
}

// Copying everything lets the writer build its text from a consistent state without holding the
// lock.
void room_snapshot(room_state *out)
{
    pf_room_lock();
    *out = state;
    pf_room_unlock();
}

// The writer only tests this for being different from the count it last wrote, so wrapping round
// to 0 does no harm.
unsigned room_changes()
{
    pf_room_lock();
    unsigned n = state.changes;
    pf_room_unlock();
    return n;
}
