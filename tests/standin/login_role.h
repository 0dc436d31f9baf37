// The stand-in's login role: the client of the station's SSH login look.
// login_posix.cpp plays gradewell-ssh's login check, login_win32.cpp the
// OpenSSH client Windows ships, asking its askpass program for the password.
#pragma once

#include <string>

// True when argv is the look's (its record then goes to STANDIN_LOGIN_LOG, not
// STANDIN_LOG, so that the look is never counted as a launch).
bool standin_is_login(int argc, char **argv);

// Answers as the look's client would and returns its exit status. fd3_hex is
// what the stand-in read on descriptor 3, in the form of its record (POSIX).
int standin_login_role(int argc, char **argv, const std::string &fd3_hex);
