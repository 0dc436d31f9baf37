// What the station looks at for itself before a launch, and the pure pieces
// that read what it finds: the strict dotted quad, the HTTP response reader
// and the DNS message builder and reader. The pure pieces take byte buffers
// only, so their tests run on recorded exchanges.
//
//   evidence.cpp   the looks themselves, on the platform sockets, and the lines
//   http_look.cpp  a response: status line, Location, chunked body, whole or not
//   title.cpp      the page's <title> as a browser shows it: charset, references
//   dns_look.cpp   an A query and its answer, compressed names included
//   own_work.cpp   what each connection's looks showed, compared with the others'
//   shown.cpp      the printable form of a peer's bytes, and the dotted quad
//   side_by_side.cpp  all the looks of one check at once, and the suggestion line
//   grading.cpp    what the looks' results say of each part of a verdict
//   ssh_login.cpp  one login on the student's SSH server, by a client without a window;
//                  the host key alone, by a key exchange that logs in to nothing
#pragma once

#include <cstddef>
#include <cstdint>

// Each look: at most this long to connect, and this long in all.
constexpr int LOOK_CONNECT_MS = 2000;
constexpr int LOOK_TOTAL_MS = 3000;

// ----------------------------------------------------------------- settings

// Sets settings.evidence and the DNS server from GRADEWELL_EVIDENCE and
// GRADEWELL_DNS_SERVER; a value that is not valid ends the station with a
// clear message and status 1.
void read_evidence_settings();

// --------------------------------------------------------------- the looks

// Each shows one added console line with what it found and gives it to the
// grading record's evidence column; nothing when evidence is off. Lock held.
void show_page_by_address(const char *address);
void show_page_by_name(const char *label, const char *address);
void show_vm_page(const char *address);
void show_ssh_greeting(const char *address);

// True when the dialogue in progress got an own-work note that must keep the evidence
// from suggesting a verdict ("the same page as N others" does not). Lock held.
bool own_work_blocks_suggestion();

// ---------------------------------------------------------- printable texts

// Parses a strict dotted quad (four decimal numbers 0 to 255, no sign, blank or
// leading zero) of exactly len bytes into *addr, network order.
bool parse_dotted_quad(const char *text, std::size_t len, std::uint32_t *addr);
// "IP" or "IP:PORT" (port 1 to 65535, no leading zero); 53 when no port is given.
bool parse_dns_server(const char *text, std::uint32_t *addr, std::uint16_t *port);
// The dotted form of addr (network order) in out, at least 16 bytes.
void format_dotted_quad(std::uint32_t addr, char *out);

// Writes in's printable form into out (size bytes, zero-terminated): a byte
// below 0x20, 0x7F, or (unless cp949) any byte from 0x80 becomes \xNN; with
// cp949 a lead byte and its trail byte pass together. Stops before a character
// would take the shown text past max bytes, and then ends it with "...".
void show_printable(const char *in, std::size_t len, bool cp949, std::size_t max, char *out,
                    std::size_t size);

// ------------------------------------------------------------- HTTP reading

constexpr std::size_t HTTP_READ_MAX = 16384;  // bytes read of one response
constexpr std::size_t SHOWN_MAX = 60;         // bytes of a peer's text on a line
constexpr std::size_t SHOWN_SIZE = 4 * SHOWN_MAX + 8;
constexpr std::size_t LOCATION_SIZE = 256;

// ---------------------------------------------------------- the SSH login

enum ssh_login_outcome {
    SSH_LOGIN_ACCEPTED,     // the login and password were accepted
    SSH_LOGIN_REFUSED,      // the server refused them
    SSH_LOGIN_NO_ANSWER,    // ran out of its bound, or no clear answer: grades nothing
    SSH_LOGIN_NOT_CHECKED,  // this PC cannot log in without a window: grades nothing
};
constexpr int SSH_LOGIN_MS = 5000;
constexpr std::size_t HOST_KEY_SIZE = 128;
struct ssh_login_result {
    ssh_login_outcome outcome;
    char host_key[HOST_KEY_SIZE];  // the server's host key fingerprint, or empty
    char why[SHOWN_SIZE];          // printable words for the added line
};
// One login with the request's login and password on address port 8022, within
// SSH_LOGIN_MS; the password never on a command line or in the environment. Touches no
// shared state, so a check may run it on a thread of its own beside its other looks.
void look_ssh_login(const char *address, const char *login, const char *password,
                    ssh_login_result *out);

struct ssh_look;
// The host key of a server that greeted as SSH (look->greeting) and whose key
// no login gave: a key exchange that logs in to nothing, within LOOK_TOTAL_MS,
// into look->host_key. Adds nothing to the line. Any thread.
void look_ssh_host_key(const char *address, ssh_look *look);

// The bytes of one response so far. Kept apart from the summary so that each
// read only appends; the summary is made again from the whole.
struct http_reader {
    char data[HTTP_READ_MAX];
    std::size_t len;
    char body[HTTP_READ_MAX];  // scratch: the body without its chunk framing
    char text[HTTP_READ_MAX / 2 * 3 + 8];  // scratch: a code page 949 title in UTF-8
};

