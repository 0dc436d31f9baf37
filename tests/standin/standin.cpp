// standin: plays the browser and the SSH client in the end-to-end tests.
//
// On every start it appends one record of its exact arguments to the file named
// by STANDIN_LOG, then optionally waits for a file to appear, then exits.
//
//   STANDIN_LOG     file to append the record to (no record when unset)
//   STANDIN_HOLD    when set, wait until this file exists (polled every 20 ms,
//                   at most 120 s) before exiting
//   STANDIN_STATUS  exit status (default 0)
//
// Record: one line per launch, the number of arguments, then each argument as
// lower-case hex, blank-separated; an empty argument is "-". Launched with the
// two arguments "a b" and "" the record is:
//   2 612062 -
// Hex keeps every byte exact (blanks, quotes, backslashes, code page 949 bytes)
// and keeps each record on one line. tests/e2e/harness_station.py decodes it.
//
// Where the station hands a secret on descriptor 3 (STANDIN_READ_FD3, POSIX
// builds), a launch that finds descriptor 3 open adds one last field: "fd3:"
// and the hex of what it read there up to its end ("fd3:-" when nothing), or
// "fd3:?" when descriptor 3 is open but no pipe, or its end never came.
//   4 2d6e6577746162 6b696d 2d75726c 7373683a2f2f... fd3:70770a
//
// Started as the client of the SSH login look, it answers as that client
// would (login_role.h), after its record, which then goes to STANDIN_LOGIN_LOG.
#include "login_role.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#ifdef STANDIN_READ_FD3
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr int HOLD_POLL_MS = 20;
constexpr int HOLD_LIMIT_MS = 120 * 1000;

#ifdef STANDIN_READ_FD3
// What descriptor 3 holds, as the record's last field, or "" when it is closed.
// Read before anything else, so the writer's pipe never waits on the hold.
std::string read_fd3()
{
    struct stat st;
    if (fstat(3, &st) != 0)
        return "";
    if (!S_ISFIFO(st.st_mode))
        return " fd3:?";
    std::string got;
    char buf[512];
    for (;;) {
        pollfd p = {3, POLLIN, 0};
        if (poll(&p, 1, 10 * 1000) <= 0 || got.size() > 4096)
            return " fd3:?";
        ssize_t n = read(3, buf, sizeof buf);
        if (n < 0)
            return " fd3:?";
        if (n == 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    std::string field = " fd3:";
    if (got.empty())
        return field + "-";
    static const char hex[] = "0123456789abcdef";
    for (unsigned char c : got) {
        field += hex[c >> 4];
        field += hex[c & 15];
    }
    return field;
}
#else
std::string read_fd3()
{
    return "";
}
#endif

void write_hex(std::FILE *f, const char *arg)
{
    if (arg[0] == '\0') {
        std::fputc('-', f);
        return;
    }
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(arg); *p; ++p)
        std::fprintf(f, "%02x", *p);
}

// One record, written and flushed before the launch can be seen to end.
void append_record(const char *log_path, int argc, char **argv, const std::string &fd3)
{
    std::FILE *f = std::fopen(log_path, "ab");
    if (!f)
        return;
    std::fprintf(f, "%d", argc - 1);
    for (int i = 1; i < argc; ++i) {
        std::fputc(' ', f);
        write_hex(f, argv[i]);
    }
    std::fputs(fd3.c_str(), f);
    std::fputc('\n', f);
    std::fflush(f);
    std::fclose(f);
}

bool file_exists(const char *path)
{
    std::FILE *f = std::fopen(path, "rb");
    if (!f)
        return false;
    std::fclose(f);
    return true;
}

void wait_for_file(const char *path)
{
    for (int waited = 0; waited < HOLD_LIMIT_MS; waited += HOLD_POLL_MS) {
        if (file_exists(path))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(HOLD_POLL_MS));
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::string fd3 = read_fd3();
    bool login = standin_is_login(argc, argv);
    const char *log_path = std::getenv(login ? "STANDIN_LOGIN_LOG" : "STANDIN_LOG");
    if (log_path && log_path[0])
        append_record(log_path, argc, argv, fd3);
    if (login)
        return standin_login_role(argc, argv, fd3);
    const char *hold = std::getenv("STANDIN_HOLD");
    if (hold && hold[0])
        wait_for_file(hold);
    const char *status = std::getenv("STANDIN_STATUS");
    return status ? std::atoi(status) : 0;
}
