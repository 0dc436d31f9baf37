// Reading what OpenSSH's client prints with -v: a table of recorded logs, each
// with the client's exit status (-1: ended at its bound), and the outcome, the
// host key and words the login look takes from them.
#include "pf_ssh_login.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const char KEY[] = "debug1: Server host key: ssh-ed25519 SHA256:NBT5v3aLh35NBy3tKVX0Wk5SidtVCnnv";
const char KEY_SHOWN[] = "ssh-ed25519 SHA256:NBT5v3aLh35NBy3tKVX0Wk5SidtVCnnv";

struct log_case {
    const char *what;
    std::vector<const char *> lines;
    int status;
    pf_login_outcome outcome;
    const char *host_key;
    const char *why_part;
};

const log_case log_cases[] = {
    {"accepted", {"OpenSSH_9.2p1 Debian-2", KEY, "kim@10.0.0.7's password: ",
                  "Authenticated to 10.0.0.7 ([10.0.0.7]:8022) using \"password\"."},
     0, PF_LOGIN_ACCEPTED, KEY_SHOWN, "accepted"},
    {"the remote shell failing is still a login", {KEY, "This account is currently not available."},
     1, PF_LOGIN_ACCEPTED, KEY_SHOWN, "accepted"},
    {"refused", {KEY, "debug1: No more authentication methods to try.",
                 "kim@10.0.0.7: Permission denied (password)."},
     255, PF_LOGIN_REFUSED, KEY_SHOWN, "refused"},
    {"a banner that claims a login cannot pass a refused one",
     {KEY, "Authenticated to 10.0.0.7 ([10.0.0.7]:8022) using \"password\".",
      "debug1: Server host key: ssh-rsa SHA256:fake",
      "kim@10.0.0.7: Permission denied (password)."},
     255, PF_LOGIN_REFUSED, KEY_SHOWN, "refused"},
    {"ended at the bound", {KEY}, -1, PF_LOGIN_NO_ANSWER, KEY_SHOWN, "within 4.0 s"},
    {"nothing listening", {"ssh: connect to host 10.0.0.7 port 8022: Connection refused"},
     255, PF_LOGIN_NO_ANSWER, "", "Connection refused"},
    {"greeting only, then the connection closed",
     {"kex_exchange_identification: Connection closed by remote host",
      "Connection closed by 10.0.0.7 port 8022"},
     255, PF_LOGIN_NO_ANSWER, "", "Connection closed by 10.0.0.7"},
    {"a changed host key", {KEY, "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@",
                            "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @",
                            "Host key verification failed."},
     255, PF_LOGIN_NO_ANSWER, KEY_SHOWN, "host key has changed"},
    {"CR LF line ends", {"debug1: Server host key: ssh-ed25519 SHA256:abc\r",
                         "kim@h: Permission denied (password).\r"},
     255, PF_LOGIN_REFUSED, "ssh-ed25519 SHA256:abc", "refused"},
    {"255 without a word", {}, 255, PF_LOGIN_NO_ANSWER, "", "status 255"},
    {"a crash's exit code on Windows", {KEY, "Authenticated to h ([h]:22)."},
     static_cast<int>(0xC0000005u & 0x7FFFFFFF), PF_LOGIN_NO_ANSWER, KEY_SHOWN, "status"},
    {"control bytes in a key line are not shown",
     {"debug1: Server host key: ssh-ed25519 SHA256:a\x1b]0;x"}, 0, PF_LOGIN_ACCEPTED,
     "ssh-ed25519 SHA256:a?]0;x", "accepted"},
};

TEST(OpensshLog, TableOfLogs)
{
    for (const log_case &c : log_cases) {
        SCOPED_TRACE(c.what);
        openssh_log log;
        openssh_log_reset(&log);
        for (const char *line : c.lines)
            openssh_log_line(&log, line, std::strlen(line));
        pf_login_answer a;
        openssh_log_outcome(&log, c.status, 4000, &a);
        EXPECT_EQ(a.outcome, c.outcome);
        EXPECT_STREQ(a.host_key, c.host_key);
        EXPECT_NE(std::string(a.why).find(c.why_part), std::string::npos) << a.why;
    }
}

TEST(OpensshLog, LoggedInOnlyAfterTheLoginLines)
{
    const char *const after[] = {
        "Authenticated to h ([h]:22) using \"password\".",
        "debug1: Authentication succeeded (password).",
        "debug1: Entering interactive session.",
    };
    for (const char *line : after) {
        openssh_log log;
        openssh_log_reset(&log);
        openssh_log_line(&log, KEY, std::strlen(KEY));
        EXPECT_FALSE(log.logged_in);
        openssh_log_line(&log, line, std::strlen(line));
        EXPECT_TRUE(log.logged_in) << line;
    }
}

TEST(OpensshLog, ChatterThatASessionHides)
{
    struct {
        const char *line;
        bool chatter;
    } const cases[] = {
        {"debug1: Connection established.", true},
        {"OpenSSH_9.2p1 Debian-2+deb12u10, OpenSSL 3.0.22 25 Aug 2026", true},
        {"Authenticated to h ([h]:22) using \"password\".", true},
        {"Transferred: sent 2752, received 2968 bytes, in 1.1 seconds", true},
        {"Bytes per second: sent 2480.6, received 2675.3", true},
        {"kim@h: Permission denied (password).", false},
        {"Connection to h closed.", false},
        {"Warning: Permanently added '[h]:8022' (ED25519) to the list of known hosts.", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(openssh_log_line_is_chatter(c.line, std::strlen(c.line)), c.chatter) << c.line;
}

} // namespace
