// POSIX screen: termios for the echo, ANSI sequences to redraw, and signal
// handlers that only set a flag, so the view ends through pf_screen_end.

#include "pf_screen.h"

#include "pf_console.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t asked_to_end = 0;
bool on_tty = false;
bool input_kept = false;
struct termios input_modes;

void ask_to_end(int)
{
    asked_to_end = 1;
}

void catch_signal(int sig)
{
    struct sigaction sa = {};
    sa.sa_handler = ask_to_end;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

void write_out(const char *text)
{
    pf_console_write(1, text, std::strlen(text));
}

} // namespace

void pf_screen_begin()
{
    catch_signal(SIGINT);
    catch_signal(SIGTERM);
    catch_signal(SIGHUP);
    on_tty = isatty(STDOUT_FILENO) == 1;
    if (!on_tty)
        return;
    if (isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &input_modes) == 0) {
        input_kept = true;
        struct termios quiet = input_modes;
        quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ICANON));
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    // The alternate screen, the cursor hidden.
    write_out("\x1b[?1049h\x1b[?25l");
}

void pf_screen_size(int *rows, int *columns)
{
    struct winsize size = {};
    *rows = *columns = 0;
    if (on_tty && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 &&
        size.ws_col > 0) {
        *rows = size.ws_row;
        *columns = size.ws_col;
    }
}

void pf_screen_draw(const char *text, std::size_t len)
{
    if (!on_tty) {
        pf_console_write(1, text, len);
        write_out("\n");
        return;
    }
    // A frame taller than the window would scroll it, and the next frame
    // would start in the wrong place: rows beyond its height are left out,
    // a line that wraps counted as every row it takes. Bytes are columns in
    // code page 949.
    int rows = 0, columns = 0;
    pf_screen_size(&rows, &columns);
    // Home, then each line with the rest of its last row cleared (a line that
    // fills its last row exactly is left alone: clearing there would take its
    // last character), then everything below.
    std::string frame = "\x1b[H";
    std::size_t row = 0, start = 0;
    while (start < len) {
        const char *end = static_cast<const char *>(std::memchr(text + start, '\n', len - start));
        std::size_t line = end ? static_cast<std::size_t>(end - (text + start)) : len - start;
        std::size_t taken = columns > 0 && line > 0 ? (line + columns - 1) / columns : 1;
        if (rows > 0 && row + taken > static_cast<std::size_t>(rows))
            break;
        if (row > 0)
            frame += "\r\n";
        frame.append(text + start, line);
        if (columns == 0 || line % static_cast<std::size_t>(columns) != 0 || line == 0)
            frame += "\x1b[K";
        row += taken;
        start += line + 1;
    }
    frame += "\x1b[J";
    pf_console_write(1, frame.data(), frame.size());
}

bool pf_screen_interrupted()
{
    return asked_to_end != 0;
}

void pf_screen_wait(int ms)
{
    for (int waited = 0; waited < ms && !asked_to_end; waited += 50) {
        struct timespec step = {0, 50 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
}

void pf_screen_end()
{
    if (!on_tty)
        return;
    write_out("\x1b[?25h\x1b[?1049l");
    if (input_kept)
        tcsetattr(STDIN_FILENO, TCSANOW, &input_modes);
}
