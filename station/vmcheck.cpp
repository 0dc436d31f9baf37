// "$3": a student registers a virtual machine; after the operator approves,
// its web server opens in the browser and an SSH login in the SSH client, and
// the operator grades both. The password reaches only the SSH client: every
// console text shows eight asterisks in its place. Its values are kept apart
// from the registration's, so a later "$2" still checks the registered server.

#include "evidence.h"
#include "station.h"
#include "texts.h"

#include "protocol.h"

#include <cstdio>
#include <cstring>

namespace {

const char refused[] = "\n error:Virtual Machine data is bad. try another value.\n";
const char approved[] = "\n ok: your VM is registered in database.\n";
const char mask[] = "********";
const char *const verdict_texts[] = {TEXT_VM_VERDICT_1, TEXT_VM_VERDICT_2, TEXT_VM_VERDICT_3,
                                     TEXT_VM_VERDICT_4};
// The verdicts as the prompt names them: "(1)Web&SSH통과, ..., (4)실패".
const char *const verdict_labels[] = {"Web&SSH", "Web-only", "SSH-only", "\xbd\xc7\xc6\xd0"};

// Fills the four fields from the request. False, with one console line that
// never shows a value, when the request may not be used or a value does not
// fit (the line then names the field); why then says what was wrong.
bool fill_vm_record(const char *request, const request_tokens *t, vm_values *r, char *why,
                    std::size_t why_size)
{
    r->name[0] = r->address[0] = r->login[0] = r->password[0] = '\0';
    const char *unfit = request_unfit(request);
    if (unfit != nullptr) {
        console_note("virtual machine refused: %s", unfit);
        std::snprintf(why, why_size, "%s", unfit);
        return false;
    }
    struct field {
        char *dest;
        int size;
        const char *what;
    } const fields[] = {{r->name, NAME_SIZE, "name"},
                        {r->address, ADDRESS_SIZE, "IP address"},
                        {r->login, LOGIN_SIZE, "login ID"},
                        {r->password, PASSWORD_SIZE, "password"}};
    for (int i = 0; i < 4; i++) {
        if (!copy_token(request, t, i + 1, fields[i].dest, fields[i].size)) {
            r->name[0] = r->address[0] = r->login[0] = r->password[0] = '\0';
            std::snprintf(why, why_size, "the %s is longer than %d bytes", fields[i].what,
                          fields[i].size - 1);
            console_note("(virtual machine refused: %s)", why);
            return false;
        }
    }
    return true;
}

// The request as received, with its fifth token (the password) masked.
void mask_request(const char *request, const request_tokens *t, char *out, std::size_t size)
{
    if (t->count < 5) {
        std::snprintf(out, size, "%s", request);
        return;
    }
    std::snprintf(out, size, "%.*s%s%s", static_cast<int>(t->start[4]), request, mask,
                  request + t->start[4] + t->len[4]);
}

// A look costs seconds on a machine that does not answer: a student who has
// gone is looked for first, so that none is made for nobody.
bool student_gone_before_look()
{
    return settings.evidence != EVIDENCE_OFF &&
           student_gone_before("nothing more is looked at, started or asked");
}

// The browser on the machine's port 8080, after the first launch pause, at
// which an empty line takes a suggested verdict instead (0: none).
launch_step open_vm_web_server(const vm_values *r, int suggested)
{
    // Under quick the looks were made before this, all at once.
    if (settings.evidence == EVIDENCE_ON && student_gone_before_look())
        return STEP_STOPPED;
    launch_plan page;
    browser_launch(&page, r->address, nullptr, ":8080");
    if (settings.evidence != EVIDENCE_QUICK)
        show_vm_page(r->address);
    console_print(TEXT_VM_WEB_LINE, page.shown);
    return launch_after_choice(&page, r->address, "IP address", "the VM web server", suggested);
}

// The SSH client with a new tab logged in on port 8022. The console line shows
// the URL with the password masked on every platform; only the launch carries
// the real one.
bool open_vm_ssh_session(const vm_values *r)
{
    if (settings.evidence == EVIDENCE_ON && student_gone_before_look())
        return false;
    launch_plan login;
    bool fits = ssh_launch(&login, r);
    if (settings.evidence != EVIDENCE_QUICK)
        show_ssh_greeting(r->address);
    console_print(TEXT_VM_SSH_LINE, login.shown);
    bool more;
    if (!fits) {
        more = await_launch_line("the SSH session");
        if (more)
            console_note("not started: the password has no form in the console's encoding, and "
                         "is never handed over cut");
    } else {
        more = launch_after_pause(&login, r->name, "name", "the SSH session");
    }
    launch_wipe(&login);
    return more;
}

// Under quick, once approved: every look side by side, their lines, and the
// suggestion; the suggested verdict, or 0.
int quick_looks(const vm_values *r)
{
    if (settings.evidence != EVIDENCE_QUICK || student_gone_before_look())
        return 0;
    const vm_looks *looks = look_at_vm(r->address, r->login, r->password);
    suggestion s;
    suggest_vm_verdict(looks, own_work_blocks_suggestion(), &s);
    show_suggestion(&s, verdict_labels);
    return s.verdict;
}

// The dialogue itself: the verdict from 1 to 4, or 0 when the machine is
// refused (by the operator, for a value too long, or at the console's end),
// with the reason in why; *how says how a verdict was reached (nullptr:
// typed by the operator; else a detail prefix).
int vm_dialogue(const char *request, vm_values *r, char *why, std::size_t why_size,
                const char **how)
{
    *how = nullptr;
    request_tokens t;
    split_request(request, &t);
    std::snprintf(why, why_size, "refused by the operator");
    if (!fill_vm_record(request, &t, r, why, why_size))
        return 0;
    console_print(TEXT_VM_ECHO, r->name, r->address, r->login, mask);
    // The mask can be longer than the password it hides.
    char shown[PROTO_STATION_RECV_MAX + sizeof mask];
    mask_request(request, &t, shown, sizeof shown);
    char prompt[sizeof shown + 64];
    std::snprintf(prompt, sizeof prompt, "registering Virtual Machine=[%s]... (0)ok, (1)error ? ",
                  shown);
    if (!ask_approval(prompt))
        return 0;
    int suggested = quick_looks(r);
    launch_step step = open_vm_web_server(r, suggested);
    if (step == STEP_SUGGESTION_TAKEN) {
        // The console reads as if the verdict had been typed at its prompt.
        console_print("%s%d\n", TEXT_VM_VERDICT_PROMPT, suggested);
        *how = DETAIL_EVIDENCE_ONLY;
        return suggested;
    }
    if (step == STEP_STOPPED || !open_vm_ssh_session(r))
        return 0;
    bool taken = false;
    int verdict = ask_verdict_until_valid(TEXT_VM_VERDICT_PROMPT, suggested, &taken);
    if (taken)
        *how = DETAIL_SUGGESTED;
    return verdict;
}

// The row of a virtual machine check whose student had gone: the values as
// the request gave them, never the password.
void skip_vm_check(const char *request, int client_id)
{
    request_tokens t;
    split_request(request, &t);
    char name[NAME_SIZE], address[ADDRESS_SIZE], login[LOGIN_SIZE];
    (void)copy_token(request, &t, 1, name, NAME_SIZE);
    (void)copy_token(request, &t, 2, address, ADDRESS_SIZE);
    (void)copy_token(request, &t, 3, login, LOGIN_SIZE);
    const dialogue_row row = {REQUEST_VM, client_id, name, nullptr, address, login, OUTCOME_LEFT,
                              LEFT_DETAIL};
    skip_dialogue(&row);
}

} // namespace

