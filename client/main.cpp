// askwell: the student client. Connects to the grading station and runs the
// menu on one worker thread, which ends the process itself.

#include "client_startup.h"
#include "pf_console.h"

int main(int argc, char **argv)
{
    pf_console_init(PF_CONSOLE_STRICT);
    const char *name = check_command_line(argc, argv);
    pf_socket conn = open_station_connection(argv[1], argv[2], name);
    run_worker(conn);
    return 0;
}
