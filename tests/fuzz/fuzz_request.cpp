// Fuzzes one request chunk through dispatch_request and the three handlers.
//
// The student's connection, the operator console and the launcher are in
// memory (station_io); the DNS link is real, to a small service on 127.0.0.1
// that a thread of this process runs, because registration talks to the link
// directly.
//
// Input: [option] [client ID] [chunk length] [DNS reply length] chunk, DNS
// reply, console script.
//   option          byte % 3 + 1
//   client ID       byte % 50
//   chunk length    byte % 100 + 1 (cut to what the input still holds, at least 1)
//   DNS reply       0 bytes: the service closes the link instead of answering
//
// The console never ends: after the script it yields "n\n1\n" for ever, which
// ends every launch pause and every verdict prompt. end_dialogue would end the
// process at the end of console input, so that end is never reached;
// console_reset() before each run forgets what the last one left unread.
//
// After each run, abort() on a broken invariant: every record field keeps its
// zero byte within its size; a handled request got exactly one reply (one of
// its handler's texts, with its zero byte), an ignored one none; the station
// lock is free; the fields hold the request's tokens, or are empty when one did
// not fit or the request was unfit (a control byte other than blank and tab,
// or not well-formed code page 949: then the handler's failure text, nothing
// launched or sent); launches never get a student's value as an option; what reached the
// DNS service is the record's label, a blank and its address; "ok" only after a
// DNS reply of 0. For "$3" with a password the run is repeated with another
// password of the same length: the console must show exactly the same text.

#include "fuzz_support.h"

#include "pf_process.h"
#include "pf_text.h"
#include "pf_thread.h"
#include "protocol.h"
#include "station.h"
#include "texts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

const pf_socket STUDENT = 7;
const char BROWSER[] = "/fuzz/browser";
const char SSH_CLIENT[] = "/fuzz/ssh";
const char DOMAIN[] = "netlab.example";

// ------------------------------------------------------------ in-memory room

struct room {
    const std::uint8_t *script;
    std::size_t script_len;
    std::size_t pos;
    std::string out;                            // standard output and error together
    std::vector<std::string> replies;           // every send to the student
    std::vector<std::vector<std::string>> launches;  // path, then arguments
};
room the_room;

int fake_getc()
{
    static const char tail[] = "n\n1\n";
    room *r = &the_room;
    std::size_t i = r->pos++;
    if (i < r->script_len)
        return r->script[i];
    return static_cast<unsigned char>(tail[(i - r->script_len) % 4]);
}

void fake_write(int, const char *text, std::size_t len)
{
    if (the_room.out.size() < 1 << 20)
        the_room.out.append(text, len);
}

int fake_send(pf_socket s, const void *buf, std::size_t len)
{
    FUZZ_CHECK(s == STUDENT);
    the_room.replies.emplace_back(static_cast<const char *>(buf), len);
    return static_cast<int>(len);
}

// A secret handed on beside the arguments is kept as one more entry, "fd3:"
// and the secret, so that the expected launches say where the password went.
int fake_launch(const char *path, const char *const args[], int nargs, const char *secret)
{
    std::vector<std::string> l{path};
    for (int i = 0; i < nargs; i++)
        l.emplace_back(args[i]);
    if (secret != nullptr)
        l.push_back(std::string("fd3:") + secret);
    the_room.launches.push_back(l);
    return 0;
}

// ------------------------------------------------------- the DNS service

struct dns_service {
    pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
    std::string reply;                 // empty: close the link
    std::vector<std::string> received; // commands of this run
    int listener = -1;
};
dns_service dns;

void serve_dns_link(int conn)
{
    char buf[512];
    for (;;) {
        ssize_t n = recv(conn, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        pthread_mutex_lock(&dns.guard);
        dns.received.emplace_back(buf, static_cast<std::size_t>(n));
        std::string reply = dns.reply;
        pthread_mutex_unlock(&dns.guard);
        if (reply.empty())
            break;
        if (send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) < 0)
            break;
    }
    close(conn);
}

void *run_dns_service(void *)
{
    for (;;) {
        int conn = accept(dns.listener, nullptr, nullptr);
        if (conn >= 0)
            serve_dns_link(conn);
    }
    return nullptr;
}

