// The --watch command line and its loop: read the files five times a second,
// redraw when what is shown changes (a file, the seconds shown, the window's
// size), write the page, and end on Ctrl-C with the terminal as it was. The
// files are read without ever waiting at them (a pipe in a file's place is a
// problem shown, not a wait), so Ctrl-C always ends the view at once.

#include "watch.h"

#include "pf_console.h"
#include "pf_path.h"
#include "pf_screen.h"
#include "pf_text.h"
#include "pf_whole_file.h"

#include <chrono>
#include <cstring>
#include <ctime>

namespace {

constexpr int LOOK_MS = 200;
// A file that cannot be read for this long is shown as a problem; shorter
// gaps are a replace in progress on Windows.
constexpr int UNREADABLE_SHOWN_MS = 2000;
constexpr std::size_t VIEW_FILE_MAX = 4 * 1024 * 1024;

void say(const std::string &line)
{
    std::string text = "gradewell-report: " + line + "\n";
    pf_console_write(2, text.data(), text.size());
}

int usage()
{
    say("usage: gradewell-report --watch ROOM.json... [--html FILE]");
    return 1;
}

// A command-line path as the frame and the page show it: from the console's
// encoding through code page 949 to UTF-8.
std::string shown_path(const char *arg)
{
    std::size_t len = std::strlen(arg);
    std::vector<char> wire(len * 2 + 1), utf8(len * 3 + 1);
    int n = pf_console_to_wire(arg, wire.data(), wire.size());
    if (n < 0)
        return arg;
    std::size_t m = pf_cp949_to_utf8(wire.data(), static_cast<std::size_t>(n), utf8.data(),
                                     utf8.size());
    return std::string(utf8.data(), m);
}

// Code page 949 lines cut to what the window holds, a line that wraps
// counted as every row it takes, and the last row saying how many are left
// out: "... and 12 more lines (a taller window shows them)".
std::string fitted(const std::string &cp949, int rows, int columns)
{
    if (rows <= 0 || columns <= 0)
        return cp949;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < cp949.size();) {
        std::size_t end = cp949.find('\n', at);
        end = end == std::string::npos ? cp949.size() : end;
        lines.push_back(cp949.substr(at, end - at));
        at = end + 1;
    }
    auto taken = [columns](const std::string &l) {
        return l.empty() ? 1 : (static_cast<int>(l.size()) + columns - 1) / columns;
    };
    int used = 0;
    for (const std::string &l : lines)
        used += taken(l);
    if (used <= rows)
        return cp949;
    std::string out;
    used = 0;
    std::size_t kept = 0;
    for (; kept < lines.size() && used + taken(lines[kept]) <= rows - 1; kept++) {
        used += taken(lines[kept]);
        out += lines[kept] + "\n";
    }
    std::string more = "... and " + std::to_string(lines.size() - kept) +
                       " more lines (a taller window shows them)";
    return out + more.substr(0, static_cast<std::size_t>(columns)) + "\n";
}

void draw(const std::string &utf8, int rows, int columns)
{
    std::vector<char> cp949(utf8.size() + 1);
    std::size_t n = pf_utf8_to_cp949(utf8.data(), utf8.size(), cp949.data(), cp949.size());
    std::string frame = fitted(std::string(cp949.data(), n), rows, columns);
    pf_screen_draw(frame.data(), frame.size());
}

// One room view file as the loop keeps it.
struct watched {
    const char *path;
    std::string shown;           // the path as shown
    std::string text_seen;       // the file's text behind view
    room_view view;
    bool have = false;
    std::chrono::steady_clock::time_point readable_last;
    std::string problem;
};

struct watch_state {
    std::vector<watched> files;
    const char *page;
    std::vector<char> buf;
    std::string page_problem;
};

