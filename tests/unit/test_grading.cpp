// What the looks' results say of a verdict: each part graded only on what a
// look saw, and a verdict suggested only when every part is graded and nothing
// casts doubt on the whole. Tables of results, no network.

#include "evidence.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A page as a look leaves it: looked at, with this status and title.
page_seen page(int code, const char *title = nullptr)
{
    // Zeroes the flags that are not set below, so the result is neither refused nor timed out
    // until refused() or late() says so.
    page_seen p{};
    p.looked = true;
    p.code = code;
    // A null title means none was found, while an empty string means one was found with no text.
    // The grading test uses both and expects neither to pass.
    p.title_found = title != nullptr;
    std::snprintf(p.title, sizeof p.title, "%s", title ? title : "");
    return p;
}

// A refused connection was still looked at, but it has no status, hence code 0.
page_seen refused()
{
    page_seen p = page(0);
    p.refused = true;
    return p;
}

// Differs from refused() in a single flag, yet the grades differ: a refusal fails the part, while
// a timeout leaves it unseen.
page_seen late()
{
    page_seen p = page(0);
    p.timed_out = true;
    return p;
}

// Big structs (each holds a reader): one of each, filled per case.
web_looks web;
// These objects start zeroed and are reused by later cases. set_web and set_vm write the same
// fields on each call, so no row inherits a flag from the row before it.
vm_looks vm;

// Two separate timeouts meet here: name_late is the lookup running out, while a late page by name
// carries its own flag inside by_name.
void set_web(const page_seen &by_address, name_answer answer, const page_seen &by_name,
             bool practical_dns = true, bool name_late = false)
{
    web.by_address.page = by_address;
    web.by_name.answer = answer;
    web.by_name.page = by_name;
    web.by_name.practical_dns = practical_dns;
    web.by_name.timed_out = name_late;
}

// The outcome is stored even when tried is false, which lets a row pair an accepted login with one
// that was never tried.
void set_vm(const page_seen &vm_page, ssh_login_outcome login, bool tried = true,
            bool greeting_late = false)
{
    vm.page.page = vm_page;
    vm.ssh.login_tried = tried;
    vm.ssh.login.outcome = login;
    vm.ssh.timed_out = greeting_late;
}

// Three grades, not two: a 2xx with a title that has text passes, a 4xx, a 5xx or a refusal fails,
// and what proves neither stays unseen, such as a redirect, a 2xx without a title or a timeout.
TEST(Grading, APageByAddressPassesOnly2xxWithATitle)
{
    struct {
        page_seen seen;
        part_grade want;
    } const cases[] = {
        {page(200, "My Blog"), PART_PASSED}, {page(204, "t"), PART_PASSED},
        {page(200), PART_UNSEEN},            {page(200, ""), PART_UNSEEN},
        {page(301), PART_UNSEEN},            {page(101, "t"), PART_UNSEEN},
        {page(404, "Not Found"), PART_FAILED}, {page(500), PART_FAILED},
        {page(599), PART_FAILED},            {refused(), PART_FAILED},
        {late(), PART_UNSEEN},               {page(0), PART_UNSEEN},
        {page_seen{}, PART_UNSEEN},
    };
    for (const auto &c : cases) {
        page_look look{};
        look.page = c.seen;
        char why[GRADE_WHY_SIZE];
        // The message is streamed after the call, so why already holds the reason given for the
        // grade.
        EXPECT_EQ(grade_page_by_address(&look, why), c.want) << c.seen.code << " " << why;
    }
    page_look look{};
    look.page = page(200);
    char why[GRADE_WHY_SIZE];
    // The same 200 without a title is unseen for the page by address, so the two graders must not
    // be swapped.
    EXPECT_EQ(grade_vm_page(&look, why), PART_PASSED) << "the VM page needs no title";
}

// A missing or different address counts against the name only when the practical's DNS gave it,
// since another resolver may simply not know the name. Once the registered address comes back, the
// page decides, and it needs no title to pass.
TEST(Grading, TheNameSaysNoOnlyOnThePracticalsDns)
{
    struct {
        name_answer answer;
        bool practical;
        page_seen seen;
        part_grade want;
    } const cases[] = {
        {NAME_REGISTERED_ADDRESS, true, page(200), PART_PASSED},
        {NAME_REGISTERED_ADDRESS, false, page(200), PART_PASSED},
        {NAME_REGISTERED_ADDRESS, true, page(404), PART_FAILED},
        {NAME_REGISTERED_ADDRESS, true, refused(), PART_FAILED},
        {NAME_REGISTERED_ADDRESS, true, late(), PART_UNSEEN},
        {NAME_REGISTERED_ADDRESS, true, page(302), PART_UNSEEN},
        {NAME_NOT_REGISTERED, true, page_seen{}, PART_FAILED},
        {NAME_OTHER_ADDRESS, true, page(200, "t"), PART_FAILED},
        {NAME_NOT_REGISTERED, false, page_seen{}, PART_UNSEEN},
        {NAME_OTHER_ADDRESS, false, page(200, "t"), PART_UNSEEN},
        {NAME_NO_ANSWER, true, page_seen{}, PART_UNSEEN},
        {NAME_NOT_LOOKED, true, page_seen{}, PART_UNSEEN},
    };
    for (const auto &c : cases) {
        name_look look{};
        look.answer = c.answer;
        look.practical_dns = c.practical;
        // A good page does not rescue a wrong address: NAME_OTHER_ADDRESS with a 200 still fails
        // on the practical's DNS.
        look.page = c.seen;
        char why[GRADE_WHY_SIZE];
        EXPECT_EQ(grade_page_by_name(&look, why), c.want)
            << c.answer << " practical " << c.practical << " code " << c.seen.code << ": " << why;
    }
}

