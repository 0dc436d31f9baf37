// The grading station.
//
//   main.cpp          start-up in its fixed order
//   door.cpp          the accept loop: every connection taken in as it comes,
//                     its thread started at once
//   tools.cpp         locate_tools, launch_and_wait and the argument guard
//   clients.cpp       the connections' slots, the client table, the client
//                     records, serve_student and its turns at the lock
//   dispatch.cpp      dispatch_request
//   dialogue.cpp      begin_dialogue, end_dialogue and skip_dialogue: the station
//                     lock, the student seen gone, the record's row, the room,
//                     the let-in as a dialogue ends, send_reply; the station's
//                     I/O table
//   console.cpp       the operator console: reading and printing only
//   registration.cpp  "$1": domain registration over the DNS link
//   startcheck.cpp    start-up's looks at the DNS service and this PC's resolver
//   webcheck.cpp      "$2": web server check
//   vmcheck.cpp       "$3": virtual machine check
//   record.cpp        the grading record: one CSV row per finished dialogue;
//                     during the practical it prints nothing (dialogue.cpp
//                     shows its notes), only a record refused at start-up
//                     ends the station with a message
//   settings.cpp      the command line's numbers, the registration domain and
//                     the fatal path of start-up
//   texts.h           the station's fixed texts, byte for byte
//   evidence/         what the station looks at itself before each launch: the
//                     looks, the HTTP and DNS readers, the shown-text helpers
//                     (its map is evidence/evidence.h)
//   room/             the room at a glance: who is in, who waits, how each
//                     stands, and the room view file (its map is room/room.h)
//
// The station lock guards the client table, the client
// records, the operator console and the DNS link. It is fair: dialogues hold
// it in the order their requests reached it (first in, first out). A student
// thread draws its request's place in the line as soon as it has read it,
// and the handler runs with the lock held from there (begin_dialogue takes
// it itself only when a handler is called on its own); end_dialogue gives it
// up once its row is on disk, before its one reply is sent, so a student who
// reads nothing holds up nobody but themself (or skip_dialogue when its
// student had gone). The dispatcher's first checks and the refusal reply run
// without it. Every connection is accepted as it comes and its thread
// started at once, without the lock; it is entered in the client table (its
// client ID) with the lock held, in the order they came: by the dialogue
// that ends, by the accept loop when the lock is free, or by its own thread
// when its turn comes first. So a request keeps its place whether or not its
// connection has been entered, and IDs go in arrival order.
// The room's state has a small lock of its own that no dialogue holds.
#pragma once

#include "pf_process.h"
#include "pf_socket.h"
#include "record_format.h"

#include <cstddef>
#include <cstdint>

// ------------------------------------------------------------- settings

constexpr int TOOL_PATH_SIZE = 200;
constexpr int DOMAIN_SIZE = 254;

// GRADEWELL_EVIDENCE: nothing; a look before each launch; or every look of a
// check before its first launch, and a verdict suggested where they saw it all.
enum evidence_mode { EVIDENCE_OFF, EVIDENCE_ON, EVIDENCE_QUICK };

// Written by start-up before any student thread exists, read-only afterwards.
struct station_settings {
    int option;                         // 1 or 2: all requests; 3: "$3" only
    char browser_path[TOOL_PATH_SIZE];  // in double quotes, as shown; launched without them
    char ssh_client_path[TOOL_PATH_SIZE];
    char domain[DOMAIN_SIZE];           // the registration domain, no leading dot
    std::uint32_t dns_addr;             // network order
    std::uint16_t dns_port;
    evidence_mode evidence;             // GRADEWELL_EVIDENCE: off, on, quick
    bool evidence_dns_set;              // GRADEWELL_DNS_SERVER given; else the system's resolver
    std::uint32_t evidence_dns_addr;    // network order
    std::uint16_t evidence_dns_port;
};
extern station_settings settings;

// ---------------------------------------------------------- replaceable I/O

