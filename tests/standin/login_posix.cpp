// The stand-in's login role on POSIX: it answers as gradewell-ssh's login
// check does, so that tests can make the station's SSH login look accept or
// refuse without a real SSH server.
//
//   standin --login-check -url ssh://ID@HOST:PORT 3<password-line
//   standin --host-key -url ssh://HOST:PORT   (the host key alone, no password)
//
//   STANDIN_LOGIN_PASSWORD  hex of the password that is accepted; any other
//                           password line is refused (unset: every one is)
//   STANDIN_LOGIN           "stall": answer nothing for 60 s (the look's bound)
//   STANDIN_LOGIN_HOST_KEY  the host key shown (default "ssh-ed25519 SHA256:standin-HOST");
//                           "none": the login shows none, the host key look finds none
//   STANDIN_LOGIN_LOG       gets the stand-in's usual record of the look's start
#include "login_role.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string to_hex(const std::string &bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

} // namespace

bool standin_is_login(int argc, char **argv)
{
    return argc == 4 &&
           (std::strcmp(argv[1], "--login-check") == 0 || std::strcmp(argv[1], "--host-key") == 0);
}

namespace {

// The HOST of ssh://[ID@]HOST:PORT.
std::string host_of(const std::string &url)
{
    std::size_t at = url.rfind('@');
    std::size_t from = at != std::string::npos ? at + 1 : 6;
    std::size_t colon = url.rfind(':');
    return colon != std::string::npos && colon > from ? url.substr(from, colon - from) : "?";
}

std::string host_key_of(const std::string &host)
{
    const char *key = std::getenv("STANDIN_LOGIN_HOST_KEY");
    if (key != nullptr && std::strcmp(key, "none") == 0)
        return "";
    return key != nullptr ? key : "ssh-ed25519 SHA256:standin-" + host;
}

} // namespace

int standin_login_role(int, char **argv, const std::string &fd3_hex)
{
    const char *mode = std::getenv("STANDIN_LOGIN");
    if (mode != nullptr && std::strcmp(mode, "stall") == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 4;
    }
    std::string host_key = host_key_of(host_of(argv[3]));
    if (std::strcmp(argv[1], "--host-key") == 0) {
        std::printf(host_key.empty() ? "no-key\t\tno host key\n" : "key\t%s\thost key read\n",
                    host_key.c_str());
        std::fflush(stdout);
        return host_key.empty() ? 4 : 0;
    }
    const char *want = std::getenv("STANDIN_LOGIN_PASSWORD");
    // fd3_hex is " fd3:HEX" with the line end's 0a at its end.
    bool accepted = want != nullptr && fd3_hex == " fd3:" + std::string(want) + to_hex("\n");
    std::printf("%s\t%s\tlogin %s\n", accepted ? "accepted" : "refused", host_key.c_str(),
                accepted ? "accepted" : "refused");
    std::fflush(stdout);
    return accepted ? 0 : 3;
}
