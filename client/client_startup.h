// Start-up of the student client: command line, client name, connection and
// the worker thread. main() calls these steps in order.
#pragma once

#include "client_request.h"
#include "pf_socket.h"

// "[" name "]", written once before the connection opens and only read after.
extern char client_name[CLIENT_NAME_SIZE];

// Prints its message and a line end on standard error and ends the process
// with status 1. Releases nothing: the end of the process does.
[[noreturn]] void report_fatal(const char *message);

// Checks the command line (exactly three arguments, a name that fits the
// client name and has a code page 949 form) and returns the name in code page
// 949. On a wrong one prints the usage line on standard output and ends the
// process with status 1.
const char *check_command_line(int argc, char **argv);

// Starts the socket layer, forms the client name and connects to the station
// at the dotted address ip and the decimal port. Every failure is fatal.
pf_socket open_station_connection(const char *ip, const char *port, const char *name);

// Runs the menu on the worker thread and waits for it; should it ever come
// back, closes the connection and releases the socket layer.
void run_worker(pf_socket conn);
