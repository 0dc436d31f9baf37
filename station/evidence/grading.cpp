// What the looks' results say of a verdict, and nothing more. A part passes
// only on what a look plainly saw work, fails only on a plain no (a refused
// connection, a 4xx or 5xx, a name not registered or giving another address, a
// refused login), and is left ungraded otherwise. A verdict is suggested only
// when every part is graded and nothing casts doubt on the whole: a look that
// ran out of its bound, two pages that differ, or an own-work note. These are
// pure functions of the results, so their tests need no network.

#include "evidence.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

void say(char *why, const char *format, ...) __attribute__((format(printf, 2, 3)));
void say(char *why, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(why, GRADE_WHY_SIZE, format, ap);
    va_end(ap);
}

bool is_2xx(int code)
{
    return code >= 200 && code < 300;
}

bool is_4xx_5xx(int code)
{
    return code >= 400 && code < 600;
}

// The plain answers of a page: refused, 4xx or 5xx fail; a 2xx passes when it
// needs no title or has one. Everything else grades nothing.
part_grade grade_page(const page_seen *page, bool title_needed, char *why)
{
    if (!page->looked) {
        say(why, "not looked at");
        return PART_UNSEEN;
    }
    if (page->timed_out) {
        say(why, "no answer within its bound");
        return PART_UNSEEN;
    }
    if (page->refused) {
        say(why, "connection refused");
        return PART_FAILED;
    }
    if (is_4xx_5xx(page->code)) {
        say(why, "HTTP %d", page->code);
        return PART_FAILED;
    }
    if (is_2xx(page->code) && (!title_needed || (page->title_found && page->title[0] != '\0'))) {
        say(why, title_needed ? "HTTP %d with a title" : "HTTP %d", page->code);
        return PART_PASSED;
    }
    if (is_2xx(page->code))
        say(why, "HTTP %d without a title", page->code);
    else if (page->code != 0)
        say(why, "HTTP %d, neither a page nor an error", page->code);
    else
        say(why, "no HTTP answer");
    return PART_UNSEEN;
}

// Two pages that both answered 2xx but do not show the same title: the name
// and the address lead to different servers, which the operator must see.
bool pages_differ(const page_seen *a, const page_seen *b)
{
    if (!is_2xx(a->code) || !is_2xx(b->code))
        return false;
    return a->title_found != b->title_found || std::strcmp(a->title, b->title) != 0;
}

// A look that ran out of its bound says nothing it could have said in time.
const char *late_look(const web_looks *looks)
{
    if (looks->by_address.page.timed_out)
        return "the page by address";
    if (looks->by_name.timed_out)
        return "the name's lookup";
    if (looks->by_name.page.timed_out)
        return "the page by name";
    return nullptr;
}

// The verdict of two parts: both 1, the first only 2, the second only 3, neither 4.
int verdict_of(part_grade first, part_grade second)
{
    if (first == PART_PASSED)
        return second == PART_PASSED ? 1 : 2;
    return second == PART_PASSED ? 3 : 4;
}

void none(suggestion *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void none(suggestion *out, const char *format, ...)
{
    out->verdict = 0;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(out->why, sizeof out->why, format, ap);
    va_end(ap);
}

const char *grade_word(part_grade g)
{
    return g == PART_PASSED ? "passed" : "failed";
}

// The suggestion from two graded parts, or why there is none.
void suggest_from_parts(const char *first_name, part_grade first, const char *first_why,
                        const char *second_name, part_grade second, const char *second_why,
                        suggestion *out)
{
    if (first == PART_UNSEEN) {
        none(out, "%s not graded (%s)", first_name, first_why);
        return;
    }
    if (second == PART_UNSEEN) {
        none(out, "%s not graded (%s)", second_name, second_why);
        return;
    }
    out->verdict = verdict_of(first, second);
    std::snprintf(out->why, sizeof out->why, "%s %s (%s), %s %s (%s)", first_name,
                  grade_word(first), first_why, second_name, grade_word(second), second_why);
}

} // namespace

