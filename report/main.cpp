// gradewell-report [--html FILE] [--sheet FILE] RECORD.csv...
//
// Reads one or more grading records (several rooms or days) and prints the
// room: one line per student with the outcome each check shows, then the
// counts. --html also writes one self-contained page, --sheet the grade
// sheet (CSV). Any file that is not a grading record, or any line that does
// not parse, stops it with status 1; no output ever goes over a record.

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
    say_error("usage: gradewell-report [--html FILE] [--sheet FILE] RECORD.csv...");
    return 1;
}

// The options, each naming one file.
struct option {
    const char *flag;
    const char *output;   // what it writes there ("the page"); nullptr when it writes nothing
    const char *value;    // the file, nullptr until given
};

// Writes one output whole through write; false once it has said why not.
template <typename writer> bool write_output(const char *path, writer write)
{
    whole_file out;
    std::string err;
    bool ok = whole_begin(&out, path, &err);
    if (ok) {
        write(&out);
        ok = whole_end(&out, &err);
    }
    if (!ok)
        say_error(err);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    pf_console_init(PF_CONSOLE_LOSSY);
    if (watch_wanted(argc, argv))
        return watch_main(argc, argv);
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
        if (o.value != nullptr && o.output != nullptr)
            outputs.push_back({o.value, o.output});
    }
    std::string err;
    if (!check_paths(sources, outputs, &err)) {
        say_error(err);
        return 1;
    }
    room r;
    for (const std::string &path : sources) {
        if (!read_record(path.c_str(), &r, &err)) {
            say_error(err);
            return 1;
        }
    }
    build_room(&r);
    print_text(&r);
    std::vector<std::string> shown;
    for (const std::string &path : sources)
        shown.push_back(shown_name(path));
    if (html.value != nullptr &&
        !write_output(html.value, [&](whole_file *out) { write_html(&r, shown, out); }))
        return 1;
    if (sheet.value != nullptr &&
        !write_output(sheet.value, [&](whole_file *out) { write_sheet(&r, out); }))
        return 1;
    return 0;
}