// Every call that leaves the process goes through this table (dialogue.cpp),
// so tests and fuzzers can put the console, the network and the launcher in
// memory.
struct station_io_calls {
    int (*console_getc)();
    void (*console_write)(int stream, const char *text, std::size_t len);
    // A reply's send: the length, -1, or PF_TIMED_OUT once REPLY_SEND_WAIT_MS passed.
    int (*send_all)(pf_socket s, const void *buf, std::size_t len);
    // secret: null, or what the program gets on a pipe (pf_launch_with_secret)
    int (*launch)(const char *path, const char *const args[], int nargs, const char *secret);
    bool (*peer_gone)(pf_socket s);
};
extern station_io_calls station_io;

// ------------------------------------------------------------ the room

constexpr int MAX_CLIENTS = 50;
// A connection is accepted, and its thread started, as soon as it comes, so
// that it reads and queues its request at once; it is entered in the client
// table (given its client ID) later, in the order they came. Each has a
// slot of its own from its accept to its thread's end: up to this many more
// than a full room may wait at the door or be on their way out; beyond that
// the system's listen queue holds them.
constexpr int DOOR_ROOM = MAX_CLIENTS;
constexpr int STUDENT_SLOTS = MAX_CLIENTS + DOOR_ROOM;
constexpr int NAME_SIZE = 50;
constexpr int LABEL_SIZE = 80;
constexpr int ADDRESS_SIZE = 50;
constexpr int LOGIN_SIZE = 50;
constexpr int PASSWORD_SIZE = 50;

// What the latest "$1" gave: the web server that "$2" checks.
struct registration_values {
    char name[NAME_SIZE];
    char label[LABEL_SIZE];
    char address[ADDRESS_SIZE];
};

// What the latest "$3" gave: the virtual machine, another host than the
// registered web server, so a "$2" never reads these.
struct vm_values {
    char name[NAME_SIZE];
    char address[ADDRESS_SIZE];
    char login[LOGIN_SIZE];
    char password[PASSWORD_SIZE];
};

// What a student's requests left behind, selected by client ID. Emptied when
// a new connection takes the ID; read and written only under the station lock.
struct client_record {
    registration_values registration;
    vm_values vm;
    // Who the connection is: its number in this run (from 1), and the student
    // client's name from its latest "$1", square brackets off (empty before).
    unsigned connection;
    char student[NAME_SIZE];
};
extern client_record client_records[MAX_CLIENTS];

// The station's start in UTC, `/`, and the connection's number: unique across
// every run that writes one record ("20261218T050307Z/7").
constexpr int CONNECTION_LABEL_SIZE = 32;
// Notes the station's start, once, before the first connection.
void note_station_start();
// The label of client_id's connection. Lock held by the caller.
void connection_label(int client_id, char *out, std::size_t size);
// Sets client_id's student from the name a "$1" gave, its square brackets
// taken off; an empty name leaves it as it was. Lock held by the caller.
void note_student_name(int client_id, const char *name);

// Enters a connection that has no slot (tests) with the lowest client ID no
// live connection holds and empties that ID's client record. Returns that
// ID, or -1 when the room is full. Lock held by the caller.
int client_table_append(pf_socket conn);
// Removes a connection, keeping the order of the others. Lock held by the caller.
void client_table_remove(pf_socket conn);
// True while client_id's connection is in the table and has not ended. Lock held.
bool client_live(int client_id);
// True when the calling thread's connection had client_id and gave up its
// place in a full room while its request waited (its connection had closed):
// that ID may be a newcomer's now, and this thread's row must not carry the
// newcomer's connection, student or address.
bool client_held_apart(int client_id);
// client_id's record and student address as the calling thread must see
// them: its own, as they were when its place was given up, when
// client_held_apart; the ID's otherwise. Lock held.
client_record *client_record_of(int client_id);
const char *student_address_of(int client_id);

// Takes a free slot for a connection just accepted from address and puts it
// at the door, after every connection accepted before it. Returns the slot,
// or -1 when none is free. The accept loop's alone.
int slot_open(pf_socket conn, const char *address);
// True when a slot is free for the next connection.
bool slot_free();
// True when a connection waits at the door to be entered.
bool someone_at_the_door();
// What a student thread is started with: its slot, just opened.
void *student_start_of(int slot);
// Body of a student thread: its argument comes from student_start_of.
unsigned serve_student(void *start);

