// The own zone's file (-z FILE), so that registrations outlive a restart.
//
// It is text, one item a line, and is always written whole by this program:
//
//   # dnsregd own zone; replaced whole after each registration
//   domain netlab.example
//   serial 1766083322
//   host web1 10.0.0.5
//
// Blank lines and lines starting with '#' are skipped, and so is a UTF-8 byte
// order mark at the very start. "domain" and "serial"
// come once each; the domain must be the one dnsregd serves, so a file of
// another zone is never served under this one. A file that does not read
// cleanly stops start-up: serving half of it would lose registrations silently.
//
// A change is written to FILE.new, synced, renamed over FILE and the folder
// synced, before the registration is committed and answered: a crash at any
// point leaves either the old file or the new one, never a part of one.
#include "dnsregd.h"

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t LINE_MAX_BYTES = 300;  // the longest good line is well under 100 bytes
constexpr std::size_t ENTRY_TEXT_MAX = 5 + DR_LABEL_MAX + 1 + 15 + 1;   // "host L A\n"
constexpr std::size_t HEADER_MAX = 80 + 7 + DR_DOMAIN_SIZE + 7 + 11;
constexpr std::size_t PATH_SIZE = PATH_MAX;

char file_text[HEADER_MAX + DR_TABLE_SIZE * ENTRY_TEXT_MAX];   // made once, reused by each save
char new_path[PATH_SIZE + 8];

struct load_state {
    const char *path;
    const char *domain;
    int line;
    bool have_domain;
    bool have_serial;
    std::uint32_t serial;          // set once every host is in, as each one counts a change
    char *err;
    std::size_t size;
};

int load_error(load_state *ls, const char *why)
{
    std::snprintf(ls->err, ls->size, "zone file %s, line %d: %s", ls->path, ls->line, why);
    return -1;
}

bool same_text_nocase(const char *a, const char *b)
{
    for (; *a && *b; ++a, ++b) {
        char x = (*a >= 'A' && *a <= 'Z') ? char(*a - 'A' + 'a') : *a;
        char y = (*b >= 'A' && *b <= 'Z') ? char(*b - 'A' + 'a') : *b;
        if (x != y)
            return false;
    }
    return *a == *b;
}

int load_domain(load_state *ls, const char *value)
{
    if (ls->have_domain)
        return load_error(ls, "a second \"domain\" line");
    if (!same_text_nocase(value, ls->domain)) {
        char why[DR_DOMAIN_SIZE * 2 + 80];
        char shown[DR_DOMAIN_SIZE + 8];
        dr_printable(value, std::strlen(value), shown, sizeof shown);
        std::snprintf(why, sizeof why, "it holds zone %s, not %s (give -d %s, or another -z file)",
                      shown, ls->domain, shown);
        return load_error(ls, why);
    }
    ls->have_domain = true;
    return 0;
}

int load_serial(load_state *ls, const char *value)
{
    std::size_t len = std::strlen(value);
    if (ls->have_serial)
        return load_error(ls, "a second \"serial\" line");
    if (len == 0 || len > 10 || std::strspn(value, "0123456789") != len)
        return load_error(ls, "the serial is not a number of 1 to 10 digits");
    unsigned long long v = std::strtoull(value, nullptr, 10);
    if (v > 0xffffffffULL)
        return load_error(ls, "the serial is above 4294967295");
    ls->serial = std::uint32_t(v);
    ls->have_serial = true;
    return 0;
}

int load_host(load_state *ls, char *value)
{
    char *blank = std::strchr(value, ' ');
    if (!blank)
        return load_error(ls, "a \"host\" line needs a label and an address");
    char label[DR_LABEL_MAX + 1];
    std::uint32_t addr = 0;
    dr_outcome out{};
    if (dr_parse_command(value, std::strlen(value), label, &addr, &out) != 0 ||
        dr_check_name(label, ls->domain, &out) != 0)
        return load_error(ls, out.reason);
    std::uint32_t held = 0;
    if (dr_table_get(label, std::strlen(label), &held))
        return load_error(ls, "the label is there twice");
    if (dr_table_put(label, addr) != 0)
        return load_error(ls, "more registrations than the table holds (4096)");
    return 0;
}

int load_line(load_state *ls, char *line)
{
    if (line[0] == '\0' || line[0] == '#')
        return 0;
    char *blank = std::strchr(line, ' ');
    if (!blank)
        return load_error(ls, "not \"domain\", \"serial\" or \"host\" with its value");
    *blank = '\0';
    char *value = blank + 1;
    if (std::strcmp(line, "domain") == 0)
        return load_domain(ls, value);
    if (std::strcmp(line, "serial") == 0)
        return load_serial(ls, value);
    if (std::strcmp(line, "host") == 0)
        return load_host(ls, value);
    return load_error(ls, "not \"domain\", \"serial\" or \"host\" with its value");
}