void handle_vm_check(const char *request, int client_id, pf_socket conn)
{
    if (!begin_dialogue(conn, client_id, REQUEST_VM)) {
        skip_vm_check(request, client_id);
        return;
    }
    vm_values *r = &client_records[client_id].vm;
    char why[64];
    const char *how;
    int verdict = vm_dialogue(request, r, why, sizeof why, &how);
    char reply[sizeof approved + 64];
    if (verdict == 0)
        std::snprintf(reply, sizeof reply, "%s", refused);
    else
        std::snprintf(reply, sizeof reply, "%s%s", approved, verdict_texts[verdict - 1]);
    // A verdict reached without the operator typing it says so first; the
    // verdict text's leading blank is left out behind that prefix.
    char detail[sizeof approved + 64];
    if (verdict != 0 && how != nullptr)
        std::snprintf(detail, sizeof detail, "%s%s", how, verdict_texts[verdict - 1] + 1);
    else
        std::snprintf(detail, sizeof detail, "%s", verdict ? verdict_texts[verdict - 1] : why);
    const dialogue_row row = {REQUEST_VM, client_id, r->name, nullptr, r->address, r->login,
                              verdict ? record_verdict(verdict) : OUTCOME_REFUSED, detail};
    end_dialogue(conn, reply, &row);
}