// Verdict 1 is both parts passed, 2 the address only, 3 the name only and 4 neither; 0 means no
// suggestion. For example, a 404 by address fails and a 200 by name passes, which gives 3.
TEST(Grading, WebVerdicts)
{
    struct {
        const char *what;
        page_seen by_address;
        name_answer answer;
        page_seen by_name;
        bool practical, name_late, own_work;
        int want;
        const char *why;  // the start of why there is none
    } const cases[] = {
        {"both", page(200, "A"), NAME_REGISTERED_ADDRESS, page(200, "A"), true, false, false, 1,
         nullptr},
        {"by address only", page(200, "A"), NAME_NOT_REGISTERED, page_seen{}, true, false, false,
         2, nullptr},
        {"another address", page(200, "A"), NAME_OTHER_ADDRESS, page(200, "B"), true, false,
         false, 2, nullptr},
        {"by name only", page(404, "Not Found"), NAME_REGISTERED_ADDRESS, page(200, "A"), true,
         false, false, 3, nullptr},
        {"neither", refused(), NAME_NOT_REGISTERED, page_seen{}, true, false, false, 4, nullptr},
        {"a page past its bound", late(), NAME_REGISTERED_ADDRESS, page(200, "A"), true, false,
         false, 0, "the page by address ran out"},
        {"the name past its bound", page(200, "A"), NAME_NO_ANSWER, page_seen{}, true, true, false,
         0, "the name's lookup ran out"},
        {"the page by name past its bound", page(200, "A"), NAME_REGISTERED_ADDRESS, late(), true,
         false, false, 0, "the page by name ran out"},
        {"another title", page(200, "A"), NAME_REGISTERED_ADDRESS, page(200, "B"), true, false,
         false, 0, "the page by name differs"},
        {"no title by name", page(200, "A"), NAME_REGISTERED_ADDRESS, page(200), true, false,
         false, 0, "the page by name differs"},
        {"own work", page(200, "A"), NAME_REGISTERED_ADDRESS, page(200, "A"), true, false, true, 0,
         "an own-work note"},
        {"the system's resolver has nothing", page(200, "A"), NAME_NOT_REGISTERED, page_seen{},
         false, false, false, 0, "DNS not graded"},
        {"a page without a title", page(200), NAME_REGISTERED_ADDRESS, page(200), true, false,
         false, 0, "IP not graded"},
    };
    for (const auto &c : cases) {
        set_web(c.by_address, c.answer, c.by_name, c.practical, c.name_late);
        suggestion s;
        suggest_web_verdict(&web, c.own_work, &s);
        EXPECT_EQ(s.verdict, c.want) << c.what << ": " << s.why;
        if (c.why != nullptr) {
            // Compares just the start of the reason, as long as the expected text, so details
            // after it can change without breaking the test.
            EXPECT_EQ(std::strncmp(s.why, c.why, std::strlen(c.why)), 0) << c.what << ": " << s.why;
        }
    }
}

// The numbers follow the web verdicts, with the page and the SSH login as the two parts. A refused
// login is a failed part, whereas a login with no answer or not checked is ungraded and gives 0.
TEST(Grading, VmVerdicts)
{
    struct {
        const char *what;
        page_seen seen;
        ssh_login_outcome login;
        // Either of the first two can undo an accepted login: if none was tried, or the greeting
        // ran out of time, the outcome does not count and the verdict is 0.
        bool tried, greeting_late, own_work;
        int want;
    } const cases[] = {
        {"both", page(200), SSH_LOGIN_ACCEPTED, true, false, false, 1},
        {"web only", page(200), SSH_LOGIN_REFUSED, true, false, false, 2},
        {"SSH only", refused(), SSH_LOGIN_ACCEPTED, true, false, false, 3},
        {"neither", page(503), SSH_LOGIN_REFUSED, true, false, false, 4},
        {"no answer to the login", page(200), SSH_LOGIN_NO_ANSWER, true, false, false, 0},
        {"the login not checked", page(200), SSH_LOGIN_NOT_CHECKED, true, false, false, 0},
        {"no login tried", page(200), SSH_LOGIN_ACCEPTED, false, false, false, 0},
        {"the page past its bound", late(), SSH_LOGIN_ACCEPTED, true, false, false, 0},
        {"the greeting past its bound", page(200), SSH_LOGIN_ACCEPTED, true, true, false, 0},
        {"a page neither up nor down", page(302), SSH_LOGIN_ACCEPTED, true, false, false, 0},
        {"own work", page(200), SSH_LOGIN_ACCEPTED, true, false, true, 0},
    };
    for (const auto &c : cases) {
        set_vm(c.seen, c.login, c.tried, c.greeting_late);
        suggestion s;
        // own_work is passed beside the looks because it is not something a look saw. It withholds
        // the verdict even when both parts pass.
        suggest_vm_verdict(&vm, c.own_work, &s);
        EXPECT_EQ(s.verdict, c.want) << c.what << ": " << s.why;
    }
}

} // namespace
