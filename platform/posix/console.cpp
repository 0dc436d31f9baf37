// POSIX console text: code page 949 to and from UTF-8 through iconv.

#include "pf_console.h"
#include "pf_text.h"

#include "convert.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <initializer_list>
#include <langinfo.h>
#include <clocale>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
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

// The first bytes of a UTF-8 character that filled the last piece of input;
// the next piece begins with them, so a character is never split in two.
char carried[4];
std::size_t carried_len;

// Standard input through a buffer of its own rather than stdio's, so that a
// wait knows whether a byte is already here before it sleeps on the
// descriptor. The end of input stays ended, as stdio's does.
char in_buf[4096];
std::size_t in_len;
std::size_t in_pos;
bool in_ended;

// The connection watched during waits for input, and what to say when it goes.
pf_socket watched = PF_NO_SOCKET;
const char *watch_notice = "";

[[noreturn]] void watched_peer_gone()
{
    pf_console_write(2, watch_notice, std::strlen(watch_notice));
    pf_close(watched);
    std::exit(0);
}

// Returns once standard input can be read (a byte, its end, or an error that
// the read will report), dropping what arrives on the watched connection
// meanwhile and ending the process once its peer has gone.
void wait_for_input()
{
    while (watched != PF_NO_SOCKET) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {static_cast<int>(watched), POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || fds[0].revents != 0)
            return;
        if (fds[1].revents != 0 && pf_discard_waiting(watched) < 0)
            watched_peer_gone();
    }
}

int stdin_byte()
{
    if (in_pos == in_len) {
        // What was typed may hold a password: gone once handed out.
        wipe(in_buf, in_len);
        in_pos = in_len = 0;
        if (in_ended)
            return EOF;
        wait_for_input();
        ssize_t n;
        do
            n = read(STDIN_FILENO, in_buf, sizeof in_buf);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            in_ended = true;
            return EOF;
        }
        in_len = static_cast<std::size_t>(n);
    }
    return static_cast<unsigned char>(in_buf[in_pos++]);
}

// Reads raw input into raw (size bytes), the carried bytes first, up to and
// including a line end. Returns the length; *line_end tells whether it ended so.
std::size_t read_console_piece(char *raw, std::size_t size, bool *line_end)
{
    std::memcpy(raw, carried, carried_len);
    std::size_t len = carried_len;
    wipe(carried, sizeof carried);
    carried_len = 0;
    *line_end = false;
    // Read byte by byte rather than with fgets, so a zero byte typed into a
    // line is kept with the rest of it.
    for (int c; len < size && (c = stdin_byte()) != EOF;) {
        raw[len++] = static_cast<char>(c);
        if (c == '\n') {
            *line_end = true;
            break;
        }
    }
    return len;
}

// Reads the next raw line (or piece of a very long one) and stores it converted.
// Returns false at the end of input.
bool refill_console_input(bool *dropped)
{
    char raw[CONSOLE_LINE];
    *dropped = false;
    bool line_end = false;
    std::size_t len = read_console_piece(raw, sizeof raw, &line_end);
    if (len == 0)
        return false;
    pending_pos = 0;
    long n = static_cast<long>(len);
    if (convert) {
        if (!line_end && len == sizeof raw) {
            carried_len = pf_utf8_unfinished(raw, len);
            len -= carried_len;
            std::memcpy(carried, raw + len, carried_len);
        }
        n = pf_iconv_convert(from_utf8, pf_utf8_bad_width, raw, len, pending, sizeof pending,
                             input_mode == PF_CONSOLE_STRICT);
    } else {
        std::memcpy(pending, raw, len);
    }
    // Only what this read wrote: the rest of the buffer never held input,
    // and wiping all 4 KiB of it for every line cost the dialogue more than
    // reading the line.
    wipe(raw, len + carried_len);
    *dropped = n < 0;
    pending_len = n < 0 ? 0 : static_cast<std::size_t>(n);
    return true;
}

} // namespace

namespace {

// A second set-up (the unit tests change the mode) starts from nothing.
void close_converters()
{
    for (iconv_t *cd : {&to_utf8, &from_utf8}) {
        if (*cd != reinterpret_cast<iconv_t>(-1))
            iconv_close(*cd);
        *cd = reinterpret_cast<iconv_t>(-1);
    }
    convert = false;
}

}  // namespace

void pf_console_init(pf_console_mode mode)
{
    close_converters();
    // Standard input starts afresh (the unit tests give it a new file each time).
    wipe(in_buf, in_len);
    in_len = in_pos = 0;
    in_ended = false;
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
        long n = pf_iconv_convert(to_utf8, pf_cp949_bad_width, text, take, out, sizeof out, false);
        std::fwrite(out, 1, static_cast<std::size_t>(n), f);
        text += take;
        len -= take;
    }
    std::fflush(f);
}

namespace {

// Without conversion a text crosses as it is: whole, or refused when it does not fit.
int copy_unconverted(const char *text, std::size_t len, char *out, std::size_t size)
{
    if (len >= size)
        return -1;
    std::memcpy(out, text, len + 1);
    return static_cast<int>(len);
}

} // namespace

int pf_console_to_wire(const char *text, char *out, std::size_t size)
{
    std::size_t len = std::strlen(text);
    if (!convert)
        return copy_unconverted(text, len, out, size);
    // Converted through a roomy buffer, so that a text too long for out is
    // refused rather than cut.
    char wide[1024];
    if (len >= sizeof wide / 2)
        return -1;
    long n = pf_iconv_convert(from_utf8, pf_utf8_bad_width, text, len, wide, sizeof wide, true);
    if (n < 0 || static_cast<std::size_t>(n) >= size)
        return -1;
    std::memcpy(out, wide, static_cast<std::size_t>(n));
    out[n] = '\0';
    return static_cast<int>(n);
}

int pf_console_from_wire(const char *text, char *out, std::size_t size)
{
    std::size_t len = std::strlen(text);
    if (!convert)
        return copy_unconverted(text, len, out, size);
    // Through the guarded converters of pf_text.h, as other threads write the
    // console meanwhile; a text that is well-formed converts whole, and a
    // roomy buffer tells a text too long for out from one that fits.
    char wide[1024];
    if (len >= sizeof wide / 3 || !pf_cp949_valid(text, len))
        return -1;
    std::size_t n = pf_cp949_to_utf8(text, len, wide, sizeof wide);
    if (n >= size) {
        wipe(wide, sizeof wide);
        return -1;
    }
    std::memcpy(out, wide, n + 1);
    wipe(wide, sizeof wide);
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

// Only a terminal is flushed: from a pipe or a file every byte is meant.
void pf_console_discard_typeahead()
{
    if (isatty(STDIN_FILENO))
        tcflush(STDIN_FILENO, TCIFLUSH);
}

void pf_console_watch_peer(pf_socket s, const char *notice)
{
    watched = s;
    watch_notice = notice;
}

const char *pf_console_input_advice()
{
    return "start it under a UTF-8 locale, e.g. LC_ALL=C.UTF-8";
}
