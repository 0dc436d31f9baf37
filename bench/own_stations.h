// Figures 5, 7, 8, 9 and 10 of gw-bench: those that start stations of their
// own, with their own floors (the stand-in's run, the same station with
// evidence or its room view off, the same student alone).
#pragma once

#include "servers.h"

// From the start of the station to its port listening; -1 when it failed.
// Also the whole of "gw-bench start-once".
double station_start(programs *p);
// From the start of the stand-in to its end; -1 when it failed. Also the
// whole of "gw-bench spawn-once".
double standin_start(programs *p);

void figure_startup(programs *p);
void figure_evidence(programs *p);
// Figures 8 and 9 are measured in stream.cpp; these start their stations
// and add their rows.
void figure_newcomer(programs *p);
void figure_non_reader(programs *p);
void figure_room_view(programs *p);