enum http_state {
    HTTP_INCOMPLETE,  // the status line or the headers are not all here yet
    HTTP_NOT_HTTP,    // the first bytes are no HTTP status line
    HTTP_HEADERS,     // status line and headers read; the title may follow
};

struct http_summary {
    http_state state;
    int code;                        // the status code, HTTP_HEADERS only
    char status[SHOWN_SIZE];         // the status line, printable
    char start[SHOWN_SIZE];          // HTTP_NOT_HTTP: the first bytes, printable
    bool has_location;
    char location[LOCATION_SIZE];    // as sent when it fits and is printable ASCII, else empty
    bool location_fits;
    bool title_found;                // the whole <title>...</title> has been read
    bool title_open;                 // a <title> tag has come, its </title> not yet
    char title[SHOWN_SIZE];          // as a browser shows it, code page 949, printable
    bool framed;                     // the headers tell where the body ends
    bool whole;                      // and it has all come (a body its status forbids: at once)
    bool encoded;                    // a Content-Encoding other than identity: title not read
    char encoding[SHOWN_SIZE];       // that Content-Encoding, printable
    std::size_t body_len;            // body bytes read, without chunk framing
    std::uint64_t body_digest;       // over those bytes
};

// ASCII case folding, as HTTP header names and values and HTML tags compare.
char http_lower(char c);
// Position of the first case-insensitive match of word in p[0..len), or len.
std::size_t http_find_word(const char *p, std::size_t len, const char *word);

void http_reader_reset(http_reader *r);
// Appends what fits of data; returns the count taken (0 once the reader is full).
std::size_t http_reader_feed(http_reader *r, const char *data, std::size_t len);
// Reads what has arrived so far.
void http_summarise(http_reader *r, http_summary *s);
// True when reading on cannot change the line: not HTTP, a redirect's
// headers, a compressed body, the whole body, or a full reader.
bool http_enough(const http_reader *r, const http_summary *s);
// A page's character set as its title is read: a label names one of two,
// or another, or there is none.
enum html_charset { HTML_CHARSET_NONE, HTML_CHARSET_UTF8, HTML_CHARSET_CP949, HTML_CHARSET_OTHER };
// The charset=LABEL in a Content-Type value or a <meta> tag's text.
html_charset html_charset_in(const char *text, std::size_t len);
// What the body's first len bytes (up to its title) are read as: UTF-8
// after a byte order mark, else what the header declared (UTF-8 or Korean),
// else a <meta> in its first 1024 bytes that names a Korean label; UTF-8
// otherwise.
html_charset html_page_charset(const char *body, std::size_t len, html_charset declared);
// Finds body's <title> and sets s's title fields from it: references decoded,
// white space folded, code page 949, printable, cut at a character.
void html_read_title(http_reader *r, const char *body, std::size_t len, html_charset declared,
                     http_summary *s);

// A redirect Location that stays on host (as sent in Host:) and port: its path
// in path (size bytes). An absolute path counts as the same host.
bool http_same_origin_path(const char *location, const char *host, int port, char *path,
                           std::size_t size);

// -------------------------------------------------------------- DNS reading

constexpr std::size_t DNS_MSG_MAX = 4096;
constexpr int DNS_ADDRS_MAX = 4;

// Writes an A query (class IN, recursion desired) for name with id into out.
// Returns its length, or -1 when name is no DNS name or out is too small.
int dns_build_query(const char *name, std::uint16_t id, unsigned char *out, std::size_t size);

enum dns_state {
    DNS_NOT_ANSWER,  // another id, or not a response: wait on for the answer
    DNS_MALFORMED,   // the answer to this query, but not a well-formed message
    DNS_TRUNCATED,   // the answer did not fit a datagram: ask again over TCP
    DNS_ANSWERED,    // rcode and the A records of the answer section
};

struct dns_answer {
    dns_state state;
    int rcode;
    int count;
    std::uint32_t addrs[DNS_ADDRS_MAX];  // network order
};

void dns_read_answer(const unsigned char *msg, std::size_t len, std::uint16_t id, dns_answer *out);
// The name of a response code, "NXDOMAIN"; "RCODE n" for one without a name (buf 16 bytes).
const char *dns_rcode_name(int rcode, char *buf);

// ------------------------------------------------------ what the looks saw

// Each look keeps what it saw as data, beside the line it shows, so that the
// grading (grading.cpp) and the comparison with other students read the same
// facts the operator reads. A look touches nothing but its own struct, so the
// looks of one check can run side by side.

constexpr std::size_t LOOK_LINE_SIZE = 1000;

// The evidence line of one look, "evidence: " and all, put together piece by
// piece; a piece that does not fit is dropped whole.
struct look_line {
    char text[LOOK_LINE_SIZE];
    std::size_t len;
};

