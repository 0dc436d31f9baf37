// dnsregd: command line, settings and start-up; then the station link runs
// on the main thread for the life of the process.
#include "dnsregd.h"

#include <arpa/inet.h>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Turns the command line into one settings record, opens the station link's listening socket,
// starts either the own zone or the signed-update client, and prints a single ready line before
// serving. Each mode's start function writes the beginning of that line into a shared buffer and
// append_ready_tail extends it. A failure on the way ends the process with status 1, so a later
// step can rely on the earlier ones having succeeded.
constexpr const char *DEFAULT_DOMAIN = "netlab.example";

const char USAGE[] =
    "usage: dnsregd [-a station]... [-d domain] [-q dns-port] [-t ttl] [-z zonefile] address port\n"
    "       dnsregd -s server[:port] -k keyfile [-n keyname] [-a station]... [-d domain] [-t ttl]\n"
    "               [-w seconds] address port\n"
    "       dnsregd --help | --version\n"
    "  address port   where the station's DNS link connects (port 0: any free port)\n"
    "  -a station     take the station link only from this IPv4 address; repeat for more\n"
    "                 (default: loopback only, 127.0.0.0/8)\n"
    "  -d domain      registration domain (default: GRADEWELL_DOMAIN, else netlab.example)\n"
    "  -q dns-port    own zone (the default mode): answer DNS queries for the domain on this\n"
    "                 UDP and TCP port of address (default 53; 0: any free port)\n"
    "  -s server      real server: send TSIG-signed updates to this IPv4 address (port 53)\n"
    "  -k keyfile     the TSIG key (hmac-sha256), in BIND's key-file format\n"
    "  -n keyname     which key of the file (default: its first)\n"
    "  -t ttl         TTL of the registered A records in seconds (default 60)\n"
    "  -w seconds     how long to wait for the server's answer, 1 to 20 (default 5)\n"
    "  -z zonefile    own zone: keep the registrations in this file, loaded at start and\n"
    "                 replaced after each change (default: in memory only)\n";

// Joins the two texts with nothing between them, so the caller puts the space or colon at the end
// of what or at the start of detail.
[[noreturn]] void die(const char *what, const char *detail)
{
    std::fprintf(stderr, "dnsregd: %s%s\n", what, detail);
    std::exit(1);
}

[[noreturn]] void usage_error(const char *what)
{
    std::fprintf(stderr, "dnsregd: %s\n%s", what, USAGE);
    std::exit(1);
}

// A decimal number of at most 9 digits within [min, max], else -1.
long number(const char *s, long min, long max)
{
    // Requiring digits alone refuses what strtol would let through: "+5", " 5" and "5x" all give
    // -1. Nine digits reach at most 999999999, which fits even a 32-bit long, so the conversion
    // cannot overflow.
    std::size_t len = std::strlen(s);
    if (len == 0 || len > 9 || std::strspn(s, "0123456789") != len)
        return -1;
    long v = std::strtol(s, nullptr, 10);
    return v < min || v > max ? -1 : v;
}

// Takes a length so that the part of an argument before a colon can be checked without copying it.
// The result is in network order, as the socket calls and inet_ntop expect.
std::uint32_t address_arg(const char *s, std::size_t len, const char *what)
{
    std::uint32_t addr = 0;
    if (dr_check_address(s, len, &addr))
        usage_error(what);
    return addr;
}

void server_arg(dr_settings *st, const char *arg)
{
    const char *colon = std::strchr(arg, ':');
    std::size_t len = colon ? std::size_t(colon - arg) : std::strlen(arg);
    st->server_addr = address_arg(arg, len, "-s needs an IPv4 address in dotted form");
    st->server_port = colon ? int(number(colon + 1, 1, 65535)) : 53;
    if (st->server_port < 0)
        usage_error("the port after -s server: must be 1 to 65535");
    st->real_server = true;
}

void allowed_arg(dr_settings *st, const char *arg)
{
    // Tested before the store, so the index stays below DR_ALLOWED_MAX. A repeated address takes a
    // slot of its own.
    if (st->allowed_count == DR_ALLOWED_MAX)
        usage_error("more than 16 -a station addresses");
    st->allowed[st->allowed_count++] =
        address_arg(arg, std::strlen(arg), "-a needs a station's IPv4 address in dotted form");
}

