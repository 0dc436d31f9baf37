// A second lock beside the station lock, for the room's state: taken by many
// threads for a few copies at a time and never held across a wait, a send, a
// console read or a file write, so nothing that takes it waits for a dialogue.
// Usable from the first instruction (no creation step) and never destroyed.
//
// Lock order: a thread that holds the station lock may take this one; a
// thread that holds this one never takes the station lock.
#pragma once

void pf_room_lock();
void pf_room_unlock();
