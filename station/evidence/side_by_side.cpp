// All the looks of one check at once: each on a thread of its own, so the
// operator waits for the longest look, not for their sum, and sees everything
// the station found before the first launch pause. The results live here, one
// set for the dialogue that holds the station lock.

#include "evidence.h"
#include "station.h"

#include "pf_console.h"
#include "pf_thread.h"

#include <cstdio>
#include <cstring>

namespace {

web_looks web;
vm_looks vm;
ssh_login_result login;

// What a look's thread is given: the check's values, and where its result goes.
struct look_job {
    void (*run)(look_job *job);
    const char *label;
    const char *address;
    const char *login;
    const char *password;
};

unsigned run_job(void *arg)
{
    look_job *job = static_cast<look_job *>(arg);
    job->run(job);
    return 0;
}

// Starts every job on a thread of its own and waits for them all. A job whose
// thread cannot start runs here, after the others have begun.
void run_side_by_side(look_job *jobs, int count)
{
    constexpr int MAX_JOBS = 4;
    pf_thread threads[MAX_JOBS];
    for (int i = 0; i < count && i < MAX_JOBS; i++)
        threads[i] = pf_thread_start(run_job, &jobs[i]);
    for (int i = 0; i < count && i < MAX_JOBS; i++) {
        if (threads[i] == PF_NO_THREAD)
            jobs[i].run(&jobs[i]);
        else
            pf_thread_wait(threads[i]);
    }
}

void by_address(look_job *job)
{
    look_page_by_address(job->address, &web.by_address);
}

void by_name(look_job *job)
{
    look_page_by_name(job->label, job->address, &web.by_name);
}

void vm_page(look_job *job)
{
    look_vm_page(job->address, &vm.page);
}

void ssh_greeting(look_job *job)
{
    look_ssh_greeting(job->address, &vm.ssh);
}

void ssh_login(look_job *job)
{
    look_ssh_login(job->address, job->login, job->password, &login);
}

// The login's outcome after the greeting, on the SSH server's line.
void add_login_to_line(ssh_look *ssh, const ssh_login_result *result)
{
    look_line *l = &ssh->line;
    const char *said = result->outcome == SSH_LOGIN_ACCEPTED  ? "login accepted"
                       : result->outcome == SSH_LOGIN_REFUSED ? "login refused"
                       : result->outcome == SSH_LOGIN_NO_ANSWER
                           ? "login gave no clear answer"
                           : "login not checked";
    std::size_t room = sizeof l->text - l->len;
    int n = result->why[0] != '\0'
                ? std::snprintf(l->text + l->len, room, "; %s (%s)", said, result->why)
                : std::snprintf(l->text + l->len, room, "; %s", said);
    if (n > 0 && static_cast<std::size_t>(n) < room)
        l->len += static_cast<std::size_t>(n);
    l->text[l->len] = '\0';
}

} // namespace

const web_looks *look_at_web_server(const char *label, const char *address)
{
    look_job jobs[] = {{by_address, label, address, nullptr, nullptr},
                       {by_name, label, address, nullptr, nullptr}};
    run_side_by_side(jobs, 2);
    own_work_page_by_address(&web.by_address, address);
    show_look_line(&web.by_address.line);
    show_look_line(&web.by_name.line);
    return &web;
}

const vm_looks *look_at_vm(const char *address, const char *login_id, const char *password)
{
    look_job jobs[] = {{vm_page, nullptr, address, nullptr, nullptr},
                       {ssh_greeting, nullptr, address, nullptr, nullptr},
                       {ssh_login, nullptr, address, login_id, password}};
    std::uint32_t addr;
    // Only a machine the station may look at gets a login.
    bool dotted = parse_dotted_quad(address, std::strlen(address), &addr);
    run_side_by_side(jobs, dotted ? 3 : 2);
    vm.ssh.login_tried = dotted;
    if (dotted) {
        vm.ssh.login = login;
        add_login_to_line(&vm.ssh, &login);
        std::snprintf(vm.ssh.host_key, sizeof vm.ssh.host_key, "%s", login.host_key);
    }
    // A login that gave no host key leaves it to the key exchange alone.
    look_ssh_host_key(address, &vm.ssh);
    own_work_vm_page(&vm.page, address);
    own_work_vm_ssh(&vm.ssh);
    show_look_line(&vm.page.line);
    show_look_line(&vm.ssh.line);
    return &vm;
}

void show_suggestion(const suggestion *s, const char *const labels[4])
{
    if (s->verdict < 1 || s->verdict > 4) {
        console_note("no suggested verdict: %s; n opens the pages", s->why);
        return;
    }
    // An Enter typed at a terminal before the suggestion was on the screen
    // must not take it.
    pf_console_discard_typeahead();
    console_note("suggested verdict %d (%s): %s; Enter gives %d without opening the pages, n "
                 "opens them",
                 s->verdict, labels[s->verdict - 1], s->why, s->verdict);
}