int load_stream(load_state *ls, std::FILE *f)
{
    // getline gives the true length, so a zero byte inside a line is seen.
    char *line = nullptr;
    std::size_t cap = 0;
    ssize_t got;
    int rc = 0;
    while (rc == 0 && (got = getline(&line, &cap, f)) >= 0) {
        ++ls->line;
        std::size_t len = std::size_t(got);
        // An editor's UTF-8 byte order mark before the first line is no text of it.
        if (ls->line == 1 && len >= 3 && std::memcmp(line, "\xef\xbb\xbf", 3) == 0) {
            std::memmove(line, line + 3, len - 2);   // the zero byte after it too
            len -= 3;
        }
        if (len > 0 && line[len - 1] == '\n')
            line[--len] = '\0';
        if (len > 0 && line[len - 1] == '\r')   // kept working after an edit on Windows
            line[--len] = '\0';
        if (len > LINE_MAX_BYTES)
            rc = load_error(ls, "longer than 300 bytes");
        else if (std::strlen(line) != len)
            rc = load_error(ls, "holds a zero byte");
        else
            rc = load_line(ls, line);
    }
    std::free(line);
    if (rc != 0)
        return rc;
    if (std::ferror(f)) {
        std::snprintf(ls->err, ls->size, "zone file %s: read: %s", ls->path, std::strerror(errno));
        return -1;
    }
    if (!ls->have_domain || !ls->have_serial) {
        std::snprintf(ls->err, ls->size, "zone file %s: no \"%s\" line (not a dnsregd zone file?)",
                      ls->path, ls->have_domain ? "serial" : "domain");
        return -1;
    }
    dr_table_set_serial(ls->serial);
    return 0;
}

// Appends to file_text at *n; false when it would not fit.
[[gnu::format(printf, 2, 3)]] bool append(std::size_t *n, const char *fmt, ...)
{
    std::va_list ap;
    va_start(ap, fmt);
    int w = std::vsnprintf(file_text + *n, sizeof file_text - *n, fmt, ap);
    va_end(ap);
    if (w < 0 || std::size_t(w) >= sizeof file_text - *n)
        return false;
    *n += std::size_t(w);
    return true;
}

std::size_t format_zone(const char *domain, const dr_change *c)
{
    std::size_t n = 0;
    unsigned serial = c ? c->serial : dr_table_serial();
    if (!append(&n, "# dnsregd own zone; replaced whole after each registration\n"
                    "domain %s\nserial %u\n", domain, serial))
        return 0;
    for (std::size_t i = 0; i < DR_TABLE_SIZE; ++i) {
        const char *label = nullptr;
        std::uint32_t addr = 0;
        if (!dr_table_slot(i, c, &label, &addr))
            continue;
        const unsigned char *b = reinterpret_cast<const unsigned char *>(&addr);
        if (!append(&n, "host %s %u.%u.%u.%u\n", label, b[0], b[1], b[2], b[3]))
            return 0;
    }
    return n;
}

int write_all(int fd, const char *p, std::size_t len)
{
    while (len > 0) {
        ssize_t w = write(fd, p, len);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        len -= std::size_t(w);
    }
    return 0;
}

// Syncs the folder that holds path, so that the rename itself survives a crash.
int sync_folder(const char *path)
{
    char dir[PATH_SIZE];
    std::snprintf(dir, sizeof dir, "%s", path);
    char *slash = std::strrchr(dir, '/');
    if (!slash)
        std::snprintf(dir, sizeof dir, ".");
    else
        slash[slash == dir ? 1 : 0] = '\0';
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = fsync(fd);
    close(fd);
    return rc;
}

int save_error(const char *call, const char *path, char *err, std::size_t size)
{
    // The cause first: a reply cuts this to its reason's size, and the path is the longer part.
    std::snprintf(err, size, "zone file not saved (%s): %s %s", std::strerror(errno), call, path);
    return -1;
}

} // namespace

int dr_zonefile_load(const char *path, const char *domain, char *err, std::size_t size)
{
    if (std::strlen(path) == 0 || std::strlen(path) >= PATH_SIZE) {
        std::snprintf(err, size, "the zone file's path is empty or too long");
        return -1;
    }
    std::FILE *f = std::fopen(path, "re");
    if (!f && errno == ENOENT) {
        // The first run: an empty zone, written at once so that a folder we
        // cannot write to stops start-up instead of the first registration.
        dr_table_set_serial(std::uint32_t(std::time(nullptr)));
        return dr_zonefile_save(path, domain, nullptr, err, size);
    }
    if (!f) {
        std::snprintf(err, size, "zone file %s: %s", path, std::strerror(errno));
        return -1;
    }
    load_state ls{path, domain, 0, false, false, 0, err, size};
    int rc = load_stream(&ls, f);
    std::fclose(f);
    return rc;
}

int dr_zonefile_save(const char *path, const char *domain, const dr_change *c, char *err,
                     std::size_t size)
{
    std::size_t len = format_zone(domain, c);
    if (len == 0) {
        std::snprintf(err, size, "zone file not saved: its text does not fit");
        return -1;
    }
    std::snprintf(new_path, sizeof new_path, "%s.new", path);
    int fd = open(new_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return save_error("open", new_path, err, size);
    if (write_all(fd, file_text, len) != 0 || fsync(fd) != 0) {
        int saved = errno;
        close(fd);
        unlink(new_path);
        errno = saved;
        return save_error("write", new_path, err, size);
    }
    if (close(fd) != 0) {
        unlink(new_path);
        return save_error("close", new_path, err, size);
    }
    if (rename(new_path, path) != 0) {
        int saved = errno;
        unlink(new_path);
        errno = saved;
        return save_error("rename to", path, err, size);
    }
    // The new file is in place by now; a folder that cannot be synced (some
    // file systems refuse) only makes the rename less sure to outlive a crash.
    if (sync_folder(path) != 0)
        std::fprintf(stderr, "dnsregd: zone file %s: folder not synced: %s\n", path,
                     std::strerror(errno));
    return 0;
}

std::size_t dr_zonefile_count()
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < DR_TABLE_SIZE; ++i) {
        const char *label = nullptr;
        std::uint32_t addr = 0;
        n += dr_table_slot(i, nullptr, &label, &addr) ? 1 : 0;
    }
    return n;
}
