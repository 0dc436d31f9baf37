// The SSH login look: one login on the student's SSH server by a client that
// opens no window, so that a login accepted or refused can grade the SSH part
// without the operator logging in by hand; and, where no login gave the
// server's host key, a key exchange by the same client that logs in to
// nothing, so that own work can compare host keys under every evidence mode.
// The platform runs the client (pf_ssh_login.h); here are the choice of
// client and the checks on the student's values. Reads only what start-up
// set, so any thread may run it.

#include "evidence.h"
#include "station.h"

#include "pf_file.h"
#include "pf_ssh_login.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char SSH_PORT[] = "8022";

// GRADEWELL_SSH_LOGIN, read once: the client to log in with instead of the
// platform's own.
struct login_setting {
    bool set;
    bool fits;
    char path[TOOL_PATH_SIZE];
};

login_setting read_login_setting()
{
    login_setting s{};
    const char *value = std::getenv("GRADEWELL_SSH_LOGIN");
    s.set = value != nullptr && value[0] != '\0';
    if (s.set)
        s.fits =
            std::snprintf(s.path, sizeof s.path, "%s", value) < static_cast<int>(sizeof s.path);
    return s;
}

const login_setting &login_client_setting()
{
    static const login_setting setting = read_login_setting();
    return setting;
}

void answer(ssh_login_result *out, ssh_login_outcome outcome, const char *why)
{
    out->outcome = outcome;
    out->host_key[0] = '\0';
    std::snprintf(out->why, sizeof out->why, "%s", why);
}

void not_checked(ssh_login_result *out, const char *reason)
{
    char why[SHOWN_SIZE];
    std::snprintf(why, sizeof why, "the login was not checked: %.180s", reason);
    answer(out, SSH_LOGIN_NOT_CHECKED, why);
}

// The client's path in out; false with the reason in out.
bool find_client(char *out, std::size_t size)
{
    const login_setting &s = login_client_setting();
    if (s.set) {
        if (!s.fits || !pf_is_file(s.path)) {
            std::snprintf(out, size, "GRADEWELL_SSH_LOGIN names no program file");
            return false;
        }
        std::snprintf(out, size, "%s", s.path);
        return true;
    }
    // The SSH client's path is held in double quotes, as it is shown.
    char client[TOOL_PATH_SIZE];
    std::size_t len = std::strlen(settings.ssh_client_path);
    if (len >= 2 && settings.ssh_client_path[0] == '"') {
        std::memcpy(client, settings.ssh_client_path + 1, len - 2);
        client[len - 2] = '\0';
    } else {
        std::snprintf(client, sizeof client, "%s", settings.ssh_client_path);
    }
    return pf_ssh_login_client(client, out, size) == 0;
}

ssh_login_outcome outcome_of(pf_login_outcome o)
{
    switch (o) {
    case PF_LOGIN_ACCEPTED:
        return SSH_LOGIN_ACCEPTED;
    case PF_LOGIN_REFUSED:
        return SSH_LOGIN_REFUSED;
    case PF_LOGIN_NO_ANSWER:
        return SSH_LOGIN_NO_ANSWER;
    case PF_LOGIN_NOT_CHECKED:
        break;
    }
    return SSH_LOGIN_NOT_CHECKED;
}

} // namespace

void look_ssh_login(const char *address, const char *login, const char *password,
                    ssh_login_result *out)
{
    std::uint32_t addr;
    if (!parse_dotted_quad(address, std::strlen(address), &addr)) {
        not_checked(out, "the address is no dotted quad");
        return;
    }
    // A student's value never reaches an outside program as an option.
    if (login[0] == '\0' || login[0] == '-' || login[0] == '/') {
        not_checked(out, login[0] == '\0' ? "the login is empty"
                                          : "the login begins as an option would");
        return;
    }
    char client[TOOL_PATH_SIZE + 64];
    if (!find_client(client, sizeof client)) {
        not_checked(out, client);
        return;
    }
    pf_login_answer a;
    pf_ssh_login(client, address, SSH_PORT, login, password, SSH_LOGIN_MS, &a);
    out->outcome = outcome_of(a.outcome);
    std::snprintf(out->host_key, sizeof out->host_key, "%s", a.host_key);
    // An accepted or refused login says all there is in its outcome; the
    // other outcomes say why.
    if (a.outcome == PF_LOGIN_NOT_CHECKED)
        not_checked(out, a.why);
    else if (a.outcome == PF_LOGIN_NO_ANSWER)
        std::snprintf(out->why, sizeof out->why, "%s", a.why);
    else
        out->why[0] = '\0';
}

void look_ssh_host_key(const char *address, ssh_look *look)
{
    if (look->host_key[0] != '\0' || look->greeting != GREETING_SSH)
        return;
    std::uint32_t addr;
    char client[TOOL_PATH_SIZE + 64];
    if (!parse_dotted_quad(address, std::strlen(address), &addr) ||
        !find_client(client, sizeof client))
        return;
    pf_host_key_answer a;
    pf_ssh_host_key(client, address, SSH_PORT, LOOK_TOTAL_MS, &a);
    if (a.found)
        std::snprintf(look->host_key, sizeof look->host_key, "%s", a.host_key);
}
