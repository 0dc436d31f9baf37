// The live page: what the terminal view shows, as one self-contained page in
// the room report's look (its fonts, tables and outcome colours, from
// ../look.cpp), refreshed by the browser itself every 2 s through a meta
// refresh: no script, no network.

#include "watch.h"

namespace {

// The page's own rules, after the look it shares with the room report.
const char style[] = R"(
section.room { border-top: 2px solid #666; margin-top: 1em; }
p.stale { background: #f5b8b8; border: 1px solid #a33; padding: .4em .6em; font-weight: bold; }
)";

// One line a cell: every control byte shows as '?'.
std::string esc(const std::string &s)
{
    return html_text(s, false);
}

// Gives four cells without row tags, because the dialogue and waiting tables each open the row and
// add their own time cell. The order must stay that of the ID, student, address and request
// headings in both.
std::string who_cells(const view_request &r)
{
    return "<td>" + std::to_string(r.client_id) + "</td><td>" + esc(r.student) + "</td><td>" +
           esc(r.address) + "</td><td>" + esc(r.request) + "</td>";
}

std::string dialogue_section(const room_view *v, long long now, const std::string &n)
{
    std::string h = "<h2>Dialogue in progress</h2>\n";
    // Both branches carry the id "dialogue" plus n, on a paragraph or on the table, so the same id
    // finds the element in either state.
    if (!v->dialogue_on)
        return h + "<p id=\"dialogue" + n + "\">none</p>\n";
    return h + "<table id=\"dialogue" + n + "\"><thead><tr><th>ID</th><th>student</th><th>address</th>"
               "<th>request</th><th>for</th></tr></thead>\n<tbody><tr>" +
           who_cells(v->dialogue) + "<td>" + span_text(seconds_since(v->dialogue.since, now)) +
           "</td></tr></tbody></table>\n";
}

// The table is written even when nobody waits, with a count of 0 and an empty body. The # column
// is the index plus one, so the order of v->waiting, which parse_room_view takes from the file's
// array, is the order shown.
std::string waiting_section(const room_view *v, long long now, const std::string &n)
{
    std::string h = "<h2>Waiting, in the order served (" + std::to_string(v->waiting.size()) +
                    ")</h2>\n<table id=\"waiting" + n + "\"><thead><tr><th>#</th><th>ID</th><th>student"
                    "</th><th>address</th><th>request</th><th>waiting</th></tr></thead>\n<tbody>\n";
    for (std::size_t i = 0; i < v->waiting.size(); i++) {
        const view_request &w = v->waiting[i];
        h += "<tr><td>" + std::to_string(i + 1) + "</td>" + who_cells(w) + "<td>" +
             span_text(seconds_since(w.since, now)) + "</td></tr>\n";
    }
    return h + "</tbody></table>\n";
}

std::string door_section(const room_view *v, long long now, const std::string &n)
{
    // Unlike the waiting list, an empty door leaves no heading or table at all.
    if (v->door.empty())
        return "";
    std::string h = "<h2>At the door, let in when the dialogue ends (" +
                    std::to_string(v->door.size()) + ")</h2>\n<table id=\"door" + n +
                    "\"><thead><tr><th>address</th><th>came</th></tr></thead>\n<tbody>\n";
    for (const view_door &d : v->door)
        h += "<tr><td>" + esc(d.address) + "</td><td>" + span_text(seconds_since(d.since, now)) +
             " ago</td></tr>\n";
    return h + "</tbody></table>\n";
}

std::string check_td(const view_latest &l, request_kind c)
{
    // An unset check has no outcome to grade, so it returns before grade_of and shows no time.
    // Otherwise the grade picks the CSS class, while the words come from outcome_label.
    if (!l.set)
        return "<td class=\"not-checked\">not yet</td>";
    return std::string("<td class=\"") + grade_classes[grade_of(c, l.outcome)] + "\">" +
           esc(outcome_label(c, l.outcome)) + "<small>" + esc(clock_of(l.time)) + "</small></td>";
}

std::string students_section(const room_view *v, const std::string &n)
{
    std::string h = "<h2>Students (" + std::to_string(v->students.size()) + ")</h2>\n"
                    "<p class=\"legend\"><span class=\"passed\">passed</span><span class=\"partly\">"
                    "partly passed</span><span class=\"failed\">failed</span><span class=\""
                    "not-checked\">not yet</span></p>\n<table id=\"students" + n + "\">\n<thead><tr><th>ID"
                    "</th><th>student</th><th>address</th><th>connected</th>";
    // The headings follow check_looks and the cells below follow the request kinds, so check_looks
    // needs one entry per kind in the same order, or outcomes would stand under the wrong heading.
    for (const check_look &look : check_looks)
        h += std::string("<th>") + look.heading + "</th>";
    h += "<th>latest</th></tr></thead>\n<tbody>\n";
    for (const view_student &s : v->students) {
        std::string latest = latest_time(s);
        h += "<tr class=\"student\"><td>" + std::to_string(s.client_id) + "</td><td>" +
             esc(s.student) + "</td><td>" + esc(s.address) + "</td><td>" +
             esc(clock_of(s.connected)) + "</td>";
        for (int c = 0; c < REQUEST_KINDS; c++)
            h += check_td(s.latest[c], kind_at(c));
        h += "<td>" + (latest.empty() ? "-" : esc(clock_of(latest))) + "</td></tr>\n";
    }
    return h + "</tbody></table>\n";
}

} // namespace

namespace {

// One room's part of the page; n tells the ids of a second room's apart.
std::string room_part(const shown_room &r, long long now, const std::string &n)
{
    // v is null until the file has been read once; the part is then just the path and any problem.
    // After a good read the watch loop keeps the last view, so a later problem appears above the
    // older tables.
    const room_view *v = r.view;
    std::string page = "<p class=\"sources\">from " + esc(r.path);
    if (v != nullptr)
        page += ", station " + std::to_string(v->station) + ", updated <span id=\"updated" + n +
                "\">" + esc(clock_of(v->updated)) + "</span>";
    page += "</p>\n";
    if (v != nullptr && !v->ended.empty())
        page += "<p class=\"stale\" id=\"ended" + n + "\">the station ended at " +
                esc(clock_of(v->ended)) + "</p>\n";
    // An ended station's updated time keeps ageing, so the stale line is asked for only while
    // ended is empty; otherwise the page would carry both notes.
    std::string stale = v != nullptr && v->ended.empty() ? stale_line(*v, now) : "";
    if (!stale.empty())
        page += "<p class=\"stale\" id=\"stale" + n + "\">" + esc(stale) + "</p>\n";
    if (!r.problem.empty())
        page += "<p class=\"stale\" id=\"problem" + n + "\">" + esc(r.problem) + "</p>\n";
    if (v != nullptr)
        page += dialogue_section(v, now, n) + waiting_section(v, now, n) + door_section(v, now, n) +
                students_section(v, n);
    return page;
}

} // namespace

// The watch loop writes the page only when the terminal frame's text has changed, so a value added
// here but not to view_frame would not bring about a new page by itself.
std::string view_page(const std::vector<shown_room> &rooms, long long now)
{
    std::string page = "<!DOCTYPE html>\n<html lang=\"ko\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<meta http-equiv=\"refresh\" content=\"2\">\n"
                       "<title>gradewell room</title>\n<style>" +
                       std::string(page_look) + style +
                       "</style>\n</head>\n<body>\n<h1>The room, live</h1>\n";
    for (std::size_t i = 0; i < rooms.size(); i++) {
        // The first room keeps the plain ids; each further one is a section of its own.
        std::string n = i == 0 ? "" : "-" + std::to_string(i + 1);
        // With a second room, i = 1 gives n = "-2", hence the ids room-2, dialogue-2 and
        // waiting-2. A single room gets no section around it.
        if (rooms.size() > 1)
            page += "<section class=\"room\" id=\"room" + n + "\">\n";
        page += room_part(rooms[i], now, n);
        if (rooms.size() > 1)
            page += "</section>\n";
    }
    return page + "</body>\n</html>\n";
}
