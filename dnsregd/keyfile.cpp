// Reads one TSIG key from a file in BIND's key format, as tsig-keygen writes it:
//
//   key "lab-update" {
//           algorithm hmac-sha256;
//           secret "b64...";
//   };
//
// Comments (#, //, /* */) and other statements are skipped. The secret is kept
// only in the caller's dr_key; the file's bytes are wiped once it is read.
#include "dnsregd.h"

#include <ldns/ldns.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The buffer's size, with one byte kept spare: the largest key file accepted is 8191 bytes.
constexpr std::size_t FILE_MAX = 8192;

// BAD is a quote that is never closed. TEXT is kept apart from WORD so that a quoted "key" or "}"
// is never taken for syntax.
enum kind { END, WORD, TEXT, PUNCT, BAD };

// Points into the file buffer without a zero byte, so it is usable only with len and only until
// dr_key_read wipes that buffer. A TEXT excludes its quotes.
struct token {
    kind k;
    const char *s;
    std::size_t len;
};

struct scanner {
    const char *p;
    const char *end;
};

void skip_space_and_comments(scanner *sc)
{
    while (sc->p < sc->end) {
        char c = *sc->p;
        bool line = c == '#' || (c == '/' && sc->p + 1 < sc->end && sc->p[1] == '/');
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++sc->p;
        } else if (line) {
            while (sc->p < sc->end && *sc->p != '\n')
                ++sc->p;
        } else if (c == '/' && sc->p + 1 < sc->end && sc->p[1] == '*') {
            const char *close = nullptr;
            for (const char *q = sc->p + 2; q + 1 < sc->end && !close; ++q)
                if (q[0] == '*' && q[1] == '/')
                    close = q;
            sc->p = close ? close + 2 : sc->end;
        } else {
            return;
        }
    }
}

// END and BAD leave the scanner where it is, so asking again gives the same answer. A comment is
// recognised only where a token could start: an unquoted secret such as ab//c= stays one word.
token next_token(scanner *sc)
{
    skip_space_and_comments(sc);
    if (sc->p >= sc->end)
        return {END, sc->p, 0};
    const char *start = sc->p;
    if (*start == '{' || *start == '}' || *start == ';') {
        ++sc->p;
        return {PUNCT, start, 1};
    }
    if (*start == '"') {
        const char *q = static_cast<const char *>(std::memchr(start + 1, '"', std::size_t(sc->end - start - 1)));
        if (!q)
            return {BAD, start, 0};
        sc->p = q + 1;
        return {TEXT, start + 1, std::size_t(q - start - 1)};
    }
    while (sc->p < sc->end && !std::strchr(" \t\r\n{};\"", *sc->p))
        ++sc->p;
    return {WORD, start, std::size_t(sc->p - start)};
}

bool is(const token &t, const char *text)
{
    return (t.k == WORD || t.k == PUNCT) && t.len == std::strlen(text) &&
           strncasecmp(t.s, text, t.len) == 0;
}

// Copies a word or quoted text into out; false when it is neither or too long.
bool take(const token &t, char *out, std::size_t size)
{
    // The length must stay below size to leave room for the zero byte: the 32-byte algorithm
    // buffer takes at most 31 characters.
    if ((t.k != WORD && t.k != TEXT) || t.len == 0 || t.len >= size)
        return false;
    std::memcpy(out, t.s, t.len);
    out[t.len] = '\0';
    return true;
}

// Skips one statement that is not a key: up to its ';' outside braces.
bool skip_statement(scanner *sc)
{
    // The caller has already consumed the statement's first word. In "options { a; };" the ';'
    // after a is passed over at depth 1, and the last one ends the statement at depth 0.
    int depth = 0;
    for (token t = next_token(sc); t.k != END && t.k != BAD; t = next_token(sc)) {
        if (is(t, "{"))
            ++depth;
        else if (is(t, "}"))
            --depth;
        else if (is(t, ";") && depth <= 0)
            return true;
    }
    return false;
}