// ----------------------------------------------------------------- door

// Enters every connection at the door in the client table, in the order they
// came (one beyond the 50th is shut instead). Lock held.
void enter_door_students();
// Takes in what waits in the system's listen queue, then enters everyone at
// the door: a dialogue calls it as it ends, before it gives the lock up, so
// that whoever connected during it is entered by then. Lock held.
void let_in_waiting_students();
// The accept loop, for the rest of the station's life.
[[noreturn]] void accept_students(pf_socket listener);

// ------------------------------------------------------------ requests

// Handles one request chunk: buf holds count bytes (1 to 100) and has room for
// one more, where the terminating zero goes. The command token's second byte
// is the request's kind; anything else is no request.
void dispatch_request(char *buf, int count, int client_id, pf_socket conn);
// True, with its kind, when the request in buf (zero-terminated) will take
// the station lock; false when it is refused at once or ignored.
bool request_turn(const char *buf, request_kind *kind);

void handle_domain_registration(const char *request, int client_id, pf_socket conn);
void handle_web_server_check(const char *request, int client_id, pf_socket conn);
void handle_vm_check(const char *request, int client_id, pf_socket conn);

// True for a DNS host label: 1 to 63 letters, digits and hyphens, neither
// the first nor the last a hyphen.
bool valid_host_label(const char *label, std::size_t len);

// Says why a request may not be used, or returns nullptr when it may: its text
// (up to its zero byte, every token included) holds a control byte other than
// blank and tab, which could redraw what the operator sees or regroup a
// launch's arguments, or is not well-formed code page 949, whose lone lead byte
// would swallow the separator after it in a Windows command line. The reason
// names what was wrong, never the text. Such a request is refused as a value
// too long for its field is.
const char *request_unfit(const char *request);

// Where the tokens of a request lie: the command token first.
struct request_tokens {
    int count;
    std::size_t start[5];
    std::size_t len[5];
};
// Splits text at white space into at most 5 tokens; later ones are ignored.
void split_request(const char *text, request_tokens *out);
// Copies token i (or an empty text when it is missing) into field.
// Returns false, leaving field empty, when the token does not fit.
bool copy_token(const char *text, const request_tokens *t, int i, char *field, int size);

// ------------------------------------------------------ operator console

constexpr int CONSOLE_LINE_SIZE = 100;

