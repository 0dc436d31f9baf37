// Own work: the station compares what a check's looks saw with what the other
// connections of its run showed, and notes on the look's line when a
// student's server looks like someone else's: the address is another
// student's PC, or was registered or checked for another student; the page by
// address is the same page as another student's; the virtual machine's SSH
// host key is another student's. A page or key that three or more students
// show alike is the room's default, said once as "the same ... as N others"
// and no sign of copying.
//
// "Another student" is another connection from another address, or with
// another student name: a student's own second client from the same PC and
// name shows their own work. Everything here runs under the station lock.

#include "evidence.h"
#include "station.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Connections remembered for one run; past this, the one seen longest ago
// makes room, so a long practical keeps its latest students.
constexpr int WORK_MAX = 512;
constexpr int ADDRS_KEPT = 4;
constexpr int NAMED_MAX = 3;  // other connections named in one note; more are counted

struct page_key {
    bool kept;
    int code;
    char title[SHOWN_SIZE];
    std::size_t body_len;
    std::uint64_t body_digest;
};

// What one connection of the run showed.
struct shown_work {
    unsigned connection;  // its number in the run; 0: a free entry
    int client_id;
    char student[NAME_SIZE];     // who, with pc: empty until a registration names them
    char shown_name[NAME_SIZE];  // what names them in a note: the student, else the VM's name
    char pc[ADDRESS_SIZE];
    char registered[ADDRS_KEPT][ADDRESS_SIZE];  // the latest, oldest replaced
    char checked[ADDRS_KEPT][ADDRESS_SIZE];
    page_key page;  // the latest page by address
    char host_key[HOST_KEY_SIZE];
    unsigned last_used;
};

shown_work works[WORK_MAX];
unsigned use_counter;
bool blocking_note;  // the check in progress got a note that keeps the evidence quiet

void copy_text(char *out, std::size_t size, const char *in)
{
    std::snprintf(out, size, "%s", in);
}

// client_id's entry, made (or refreshed with its latest name and PC) now.
shown_work *work_of(int client_id)
{
    unsigned connection = client_records[client_id].connection;
    shown_work *w = nullptr;
    shown_work *oldest = &works[0];
    for (shown_work &e : works) {
        if (e.connection == connection && connection != 0) {
            w = &e;
            break;
        }
        if (e.connection == 0 || (oldest->connection != 0 && e.last_used < oldest->last_used))
            oldest = &e;
    }
    if (w == nullptr) {
        w = oldest;
        std::memset(w, 0, sizeof *w);
        w->connection = connection;
    }
    w->client_id = client_id;
    w->last_used = ++use_counter;
    const client_record *c = &client_records[client_id];
    if (c->student[0] != '\0')
        copy_text(w->student, sizeof w->student, c->student);
    copy_text(w->shown_name, sizeof w->shown_name, c->student[0] ? c->student : c->vm.name);
    if (record_peer_address(client_id)[0] != '\0')
        copy_text(w->pc, sizeof w->pc, record_peer_address(client_id));
    return w;
}

// Another student: another PC, or another name where both have one.
bool other_student(const shown_work *a, const shown_work *b)
{
    if (a == b || a->connection == b->connection)
        return false;
    if (a->pc[0] != '\0' && b->pc[0] != '\0' && std::strcmp(a->pc, b->pc) != 0)
        return true;
    return a->student[0] != '\0' && b->student[0] != '\0' &&
           std::strcmp(a->student, b->student) != 0;
}

// Two entries of one student (a client started again): counted once.
bool same_student(const shown_work *a, const shown_work *b)
{
    return std::strcmp(a->pc, b->pc) == 0 && std::strcmp(a->student, b->student) == 0;
}

void keep_address(char (*list)[ADDRESS_SIZE], const char *address)
{
    if (address[0] == '\0')
        return;
    for (int i = 0; i < ADDRS_KEPT; i++)
        if (std::strcmp(list[i], address) == 0)
            return;
    std::memmove(list[1], list[0], (ADDRS_KEPT - 1) * ADDRESS_SIZE);
    copy_text(list[0], ADDRESS_SIZE, address);
}

