// gradewell-report [--html FILE] [--sheet FILE] RECORD.csv...
//
// Reads one or more grading records (several rooms or days) and prints the
// room: one line per student with the outcome each check shows, then the
// counts. --html also writes one self-contained page, --sheet the grade
// sheet (CSV). Any file that is not a grading record, or any line that does
// not parse, stops it with status 1; no output ever goes over a record.

#include "report.h"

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
    say_error("usage: gradewell-report [--html FILE] [--sheet FILE] RECORD.csv...");
    return 1;
}

// The options, each with the file it names; nullptr when not given.
struct option {
    const char *flag;
    const char *what;
    const char *value;
};

} // namespace

int main(int argc, char **argv)
{
    pf_console_init(PF_CONSOLE_LOSSY);
    option options[] = {{"--html", "the page", nullptr}, {"--sheet", "the sheet", nullptr}};
    option &html = options[0], &sheet = options[1];
    std::vector<std::string> sources;
    for (int i = 1; i < argc; i++) {
        option *o = nullptr;
        for (option &known : options)
            o = std::strcmp(argv[i], known.flag) == 0 ? &known : o;
        if (o != nullptr) {
            if (o->value != nullptr || i + 1 >= argc)
                return usage();
            o->value = argv[++i];
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            return usage();
        } else {
            sources.push_back(argv[i]);
        }
    }
    if (sources.empty())
        return usage();
    std::vector<output> outputs;
    for (const option &o : options) {
        if (o.value != nullptr)
            outputs.push_back({o.value, o.what});
    }
    std::string err;
    if (!check_paths(sources, outputs, &err)) {
        say_error(err);
        return 1;
    }
    room r;
    for (std::size_t i = 0; i < sources.size(); i++) {
        if (!read_record(sources[i].c_str(), static_cast<int>(i), &r, &err)) {
            say_error(err);
            return 1;
        }
    }
    build_room(&r);
    print_text(&r);
    if (html.value != nullptr) {
        std::vector<std::string> shown;
        for (const std::string &path : sources)
            shown.push_back(shown_name(path));
        whole_file page;
        if (!whole_begin(&page, html.value, &err)) {
            say_error(err);
            return 1;
        }
        write_html(&r, shown, &page);
        if (!whole_end(&page, &err)) {
            say_error(err);
            return 1;
        }
    }
    if (sheet.value != nullptr) {
        whole_file grades;
        if (!whole_begin(&grades, sheet.value, &err)) {
            say_error(err);
            return 1;
        }
        write_sheet(&r, &grades);
        if (!whole_end(&grades, &err)) {
            say_error(err);
            return 1;
        }
    }
    return 0;
}
