// The --watch command line and its loop: read the file five times a second,
// redraw when what is shown changes (the file, or the seconds shown), write
// the page beside it, and end on Ctrl-C with the terminal as it was.

#include "watch.h"

#include "pf_console.h"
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
    say("usage: gradewell-report --watch ROOM.json [--html FILE]");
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

void draw(const std::string &utf8)
{
    std::vector<char> cp949(utf8.size() + 1);
    std::size_t n = pf_utf8_to_cp949(utf8.data(), utf8.size(), cp949.data(), cp949.size());
    pf_screen_draw(cp949.data(), n);
}

struct watch_state {
    const char *path;
    const char *page;
    std::string shown;           // the path as shown
    std::vector<char> buf;
    std::string text_seen;       // the file's text behind view
    room_view view;
    bool have = false;
    std::chrono::steady_clock::time_point readable_last;
    std::string page_problem;
};

// Reads the file; the problem to show, or "".
std::string look(watch_state *w)
{
    char err[PF_ERR_LEN];
    long long n = pf_file_read_whole(w->path, w->buf.data(), w->buf.size(), err);
    auto now = std::chrono::steady_clock::now();
    if (n < 0) {
        if (w->have && now - w->readable_last < std::chrono::milliseconds(UNREADABLE_SHOWN_MS))
            return "";
        return std::string("cannot read the file (") + err + ")";
    }
    w->readable_last = now;
    std::string text(w->buf.data(), static_cast<std::size_t>(n));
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

void write_page(watch_state *w, long long now, const std::string &problem)
{
    std::string page = view_page(w->have ? &w->view : nullptr, w->shown, now, problem);
    char err[PF_ERR_LEN];
    if (pf_file_replace(w->page, page.data(), page.size(), err) != 0)
        w->page_problem = "the page " + shown_path(w->page) + " cannot be written (" + err + ")";
    else
        w->page_problem.clear();
}

int watch(const char *path, const char *page)
{
    watch_state w;
    w.path = path;
    w.page = page;
    w.shown = shown_path(path);
    w.buf.resize(VIEW_FILE_MAX);
    std::string frame_shown;
    pf_screen_begin();
    while (!pf_screen_interrupted()) {
        std::string problem = look(&w);
        long long now = static_cast<long long>(std::time(nullptr));
        if (!w.page_problem.empty())
            problem += (problem.empty() ? "" : "; ") + w.page_problem;
        std::string frame = view_frame(w.have ? &w.view : nullptr, w.shown, now, problem);
        if (frame != frame_shown) {
            draw(frame);
            frame_shown = frame;
            if (page != nullptr)
                write_page(&w, now, problem);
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
    const char *path = nullptr, *page = nullptr;
    for (int i = 1; i < argc; i++) {
        const char **slot = std::strcmp(argv[i], "--watch") == 0  ? &path
                            : std::strcmp(argv[i], "--html") == 0 ? &page
                                                                  : nullptr;
        if (slot == nullptr || *slot != nullptr || i + 1 >= argc)
            return usage();
        *slot = argv[++i];
    }
    if (path == nullptr)
        return usage();
    if (page != nullptr && std::strcmp(page, path) == 0) {
        say(std::string(path) + ": is the room view to read; the page goes to another file");
        return 1;
    }
    if (std::strlen(path) >= PF_WHOLE_PATH_SIZE - 8 ||
        (page != nullptr && std::strlen(page) >= PF_WHOLE_PATH_SIZE - 8)) {
        say("a path is longer than the view can take");
        return 1;
    }
    return watch(path, page);
}