bool holds_address(const char (*list)[ADDRESS_SIZE], const char *address)
{
    for (int i = 0; i < ADDRS_KEPT; i++)
        if (list[i][0] != '\0' && std::strcmp(list[i], address) == 0)
            return true;
    return false;
}

// ----------------------------------------------------------- the notes

// A note being put together, then added to a look's line whole or not at all.
struct note_text {
    char text[400];
    std::size_t len;
    int named;
    int more;
};

void say(note_text *n, const char *format, ...) __attribute__((format(printf, 2, 3)));
void say(note_text *n, const char *format, ...)
{
    std::size_t room = sizeof n->text - n->len;
    va_list ap;
    va_start(ap, format);
    int k = std::vsnprintf(n->text + n->len, room, format, ap);
    va_end(ap);
    if (k >= 0 && static_cast<std::size_t>(k) < room)
        n->len += static_cast<std::size_t>(k);
    n->text[n->len] = '\0';
}

void start_note(note_text *n, const char *first)
{
    n->len = 0;
    n->named = n->more = 0;
    n->text[0] = '\0';
    say(n, "%s", first);
}

// Names the other connection: its client ID and student name, as the console
// names students.
void name_connection(note_text *n, int client_id, const char *student)
{
    if (n->named == NAMED_MAX) {
        n->more++;
        return;
    }
    char shown[SHOWN_SIZE];
    show_printable(student, std::strlen(student), true, SHOWN_MAX, shown, sizeof shown);
    say(n, "%sID(%d)%s%s", n->named > 0 ? ", " : "", client_id, shown[0] ? " " : "", shown);
    n->named++;
}

void add_note(look_line *line, note_text *n, bool blocks)
{
    if (n->named == 0)
        return;
    if (n->more > 0)
        say(n, " and %d more", n->more);
    std::size_t room = sizeof line->text - line->len;
    int k = std::snprintf(line->text + line->len, room, "; %s", n->text);
    if (k > 0 && static_cast<std::size_t>(k) < room)
        line->len += static_cast<std::size_t>(k);
    line->text[line->len] = '\0';
    blocking_note = blocking_note || blocks;
}

// What makes another connection's entry part of a note.
typedef bool (*work_match)(const shown_work *w, const void *what);

// Names the other students (each once, though they connected more than once)
// whose entries match, and counts them.
int others_alike(const shown_work *me, note_text *n, work_match match, const void *what)
{
    int students = 0;
    for (int i = 0; i < WORK_MAX; i++) {
        const shown_work *w = &works[i];
        if (w->connection == 0 || !other_student(me, w) || !match(w, what))
            continue;
        bool counted = false;
        for (int j = 0; j < i && !counted; j++)
            counted = works[j].connection != 0 && other_student(me, &works[j]) &&
                      match(&works[j], what) && same_student(&works[j], w);
        if (counted)
            continue;
        students++;
        name_connection(n, w->client_id, w->shown_name);
    }
    return students;
}

bool registered_there(const shown_work *w, const void *address)
{
    return holds_address(w->registered, static_cast<const char *>(address));
}

bool checked_there(const shown_work *w, const void *address)
{
    return holds_address(w->checked, static_cast<const char *>(address)) &&
           !registered_there(w, address);
}