// The body of one key statement, after its name: "{ algorithm A; secret "S"; };".
const char *read_key_body(scanner *sc, dr_key *key)
{
    // Stays empty when the key names no algorithm, which the comparison below then refuses.
    char algorithm[32] = "";
    if (!is(next_token(sc), "{"))
        return "a key has no '{'";
    for (token t = next_token(sc); !is(t, "}"); t = next_token(sc)) {
        if (t.k == END)
            return "a key has no closing '}'";
        // Also catches t itself being BAD, since the scanner has not moved past the open quote.
        token value = next_token(sc);
        if (value.k == BAD)
            return "a quoted text has no closing quote";
        bool ok = false;
        if (is(t, "algorithm"))
            ok = take(value, algorithm, sizeof algorithm);
        else if (is(t, "secret"))
            ok = take(value, key->secret, sizeof key->secret);
        // Unlike at file level, an unknown statement inside a key is an error and not skipped.
        if (!ok || !is(next_token(sc), ";"))
            return "a key holds something other than \"algorithm NAME;\" and \"secret \"TEXT\";\"";
    }
    if (!is(next_token(sc), ";"))
        return "a key's '}' is not followed by ';'";
    if (strcasecmp(algorithm, "hmac-sha256") != 0)
        return "the key's algorithm is not hmac-sha256";
    // Decoding is only a check: the result is freed and the key keeps the base64 text.
    ldns_rdf *decoded = nullptr;
    if (key->secret[0] == '\0' || ldns_str2rdf_b64(&decoded, key->secret) != LDNS_STATUS_OK)
        return "the key's secret is not base64 text";
    ldns_rdf_deep_free(decoded);
    return nullptr;
}

// Finds the key named name (nullptr: the first) among the file's statements.
const char *find_key(scanner *sc, const char *name, dr_key *key)
{
    // Keys ahead of the wanted one are parsed into the same *key and checked in full, so a faulty
    // earlier key fails the read even when name asks for a later one.
    for (token t = next_token(sc); t.k != END; t = next_token(sc)) {
        if (t.k == BAD)
            return "a quoted text has no closing quote";
        if (!is(t, "key")) {
            if (!skip_statement(sc))
                return "a statement has no ';'";
            continue;
        }
        if (!take(next_token(sc), key->name, sizeof key->name))
            return "a key has no name";
        const char *why = read_key_body(sc, key);
        if (why)
            return why;
        if (!name || strcasecmp(name, key->name) == 0)
            return nullptr;
    }
    return name ? "no key of that name" : "no key statement";
}

// Reads the whole file into buf; its length, or -1 with err.
long read_small_file(const char *path, char *buf, std::size_t size, char *err, std::size_t esize)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::snprintf(err, esize, "key file %s: %s", path, std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    // Stays -1 when the file is refused unread, so every path from here shares the one close and
    // return.
    long n = -1;
    if (!S_ISREG(st.st_mode) || std::size_t(st.st_size) >= size)
        std::snprintf(err, esize, "key file %s: not a regular file below %zu bytes", path, size);
    else if ((n = long(read(fd, buf, size - 1))) < 0)
        std::snprintf(err, esize, "key file %s: %s", path, std::strerror(errno));
    // Only a warning; loading goes on. Group access is not looked at.
    if (n >= 0 && (st.st_mode & S_IROTH))
        std::fprintf(stderr, "dnsregd: warning: key file %s is readable by every user\n", path);
    close(fd);
    return n;
}

} // namespace

// The buffer is static, so two calls must not run at once.
int dr_key_read(const char *path, const char *name, dr_key *key, char *err, std::size_t size)
{
    static char buf[FILE_MAX];
    std::memset(key, 0, sizeof *key);
    long n = read_small_file(path, buf, sizeof buf, err, size);
    if (n < 0)
        return -1;
    scanner sc{buf, buf + n};
    const char *why = find_key(&sc, name, key);
    // Wiped on success and failure alike. This may come before why is used, because why is a fixed
    // text and the key holds copies, so neither points into buf.
    explicit_bzero(buf, sizeof buf);
    if (why) {
        // A failed search may have left a parsed secret in *key, so the caller gets it back
        // zeroed.
        explicit_bzero(key, sizeof *key);
        std::snprintf(err, size, "key file %s: %s", path, why);
        return -1;
    }
    return 0;
}
