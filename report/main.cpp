// gradewell-report [--html FILE] RECORD.csv...
//
// Reads one or more grading records (several rooms or days) and prints the
// room: one line per student with the latest outcome of each check, then the
// counts. --html also writes one self-contained page. Any file that is not a
// grading record, or any line that does not parse, stops it with status 1.

#include "report.h"
#include "watch.h"

#include "pf_console.h"
#include "pf_text.h"

#include <cstring>

namespace {

void say_error(const std::string &text)
{
    // File names come from the command line, in the console's own encoding.
    std::string line = "gradewell-report: " + text + "\n";
    std::vector<char> wire(line.size() * 2 + 1);
    int n = pf_console_to_wire(line.c_str(), wire.data(), wire.size());
    if (n >= 0)
        pf_console_write(2, wire.data(), static_cast<std::size_t>(n));
    else
        pf_console_write(2, line.data(), line.size());
}

// A command-line file name as the page shows it: from the console's encoding
// through code page 949 to UTF-8 (a Korean name on Windows is code page 949).
std::string shown_name(const std::string &arg)
{
    std::vector<char> wire(arg.size() * 2 + 1), utf8(arg.size() * 3 + 1);
    int n = pf_console_to_wire(arg.c_str(), wire.data(), wire.size());
    if (n < 0)
        return arg;
    std::size_t m = pf_cp949_to_utf8(wire.data(), static_cast<std::size_t>(n), utf8.data(),
                                     utf8.size());
    return std::string(utf8.data(), m);
}

int usage()
{
    say_error("usage: gradewell-report [--html FILE] RECORD.csv...");
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    pf_console_init(PF_CONSOLE_LOSSY);
    if (watch_wanted(argc, argv))
        return watch_main(argc, argv);
    const char *html = nullptr;
    std::vector<std::string> sources;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--html") == 0) {
            if (html != nullptr || i + 1 >= argc)
                return usage();
            html = argv[++i];
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            return usage();
        } else {
            sources.push_back(argv[i]);
        }
    }
    if (sources.empty())
        return usage();
    room r;
    for (const std::string &path : sources) {
        if (html != nullptr && path == html) {
            say_error(path + ": is a record to read; the page goes to another file");
            return 1;
        }
        std::string err;
        if (!read_record(path.c_str(), &r.rows, &err)) {
            say_error(err);
            return 1;
        }
    }
    build_room(&r);
    print_text(&r);
    if (html != nullptr) {
        std::vector<std::string> shown;
        for (const std::string &path : sources)
            shown.push_back(shown_name(path));
        std::string err;
        if (!write_html(&r, html, shown, &err)) {
            say_error(err);
            return 1;
        }
    }
    return 0;
}
