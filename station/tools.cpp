// The browser and the SSH client: found once at start-up, started during the
// operator dialogues.

#include "station.h"

#include "pf_console.h"
#include "pf_file.h"
#include "pf_process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct tool {
    int which;             // 0 browser, 1 SSH client, as the platform counts them
    const char *setting;   // environment variable that replaces the candidates
    const char *missing;   // printed when no candidate exists
    char *quoted;          // where the found path goes, in double quotes
    const char *what;      // its name in the detail line
};

// The places a search looked at, for the detail line when it found nothing.
struct tried_paths {
    char text[4 * TOOL_PATH_SIZE + 64];
    std::size_t len;
};

void add_tried(tried_paths *tried, const char *path)
{
    std::size_t room = sizeof tried->text - tried->len;
    int n = std::snprintf(tried->text + tried->len, room, "%s%s", tried->len > 0 ? ", " : "", path);
    if (n > 0)
        tried->len += static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room - 1;
}

// How a setting failed to name the program.
enum setting_miss { NOT_BY_SETTING, SETTING_NAMES_NOTHING, SETTING_NAMES_FOLDER };

// The specified message, then where the station looked.
[[noreturn]] void tool_missing(const tool *t, const tried_paths *tried, setting_miss miss)
{
    console_print("%s", t->missing);
    if (miss == SETTING_NAMES_FOLDER)
        report_detail("%s names a folder, not a program file: %s", t->setting, tried->text);
    else if (miss == SETTING_NAMES_NOTHING)
        report_detail("%s names no file: %s", t->setting, tried->text);
    else
        report_detail("looked for the %s at: %s", t->what, tried->text);
    std::exit(1);
}

bool store_quoted(const char *path, char *quoted)
{
    int n = std::snprintf(quoted, TOOL_PATH_SIZE, "\"%s\"", path);
    return n > 0 && n < TOOL_PATH_SIZE;
}

// A setting names the one path to test; an empty setting counts as unset. A
// folder is no program: accepted, it would fail at every launch of the
// practical instead of once at start.
bool find_from_setting(const tool *t, const char *path)
{
    if (std::strlen(path) + 3 > TOOL_PATH_SIZE) {
        console_print("%s is longer than %d bytes\n", t->setting, TOOL_PATH_SIZE - 3);
        std::exit(1);
    }
    return pf_is_file(path) && store_quoted(path, t->quoted);
}

void find_tool(const tool *t)
{
    tried_paths tried{};
    const char *setting = std::getenv(t->setting);
    if (setting != nullptr && setting[0] != '\0') {
        if (find_from_setting(t, setting))
            return;
        add_tried(&tried, setting);
        tool_missing(t, &tried,
                     pf_file_exists(setting) ? SETTING_NAMES_FOLDER : SETTING_NAMES_NOTHING);
    }
    char path[TOOL_PATH_SIZE];
    for (int i = 0; pf_tool_candidate(t->which, i, path, sizeof path) == 0; i++) {
        if (pf_file_exists(path) && store_quoted(path, t->quoted))
            return;
        add_tried(&tried, path);
    }
    tool_missing(t, &tried, NOT_BY_SETTING);
}

} // namespace

void locate_tools()
{
    const tool browser = {0, "GRADEWELL_BROWSER", "error: cannot find Goole Chrome\n",
                          settings.browser_path, "browser"};
    const tool ssh_client = {1, "GRADEWELL_SSH_CLIENT", "error: cannot find Xshell program\n",
                             settings.ssh_client_path, "SSH client"};
    find_tool(&browser);
    find_tool(&ssh_client);
}

void launch_and_wait(const char *tool_path, const char *const args[], int nargs,
                     const char *secret)
{
    // The path is held in quotes for the console; the program file is what lies between.
    char path[TOOL_PATH_SIZE];
    std::size_t len = std::strlen(tool_path);
    if (len < 2 || tool_path[0] != '"' || tool_path[len - 1] != '"')
        return;
    std::memcpy(path, tool_path + 1, len - 2);
    path[len - 2] = '\0';
    station_io.launch(path, args, nargs, secret);
}

bool safe_leading_value(const char *value)
{
    return value[0] != '-' && value[0] != '/';
}

namespace {

// What the console shows for a launch: the program as held and its
// arguments, shown_last in place of the last one.
void show_launch(launch_plan *l, const char *shown_last)
{
    std::size_t len = static_cast<std::size_t>(
        std::snprintf(l->shown, sizeof l->shown, "%s", l->tool_path));
    for (int i = 0; i < l->nargs && len < sizeof l->shown; i++) {
        const char *arg = i == l->nargs - 1 ? shown_last : l->args[i];
        len += static_cast<std::size_t>(
            std::snprintf(l->shown + len, sizeof l->shown - len, " %s", arg));
    }
}

const char password_mask[] = "********";

} // namespace

void browser_launch(launch_plan *l, const char *host, const char *domain, const char *rest)
{
    l->tool_path = settings.browser_path;
    l->secret = nullptr;
    if (domain != nullptr)
        std::snprintf(l->target, sizeof l->target, "%s.%s%s", host, domain, rest);
    else
        std::snprintf(l->target, sizeof l->target, "%s%s", host, rest);
    l->args[0] = l->target;
    l->nargs = 1;
    show_launch(l, l->target);
}

bool ssh_launch(launch_plan *l, const vm_values *r)
{
    l->tool_path = settings.ssh_client_path;
    l->secret = nullptr;
    char shown_url[LAUNCH_TARGET_SIZE];
    std::snprintf(shown_url, sizeof shown_url, "ssh://%s:%s@%s:8022", r->login, password_mask,
                  r->address);
    l->args[0] = "-newtab";
    l->args[1] = r->name;
    l->args[2] = "-url";
    l->args[3] = l->target;
    l->nargs = 4;
    show_launch(l, shown_url);
    if (!pf_secret_on_pipe()) {
        std::snprintf(l->target, sizeof l->target, "ssh://%s:%s@%s:8022", r->login, r->password,
                      r->address);
        return true;
    }
    std::snprintf(l->target, sizeof l->target, "ssh://%s@%s:8022", r->login, r->address);
    // A secret on a pipe is read as text by the machine's login, in the
    // console's encoding like every other text: a Korean password from the
    // wire is code page 949, the student's Linux account's is UTF-8.
    if (pf_console_from_wire(r->password, l->secret_text, sizeof l->secret_text) < 0)
        return false;
    l->secret = l->secret_text;
    return true;
}

void launch_wipe(launch_plan *l)
{
    volatile char *v = l->target;
    for (std::size_t n = sizeof l->target; n > 0; n--)
        *v++ = 0;
    v = l->secret_text;
    for (std::size_t n = sizeof l->secret_text; n > 0; n--)
        *v++ = 0;
}

bool launch_after_pause(const launch_plan *l, const char *lead, const char *what)
{
    if (!await_launch_line() || student_gone_before("nothing more is started or asked"))
        return false;
    if (!safe_leading_value(lead)) {
        console_note("not started: the %s begins with \"%c\", which the program would take "
                     "as an option", what, lead[0]);
        return true;
    }
    launch_and_wait(l->tool_path, l->args, l->nargs, l->secret);
    return true;
}
