// Figures 8 and 9 of gw-bench: the room under a steady stream of requests.
// Each is given a station that runs under option 3 with nobody connected:
// its port and the write end of its console.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

// The approval prompts a station has printed (each "$3" dialogue shows one
// as it begins). The thread that reads and drops what the station prints
// counts them as they come, and prompts_now brings the count up to this
// moment on the caller's thread, so that figure 8 never takes a prompt
// printed before the newcomer asked for one printed after.
struct prompt_count {
    int fd = -1;            // read end of the station's output, non-blocking
    std::mutex lock;
    int count = 0;
    int newcomer_prompt = 0;  // the number of the newcomer's latest prompt
    std::size_t kept = 0;   // the end of the last read, where a text sought may begin
    char buf[4096 + 32];
};
// Reads and counts all the station has printed so far; false at its end.
bool count_printed(prompt_count *c);
int prompts_now(prompt_count *c);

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
bool measure_newcomer(int port, int console, prompt_count *prompts, newcomer_figures *out);

struct non_reader_figures {
    double alone_us = 0;     // another student's dialogue, median, nobody else there
    double beside_us = 0;    // the same while a student who reads nothing is stuck
    double beside_most_us = 0;
};

// Another student's "$3" dialogues with the answer of figure 2, first alone,
// then while a student who reads nothing has a reply stuck in its send.
bool measure_non_reader(int port, int console, non_reader_figures *out);