// Prints a formatted text on the operator console, flushed at once.
void console_print(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Prints one line the station adds to its specified texts: "# ", the
// formatted text and a line end, on a line of its own (a line end first when
// a prompt or launch line is still open). The text holds no line end itself.
void console_note(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Reads a decimal integer as scanf("%d") does: skips white space, line ends
// included; leaves the rest of the line unread. A non-number is dropped with
// the rest of its line. Returns false for no number or the end of input.
bool read_console_integer(int *value);
// Reads up to and including the next line end, at most 99 bytes, into line
// (CONSOLE_LINE_SIZE bytes). Returns the length, or -1 at the end of input.
int read_console_line(char *line);
// Prints prompt, reads one integer: true only for 0.
bool ask_approval(const char *prompt);
// The launch pause: how it ended.
enum launch_choice {
    LAUNCH_OPEN,             // a line beginning with "n"
    LAUNCH_TAKE_SUGGESTION,  // an empty line typed while a verdict is suggested
    LAUNCH_CONSOLE_ENDED,
};
// Reads lines until one begins with "n". With a suggested verdict (1 to 4; 0
// for none) an empty line typed at the pause takes it instead; the rest of
// the line that held the last answer is never such a line. The first other
// line typed gets one added line saying to type n to open opens (what the
// launch will show, "the page by address").
launch_choice await_launch_choice(const char *opens, int suggested);
// Returns when a line beginning with "n" is entered; false at the end of input.
bool await_launch_line(const char *opens = "the next program");
// Prints prompt, reads one integer; false for no number. With a suggested
// verdict (1 to 4) an empty line answers it, and *taken (when given) says so.
bool read_verdict_once(const char *prompt, int *verdict, int suggested = 0,
                       bool *taken = nullptr);
// Prints prompt once and reads lines until one starts with 1 to 4; 0 at the end of
// input. With a suggested verdict an empty line gives it (*taken says so).
// Each other line typed gets one added line naming the numbers.
int read_verdict_until_valid(const char *prompt, int suggested = 0, bool *taken = nullptr);
// True once the operator console has reached its end.
bool console_closed();
// A dialogue's first answers: throws away what was typed at a terminal while
// no dialogue asked, and marks the rest of the last answer's line to be
// dropped at the next read.
void console_begin_answers();
// Forgets the end of input, anything pushed back or left of a line, and
// where the output stands: a fresh console (tests only).
void console_reset();

// ------------------------------------------------------------ the dialogue

// How long one reply may take to leave: a student whose program reads nothing
// must not hold the station lock, and with it the room.
constexpr int REPLY_SEND_WAIT_MS = 10000;

// Sends text and its zero byte on conn as one message, waiting at most
// REPLY_SEND_WAIT_MS; a reply that did not leave in that time shuts the
// connection down, so its student thread ends it. The send's result: the
// length, -1, or PF_TIMED_OUT.
int send_reply(pf_socket conn, const char *text);
// True once a reply on the calling student thread's connection timed out: the
// thread serves it no more, whatever requests it still holds.
bool connection_dropped();
// Looks whether the student of the dialogue in progress has gone, before each
// launch, the DNS command and the verdict. The first time it finds them gone,
// one added console line names the dialogue and says what is stopped; from
// then on nothing more is started or asked, and end_dialogue records the
// outcome "left" and sends no reply. True once gone. Lock held.
bool student_gone_before(const char *stopped);
// True once student_gone_before found the dialogue's student gone.
bool dialogue_student_left();
// The client ID of the dialogue that holds the station lock, or -1 before the
// first. Lock held.
int dialogue_client_id();
// The verdict prompts of a dialogue: read_verdict_once and
// read_verdict_until_valid, unless student_gone_before finds the student gone
// (then false, or 0, and nothing is asked). Lock held.
bool ask_verdict_once(const char *prompt, int *verdict, int suggested = 0,
                      bool *taken = nullptr);
int ask_verdict_until_valid(const char *prompt, int suggested = 0, bool *taken = nullptr);
// Shows what the grading record has to tell (record_next_note), each as an
// added line.
void show_record_notes();
// Forgets the dialogue in progress (tests only).
void dialogue_reset();
// The first step of every handler: has the station lock (a student thread
// took its turn already; otherwise it is taken here), throws away what
// was typed at a terminal while no dialogue asked, and marks the rest of the
// last answer's line to be dropped at this dialogue's first read. Returns
// false, with one added console line, when the student (client_id, asking for
// what) has already gone: then nothing is to be asked, launched or sent, and
// the handler leaves through skip_dialogue. The lock is held either way.
bool begin_dialogue(pf_socket conn, int client_id, request_kind kind);

// ------------------------------------------------------ the grading record

// The outcome words, the verdicts and the detail prefixes are the record's
// format (record_format.h), which gradewell-report reads.
// The detail of a "left" row.
constexpr char LEFT_DETAIL[] = "the student had gone before the dialogue; nothing was asked";
// The detail of a "left" row whose student went during the dialogue.
constexpr char LEFT_DURING_DETAIL[] =
    "the student had gone during the dialogue; nothing more was started or asked";

// One finished dialogue as the record keeps it. Texts are code page 949 as
// the station holds them (converted to UTF-8 in the file); nullptr is empty.
// There is no password field: the password is never written anywhere.
struct dialogue_row {
    request_kind request;
    int client_id;
    const char *name;
    const char *label;    // the host label; shown with a dot and the registration domain
    const char *address;  // the address checked or registered
    const char *login;
    const char *outcome;  // an OUTCOME_ text or record_verdict(v)
    const char *detail;   // what explains the outcome in words
};

// "1" to "4" for a verdict of 1 to 4.
const char *record_verdict(int verdict);
// Opens the record that GRADEWELL_RECORD names (unset: gradewell-record.csv in
// the working directory; "off": none) and locks it for the station's life. A
// record that cannot be opened, is locked by another station, or is not a
// grading record of this version ends the station with a message naming the
// path and status 1. Called once at start-up, after the option and before the
// DNS link.
void record_open_from_setting();
// The next line the record has to tell the operator (a tail cut off at
// start-up, a file replaced, a row that could not be written), or nullptr when
// none is left. Once the station runs, the record prints nothing itself.
const char *record_next_note();
// The port shown in the station column.
void record_set_station_port(int port);
// True when the record's latest run began at stamp (a station restarted within
// the same second), whose connection labels a new run must not repeat.
bool record_holds_run(const char *stamp);
// Notes where client_id's connection comes from. Lock held by the caller.
void record_note_peer(int client_id, const char *address);
// Where client_id's connection comes from (dotted quad), empty when not known.
// Lock held by the caller.
const char *record_peer_address(int client_id);
// Adds one evidence line (code page 949, printable) to the dialogue in
// progress; the row joins them with " | ". Lock held by the caller.
void record_evidence_add(const char *line);
// Writes, flushes and syncs the row of a dialogue, before its reply is sent.
// Before each row a record that was removed or replaced is opened and checked
// again as at start-up. A row is whole or absent: a failed write is cut back
// and the whole row becomes a note instead. Lock held by the caller.
void record_dialogue(const dialogue_row *row);

// ------------------------------------------------- the dialogue's way out

// The way out of a dialogue that begin_dialogue found without its student:
// its row (outcome "left") goes to the record, no reply is sent, and the
// station lock is released.
void skip_dialogue(const dialogue_row *row);
// The one way out of a handler: records the dialogue (console-ended when the
// console ended during it; its detail marked not delivered when the student
// is seen gone only now), releases the station lock, then sends the reply (its
// bound never holds the lock). A student seen gone earlier in the dialogue
// gets no reply, and the row's outcome is "left". When the console has ended,
// sends the reply, says so on standard error and ends the station with status
// 1 instead, the lock still held so no dialogue starts on it.
void end_dialogue(pf_socket conn, const char *reply, const dialogue_row *row);

// --------------------------------------------------------- outside programs

// Finds the browser and the SSH client; ends the process when one is missing.
void locate_tools();
// Starts the program held (quoted) in tool_path with args and waits until it
// ends. Returns at once, silently, when it cannot be started. A secret given
// reaches the program beside its arguments (pf_launch_with_secret).
void launch_and_wait(const char *tool_path, const char *const args[], int nargs,
                     const char *secret = nullptr);
// True when a student's value may lead an argument of an outside program: it
// must not begin with "-" or "/", which programs read as an option.
bool safe_leading_value(const char *value);

// One launch of an outside program: its arguments and the console line that
// shows it, built together so that what is shown is what starts.
constexpr int LAUNCH_ARGS_MAX = 4;
constexpr int LAUNCH_TARGET_SIZE =
    6 + LOGIN_SIZE + PASSWORD_SIZE + ADDRESS_SIZE + LABEL_SIZE + DOMAIN_SIZE + 16;
struct launch_plan {
    const char *tool_path;   // quoted, as settings holds it
    const char *args[LAUNCH_ARGS_MAX];
    int nargs;
    const char *secret;      // what the program gets on a pipe, or null
    char target[LAUNCH_TARGET_SIZE];   // the page or the URL the program opens
    // The program and its arguments as the console shows them, the password
    // masked: "\"/usr/bin/chromium\" 10.0.0.7:8080".
    char shown[TOOL_PATH_SIZE + NAME_SIZE + LAUNCH_TARGET_SIZE + 16];
    char secret_text[PF_SECRET_MAX + 1];
};
// The browser opening host, followed by domain when it is not null (a host
// label, shown with a dot and the registration domain), then rest
// ("/wordpress", ":8080").
void browser_launch(launch_plan *l, const char *host, const char *domain, const char *rest);
// The SSH client with a new tab named r->name, logged in on port 8022 of
// r->address. Where the platform hands a secret on a pipe the password stays
// off the command line, which any local user could read, and goes on the
// pipe in the console's encoding; elsewhere the URL carries it, as the SSH
// client there expects. False, with nothing to launch, when the password has
// no form in the console's encoding (it is never handed over cut).
bool ssh_launch(launch_plan *l, const vm_values *r);
// Overwrites what a launch held of a password, in a way the compiler keeps.
void launch_wipe(launch_plan *l);
// The launch pause, then launch_and_wait, unless lead (the student's value that
// begins an argument; what names it for the console) fails safe_leading_value:
// then one console line says why and nothing starts. An empty lead is no option.
// opens says what the launch shows, for the line that tells how to go on.
// Returns false at the end of console input, and when the student has gone
// (student_gone_before): then nothing starts and the dialogue asks nothing more.
bool launch_after_pause(const launch_plan *l, const char *lead, const char *what,
                        const char *opens);
// How the first launch pause of a quick dialogue ended.
enum launch_step {
    STEP_WENT_ON,           // launched, or passed over with a line saying why
    STEP_STOPPED,           // the console's end, or the student gone: ask nothing more
    STEP_SUGGESTION_TAKEN,  // an empty line took the suggested verdict: nothing launched
};
// launch_after_pause with a suggested verdict (1 to 4, or 0 for none) that an
// empty line at the pause takes (await_launch_choice).
launch_step launch_after_choice(const launch_plan *l, const char *lead, const char *what,
                                const char *opens, int suggested);

// The atoi rule: leading blanks and a sign, digits up to the first other byte, 0 without digits.
int leading_number(const char *text);
// True for host labels joined by dots, without a leading or trailing dot.
bool valid_domain(const char *name);
// Sets settings.domain from GRADEWELL_DOMAIN (default netlab.example); a bad
// value ends the station with a clear message and status 1.
void read_domain_setting();
// Sets settings.option; a value outside 1 to 3 ends the station with status 1.
void read_option(const char *text);

// The fatal path of start-up and the accept loop: message and newline on
// standard error, the socket layer released, exit status 1.
[[noreturn]] void report_fatal(const char *message);
// report_fatal, with one detail line ("# " and the formatted text) after the message.
[[noreturn]] void report_fatal_detail(const char *message, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// One detail line on standard error: "# ", the formatted text (control bytes
// shown as '?'), a line end. For the line after a specified start-up error.
void report_detail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// ------------------------------------------------------------ the DNS link

constexpr int DNS_LINK_NO_SOCKET = -1;
constexpr int DNS_LINK_NO_CONNECT = -2;
// Connects the DNS link to settings.dns_addr/dns_port, waiting at most wait_ms
// (without limit when negative): 0 or a DNS_LINK_ code, with the system's
// reason in why (why_size bytes). Start-up calls it; a registration calls it
// again after the link was lost.
int dns_link_open(int wait_ms, char *why, std::size_t why_size);
// The DNS service's address as "a.b.c.d:port", in out (size bytes).
void dns_service_address(char *out, std::size_t size);
// Start-up, just after the link opened: a service that will not serve this
// station says so at once (or closes the link), never waiting to be asked.
// Shows one added line when it does; waits at most a moment otherwise.
void dns_link_check_refusal();
// startcheck.cpp. Start-up's looks, once the DNS link is open and the port
// listens, before the first student is let in: whether the
// service refuses this station, and whether this PC's resolver finds names
// under the registration domain as the service's DNS server does. One added
// line for each trouble found; each look bounded (2 s).
void check_at_start();
// GRADEWELL_RESOLVER_CHECK: on (the default) or off, which leaves out the look
// at this PC's resolver; any other value ends the station with status 1.
void read_start_check_setting();
