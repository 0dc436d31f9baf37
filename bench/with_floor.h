// Figures 1 to 4 and 6 of gw-bench: those measured on the one station and
// the one floor server (gw-bench-echo) that the table starts for them, in
// this order: the room is filled (3) and its 50 students refused at once
// (1); once it is empty again, the dialogue (2), churn (4) and a crowd at
// the door (6).
#pragma once

#include "servers.h"
#include "support.h"

struct room_figures {
    proc_sample zero; // just after start
    proc_sample full; // with ROOM idle students
};

// Fills the room with ROOM students (left connected in fds) and reads the
// server before and after.
bool measure_room(const server *s, int fds[], room_figures *out);
// The rows of figure 3.
void print_room(const room_figures &st, const room_figures &fl);

// Figure 1 on the two full rooms.
void figure_refusal(const int station_fds[], const int echo_fds[]);
void figure_dialogue(programs *p, const server *station, const server *echo);
void figure_churn(const server *station, const server *echo);
void figure_crowd(const server *station, const server *echo);

// One connect-close cycle of figure 4; figure 10 churns with it too.
bool churn_cycle(int port);
