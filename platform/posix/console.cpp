// POSIX console text: code page 949 to and from UTF-8 through iconv.

#include "pf_console.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <clocale>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Typed lines can hold a password: every copy is overwritten once used.
void wipe(char *p, std::size_t n)
{
    volatile char *v = p;
    while (n-- > 0)
        *v++ = 0;
}

// Converted input waits here until pf_console_getc hands it out byte by byte.
constexpr std::size_t CONSOLE_LINE = 4096;
char pending[CONSOLE_LINE * 2];
std::size_t pending_len;
std::size_t pending_pos;

pf_console_mode input_mode = PF_CONSOLE_LOSSY;
bool convert = false;
iconv_t to_utf8 = reinterpret_cast<iconv_t>(-1);
iconv_t from_utf8 = reinterpret_cast<iconv_t>(-1);

using width_of = std::size_t (*)(const unsigned char *p, std::size_t left);

// Bytes of the code page 949 character at p: a lead byte 0x81..0xFE takes the next.
std::size_t cp949_width(const unsigned char *p, std::size_t left)
{
    return (p[0] >= 0x81 && p[0] <= 0xFE && left >= 2) ? 2 : 1;
}

// Bytes of the UTF-8 sequence that p begins, as far as its lead byte says.
std::size_t utf8_width(const unsigned char *p, std::size_t left)
{
    unsigned c = p[0];
    std::size_t w = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    return w <= left ? w : left;
}

// One whole conversion; false, with nothing trusted in out, when any byte fails.
bool convert_whole(iconv_t cd, const char *in, std::size_t in_len, char *out,
                   std::size_t out_size, std::size_t *out_len)
{
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *src = const_cast<char *>(in);
    char *dst = out;
    std::size_t src_left = in_len, dst_left = out_size;
    if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<std::size_t>(-1))
        return false;
    *out_len = static_cast<std::size_t>(dst - out);
    return true;
}

// Converts in to out with cd, whose source characters width measures.
// Characters that have no form on the other side become '?' in lossy mode;
// strict mode gives -1 instead. Output that does not fit is cut at a whole
// character. Returns the length.
//
// After a failure iconv may already have stepped past the bad character, so
// the slow path converts one character at a time and always moves on by that
// character's own width.
long convert_text(iconv_t cd, width_of width, const char *in, std::size_t in_len, char *out,
                  std::size_t out_size, bool strict)
{
    std::size_t done = 0;
    if (convert_whole(cd, in, in_len, out, out_size, &done))
        return static_cast<long>(done);
    std::size_t i = 0;
    while (i < in_len) {
        std::size_t w = width(reinterpret_cast<const unsigned char *>(in) + i, in_len - i);
        std::size_t n = 0;
        if (convert_whole(cd, in + i, w, out + done, out_size - done, &n)) {
            done += n;
        } else if (errno == E2BIG) {
            break;
        } else if (strict) {
            return -1;
        } else {
            if (done == out_size)
                break;
            out[done++] = '?';
        }
        i += w;
    }
    return static_cast<long>(done);
}

// Reads the next raw line (or piece of a very long one) and stores it converted.
// Returns false at the end of input.
bool refill_console_input(bool *dropped)
{
    char raw[CONSOLE_LINE];
    *dropped = false;
    // Read byte by byte rather than with fgets, so a zero byte typed into a
    // line is kept with the rest of it.
    std::size_t len = 0;
    for (int c; len < sizeof raw && (c = std::getc(stdin)) != EOF;) {
        raw[len++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    if (len == 0)
        return false;
    pending_pos = 0;
    long n = static_cast<long>(len);
    if (convert)
        n = convert_text(from_utf8, utf8_width, raw, len, pending, sizeof pending,
                         input_mode == PF_CONSOLE_STRICT);
    else
        std::memcpy(pending, raw, len);
    wipe(raw, sizeof raw);
    *dropped = n < 0;
    pending_len = n < 0 ? 0 : static_cast<std::size_t>(n);
    return true;
}

} // namespace

void pf_console_init(pf_console_mode mode)
{
    input_mode = mode;
    std::setlocale(LC_ALL, "");
    const char *codeset = nl_langinfo(CODESET);
    if (codeset == nullptr || (std::strcmp(codeset, "UTF-8") != 0 && std::strcmp(codeset, "utf8") != 0))
        return;
    to_utf8 = iconv_open("UTF-8", "CP949");
    from_utf8 = iconv_open("CP949", "UTF-8");
    convert = to_utf8 != reinterpret_cast<iconv_t>(-1) && from_utf8 != reinterpret_cast<iconv_t>(-1);
}

void pf_console_write(int stream, const char *text, std::size_t len)
{
    std::FILE *f = stream == 2 ? stderr : stdout;
    if (!convert) {
        std::fwrite(text, 1, len, f);
        std::fflush(f);
        return;
    }
    // Converted in slices so no text is too long for the fixed buffer; a slice
    // never ends inside a two-byte character.
    char out[1024];
    while (len > 0) {
        std::size_t take = len < 300 ? len : 300;
        if (take < len) {
            std::size_t i = 0;
            while (i < take)
                i += (static_cast<unsigned char>(text[i]) >= 0x81 && i + 1 < len) ? 2 : 1;
            take = i;
        }
        long n = convert_text(to_utf8, cp949_width, text, take, out, sizeof out, false);
        std::fwrite(out, 1, static_cast<std::size_t>(n), f);
        text += take;
        len -= take;
    }
    std::fflush(f);
}

int pf_console_to_wire(const char *text, char *out, std::size_t size)
{
    std::size_t len = std::strlen(text);
    if (!convert) {
        if (len >= size)
            return -1;
        std::memcpy(out, text, len + 1);
        return static_cast<int>(len);
    }
    // Converted through a roomy buffer, so that a text too long for out is
    // refused rather than cut.
    char wide[1024];
    if (len >= sizeof wide / 2)
        return -1;
    long n = convert_text(from_utf8, utf8_width, text, len, wide, sizeof wide, true);
    if (n < 0 || static_cast<std::size_t>(n) >= size)
        return -1;
    std::memcpy(out, wide, static_cast<std::size_t>(n));
    out[n] = '\0';
    return static_cast<int>(n);
}

int pf_console_getc()
{
    while (pending_pos >= pending_len) {
        bool dropped;
        if (!refill_console_input(&dropped))
            return PF_CONSOLE_END;
        if (dropped)
            return PF_CONSOLE_NO_CP949;
    }
    int c = static_cast<unsigned char>(pending[pending_pos++]);
    if (pending_pos == pending_len)
        wipe(pending, pending_len);
    return c;
}
