// The SSH login look: one login on the student's SSH server by a client that
// opens no window, so the operator need not log in by hand to see it work.

#include "evidence.h"

#include <cstdio>

void look_ssh_login(const char *address, const char *login, const char *password,
                    ssh_login_result *out)
{
    (void)address;
    (void)login;
    (void)password;
    out->outcome = SSH_LOGIN_NOT_CHECKED;
    out->host_key[0] = '\0';
    std::snprintf(out->why, sizeof out->why, "the login was not checked");
}