part_grade grade_page_by_address(const page_look *look, char *why)
{
    return grade_page(&look->page, true, why);
}

part_grade grade_vm_page(const page_look *look, char *why)
{
    return grade_page(&look->page, false, why);
}

part_grade grade_page_by_name(const name_look *look, char *why)
{
    switch (look->answer) {
    case NAME_NOT_LOOKED:
        say(why, "not looked at");
        return PART_UNSEEN;
    case NAME_NO_ANSWER:
        say(why, look->timed_out ? "no answer from the DNS within its bound"
                                 : "no clear answer from the DNS");
        return PART_UNSEEN;
    case NAME_NOT_REGISTERED:
    case NAME_OTHER_ADDRESS:
        // The system's resolver may not be the practical's DNS at all, or
        // may hold an old answer: only the practical's own says no.
        if (!look->practical_dns) {
            say(why, "the system's resolver is not the practical's DNS");
            return PART_UNSEEN;
        }
        say(why, look->answer == NAME_NOT_REGISTERED ? "the name is not registered"
                                                     : "the name gives another address");
        return PART_FAILED;
    case NAME_REGISTERED_ADDRESS:
        break;
    }
    char page_why[GRADE_WHY_SIZE];
    part_grade g = grade_page(&look->page, false, page_why);
    say(why, "the registered address, %s", page_why);
    return g;
}

part_grade grade_ssh_login(const ssh_look *look, char *why)
{
    if (!look->login_tried) {
        say(why, "no login tried");
        return PART_UNSEEN;
    }
    switch (look->login.outcome) {
    case SSH_LOGIN_ACCEPTED:
        say(why, "login accepted");
        return PART_PASSED;
    case SSH_LOGIN_REFUSED:
        say(why, "login refused");
        return PART_FAILED;
    case SSH_LOGIN_NO_ANSWER:
        say(why, "no clear answer to the login");
        return PART_UNSEEN;
    case SSH_LOGIN_NOT_CHECKED:
        break;
    }
    say(why, "this PC cannot check the login without a window");
    return PART_UNSEEN;
}

void suggest_web_verdict(const web_looks *looks, bool own_work_blocks, suggestion *out)
{
    if (const char *late = late_look(looks)) {
        none(out, "%s ran out of its bound", late);
        return;
    }
    if (looks->by_name.answer == NAME_REGISTERED_ADDRESS &&
        pages_differ(&looks->by_address.page, &looks->by_name.page)) {
        none(out, "the page by name differs from the page by address (another title)");
        return;
    }
    if (own_work_blocks) {
        none(out, "an own-work note");
        return;
    }
    char ip_why[GRADE_WHY_SIZE], dns_why[GRADE_WHY_SIZE];
    part_grade ip = grade_page_by_address(&looks->by_address, ip_why);
    part_grade dns = grade_page_by_name(&looks->by_name, dns_why);
    suggest_from_parts("IP", ip, ip_why, "DNS", dns, dns_why, out);
}

void suggest_vm_verdict(const vm_looks *looks, bool own_work_blocks, suggestion *out)
{
    if (looks->page.page.timed_out) {
        none(out, "the VM web server's look ran out of its bound");
        return;
    }
    if (looks->ssh.timed_out) {
        none(out, "the SSH greeting's look ran out of its bound");
        return;
    }
    if (own_work_blocks) {
        none(out, "an own-work note");
        return;
    }
    char web_why[GRADE_WHY_SIZE], ssh_why[GRADE_WHY_SIZE];
    part_grade web = grade_vm_page(&looks->page, web_why);
    part_grade ssh = grade_ssh_login(&looks->ssh, ssh_why);
    suggest_from_parts("Web", web, web_why, "SSH", ssh, ssh_why, out);
}
