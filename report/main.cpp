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

const char usage_text[] =
    "usage: gradewell-report [--html FILE] [--sheet FILE] RECORD.csv...\n"
    "       gradewell-report --watch ROOM.json... [--html FILE]\n"
    "       gradewell-report --version | --help\n";

int usage()
{
    std::string text = usage_text;
    say_error(text.substr(0, text.size() - 1));
    return 1;
}

// --help and --version, alone on the command line: what they print, or null.
const char *asked_about(int argc, char **argv)
{
    if (argc != 2)
        return nullptr;
    if (std::strcmp(argv[1], "--version") == 0)
        return "gradewell-report " REPORT_VERSION "\n";
    if (std::strcmp(argv[1], "--help") == 0)
        return usage_text;
    return nullptr;
}

// The options, each naming one file.
struct option {
    const char *flag;
    const char *output;   // what it writes there ("the page"); nullptr when it writes nothing
    const char *value;    // the file, nullptr until given
};

// Each output's new file made before any is written, all of them whole and
// on the disk before any is renamed over its old file: one that fails
// leaves every old file as it was.
struct writing {
    std::vector<whole_file> files;
    std::string err;
};

bool write_all(writing *w, const std::vector<output> &outputs,
               const std::vector<void (*)(whole_file *, const void *)> &writers, const void *with)
{
    w->files.resize(outputs.size());
    bool ok = true;
    for (std::size_t i = 0; ok && i < outputs.size(); i++)
        ok = whole_begin(&w->files[i], outputs[i].path, &w->err);
    for (std::size_t i = 0; ok && i < outputs.size(); i++) {
        writers[i](&w->files[i], with);
        ok = whole_finish(&w->files[i], &w->err);
    }
    for (std::size_t i = 0; ok && i < outputs.size(); i++)
        ok = whole_place(&w->files[i], &w->err);
    if (!ok) {
        for (whole_file &f : w->files)
            whole_abandon(&f);
        say_error(w->err + (outputs.size() > 1 ? "; no file was written" : ""));
    }
    return ok;
}

struct made {
    const room *r;
    std::vector<std::string> shown;
};

void page_writer(whole_file *out, const void *with)
{
    const made *m = static_cast<const made *>(with);
    write_html(m->r, m->shown, out);
}

void sheet_writer(whole_file *out, const void *with)
{
    write_sheet(static_cast<const made *>(with)->r, out);
}

} // namespace

int main(int argc, char **argv)
{
    pf_console_init(PF_CONSOLE_LOSSY);
    if (const char *text = asked_about(argc, argv)) {
        pf_console_write(1, text, std::strlen(text));
        return 0;
    }
    if (watch_wanted(argc, argv))
        return watch_main(argc, argv);
    option options[] = {{"--html", "the page", nullptr}, {"--sheet", "the sheet", nullptr}};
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
    std::vector<void (*)(whole_file *, const void *)> writers;
    for (const option &o : options) {
        if (o.value != nullptr && o.output != nullptr) {
            outputs.push_back({o.value, temporary_of(o.value), o.output});
            writers.push_back(&o == &options[0] ? page_writer : sheet_writer);
        }
    }
    std::string err;
    if (!check_paths(sources, false, outputs, &err)) {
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
    made m = {&r, {}};
    for (const std::string &path : sources)
        m.shown.push_back(shown_name(path));
    writing w;
    return write_all(&w, outputs, writers, &m) ? 0 : 1;
}
