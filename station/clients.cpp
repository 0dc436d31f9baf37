// The client table of live connections, the connections' slots from their
// accept on, and the student threads that serve them.

#include "room.h"
#include "station.h"

#include "pf_file.h"
#include "pf_thread.h"
#include "protocol.h"

#include <atomic>
#include <cstdio>
#include <cstring>

client_record client_records[MAX_CLIENTS];

namespace {

// Where a slot's connection stands. FREE slots are the accept loop's to
// take; the rest belong to their thread until it sets FREE again as it ends.
enum slot_state {
    SLOT_FREE,
    SLOT_DOOR,   // accepted, its thread started, not entered yet
    SLOT_ENTERING, // being entered, with the station lock held
    SLOT_IN,     // entered: client_id is its own
    SLOT_OUT,    // left the door unentered: the room was full, or it ended first
};

// One connection from its accept to its thread's end. The accept loop
// fills conn, address and arrival before it publishes SLOT_DOOR; from then
// on those are only read. client_id and the later states are written with
// the station lock held.
struct student_slot {
    std::atomic<int> state;
    pf_socket conn;
    char address[PF_ADDRESS_SIZE];
    unsigned long arrival;
    int client_id;
    // Set by its thread once it serves the connection no more, before it
    // waits for its turn to leave: such a connection holds no place in a
    // full room, and one that never asked for anything is not entered.
    std::atomic<bool> ended;
    std::atomic<bool> asked;
    // Set by its thread while its request waits for the station lock (it
    // reads nothing then, so it cannot see its connection close).
    std::atomic<bool> in_line;
    // Its place in a full room went to a newcomer: its connection closed
    // while its request waited. Its ID may be the newcomer's by now, so who
    // it was is held here, for the row its request's turn still writes.
    // Written with the station lock held, read by its own thread.
    bool given_up;
    client_record held;
    char held_address[PF_ADDRESS_SIZE];
};
student_slot slots[STUDENT_SLOTS];
unsigned long arrivals;   // the accept loop's alone

// The slot the calling thread serves (none for other threads).
thread_local student_slot *own_slot = nullptr;

// How often a thread at the door looks whether it has been entered.
constexpr int ENTRY_WAIT_MS = 10;

struct table_entry {
    pf_socket conn;
    int client_id;
    int slot;   // -1 for an entry made without a slot (tests)
};

// Entries 0 to count-1 hold the live connections, oldest first, with no gaps.
table_entry entries[MAX_CLIENTS];
int count;

char station_start[20] = "00000000T000000Z";
unsigned connections_entered;

bool id_in_use(int id)
{
    for (int i = 0; i < count; i++) {
        if (entries[i].client_id == id)
            return true;
    }
    return false;
}

int position_of(pf_socket conn)
{
    for (int i = 0; i < count; i++) {
        if (entries[i].conn == conn)
            return i;
    }
    return -1;
}

// Keeps who a connection whose request waits was, and gives up its place.
void give_up_place(student_slot *sl, int client_id)
{
    sl->held = client_records[client_id];
    std::snprintf(sl->held_address, sizeof sl->held_address, "%s", record_peer_address(client_id));
    sl->given_up = true;
    room_note_gone(client_id);
}

// True when the entry's connection is gone: its thread has ended serving it,
// or its request waits for the lock and the other end has closed or reset.
bool departed(const table_entry *e)
{
    if (e->slot < 0)
        return false;
    student_slot *sl = &slots[e->slot];
    if (sl->ended)
        return true;
    if (!sl->in_line || !pf_peer_gone(e->conn))
        return false;
    give_up_place(sl, e->client_id);
    return true;
}

// Takes the entries of connections that have gone out of the table, keeping
// the order of the others. Their threads may still wait for a turn (to leave,
// or for a request whose row is still to be written), and each holds its
// connection open until it has had that turn, so no newer entry can have the
// same connection meanwhile. Lock held.
void drop_departed()
{
    int kept = 0;
    for (int i = 0; i < count; i++) {
        if (!departed(&entries[i]))
            entries[kept++] = entries[i];
        else if (slots[entries[i].slot].ended)
            room_note_gone(entries[i].client_id);
    }
    count = kept;
}

int table_append(pf_socket conn, int slot, const char *address)
{
    pf_lock_required(__func__);
    if (count >= MAX_CLIENTS)
        drop_departed();
    if (count >= MAX_CLIENTS)
        return -1;
    int id = 0;
    while (id_in_use(id))
        id++;
    entries[count].conn = conn;
    entries[count].client_id = id;
    entries[count].slot = slot;
    count++;
    // The student who held this ID before left values behind (a password
    // among them); a newcomer must never be graded on them.
    std::memset(&client_records[id], 0, sizeof client_records[id]);
    client_records[id].connection = ++connections_entered;
    record_note_peer(id, address);
    room_note_connected(id, slot, address);
    return id;
}

// Enters one connection from the door, or, when the room is full, shuts it
// so that the newcomer learns it at once; its thread then ends. One whose
// thread ended without ever asking for anything takes no place. Lock held.
void enter(int slot)
{
    student_slot *sl = &slots[slot];
    // Its thread may take it off the door itself at this moment (below).
    int at_door = SLOT_DOOR;
    if (!sl->state.compare_exchange_strong(at_door, SLOT_ENTERING))
        return;
    if (sl->ended && !sl->asked) {
        sl->state = SLOT_OUT;
        room_note_door_gone(slot);
        return;
    }
    int id = table_append(sl->conn, slot, sl->address);
    if (id < 0) {
        pf_shutdown(sl->conn);
        sl->state = SLOT_OUT;
        room_note_door_gone(slot);
        return;
    }
    sl->client_id = id;
    sl->state = SLOT_IN;
}

} // namespace

