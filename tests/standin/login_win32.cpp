// The stand-in's login role on Windows: it plays the OpenSSH client that the
// station's SSH login look runs ("ssh -v ... -- HOST exit"), and checks how
// the password reaches it, as the real client would receive it: never on its
// command line or in its environment, only from the askpass program named by
// SSH_ASKPASS (with SSH_ASKPASS_REQUIRE=force), started with the prompt as its
// one argument and answering on its standard output.
//
//   STANDIN_LOGIN_PASSWORD  hex of the password that is accepted (UTF-8)
//   STANDIN_LOGIN           "stall": answer nothing for 60 s; "twice": ask the
//                           askpass program a second time too (it must refuse)
//   STANDIN_LOGIN_HOST_KEY  the host key shown (default "ssh-ed25519 SHA256:standin-HOST");
//                           "none": none is shown
//
// With StrictHostKeyChecking=yes among its options it plays the host key
// look instead: the key, then the failed verification, never a prompt.
//   STANDIN_LOGIN_LOG       gets the stand-in's usual record of the look's start,
//                           then "askpass:HEX" with the first answer,
//                           "second:HEX" or "second:refused", and "checks:ok"
//                           or "checks:" and what was wrong
#include "login_role.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string from_hex(const char *hex)
{
    std::string out;
    for (std::size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
        char pair[3] = {hex[i], hex[i + 1], '\0'};
        out += static_cast<char>(std::strtoul(pair, nullptr, 16));
    }
    return out;
}

std::string to_hex(const std::string &bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out.empty() ? "-" : out;
}

std::string env_text(const char *name)
{
    char value[1024];
    DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

bool environment_holds(const std::string &needle)
{
    char *block = GetEnvironmentStringsA();
    bool found = false;
    for (const char *e = block; e != nullptr && *e != '\0'; e += std::strlen(e) + 1) {
        if (std::strstr(e, needle.c_str()) != nullptr)
            found = true;
    }
    FreeEnvironmentStringsA(block);
    return found;
}

// Runs the askpass program with prompt, as OpenSSH does; false when it fails.
bool ask(const std::string &askpass, const std::string &prompt, std::string *answer)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE r, w;
    if (!CreatePipe(&r, &w, &sa, 0))
        return false;
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
    std::string line = "\"" + askpass + "\" \"" + prompt + "\"";
    STARTUPINFOA si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = w;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi;
    std::vector<char> cmd(line.begin(), line.end());
    cmd.push_back('\0');
    BOOL ok = CreateProcessA(askpass.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             nullptr, &si, &pi);
    CloseHandle(w);
    if (!ok) {
        CloseHandle(r);
        return false;
    }
    char buf[512];
    DWORD got;
    while (ReadFile(r, buf, sizeof buf, &got, nullptr) && got > 0)
        answer->append(buf, got);
    CloseHandle(r);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (code != 0 || answer->empty() || (*answer)[answer->size() - 1] != '\n')
        return false;
    answer->erase(answer->size() - 1);
    return true;
}

void append_log(const std::string &text)
{
    std::string path = env_text("STANDIN_LOGIN_LOG");
    if (path.empty())
        return;
    std::FILE *f = std::fopen(path.c_str(), "ab");
    if (f == nullptr)
        return;
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

} // namespace

bool standin_is_login(int argc, char **argv)
{
    return argc >= 4 && std::strcmp(argv[1], "-v") == 0 && std::strcmp(argv[argc - 1], "exit") == 0;
}

namespace {

bool has_argument(int argc, char **argv, const char *arg)
{
    for (int i = 1; i < argc; i++)
        if (std::strcmp(argv[i], arg) == 0)
            return true;
    return false;
}

std::string host_key_of(const std::string &host)
{
    std::string key = env_text("STANDIN_LOGIN_HOST_KEY");
    if (key == "none")
        return "";
    return key.empty() ? "ssh-ed25519 SHA256:standin-" + host : key;
}

// The key exchange alone: what ssh -v prints when no key is known and the
// check is strict.
int host_key_role(const std::string &host)
{
    std::fprintf(stderr, "OpenSSH_for_Windows_standin\n");
    std::string key = host_key_of(host);
    if (!key.empty())
        std::fprintf(stderr, "debug1: Server host key: %s\n", key.c_str());
    std::fprintf(stderr, "Host key verification failed.\n");
    std::fflush(stderr);
    return 255;
}

} // namespace

int standin_login_role(int argc, char **argv, const std::string &)
{
    std::string mode = env_text("STANDIN_LOGIN");
    if (mode == "stall") {
        Sleep(60 * 1000);
        return 255;
    }
    if (has_argument(argc, argv, "StrictHostKeyChecking=yes"))
        return host_key_role(argv[argc - 2]);
    std::string login, host = argv[argc - 2];
    for (int i = 1; i + 1 < argc; i++) {
        if (std::strcmp(argv[i], "-l") == 0)
            login = argv[i + 1];
    }
    std::string want = from_hex(env_text("STANDIN_LOGIN_PASSWORD").c_str());
    std::string checks;
    if (env_text("SSH_ASKPASS_REQUIRE") != "force")
        checks += " no SSH_ASKPASS_REQUIRE=force;";
    if (!want.empty() && std::strstr(GetCommandLineA(), want.c_str()) != nullptr)
        checks += " the password is on the command line;";
    if (!want.empty() && environment_holds(want))
        checks += " the password is in the environment;";
    std::string answer, second;
    std::string prompt = login + "@" + host + "'s password: ";
    bool answered = ask(env_text("SSH_ASKPASS"), prompt, &answer);
    std::string log = "askpass:" + (answered ? to_hex(answer) : std::string("refused")) + "\n";
    if (mode == "twice") {
        bool again = ask(env_text("SSH_ASKPASS"), prompt, &second);
        log += "second:" + (again ? to_hex(second) : std::string("refused")) + "\n";
    }
    log += "checks:" + (checks.empty() ? std::string("ok") : checks) + "\n";
    append_log(log);
    std::fprintf(stderr, "OpenSSH_for_Windows_standin\n");
    std::string key = host_key_of(host);
    if (!key.empty())
        std::fprintf(stderr, "debug1: Server host key: %s\n", key.c_str());
    bool accepted = checks.empty() && answered && answer == want;
    if (accepted)
        std::fprintf(stderr, "Authenticated to %s ([%s]:8022) using \"password\".\n",
                     host.c_str(), host.c_str());
    else
        std::fprintf(stderr, "%s@%s: Permission denied (password).\n", login.c_str(), host.c_str());
    std::fflush(stderr);
    return accepted ? 0 : 255;
}
