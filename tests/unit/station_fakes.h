// In-memory stand-ins for the station's console, network and launcher, so the
// unit tests can drive the readers, the dispatcher and the handlers directly.
#pragma once

#include "station.h"

#include <deque>
#include <string>
#include <vector>

struct fake_room {
    std::string console_in;      // bytes the operator "types"
    std::size_t console_pos = 0;
    std::string console_out;     // everything printed on standard output
    std::string console_err;
    std::vector<std::string> replies;  // every send, zero byte included
    std::vector<std::vector<std::string>> launches;  // program path, then its arguments
    std::vector<const char *> secrets;  // per launch: its secret (null for none), as handed on
    std::deque<std::string> secret_copies;  // what secrets point at: the station wipes its own
    // Whether the calling thread held the station lock at each console read
    // (the end of input included), each launch and each send, in order.
    std::vector<bool> locked_at_read, locked_at_launch, locked_at_send;
};

// Installs the fakes for the current test and clears the console's state.
void use_fake_room(fake_room *room);
// use_fake_room, and the settings a launch reads: the browser "/b", the SSH
// client "/s" (each quoted, as a path with spaces would be) and the domain
// netlab.example.
void use_fake_room_with_tools(fake_room *room);
