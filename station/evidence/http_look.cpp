// Reading one HTTP response as far as the evidence line needs it: the status
// line, a redirect's Location, whether the body is whole (Content-Length
// reached, or the last chunk), a digest of its bytes, and the page's <title>
// (title.cpp), in a plain or chunked body. The whole response so far is read
// again after each receive, so a title split across receives is found as soon
// as its end has arrived.

#include "evidence.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

char http_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::size_t http_find_word(const char *p, std::size_t len, const char *word)
{
    std::size_t n = std::strlen(word);
    for (std::size_t i = 0; i + n <= len; i++) {
        std::size_t k = 0;
        while (k < n && http_lower(p[i + k]) == http_lower(word[k]))
            k++;
        if (k == n)
            return i;
    }
    return len;
}

namespace {

// Where the line starting at pos ends (at its "\n"), or len when it has not.
std::size_t line_end(const char *p, std::size_t len, std::size_t pos)
{
    const void *nl = std::memchr(p + pos, '\n', len - pos);
    return nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - p) : len;
}

// The line's length without its "\r\n" or "\n".
std::size_t trimmed(const char *p, std::size_t start, std::size_t end)
{
    return (end > start && p[end - 1] == '\r') ? end - 1 - start : end - start;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// "HTTP/d.d ddd": -1 not HTTP, 0 not enough bytes to tell, else the code.
int status_code(const char *p, std::size_t len)
{
    const char form[] = "HTTP/0.0 000";
    std::size_t n = sizeof form - 1;
    for (std::size_t i = 0; i < n; i++) {
        if (i >= len)
            return 0;
        bool ok = form[i] == '0' ? is_digit(p[i]) : p[i] == form[i];
        if (!ok)
            return -1;
    }
    if (len > n && p[n] != ' ' && p[n] != '\r' && p[n] != '\n')
        return -1;
    return (p[9] - '0') * 100 + (p[10] - '0') * 10 + (p[11] - '0');
}

// The header value after "name:" on the line p[0..len), blanks trimmed.
bool header_value(const char *p, std::size_t len, const char *name, const char **value,
                  std::size_t *value_len)
{
    std::size_t n = std::strlen(name);
    if (len <= n || p[n] != ':' || http_find_word(p, n, name) != 0)
        return false;
    std::size_t i = n + 1;
    while (i < len && (p[i] == ' ' || p[i] == '\t'))
        i++;
    std::size_t end = len;
    while (end > i && (p[end - 1] == ' ' || p[end - 1] == '\t'))
        end--;
    *value = p + i;
    *value_len = end - i;
    return true;
}

void keep_location(const char *v, std::size_t len, http_summary *s)
{
    s->has_location = true;
    s->location_fits = len < LOCATION_SIZE;
    for (std::size_t i = 0; i < len && s->location_fits; i++)
        s->location_fits = v[i] > 0x20 && v[i] < 0x7F;
    if (s->location_fits) {
        std::memcpy(s->location, v, len);
        s->location[len] = '\0';
    } else {
        s->location[0] = '\0';
    }
}

// What the headers say about the body that follows them.
struct body_framing {
    bool chunked;
    bool has_length;      // one valid Content-Length (ignored when chunked)
    bool bad_length;      // a Content-Length that is no number, or two that differ
    std::size_t length;
    html_charset charset;  // Content-Type's charset, or none
};

// A Content-Length value: digits only. Lengths past what is ever read are
// kept as that bound, since only "more than the read" matters then.
bool parse_length(const char *v, std::size_t len, std::size_t *out)
{
    if (len == 0)
        return false;
    std::size_t n = 0;
    for (std::size_t i = 0; i < len; i++) {
        if (!is_digit(v[i]))
            return false;
        if (n <= 2 * HTTP_READ_MAX)
            n = n * 10 + static_cast<std::size_t>(v[i] - '0');
    }
    *out = n;
    return true;
}

void keep_length(const char *v, std::size_t len, body_framing *f)
{
    std::size_t n = 0;
    if (!parse_length(v, len, &n) || (f->has_length && n != f->length))
        f->bad_length = true;
    f->has_length = true;
    f->length = n;
}

// A Content-Encoding other than identity: the body's bytes are not the page's.
void keep_encoding(const char *v, std::size_t len, http_summary *s)
{
    if (len == 0 || (len == 8 && http_find_word(v, len, "identity") == 0))
        return;
    s->encoded = true;
    show_printable(v, len, false, SHOWN_MAX, s->encoding, sizeof s->encoding);
}

// Reads the header lines after the status line. Returns the body's start, or
// 0 while the blank line that ends the headers has not arrived.
std::size_t read_headers(const char *p, std::size_t len, std::size_t pos, http_summary *s,
                         body_framing *f)
{
    while (pos < len) {
        std::size_t end = line_end(p, len, pos);
        if (end == len)
            return 0;
        std::size_t n = trimmed(p, pos, end);
        if (n == 0)
            return end + 1;
        const char *v;
        std::size_t vlen;
        if (header_value(p + pos, n, "location", &v, &vlen))
            keep_location(v, vlen, s);
        if (header_value(p + pos, n, "transfer-encoding", &v, &vlen))
            f->chunked = http_find_word(v, vlen, "chunked") < vlen;
        if (header_value(p + pos, n, "content-length", &v, &vlen))
            keep_length(v, vlen, f);
        if (header_value(p + pos, n, "content-encoding", &v, &vlen))
            keep_encoding(v, vlen, s);
        if (header_value(p + pos, n, "content-type", &v, &vlen))
            f->charset = html_charset_in(v, vlen);
        pos = end + 1;
    }
    return 0;
}

// Copies the data of the chunks that have arrived into out; the count.
// *last is set once the last chunk (of size 0) has come.
std::size_t dechunk(const char *p, std::size_t len, char *out, bool *last)
{
    std::size_t o = 0;
    std::size_t pos = 0;
    *last = false;
    while (pos < len) {
        std::size_t end = line_end(p, len, pos);
        if (end == len)
            break;
        std::size_t size = 0;
        std::size_t i = pos;
        for (; i < end; i++) {
            char c = http_lower(p[i]);
            int d = is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
            if (d < 0)
                break;
            if (size > HTTP_READ_MAX)
                return o;
            size = size * 16 + static_cast<std::size_t>(d);
        }
        if (i == pos)
            break;
        if (size == 0) {
            *last = true;
            break;
        }
        pos = end + 1;
        std::size_t have = len - pos < size ? len - pos : size;
        std::memcpy(out + o, p + pos, have);
        o += have;
        pos += have;
        if (have < size)
            break;
        pos = line_end(p, len, pos) + 1;  // the line end after the chunk's data
    }
    return o;
}

// 64-bit FNV-1a: a digest that tells pages apart without keeping them.
std::uint64_t digest_of(const char *p, std::size_t len)
{
    std::uint64_t h = 14695981039346656037ull;
    for (std::size_t i = 0; i < len; i++) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 1099511628211ull;
    }
    return h;
}

