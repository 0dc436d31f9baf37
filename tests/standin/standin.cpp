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
// and keeps each record on one line. tests/e2e/harness.py decodes it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

constexpr int HOLD_POLL_MS = 20;
constexpr int HOLD_LIMIT_MS = 120 * 1000;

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
void append_record(const char *log_path, int argc, char **argv)
{
    std::FILE *f = std::fopen(log_path, "ab");
    if (!f)
        return;
    std::fprintf(f, "%d", argc - 1);
    for (int i = 1; i < argc; ++i) {
        std::fputc(' ', f);
        write_hex(f, argv[i]);
    }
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
    const char *log_path = std::getenv("STANDIN_LOG");
    if (log_path && log_path[0])
        append_record(log_path, argc, argv);
    const char *hold = std::getenv("STANDIN_HOLD");
    if (hold && hold[0])
        wait_for_file(hold);
    const char *status = std::getenv("STANDIN_STATUS");
    return status ? std::atoi(status) : 0;
}