void start_dns_service()
{
    dns.listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    FUZZ_CHECK(bind(dns.listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0);
    FUZZ_CHECK(listen(dns.listener, 4) == 0);
    FUZZ_CHECK(getsockname(dns.listener, reinterpret_cast<sockaddr *>(&sa), &len) == 0);
    settings.dns_addr = htonl(INADDR_LOOPBACK);
    settings.dns_port = ntohs(sa.sin_port);
    pthread_t t;
    FUZZ_CHECK(pthread_create(&t, nullptr, run_dns_service, nullptr) == 0);
    pthread_detach(t);
}

// ------------------------------------------------------------- invariants

// The reference for a request the handlers refuse without asking.
bool unfit(const char *text)
{
    std::size_t len = std::strlen(text);
    for (std::size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0x7F || (c < 0x20 && c != '\t' && c != ' '))
            return true;
    }
    return !pf_cp949_valid(text, len);
}

// The failure text each handler gives an unfit request.
std::string failure_text(char kind)
{
    if (kind == '1')
        return "error: DNS name or IP address is bad. try another value.";
    if (kind == '2')
        return TEXT_WEB_FALLBACK;
    return "\n error:Virtual Machine data is bad. try another value.\n";
}

// The reference for "the DNS reply counts as registered": white space, an
// optional sign, then a run of digits that are all zeros.
bool reply_means_registered(const std::string &r)
{
    std::size_t i = 0;
    while (i < r.size() && fuzz_is_space(static_cast<unsigned char>(r[i])))
        i++;
    if (i < r.size() && (r[i] == '+' || r[i] == '-'))
        i++;
    std::size_t digits = 0;
    for (; i < r.size() && r[i] >= '0' && r[i] <= '9'; i++, digits++) {
        if (r[i] != '0')
            return false;
    }
    return digits > 0;
}

void check_records()
{
    for (const client_record &r : client_records) {
        FUZZ_CHECK(fuzz_terminated(r.registration.name, NAME_SIZE));
        FUZZ_CHECK(fuzz_terminated(r.registration.label, LABEL_SIZE));
        FUZZ_CHECK(fuzz_terminated(r.registration.address, ADDRESS_SIZE));
        FUZZ_CHECK(fuzz_terminated(r.vm.name, NAME_SIZE));
        FUZZ_CHECK(fuzz_terminated(r.vm.address, ADDRESS_SIZE));
        FUZZ_CHECK(fuzz_terminated(r.vm.login, LOGIN_SIZE));
        FUZZ_CHECK(fuzz_terminated(r.vm.password, PASSWORD_SIZE));
        FUZZ_CHECK(fuzz_terminated(r.student, NAME_SIZE));
    }
}

bool one_of(const std::string &text, const std::vector<std::string> &texts)
{
    for (const std::string &t : texts) {
        if (text == t)
            return true;
    }
    return false;
}

std::vector<std::string> replies_of(char kind)
{
    if (kind == 'R')
        return {"error: <mode 3> ONLY permitted for now. try again."};
    if (kind == '1')
        return {"ok: your name is registered in DNS database.",
                "error: DNS name or IP address is bad. try another value."};
    if (kind == '2')
        return {TEXT_WEB_VERDICT_1, TEXT_WEB_VERDICT_2, TEXT_WEB_VERDICT_3, TEXT_WEB_VERDICT_4,
                TEXT_WEB_FALLBACK};
    const std::string ok = "\n ok: your VM is registered in database.\n";
    return {"\n error:Virtual Machine data is bad. try another value.\n", ok + TEXT_VM_VERDICT_1,
            ok + TEXT_VM_VERDICT_2, ok + TEXT_VM_VERDICT_3, ok + TEXT_VM_VERDICT_4};
}

// The one reply: its text, then exactly one zero byte at its end.
void check_reply(char kind)
{
    FUZZ_CHECK(the_room.replies.size() == 1);
    const std::string &wire = the_room.replies[0];
    FUZZ_CHECK(!wire.empty() && wire.size() <= PROTO_REPLY_SIZE && wire.back() == '\0');
    std::string text = wire.substr(0, wire.size() - 1);
    FUZZ_CHECK(text.find('\0') == std::string::npos);
    FUZZ_CHECK(one_of(text, replies_of(kind)));
}

// Fields hold the request's tokens 1 to n, or all are empty when one did not
// fit or a value was not valid.
void check_fields(const char *text, char *const fields[], const int sizes[], int n,
                  bool valid = true)
{
    fuzz_tokens t;
    fuzz_split(text, &t);
    bool fits = valid && !unfit(text);
    for (int i = 0; i < n; i++)
        fits = fits && (i + 1 >= t.count || t.len[i + 1] < static_cast<std::size_t>(sizes[i]));
    for (int i = 0; i < n; i++) {
        if (fits)
            FUZZ_CHECK(fuzz_field_is_token(fields[i], text, &t, i + 1));
        else
            FUZZ_CHECK(fields[i][0] == '\0');
    }
}

