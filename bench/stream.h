// Figures 8 and 9 of gw-bench: the room under a steady stream of requests.
// Each is given a station that runs under option 3 with nobody connected:
// its port and the write end of its console.
#pragma once

#include <atomic>

struct newcomer_figures {
    // Dialogues that began after the newcomer asked, up to its reply, its own
    // included (the one in progress when it asked is not counted).
    double dialogues_median = 0;
    int dialogues_most = 0;
    double seconds_median = 0;   // from the newcomer's request to its reply
    double seconds_most = 0;
};

// Four busy students who always have a "$3" waiting, an operator who answers
// every 0.1 s, and a newcomer who connects and asks once, several times over.
// prompts counts the approval prompts the station has printed (one as each
// dialogue begins).
bool measure_newcomer(int port, int console, const std::atomic<int> *prompts,
                      newcomer_figures *out);

struct non_reader_figures {
    double alone_us = 0;     // another student's dialogue, median, nobody else there
    double beside_us = 0;    // the same while a student who reads nothing is stuck
    double beside_most_us = 0;
};

// Another student's "$3" dialogues with the answer of figure 2, first alone,
// then while a student who reads nothing has a reply stuck in its send.
bool measure_non_reader(int port, int console, non_reader_figures *out);
