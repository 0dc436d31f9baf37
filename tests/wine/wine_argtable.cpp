// wine_argtable: launches a program through pf_launch_and_wait with a table of
// awkward arguments, so that the real CreateProcess path and the quoting are
// checked end to end. The program launched (the stand-in, or wine_wargs) appends
// one record per launch to the file named by STANDIN_LOG.
//
//   wine_argtable <program>
//
// Standard output, one line each:
//   launch <record>   a launch made, with the record the program must log for it
//                     (the stand-in's form: count, then each argument in hex)
//   fail <what>       a check of this program's own that went wrong
// Exit status 0 when every launch was made and every check held, 1 otherwise.
// Bytes are written in hex: "\xC7\xD1" is one Korean character in code page 949.
#include "pf_process.h"
#include "wine_check.h"

#include <cstdio>
#include <cstring>

namespace {

const char *const awkward[] = {
    "plain",
    "",
    "a b",
    " leading",
    "trailing ",
    "a\tb",
    "a\"b",
    "\"",
    "\"\"",
    "\"quoted\"",
    "a\\\"b",
    "a\\\\\"b",
    "a b\\",
    "a b\\\\",
    "a\\",
    "\\",
    "C:\\Program Files\\x",
    "\\\\server\\share\\",
    "a&b|c<d>e^f%PATH%",
    "a & b | c > d < e ^ f % g",
    "%PATH%",
    "!x!",
    "(x);y,z=w",
    "'single'",
    "10.0.0.7/wordpress",
    "-newtab",
    "/c",
    "ssh://kim:p\"w\\@10.0.0.7:8022",
    "\xC7\xD1\xB1\xDB",
    "\xC8\xAB\xB1\xE6\xB5\xBF \xC7\xD0\xBB\xFD",
    "\xC7\xD1\\\"",
    "\xC7\xD1 \\",
    "\x81\x41\xB0\xAA",
};
constexpr int AWKWARD_COUNT = sizeof awkward / sizeof awkward[0];

void fail(const char *what)
{
    check(false, what);
}

void print_record(const char *const args[], int nargs)
{
    std::printf("launch %d", nargs);
    for (int i = 0; i < nargs; i++) {
        std::putchar(' ');
        if (args[i][0] == '\0') {
            std::putchar('-');
        }
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(args[i]); *p; p++) {
            std::printf("%02x", *p);
        }
    }
    std::putchar('\n');
    std::fflush(stdout);
}

void launch(const char *program, const char *const args[], int nargs)
{
    if (pf_launch_and_wait(program, args, nargs) != 0) {
        fail("a launch could not be made");
        return;
    }
    print_record(args, nargs);
}

// Each argument alone, each between two plain ones, then all of them at once.
void launch_table(const char *program)
{
    launch(program, nullptr, 0);
    for (int i = 0; i < AWKWARD_COUNT; i++) {
        launch(program, &awkward[i], 1);
        const char *framed[3] = {"before", awkward[i], "after"};
        launch(program, framed, 3);
    }
    launch(program, awkward, AWKWARD_COUNT);
}

// An argument of 3000 bytes mixing every kind of sign, as one launch.
void launch_long(const char *program)
{
    static char long_arg[3001];
    const char pattern[] = "a \"\\\\\" \\\xC7\xD1&|<>^%";
    for (int i = 0; i < 3000; i++) {
        long_arg[i] = pattern[i % (sizeof pattern - 1)];
    }
    long_arg[3000] = '\0';
    const char *args[1] = {long_arg};
    launch(program, args, 1);
}

// What must not launch: a missing program, and a command line beyond the
// system's limit of 32767 characters.
void check_refusals(const char *program)
{
    const char *none[1] = {"x"};
    if (pf_launch_and_wait("C:\\no such folder\\no such program.exe", none, 1) != -1) {
        fail("a missing program was reported as started");
    }
    static char huge[20000];
    std::memset(huge, 'q', sizeof huge - 1);
    const char *two[2] = {huge, huge};
    if (pf_launch_and_wait(program, two, 2) != -1) {
        fail("a command line beyond 32767 characters was reported as started");
    }
}

void check_exists(const char *program)
{
    if (!pf_file_exists(program)) {
        fail("pf_file_exists: the launched program is not found");
    }
    if (!pf_file_exists("C:\\windows")) {
        fail("pf_file_exists: a folder is not found");
    }
    if (pf_file_exists("C:\\no such folder\\no such program.exe")) {
        fail("pf_file_exists: a missing file is found");
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: wine_argtable <program>\n");
        return 2;
    }
    check_exists(argv[1]);
    launch_table(argv[1]);
    launch_long(argv[1]);
    check_refusals(argv[1]);
    return checks_status();
}
