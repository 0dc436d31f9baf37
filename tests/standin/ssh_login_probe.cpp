// ssh_login_probe: the station's SSH login look on its own, for the tests of
// the clients it runs (see CMakeLists.txt beside this file).
#include "evidence.h"
#include "station.h"

#include "pf_console.h"
#include "pf_ssh_login.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    int status;
    // On Windows the look's client asks this program again for the password.
    if (pf_askpass_role(argc, argv, &status))
        return status;
    // The console's encoding decides the password's form, as in the station.
    pf_console_init(PF_CONSOLE_LOSSY);
    if (argc != 3) {
        std::fprintf(stderr, "usage: ssh_login_probe ADDRESS LOGIN <PASSWORD-LINE\n"
                             "       ssh_login_probe --host-key ADDRESS\n");
        return 2;
    }
    const char *client = std::getenv("GRADEWELL_SSH_CLIENT");
    std::snprintf(settings.ssh_client_path, sizeof settings.ssh_client_path, "\"%s\"",
                  client != nullptr ? client : "");
    auto start = std::chrono::steady_clock::now();
    if (std::strcmp(argv[1], "--host-key") == 0) {
        // The key exchange alone, on a server taken to have greeted as SSH.
        static ssh_look look;
        look.greeting = GREETING_SSH;
        look_ssh_host_key(argv[2], &look);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start).count();
        std::printf("%s\t%ld\n", look.host_key, static_cast<long>(ms));
        return 0;
    }
    char password[256] = "";
    if (std::fgets(password, sizeof password, stdin) != nullptr)
        password[std::strcspn(password, "\r\n")] = '\0';
    static const char *const names[] = {"accepted", "refused", "no-answer", "not-checked"};
    ssh_login_result r;
    look_ssh_login(argv[1], argv[2], password, &r);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start).count();
    std::printf("%s\t%s\t%s\t%ld\n", names[r.outcome], r.host_key, r.why, static_cast<long>(ms));
    return 0;
}