// A response to a GET that carries no body by its status.
bool bodiless(int code)
{
    return (code >= 100 && code < 200) || code == 204 || code == 304;
}

// The body's bytes without their framing, whether it is whole, and its title.
void read_body(http_reader *r, std::size_t body_start, const body_framing *f, http_summary *s)
{
    const char *body = r->data + body_start;
    std::size_t len = r->len - body_start;
    if (bodiless(s->code)) {
        len = 0;
        s->whole = true;
        s->framed = true;
    } else if (f->chunked) {
        len = dechunk(body, len, r->body, &s->whole);
        body = r->body;
        s->framed = true;
    } else if (f->has_length && !f->bad_length) {
        if (len >= f->length) {
            len = f->length;
            s->whole = true;
        }
        s->framed = true;
    }
    s->body_len = len;
    s->body_digest = digest_of(body, len);
    // A compressed body's bytes could hold "<title" by chance: it is not read.
    if (!s->encoded)
        html_read_title(r, body, len, f->charset, s);
}

} // namespace

void http_reader_reset(http_reader *r)
{
    r->len = 0;
}

std::size_t http_reader_feed(http_reader *r, const char *data, std::size_t len)
{
    std::size_t room = HTTP_READ_MAX - r->len;
    std::size_t take = len < room ? len : room;
    std::memcpy(r->data + r->len, data, take);
    r->len += take;
    return take;
}

void http_summarise(http_reader *r, http_summary *s)
{
    std::memset(s, 0, sizeof *s);
    const char *p = r->data;
    int code = status_code(p, r->len);
    if (code < 0) {
        s->state = HTTP_NOT_HTTP;
        show_printable(p, r->len < SHOWN_MAX ? r->len : SHOWN_MAX, false, SHOWN_MAX, s->start,
                       sizeof s->start);
        return;
    }
    std::size_t end = line_end(p, r->len, 0);
    if (code == 0 || end == r->len) {
        s->state = HTTP_INCOMPLETE;
        return;
    }
    s->code = code;
    show_printable(p, trimmed(p, 0, end), false, SHOWN_MAX, s->status, sizeof s->status);
    body_framing framing = {};
    std::size_t body_start = read_headers(p, r->len, end + 1, s, &framing);
    if (body_start == 0) {
        s->state = HTTP_INCOMPLETE;
        return;
    }
    s->state = HTTP_HEADERS;
    read_body(r, body_start, &framing, s);
}

bool http_enough(const http_reader *r, const http_summary *s)
{
    if (r->len == HTTP_READ_MAX || s->state == HTTP_NOT_HTTP)
        return true;
    if (s->state != HTTP_HEADERS)
        return false;
    // A redirect says all in its headers, and a compressed body cannot be
    // read; otherwise the whole body is waited for, so that the page can be
    // told from others by all its bytes.
    return (s->code >= 300 && s->code < 400) || s->encoded || s->whole;
}

bool http_same_origin_path(const char *location, const char *host, int port, char *path,
                           std::size_t size)
{
    const char *rest = location;
    if (location[0] != '/' || location[1] == '/') {
        const char scheme[] = "http://";
        std::size_t n = sizeof scheme - 1;
        if (http_find_word(location, n, scheme) != 0)
            return false;
        const char *authority = location + n;
        const char *slash = std::strchr(authority, '/');
        std::size_t alen =
            slash ? static_cast<std::size_t>(slash - authority) : std::strlen(authority);
        char want[300];
        int wlen = port == 80 ? std::snprintf(want, sizeof want, "%s", host)
                              : std::snprintf(want, sizeof want, "%s:%d", host, port);
        bool same = wlen > 0 && static_cast<std::size_t>(wlen) == alen &&
                    http_find_word(authority, alen, want) == 0;
        bool same_default = port == 80 && !same && alen == std::strlen(host) + 3 &&
                            http_find_word(authority, alen, host) == 0 &&
                            std::memcmp(authority + alen - 3, ":80", 3) == 0;
        if (!same && !same_default)
            return false;
        rest = slash ? slash : "/";
    }
    std::size_t len = std::strlen(rest);
    if (len >= size)
        return false;
    std::memcpy(path, rest, len + 1);
    return true;
}