// Reads one file; the problem to show, or "".
std::string look(watched *w, std::vector<char> *buf)
{
    char err[PF_ERR_LEN];
    long long n = pf_file_read_whole(w->path, buf->data(), buf->size(), err);
    auto now = std::chrono::steady_clock::now();
    if (n < 0) {
        if (w->have && now - w->readable_last < std::chrono::milliseconds(UNREADABLE_SHOWN_MS))
            return "";
        return std::string("cannot read the file (") + err + ")";
    }
    w->readable_last = now;
    std::string text(buf->data(), static_cast<std::size_t>(n));
    if (text == w->text_seen)
        return "";
    room_view v;
    std::string why;
    if (!parse_room_view(text, &v, &why))
        return "the file is " + why;
    w->view = v;
    w->have = true;
    w->text_seen = text;
    return "";
}

std::vector<shown_room> rooms_of(const watch_state &w)
{
    std::vector<shown_room> rooms;
    for (const watched &f : w.files)
        rooms.push_back({f.shown, f.have ? &f.view : nullptr, f.problem});
    if (!w.page_problem.empty() && !rooms.empty())
        rooms[0].problem += (rooms[0].problem.empty() ? "" : "; ") + w.page_problem;
    return rooms;
}

void write_page(watch_state *w, long long now)
{
    std::string page = view_page(rooms_of(*w), now);
    char err[PF_ERR_LEN];
    if (pf_file_replace(w->page, page.data(), page.size(), err) != 0)
        w->page_problem = "the page " + shown_path(w->page) + " cannot be written (" + err + ")";
    else
        w->page_problem.clear();
}

int watch(const std::vector<const char *> &paths, const char *page)
{
    watch_state w;
    for (const char *path : paths) {
        watched f;
        f.path = path;
        f.shown = shown_path(path);
        w.files.push_back(f);
    }
    w.page = page;
    w.buf.resize(VIEW_FILE_MAX);
    std::string frame_shown;
    int rows_shown = -1, columns_shown = -1;
    pf_screen_begin();
    while (!pf_screen_interrupted()) {
        for (watched &f : w.files)
            f.problem = look(&f, &w.buf);
        long long now = static_cast<long long>(std::time(nullptr));
        std::string frame = view_frame(rooms_of(w), now);
        int rows = 0, columns = 0;
        pf_screen_size(&rows, &columns);
        bool resized = rows != rows_shown || columns != columns_shown;
        if (frame != frame_shown || resized) {
            draw(frame, rows, columns);
            rows_shown = rows;
            columns_shown = columns;
            if (page != nullptr && frame != frame_shown)
                write_page(&w, now);
            frame_shown = frame;
        }
        pf_screen_wait(LOOK_MS);
    }
    pf_screen_end();
    return 0;
}

} // namespace

bool watch_wanted(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--watch") == 0)
            return true;
    }
    return false;
}

int watch_main(int argc, char **argv)
{
    std::vector<const char *> paths;
    const char *page = nullptr;
    bool watch_seen = false;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--watch") == 0 && !watch_seen && i + 1 < argc) {
            watch_seen = true;
            paths.push_back(argv[++i]);
        } else if (std::strcmp(argv[i], "--html") == 0 && page == nullptr && i + 1 < argc) {
            page = argv[++i];
        } else if (watch_seen && argv[i][0] != '-') {
            paths.push_back(argv[i]);
        } else {
            return usage();
        }
    }
    if (paths.empty())
        return usage();
    std::vector<std::string> inputs(paths.begin(), paths.end());
    std::vector<output> outputs;
    if (page != nullptr)
        outputs.push_back({page, std::string(page) + ".new", "the page"});
    std::string err;
    if (!check_paths(inputs, true, outputs, &err)) {
        say(err);
        return 1;
    }
    for (const char *p : paths) {
        if (std::strlen(p) >= PF_WHOLE_PATH_SIZE - 8 ||
            (page != nullptr && std::strlen(page) >= PF_WHOLE_PATH_SIZE - 8)) {
            say("a path is longer than the view can take");
            return 1;
        }
    }
    return watch(paths, page);
}