// Text options keep pointers into argv, which lives as long as the process. Apart from -a, which
// accumulates, a repeated option replaces its earlier value.
void option_arg(dr_settings *st, int opt, const char *arg, const char **domain)
{
    switch (opt) {
    case 'a': allowed_arg(st, arg); break;
    case 'z': st->zone_path = arg; break;
    case 'd': *domain = arg; break;
    case 'q': st->dns_port = int(number(arg, 0, 65535)); break;
    case 's': server_arg(st, arg); break;
    case 'k': st->key_path = arg; break;
    case 'n': st->key_name = arg; break;
    // A refused number comes back as -1 and turns into 4294967295 here; the largest accepted TTL
    // is 604800, so the two cannot be confused.
    case 't': st->ttl = std::uint32_t(number(arg, 0, 604800)); break;
    case 'w': st->wait_seconds = int(number(arg, 1, 20)); break;
    case 'h': std::fputs(USAGE, stdout); std::exit(0);
    case ':': usage_error("an option lacks its value");
    default: usage_error("unknown option");
    }
    // One test after the switch serves all the numeric options: the defaults are in range, so a
    // bad value here can only come from the option just read.
    if (st->dns_port < 0 || st->ttl == std::uint32_t(-1) || st->wait_seconds < 0)
        usage_error("a number is out of its range");
}

// The domain from -d, else GRADEWELL_DOMAIN (even when empty), else the default.
void domain_setting(dr_settings *st, const char *from_option)
{
    const char *env = std::getenv("GRADEWELL_DOMAIN");
    const char *d = from_option ? from_option : env ? env : DEFAULT_DOMAIN;
    const char *why = dr_check_domain(d);
    if (why)
        die(from_option ? "the domain of -d " : "GRADEWELL_DOMAIN ", why);
    std::snprintf(st->domain, sizeof st->domain, "%s", d);
}

// --help and --version, as the only argument, answer on standard output.
void answer_help_or_version(int argc, char **argv)
{
    if (argc != 2)
        return;
    if (std::strcmp(argv[1], "--help") == 0) {
        std::fputs(USAGE, stdout);
        std::exit(0);
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("dnsregd %s\n", DR_VERSION);
        std::exit(0);
    }
}

void parse_command_line(dr_settings *st, int argc, char **argv)
{
    answer_help_or_version(argc, argv);
    *st = dr_settings{};
    st->dns_port = 53;
    st->ttl = 60;
    st->wait_seconds = 5;
    const char *domain = nullptr;
    bool dns_port_given = false;
    bool wait_given = false;
    opterr = 0;   // our own message instead of getopt's, which names the program by its path
    for (int opt; (opt = getopt(argc, argv, ":a:d:q:s:k:n:t:w:z:h")) != -1;) {
        option_arg(st, opt, optarg, &domain);
        dns_port_given = dns_port_given || opt == 'q';
        wait_given = wait_given || opt == 'w';
    }
    if (argc - optind != 2)
        usage_error("needs the address and the port of the station link");
    st->listen_addr = address_arg(argv[optind], std::strlen(argv[optind]),
                                  "the address must be an IPv4 address in dotted form");
    st->link_port = int(number(argv[optind + 1], 0, 65535));
    if (st->link_port < 0)
        usage_error("the port must be 0 to 65535");
    if (st->real_server != (st->key_path != nullptr))
        usage_error("-s and -k go together");
    if (st->real_server && dns_port_given)
        usage_error("-q is for the own zone, not with -s");
    if (st->real_server && st->zone_path)
        usage_error("-z is for the own zone, not with -s");
    // Options of the other mode would be taken and silently do nothing.
    if (!st->real_server && wait_given)
        usage_error("-w is for a real server (with -s and -k), not the own zone");
    if (!st->real_server && st->key_name)
        usage_error("-n is for a real server (with -s and -k), not the own zone");
    if (st->zone_path && st->zone_path[0] == '\0')
        usage_error("-z needs a file name");
    domain_setting(st, domain);
    // The own zone's SOA names its keeper as hostmaster.<domain>, the longest
    // of its names, which must be a name too.
    constexpr std::size_t soa_room = DR_NAME_MAX - std::size_t(sizeof "hostmaster." - 1);
    if (!st->real_server && std::strlen(st->domain) > soa_room) {
        char why[160];
        std::snprintf(why, sizeof why,
                      " is %zu characters: the own zone's SOA names hostmaster.<domain>, so "
                      "the domain may have at most %zu", std::strlen(st->domain), soa_room);
        die(domain ? "the domain of -d" : "GRADEWELL_DOMAIN", why);
    }
}

