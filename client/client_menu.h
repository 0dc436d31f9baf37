// The menu dialogue of the student client, run on its one worker thread.
#pragma once

#include "pf_socket.h"

// The worker thread body. arg points to the connected socket, which the
// worker alone uses from then on. Never returns: the process ends inside, with
// status 0, at menu choice 9, at the end of standard input, or when the
// station goes away, also while the menu or a prompt waits for a line.
unsigned run_menu(void *arg);

// Drops whatever already waits on the connection, sends the composed request
// in message with its zero byte, then receives the one reply into message: up
// to its zero byte (at most PROTO_CLIENT_RECV_MAX bytes), however many pieces
// it comes in, waiting at most 2 s after its first byte for the rest. Prints
// it with a line end, its control bytes shown as \xNN. When the station has
// closed the connection (found by the drop, before anything is sent, or by the
// first receive) or that receive fails, prints one line on standard error,
// closes the connection and ends the process with status 0. message must hold
// PROTO_CLIENT_MESSAGE_SIZE bytes.
void exchange_with_station(pf_socket conn, char *message);
