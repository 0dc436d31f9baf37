// A launch's arguments and the console line that shows it come from one
// plan: the line is the program and the arguments it starts with, the
// password masked and never anywhere but where the program gets it.

#include "station_fakes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> args_of(const launch_plan &l)
{
    return std::vector<std::string>(l.args, l.args + l.nargs);
}

class Launch : public ::testing::Test {
protected:
    fake_room room;
    void SetUp() override
    {
        use_fake_room_with_tools(&room);
    }
};

TEST_F(Launch, TheBrowserIsShownWithThePageItOpens)
{
    const struct {
        const char *host, *domain, *rest, *target;
    } cases[] = {
        {"10.0.0.7", nullptr, "/wordpress", "10.0.0.7/wordpress"},
        {"web1", "netlab.example", "/wordpress", "web1.netlab.example/wordpress"},
        {"10.0.0.8", nullptr, ":8080", "10.0.0.8:8080"},
    };
    for (const auto &c : cases) {
        launch_plan l;
        browser_launch(&l, c.host, c.domain, c.rest);
        EXPECT_STREQ(l.tool_path, "\"/b\"");
        EXPECT_EQ(args_of(l), std::vector<std::string>{c.target});
        EXPECT_EQ(std::string(l.shown), std::string("\"/b\" ") + c.target);
        EXPECT_EQ(l.secret, nullptr);
    }
}

TEST_F(Launch, TheSshClientIsShownWithThePasswordMasked)
{
    vm_values r = {};
    std::strcpy(r.name, "kim");
    std::strcpy(r.address, "10.0.0.7");
    std::strcpy(r.login, "lee");
    std::strcpy(r.password, "Pw-Secret-123");
    launch_plan l;
    ASSERT_TRUE(ssh_launch(&l, &r));
    EXPECT_STREQ(l.shown, "\"/s\" -newtab kim -url ssh://lee:********@10.0.0.7:8022");
    if (pf_secret_on_pipe()) {
        EXPECT_EQ(args_of(l), (std::vector<std::string>{"-newtab", "kim", "-url",
                                                        "ssh://lee@10.0.0.7:8022"}));
        EXPECT_STREQ(l.secret, "Pw-Secret-123");
    } else {
        EXPECT_EQ(args_of(l), (std::vector<std::string>{"-newtab", "kim", "-url",
                                                        "ssh://lee:Pw-Secret-123@10.0.0.7:8022"}));
        EXPECT_EQ(l.secret, nullptr);
    }
    launch_wipe(&l);
    EXPECT_EQ(std::string(l.target), "");
    EXPECT_EQ(std::string(l.secret_text), "");
}

} // namespace
