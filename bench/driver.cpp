// gw-bench: the socket driver of the station benchmarks. Every figure is
// measured against its floor in the same run and printed as one table row
// (station, floor, ratio, goal, met).
//
//   gw-bench table <gradewell> <standin> <gw-bench-echo> [figure...]
//                                                figures 1 to 10, or those named
//   gw-bench start-once <gradewell> <standin>    one start, until listening
//   gw-bench spawn-once <standin>                one start of the stand-in
//
// The last two are the whole processes that hyperfine times for figure 5.
//
// This file holds the table's order of figures and main. The figures are
// measured in with_floor.cpp (1 to 4 and 6, on one station and the floor
// server), own_stations.cpp (5, 7 to 10, on stations of their own) and
// stream.cpp (the measuring of 8 and 9); servers.cpp starts and stops the
// servers under test, rows.cpp keeps and prints the table.
#include "own_stations.h"
#include "rows.h"
#include "servers.h"
#include "support.h"
#include "with_floor.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

namespace {

// The figures run_table measures: all, or those named on the command line.
bool wanted[11];

int run_table(programs *p)
{
    server station, echo;
    if (!start_station(p, &station) || !start_echo(p, &echo)) {
        failed_row("start", "the station or the floor server did not listen");
        stop_server(&station);
        stop_server(&echo);
        print_rows();
        return 1;
    }
    int station_fds[ROOM], echo_fds[ROOM];
    room_figures sr, fr;
    bool room_wanted = wanted[1] || wanted[2] || wanted[3] || wanted[4] || wanted[6];
    if (!room_wanted) {
        // Nothing here is wanted.
    } else if (!measure_room(&station, station_fds, &sr) || !measure_room(&echo, echo_fds, &fr)) {
        failed_row("3 room", "a student was not taken in");
    } else {
        if (wanted[1])
            figure_refusal(station_fds, echo_fds);
        if (wanted[3])
            print_room(sr, fr);
    }
    bool emptied = !room_wanted ||
                   (empty_room(&station, station_fds, ROOM) && empty_room(&echo, echo_fds, ROOM));
    if (emptied) {
        if (wanted[2])
            figure_dialogue(p, &station, &echo);
        if (wanted[4])
            figure_churn(&station, &echo);
        if (wanted[6])
            figure_crowd(&station, &echo);
    } else {
        failed_row("2, 4, 6", "the room did not empty");
    }
    stop_server(&station);
    stop_server(&echo);
    if (wanted[5])
        figure_startup(p);
    if (wanted[7])
        figure_evidence(p);
    if (wanted[8])
        figure_newcomer(p);
    if (wanted[9])
        figure_non_reader(p);
    if (wanted[10])
        figure_room_view(p);
    print_rows();
    if (!all_ran)
        return 1;
    return all_met ? 0 : 3;
}

int usage()
{
    std::fprintf(stderr, "usage: gw-bench table <gradewell> <standin> <gw-bench-echo> [figure...]\n"
                         "       gw-bench start-once <gradewell> <standin>\n"
                         "       gw-bench spawn-once <standin>\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 3)
        return usage();
    std::string what = argv[1];
    if (const char *dir = std::getenv("GW_BENCH_VIEW_DIR"))
        view_dir = dir;
    std::string room = room_entry("room.json");
    programs p{};
    if (what == "table" && argc >= 5) {
        for (int i = 5; i < argc; i++) {
            int n = std::atoi(argv[i]);
            if (n < 1 || n > 10)
                return usage();
            wanted[n] = true;
        }
        if (argc == 5)
            std::fill(std::begin(wanted), std::end(wanted), true);
        p = {argv[2], argv[3], argv[4], {}};
        make_env(&p.env, p.standin, nullptr, room.c_str());
        return run_table(&p);
    }
    if (what == "start-once" && argc == 4) {
        p = {argv[2], argv[3], nullptr, {}};
        make_env(&p.env, p.standin, nullptr, room.c_str());
        return station_start(&p) < 0 ? 1 : 0;
    }
    if (what == "spawn-once" && argc == 3) {
        p = {nullptr, argv[2], nullptr, {}};
        make_env(&p.env, p.standin, nullptr, room.c_str());
        return standin_start(&p) < 0 ? 1 : 0;
    }
    return usage();
}