// One page fetched, with the one redirect on the same host and port followed.
struct page_seen {
    bool looked;           // a GET was tried: the address was one to look at
    bool timed_out;        // a connect or a read ran out of its bound
    bool refused;          // the first connection was refused
    int code;              // the last status line's code; 0 without one
    bool title_found;      // the last response's whole <title> came
    char title[SHOWN_SIZE];
    bool whole;            // all its body came (or all the read holds), and not encoded
    std::size_t body_len;  // the last response's body bytes read, without framing
    std::uint64_t body_digest;  // over them, to tell this page from others
    http_reader reader;    // the last response's bytes
};

// The page by address, and the virtual machine's page on 8080.
struct page_look {
    look_line line;
    page_seen page;
};

enum name_answer {
    NAME_NOT_LOOKED,          // no label, or no DNS name
    NAME_NO_ANSWER,           // no clear answer: silence, a failure, a malformed reply
    NAME_NOT_REGISTERED,      // NXDOMAIN, or no A record
    NAME_REGISTERED_ADDRESS,  // the first address is the registered one
    NAME_OTHER_ADDRESS,       // it is another (or the registered one is no dotted quad)
};

// The registered host name: what it resolves to, then the page by name.
struct name_look {
    look_line line;
    name_answer answer;
    bool timed_out;        // the lookup ran out of its bound
    bool practical_dns;    // asked on GRADEWELL_DNS_SERVER, not the system's resolver
    std::uint32_t found;   // the first address, network order
    page_seen page;        // looked only at the registered address's name
};

enum greeting_seen {
    GREETING_NOT_LOOKED,
    GREETING_SSH,          // a whole line beginning "SSH-"
    GREETING_OTHER,        // anything else, or no whole line
};

// The virtual machine's SSH server: its greeting, and under quick one login.
struct ssh_look {
    look_line line;
    greeting_seen greeting;
    bool timed_out;        // the connect or the greeting ran out of its bound
    bool login_tried;
    ssh_login_result login;
    char host_key[HOST_KEY_SIZE];  // from the login, else the key exchange alone; or empty
};

// All the looks of one check, made side by side (quick).
struct web_looks {
    page_look by_address;
    name_look by_name;
};
struct vm_looks {
    page_look page;
    ssh_look ssh;
};

// The looks one by one, each filling its struct and printing nothing. Any
// thread; each touches only its own struct.
void look_page_by_address(const char *address, page_look *out);
void look_page_by_name(const char *label, const char *address, name_look *out);
void look_vm_page(const char *address, page_look *out);
void look_ssh_greeting(const char *address, ssh_look *out);

// A look's line as an added console line, and into the record's evidence
// column. Lock held.
void show_look_line(const look_line *line);

// Every look of a "$2" (both pages) or an approved "$3" (its page, its SSH
// greeting and one login), side by side, so the dialogue waits no longer
// than the longest look; then their lines in order. The results stay valid
// until the next check's looks. Lock held.
const web_looks *look_at_web_server(const char *label, const char *address);
const vm_looks *look_at_vm(const char *address, const char *login, const char *password);

// ------------------------------------------------------------ own work

// Each compares what a look of the dialogue in progress saw with what the
// run's other connections showed, adds its notes to the look's line ("own
// work: ..." names the other connection by client ID and student name), and
// keeps what this connection showed. The first of a check's calls starts its
// own_work_blocks_suggestion afresh. Lock held.
void own_work_page_by_address(page_look *look, const char *address);
void own_work_vm_page(page_look *look, const char *address);
void own_work_vm_ssh(ssh_look *look);
// A registration of address that went through for client_id. Lock held.
void own_work_registered(int client_id, const char *address);
// Forgets the run's connections (tests only).
void own_work_reset();

// ------------------------------------------------------------- the grading

// What a look says of the part of a verdict it looked at: only what it saw
// counts, and a look that saw no clear yes or no says nothing.
enum part_grade { PART_UNSEEN, PART_PASSED, PART_FAILED };

constexpr std::size_t GRADE_WHY_SIZE = 200;

// Each grades its part and says why in words (why, GRADE_WHY_SIZE bytes).
part_grade grade_page_by_address(const page_look *look, char *why);
part_grade grade_page_by_name(const name_look *look, char *why);
part_grade grade_vm_page(const page_look *look, char *why);
part_grade grade_ssh_login(const ssh_look *look, char *why);

constexpr std::size_t SUGGESTION_WHY_SIZE = 2 * GRADE_WHY_SIZE + 64;

// A verdict the evidence suggests, when it graded every part and nothing
// keeps it from suggesting; else 0, and why says what stood in the way.
struct suggestion {
    int verdict;
    char why[SUGGESTION_WHY_SIZE];
};
// own_work_blocks: an own-work note that must keep the evidence quiet.
void suggest_web_verdict(const web_looks *looks, bool own_work_blocks, suggestion *out);
void suggest_vm_verdict(const vm_looks *looks, bool own_work_blocks, suggestion *out);

// The suggestion as one added line, with the keys that take it, or why
// there is none; labels name the verdicts 1 to 4 as the verdict prompt does.
// Lock held.
void show_suggestion(const suggestion *s, const char *const labels[4]);