bool leads_as_option(const std::string &arg)
{
    return !arg.empty() && (arg[0] == '-' || arg[0] == '/');
}

// The launches a dialogue must have made, in order: each is skipped only when
// its leading student value would read as an option. An unfit request makes none.
std::vector<std::vector<std::string>> expected_launches(const char *text, char kind,
                                                        const client_record *rec)
{
    const registration_values *reg = &rec->registration;
    const vm_values *r = &rec->vm;
    std::vector<std::vector<std::string>> want;
    bool approved = !the_room.replies.empty() && the_room.replies[0].compare(0, 4, "\n ok") == 0;
    if (kind == '2' && !unfit(text)) {
        if (!leads_as_option(reg->address))
            want.push_back({BROWSER, std::string(reg->address) + "/wordpress"});
        if (!leads_as_option(reg->label))
            want.push_back({BROWSER, std::string(reg->label) + "." + DOMAIN + "/wordpress"});
    } else if (kind == '3' && approved) {
        if (!leads_as_option(r->address))
            want.push_back({BROWSER, std::string(r->address) + ":8080"});
        if (!leads_as_option(r->name) && pf_secret_on_pipe())
            want.push_back({SSH_CLIENT, "-newtab", r->name, "-url",
                            std::string("ssh://") + r->login + "@" + r->address + ":8022",
                            std::string("fd3:") + r->password});
        else if (!leads_as_option(r->name))
            want.push_back({SSH_CLIENT, "-newtab", r->name, "-url",
                            std::string("ssh://") + r->login + ":" + r->password + "@" +
                                r->address + ":8022"});
    }
    return want;
}

// No student value reaches a program as an option.
void check_launches(const char *text, char kind, const client_record *r)
{
    for (const std::vector<std::string> &l : the_room.launches) {
        FUZZ_CHECK(l.size() >= 2 && (l[0] == BROWSER || l[0] == SSH_CLIENT));
        if (l[0] == BROWSER)
            FUZZ_CHECK(!leads_as_option(l[1]) || l[1] == "/wordpress");
        else
            FUZZ_CHECK(l.size() == (pf_secret_on_pipe() ? 6u : 5u) && !leads_as_option(l[2]));
    }
    FUZZ_CHECK(the_room.launches == expected_launches(text, kind, r));
}