// The address of a check: the PC of another student in the room (one's own
// PC is where a web server usually runs); registered by, or checked for,
// another student of the run.
void note_address(const shown_work *me, int my_id, const char *address, look_line *line)
{
    if (address[0] == '\0')
        return;
    char shown[SHOWN_SIZE];
    show_printable(address, std::strlen(address), false, SHOWN_MAX, shown, sizeof shown);
    char first[SHOWN_SIZE + 40];
    note_text n;
    if (std::strcmp(address, me->pc) != 0) {
        std::snprintf(first, sizeof first, "own work: %s is the PC of ", shown);
        start_note(&n, first);
        for (int id = 0; id < MAX_CLIENTS; id++)
            if (id != my_id && client_live(id) &&
                std::strcmp(record_peer_address(id), address) == 0)
                name_connection(&n, id, client_records[id].student[0]
                                            ? client_records[id].student
                                            : client_records[id].vm.name);
        add_note(line, &n, true);
    }
    std::snprintf(first, sizeof first, "own work: %s was registered by ", shown);
    start_note(&n, first);
    others_alike(me, &n, registered_there, address);
    add_note(line, &n, true);
    std::snprintf(first, sizeof first, "own work: %s was checked for ", shown);
    start_note(&n, first);
    others_alike(me, &n, checked_there, address);
    add_note(line, &n, true);
}

// Shown alike by one other student: the note that names them; by two or
// more, the room's default, said as a count that keeps nothing quiet.
void note_alike(const char *alike, look_line *line, note_text *n, int students)
{
    if (students < 2) {
        add_note(line, n, true);
        return;
    }
    start_note(n, alike);
    say(n, " as %d others", students);
    n->named = 1;
    add_note(line, n, false);
}

bool same_page(const page_key *a, const page_key *b)
{
    return a->kept && b->kept && a->code == b->code && a->body_len == b->body_len &&
           a->body_digest == b->body_digest && std::strcmp(a->title, b->title) == 0;
}

// A page that is the student's own to compare: a whole 2xx answer. Error
// pages come from the server's software, not from the student.
void key_of(const page_seen *page, page_key *key)
{
    key->kept = page->looked && page->whole && !page->timed_out && page->code >= 200 &&
                page->code < 300;
    key->code = page->code;
    copy_text(key->title, sizeof key->title, page->title_found ? page->title : "");
    key->body_len = page->body_len;
    key->body_digest = page->body_digest;
}

bool page_alike(const shown_work *w, const void *key)
{
    return same_page(&w->page, static_cast<const page_key *>(key));
}

bool key_alike(const shown_work *w, const void *key)
{
    return std::strcmp(w->host_key, static_cast<const char *>(key)) == 0;
}

void check_begins()
{
    blocking_note = false;
}

} // namespace

void own_work_page_by_address(page_look *look, const char *address)
{
    check_begins();
    int id = dialogue_client_id();
    if (id < 0 || id >= MAX_CLIENTS)
        return;
    shown_work *me = work_of(id);
    note_address(me, id, address, &look->line);
    page_key key;
    key_of(&look->page, &key);
    if (key.kept) {
        note_text n;
        start_note(&n, "own work: the same page as ");
        int students = others_alike(me, &n, page_alike, &key);
        note_alike("the same page", &look->line, &n, students);
    }
    keep_address(me->checked, address);
    me->page = key;
}

void own_work_vm_page(page_look *look, const char *address)
{
    check_begins();
    int id = dialogue_client_id();
    if (id < 0 || id >= MAX_CLIENTS)
        return;
    shown_work *me = work_of(id);
    note_address(me, id, address, &look->line);
    keep_address(me->checked, address);
}

void own_work_vm_ssh(ssh_look *look)
{
    int id = dialogue_client_id();
    if (id < 0 || id >= MAX_CLIENTS || look->host_key[0] == '\0')
        return;
    shown_work *me = work_of(id);
    const char *key = look->host_key;
    note_text n;
    start_note(&n, "own work: the same SSH host key as ");
    int students = others_alike(me, &n, key_alike, key);
    note_alike("the same SSH host key", &look->line, &n, students);
    copy_text(me->host_key, sizeof me->host_key, key);
}

void own_work_registered(int client_id, const char *address)
{
    if (client_id < 0 || client_id >= MAX_CLIENTS)
        return;
    keep_address(work_of(client_id)->registered, address);
}

bool own_work_blocks_suggestion()
{
    return blocking_note;
}

void own_work_reset()
{
    std::memset(works, 0, sizeof works);
    use_counter = 0;
    blocking_note = false;
}