int client_table_append(pf_socket conn)
{
    char address[PF_ADDRESS_SIZE];
    if (pf_peer_address(conn, address, sizeof address) != 0)
        address[0] = '\0';
    return table_append(conn, -1, address);
}

void enter_door_students()
{
    // In the order they came, which is the order of their arrival numbers.
    for (;;) {
        int first = -1;
        for (int i = 0; i < STUDENT_SLOTS; i++) {
            if (slots[i].state == SLOT_DOOR &&
                (first < 0 || slots[i].arrival < slots[first].arrival))
                first = i;
        }
        if (first < 0)
            return;
        enter(first);
    }
}

bool someone_at_the_door()
{
    for (const student_slot &sl : slots) {
        if (sl.state == SLOT_DOOR)
            return true;
    }
    return false;
}

bool slot_free()
{
    for (const student_slot &sl : slots) {
        if (sl.state == SLOT_FREE)
            return true;
    }
    return false;
}

int slot_open(pf_socket conn, const char *address)
{
    for (int i = 0; i < STUDENT_SLOTS; i++) {
        student_slot *sl = &slots[i];
        if (sl->state != SLOT_FREE)
            continue;
        sl->conn = conn;
        std::snprintf(sl->address, sizeof sl->address, "%s", address);
        sl->arrival = ++arrivals;
        sl->client_id = -1;
        sl->ended = false;
        sl->asked = false;
        sl->in_line = false;
        sl->given_up = false;
        // On the room's door list before anyone can enter it and take it off.
        room_note_door(i, address);
        sl->state = SLOT_DOOR;
        return i;
    }
    return -1;
}

void *student_start_of(int slot)
{
    return &slots[slot];
}

void note_station_start()
{
    // A run restarted within the second of the record's latest run waits for
    // the next second, so no connection label is ever in the record twice.
    for (int tries = 0; tries < 30; tries++) {
        if (pf_utc_stamp(station_start, sizeof station_start) < 0) {
            std::snprintf(station_start, sizeof station_start, "00000000T000000Z");
            return;
        }
        if (!record_holds_run(station_start))
            return;
        pf_sleep_ms(100);
    }
}

bool client_held_apart(int client_id)
{
    return own_slot != nullptr && own_slot->given_up && own_slot->client_id == client_id;
}

client_record *client_record_of(int client_id)
{
    return client_held_apart(client_id) ? &own_slot->held : &client_records[client_id];
}

const char *student_address_of(int client_id)
{
    return client_held_apart(client_id) ? own_slot->held_address : record_peer_address(client_id);
}

void connection_label(int client_id, char *out, std::size_t size)
{
    pf_lock_required(__func__);
    std::snprintf(out, size, "%s/%u", station_start, client_record_of(client_id)->connection);
}

void note_student_name(int client_id, const char *name)
{
    pf_lock_required(__func__);
    std::size_t len = std::strlen(name);
    if (len > 0 && name[0] == '[') {
        name++;
        len--;
    }
    if (len > 0 && name[len - 1] == ']')
        len--;
    // A "$1" without a name says nothing about who sent it.
    if (len == 0)
        return;
    std::snprintf(client_record_of(client_id)->student, NAME_SIZE, "%.*s", static_cast<int>(len),
                  name);
}

