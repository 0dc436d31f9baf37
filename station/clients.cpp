// The client table of live connections and the student threads that serve them.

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

struct table_entry {
    pf_socket conn;
    int client_id;
};

// Entries 0 to count-1 hold the live connections, oldest first, with no gaps.
table_entry entries[MAX_CLIENTS];
int count;

// What a student thread starts with, one per client ID: the door fills it
// before the start, and only a connection that has ended frees its ID.
struct student_start {
    pf_socket conn;
    int client_id;
};
student_start starts[MAX_CLIENTS];

// Set by a student thread once its connection has ended, before it waits for
// its turn to leave the table: such an entry holds no place in a full room.
std::atomic<bool> departed[MAX_CLIENTS];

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

// Takes the entries of connections that have ended out of the table, keeping
// the order of the others. Their threads may still wait for their turn to
// leave (a dialogue that ends lets newcomers in before that turn comes), and
// each holds its connection open until it has had that turn, so no newer
// entry can have the same connection meanwhile. Lock held.
void drop_departed()
{
    int kept = 0;
    for (int i = 0; i < count; i++) {
        if (departed[entries[i].client_id])
            room_note_gone(entries[i].client_id);
        else
            entries[kept++] = entries[i];
    }
    count = kept;
}

} // namespace

int client_table_append(pf_socket conn)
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
    count++;
    departed[id] = false;
    // The student who held this ID before left values behind (a password
    // among them); a newcomer must never be graded on them.
    std::memset(&client_records[id], 0, sizeof client_records[id]);
    client_records[id].connection = ++connections_entered;
    room_note_connected(id, conn);
    return id;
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

void connection_label(int client_id, char *out, std::size_t size)
{
    pf_lock_required(__func__);
    std::snprintf(out, size, "%s/%u", station_start, client_records[client_id].connection);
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
    std::snprintf(client_records[client_id].student, NAME_SIZE, "%.*s", static_cast<int>(len),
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

void *student_start_of(int client_id, pf_socket conn)
{
    pf_lock_required(__func__);
    starts[client_id] = {conn, client_id};
    return &starts[client_id];
}

unsigned serve_student(void *arg)
{
    // Given its client ID, the thread needs no turn at the lock before its
    // first request: that turn would put a newcomer behind every waiting
    // dialogue twice.
    const student_start *start = static_cast<const student_start *>(arg);
    pf_socket conn = start->conn;
    int client_id = start->client_id;

    // One byte more than a receive can bring, for the zero the dispatcher adds.
    char buf[PROTO_STATION_RECV_MAX + 1];
    for (;;) {
        int n = pf_recv(conn, buf, PROTO_STATION_RECV_MAX);
        if (n <= 0)
            break;
        dispatch_request(buf, n, client_id, conn);
        if (connection_dropped())
            break;
    }

    // Out of the room as soon as the dialogue in progress ends, ahead of
    // waiting dialogues; until then a full room may drop the entry itself.
    departed[client_id] = true;
    (void)pf_lock_first();
    client_table_remove(conn);
    pf_unlock();
    pf_close(conn);
    return 0;
}
