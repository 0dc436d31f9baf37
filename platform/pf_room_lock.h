// A second lock beside the process-wide one (pf_thread.h), for state that
// many threads update a few copies at a time: never held across a wait, a
// send, a console read or a file write, so nothing that takes it waits for a
// long holder of the other. Usable from the first instruction (no creation
// step) and never destroyed.
//
// Lock order: a thread that holds the process-wide lock may take this one; a
// thread that holds this one never takes the process-wide lock.
#pragma once

void pf_room_lock();
void pf_room_unlock();