void client_table_remove(pf_socket conn)
{
    pf_lock_required(__func__);
    int i = position_of(conn);
    if (i < 0)
        return;
    room_note_gone(entries[i].client_id);
    for (; i + 1 < count; i++)
        entries[i] = entries[i + 1];
    count--;
}

namespace {

// The turn of a request that takes the station lock: its place in the line
// is drawn as soon as it is read, whether or not its connection has been
// entered yet. When the turn comes and nobody has entered it (the lock was
// free), it enters everyone at the door, itself among them. True with the
// lock held; false, the lock given up, when the room was full: the
// connection has been shut.
bool take_turn(student_slot *sl, int slot, request_kind kind)
{
    sl->asked = true;
    unsigned long place =
        room_draw_turn(sl->state == SLOT_IN ? sl->client_id : -1, slot, sl->conn, kind);
    sl->in_line = true;
    pf_lock_wait(place);
    sl->in_line = false;
    if (sl->state == SLOT_DOOR)
        enter_door_students();
    if (sl->state == SLOT_IN)
        return true;
    room_note_not_waiting(slot);
    pf_unlock();
    return false;
}

// A request answered without the lock still waits for its connection to be
// entered: nobody is served at the door, nor at all beyond the 50th. The
// accept loop enters it within a few looks when the lock is free, a dialogue
// as it ends. False when the room was full.
bool wait_to_be_entered(student_slot *sl)
{
    sl->asked = true;
    while (sl->state == SLOT_DOOR || sl->state == SLOT_ENTERING)
        pf_sleep_ms(ENTRY_WAIT_MS);
    return sl->state == SLOT_IN;
}

// The thread's last turn: ahead of waiting dialogues, after the one in
// progress. A connection still at the door is settled first, with everyone
// who came before it, so a student who is entered is named by its ID.
void leave(student_slot *sl, int slot, bool reply_dropped)
{
    // One who never asked for anything and is still at the door leaves
    // without a turn: a dialogue may hold the lock for minutes, and the slot
    // is wanted for the next connection.
    int at_door = SLOT_DOOR;
    if (!sl->asked && sl->state.compare_exchange_strong(at_door, SLOT_OUT)) {
        room_note_door_gone(slot);
        pf_close(sl->conn);
        sl->state = SLOT_FREE;
        return;
    }
    // Out of the room's view at once, before a full room may give its ID to
    // a newcomer. One whose place was given up is out already, and its ID
    // may be another's now.
    if (sl->state == SLOT_IN && !sl->given_up)
        room_note_gone(sl->client_id);
    sl->ended = true;
    (void)pf_lock_first();
    if (sl->state == SLOT_DOOR)
        enter_door_students();
    if (sl->state == SLOT_IN && !sl->given_up) {
        if (reply_dropped)
            console_note("ID(%d) read nothing for %d s: its reply is dropped and its connection "
                         "closed",
                         sl->client_id, REPLY_SEND_WAIT_MS / 1000);
        client_table_remove(sl->conn);
    } else {
        room_note_door_gone(slot);
    }
    pf_unlock();
    pf_close(sl->conn);
    sl->state = SLOT_FREE;
}

} // namespace

unsigned serve_student(void *arg)
{
    student_slot *sl = static_cast<student_slot *>(arg);
    int slot = static_cast<int>(sl - slots);
    pf_socket conn = sl->conn;
    own_slot = sl;

    // One byte more than a receive can bring, for the zero the dispatcher adds.
    char buf[PROTO_STATION_RECV_MAX + 1];
    for (;;) {
        int n = pf_recv(conn, buf, PROTO_STATION_RECV_MAX);
        if (n <= 0)
            break;
        buf[n] = '\0';
        request_kind kind;
        bool turn = request_turn(buf, &kind);
        if (turn && !take_turn(sl, slot, kind))
            break;
        if (!turn && !wait_to_be_entered(sl))
            break;
        // A request that takes a turn holds the station lock here, so its
        // client ID is settled; a refusal without the lock needs none.
        dispatch_request(buf, n, sl->state == SLOT_IN ? sl->client_id : -1, conn);
        // A connection whose place was given up is gone: nothing more of
        // it is served.
        if (connection_dropped() || sl->given_up)
            break;
    }
    leave(sl, slot, connection_dropped());
    return 0;
}

bool client_live(int client_id)
{
    pf_lock_required(__func__);
    for (int i = 0; i < count; i++) {
        if (entries[i].client_id == client_id)
            return entries[i].slot < 0 || !slots[entries[i].slot].ended;
    }
    return false;
}