// TCP and UDP query sockets on one port; when the port is 0 the system picks
// the TCP port and UDP must get the same one, so a few picks are tried.
int open_query_sockets(const dr_settings *st, int *udp, int *tcp)
{
    char err[128] = "";
    for (int attempt = 0; attempt < 32; ++attempt) {
        *tcp = dr_tcp_listen(st->listen_addr, st->dns_port, err, sizeof err);
        if (*tcp < 0)
            die("DNS queries over TCP: ", err);
        // Asks the socket rather than the settings, since with port 0 only the socket knows which
        // port was picked.
        int port = dr_local_port(*tcp);
        *udp = dr_udp_bind(st->listen_addr, port, err, sizeof err);
        if (*udp >= 0)
            return port;
        // Without this close, each failed attempt would leak a descriptor and keep its port taken.
        close(*tcp);
        // A fixed port would only be tried again unchanged, so just port 0 goes round for another
        // pick.
        if (st->dns_port != 0)
            break;
    }
    die("DNS queries over UDP: ", err);
}

// The query threads start last, because they answer from the table and the zone records as soon as
// they run.
void start_own_zone(const dr_settings *st, char *ready, std::size_t size)
{
    int udp = -1;
    int tcp = -1;
    int port = open_query_sockets(st, &udp, &tcp);
    // Sets the serial from the clock, so it has to precede the load: afterwards it would overwrite
    // any serial set there.
    dr_table_start();
    char err[PATH_MAX + 2 * DR_DOMAIN_SIZE + 160];
    if (st->zone_path && dr_zonefile_load(st->zone_path, st->domain, err, sizeof err) != 0)
        die(err, "");
    // The name server's name leads to where the zone is asked.
    if (dr_zone_start(st->domain, st->ttl, st->listen_addr) != 0)
        die("cannot make the zone's SOA and NS records for ", st->domain);
    if (dr_serve_start(udp, tcp) != 0)
        die("cannot start the query threads", "");
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &st->listen_addr, addr, sizeof addr);
    std::snprintf(ready, size, "own zone %s, DNS queries on %s:%d (UDP and TCP)", st->domain, addr, port);
}

// The zone file, when there is one, goes last: its path may hold any text.
void append_ready_tail(const dr_settings *st, char *ready, std::size_t size)
{
    char allowed[DR_ALLOWED_MAX * 16 + 32];
    dr_allowed_text(st, allowed, sizeof allowed);
    // Appends at the terminator, so the mode's start function must have filled the buffer first.
    std::size_t n = std::strlen(ready);
    std::snprintf(ready + n, size - n, ", stations allowed from %s", allowed);
    if (st->zone_path) {
        n = std::strlen(ready);
        std::size_t count = dr_zonefile_count();
        std::snprintf(ready + n, size - n, ", zone file %s (%zu name%s)", st->zone_path, count,
                      count == 1 ? "" : "s");
    }
}

void start_real_server(const dr_settings *st, char *ready, std::size_t size)
{
    static dr_key key;
    char err[DR_KEY_NAME_SIZE + 128];
    // The second call runs only if the key was read, and err holds the message of whichever
    // failed.
    if (dr_key_read(st->key_path, st->key_name, &key, err, sizeof err) != 0 ||
        dr_update_start(st, &key, err, sizeof err) != 0)
        die(err, "");
    // Must follow dr_update_start, which reads the secret. Unlike a plain memset, this wipe is not
    // dropped as a dead store; key.name stays for the ready line.
    explicit_bzero(key.secret, sizeof key.secret);   // the resolver keeps its own copy
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &st->server_addr, addr, sizeof addr);
    std::snprintf(ready, size, "updates of zone %s to %s:%d with key %s", st->domain, addr,
                  st->server_port, key.name);
}

} // namespace

int main(int argc, char **argv)
{
    static dr_settings st;
    parse_command_line(&st, argc, argv);
    // ldns writes to TCP sockets without MSG_NOSIGNAL; a vanished server must not end us.
    std::signal(SIGPIPE, SIG_IGN);
    char err[128];
    // Opened before either mode starts, so a port already in use stops the program before a zone
    // file is loaded or a thread runs. Early peers wait in the listen queue.
    int listen_fd = dr_tcp_listen(st.listen_addr, st.link_port, err, sizeof err);
    if (listen_fd < 0)
        die("station link: ", err);
    static char ready[2 * DR_DOMAIN_SIZE + DR_ALLOWED_MAX * 16 + PATH_MAX + 256];
    if (st.real_server)
        start_real_server(&st, ready, sizeof ready);
    else
        start_own_zone(&st, ready, sizeof ready);
    append_ready_tail(&st, ready, sizeof ready);
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &st.listen_addr, addr, sizeof addr);
    // Reports the port the socket really has, which matters when port 0 was asked for.
    std::printf("dnsregd: ready: station link on %s:%d, %s\n", addr, dr_local_port(listen_fd), ready);
    // Output to a pipe or file is buffered, and without the flush whoever waits for the ready line
    // might not see it while the link runs.
    std::fflush(stdout);
    dr_link_run(&st, listen_fd);
}