// A label given must be a DNS label, or all three fields stay empty.
bool label_valid(const char *text)
{
    fuzz_tokens t;
    fuzz_split(text, &t);
    if (t.count < 3)
        return true;
    const char *label = text + t.start[2];
    std::size_t len = t.len[2];
    if (len > 63 || label[0] == '-' || label[len - 1] == '-')
        return false;
    for (std::size_t i = 0; i < len; i++) {
        char c = label[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-'))
            return false;
    }
    return true;
}

void check_registration(const char *text, registration_values *r)
{
    char *const fields[] = {r->name, r->label, r->address};
    const int sizes[] = {NAME_SIZE, LABEL_SIZE, ADDRESS_SIZE};
    check_fields(text, fields, sizes, 3, label_valid(text));
    pthread_mutex_lock(&dns.guard);
    std::vector<std::string> got = dns.received;
    std::string dns_reply = dns.reply;
    pthread_mutex_unlock(&dns.guard);
    FUZZ_CHECK(got.size() <= (unfit(text) ? 0u : 1u));
    if (!got.empty())
        FUZZ_CHECK(got[0] == std::string(r->label) + " " + r->address + std::string(1, '\0'));
    bool ok = the_room.replies[0].compare(0, 3, "ok:") == 0;
    if (ok)
        FUZZ_CHECK(got.size() == 1 && reply_means_registered(dns_reply));
}

// --------------------------------------------------------------- one run

struct run_input {
    int option;
    int client_id;
    std::string chunk;
    std::string dns_reply;
    const std::uint8_t *script;
    std::size_t script_len;
};

bool parse_input(const std::uint8_t *data, std::size_t size, run_input *in)
{
    if (size < 5)
        return false;
    in->option = data[0] % 3 + 1;
    in->client_id = data[1] % MAX_CLIENTS;
    std::size_t chunk_len = data[2] % PROTO_STATION_RECV_MAX + 1;
    std::size_t dns_len = data[3] % (PROTO_STATION_RECV_MAX + 1);
    data += 4;
    size -= 4;
    chunk_len = chunk_len < size ? chunk_len : size;
    in->chunk.assign(reinterpret_cast<const char *>(data), chunk_len);
    data += chunk_len;
    size -= chunk_len;
    dns_len = dns_len < size ? dns_len : size;
    in->dns_reply.assign(reinterpret_cast<const char *>(data), dns_len);
    in->script = data + dns_len;
    in->script_len = size - dns_len;
    return true;
}

// What the dispatcher must do with text: 0 ignore, else the command's second character.
char expected_kind(const char *text, int option)
{
    fuzz_tokens t;
    fuzz_split(text, &t);
    if (t.count == 0 || text[t.start[0]] != '$')
        return 0;
    char second = t.len[0] > 1 ? text[t.start[0] + 1] : '\0';
    if (option == 3)
        return second == '3' ? '3' : 'R';
    return (second == '1' || second == '2' || second == '3') ? second : 0;
}

// Runs dispatch_request on a fresh console; the chunk buffer is exactly 101
// bytes on the heap, so a write past the zero byte's place is caught.
void dispatch_once(const run_input *in, const std::string &chunk)
{
    the_room = room{};
    the_room.script = in->script;
    the_room.script_len = in->script_len;
    console_reset();
    dialogue_reset();
    pthread_mutex_lock(&dns.guard);
    dns.reply = in->dns_reply;
    dns.received.clear();
    pthread_mutex_unlock(&dns.guard);
    settings.option = in->option;
    char *buf = new char[PROTO_STATION_RECV_MAX + 1];
    std::memcpy(buf, chunk.data(), chunk.size());
    dispatch_request(buf, static_cast<int>(chunk.size()), in->client_id, STUDENT);
    delete[] buf;
    FUZZ_CHECK(!pf_lock_held());
    FUZZ_CHECK(!console_closed());
}

// The same chunk with another password of the same length (token 5 of text).
std::string other_password(const std::string &chunk, const char *text)
{
    fuzz_tokens t;
    fuzz_split(text, &t);
    std::string other = chunk;
    for (std::size_t i = t.start[4]; i < t.start[4] + t.len[4]; i++)
        other[i] = other[i] == 'A' ? 'B' : 'A';
    return other;
}

void check_run(const run_input *in, const char *text, char kind)
{
    check_records();
    if (kind == 0) {
        FUZZ_CHECK(the_room.replies.empty() && the_room.out.empty() && the_room.launches.empty());
        return;
    }
    check_reply(kind);
    client_record *r = &client_records[in->client_id];
    if (kind == 'R') {
        FUZZ_CHECK(the_room.out.empty() && the_room.launches.empty());
    } else if (kind == '1') {
        check_registration(text, &r->registration);
    } else if (kind == '3') {
        char *const fields[] = {r->vm.name, r->vm.address, r->vm.login, r->vm.password};
        const int sizes[] = {NAME_SIZE, ADDRESS_SIZE, LOGIN_SIZE, PASSWORD_SIZE};
        check_fields(text, fields, sizes, 4);
    }
    if (kind != 'R' && unfit(text))
        FUZZ_CHECK(the_room.replies[0] == failure_text(kind) + std::string(1, '\0'));
    check_launches(text, kind, r);
}

// The student is always there: every dialogue is run.
bool fake_peer_gone(pf_socket)
{
    return false;
}

void initialise()
{
    FUZZ_CHECK(pf_net_start() == 0);
    station_io.console_getc = fake_getc;
    station_io.console_write = fake_write;
    station_io.send_all = fake_send;
    station_io.launch = fake_launch;
    station_io.peer_gone = fake_peer_gone;
    std::snprintf(settings.browser_path, TOOL_PATH_SIZE, "\"%s\"", BROWSER);
    std::snprintf(settings.ssh_client_path, TOOL_PATH_SIZE, "\"%s\"", SSH_CLIENT);
    std::snprintf(settings.domain, DOMAIN_SIZE, "%s", DOMAIN);
    start_dns_service();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static bool ready = false;
    if (!ready) {
        initialise();
        ready = true;
    }
    run_input in;
    if (!parse_input(data, size, &in))
        return 0;
    std::string text = in.chunk.c_str();  // the request: up to the first zero byte
    char kind = expected_kind(text.c_str(), in.option);
    dispatch_once(&in, in.chunk);
    check_run(&in, text.c_str(), kind);

    fuzz_tokens t;
    fuzz_split(text.c_str(), &t);
    if (kind == '3' && t.count >= 5 && !unfit(text.c_str())) {
        std::string shown = the_room.out;
        dispatch_once(&in, other_password(in.chunk, text.c_str()));
        FUZZ_CHECK(the_room.out == shown);
    }
    return 0;
}
