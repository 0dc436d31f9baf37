// The stand-in's login role: the client of the station's SSH login look.
// login_posix.cpp plays gradewell-ssh's login check, login_win32.cpp the
// OpenSSH client Windows ships, asking its askpass program for the password.
#pragma once

#include <string>

// When argv is a login's, answers as that client would, sets *status and
// returns true. fd3_hex is what the stand-in read on descriptor 3, in the
// form of its record (POSIX).
bool standin_login_role(int argc, char **argv, const std::string &fd3_hex, int *status);
