// "$2": the operator opens the student's site by address and by registered
// host name in the browser, then grades it from 1 to 4. It reads only what
// the latest "$1" gave, never the virtual machine of a "$3".

#include "evidence.h"
#include "station.h"
#include "texts.h"

#include "pf_thread.h"

#include <cstdio>

namespace {

const char *const verdict_texts[] = {TEXT_WEB_VERDICT_1, TEXT_WEB_VERDICT_2, TEXT_WEB_VERDICT_3,
                                     TEXT_WEB_VERDICT_4};

// Both pages, then the verdict: the reply text to send, with the verdict (0
// without a valid one). A request that may not be used gets the fallback text,
// with one console line, opens nothing, and says why in *refused.
const char *web_check_dialogue(const char *request, int client_id, const registration_values *r,
                               int *verdict, const char **refused)
{
    *verdict = 0;
    *refused = request_unfit(request);
    if (*refused != nullptr) {
        console_note("web server check refused: %s", *refused);
        return TEXT_WEB_FALLBACK;
    }
    launch_plan page;
    browser_launch(&page, r->address, nullptr, "/wordpress");
    show_page_by_address(r->address);
    console_print(TEXT_WEB_FIRST_LINE, client_id, r->name, r->address);
    if (!launch_after_pause(&page, r->address, "IP address"))
        return TEXT_WEB_FALLBACK;
    browser_launch(&page, r->label, settings.domain, "/wordpress");
    show_page_by_name(r->label, r->address);
    console_print(TEXT_WEB_SECOND_LINE, client_id, r->name, r->label, settings.domain);
    if (!launch_after_pause(&page, r->label, "domain label"))
        return TEXT_WEB_FALLBACK;
    int v = 0;
    if (!ask_verdict_once(TEXT_WEB_VERDICT_PROMPT, &v) || v < 1 || v > 4) {
        // The fallback text asks the student to try again; the operator is
        // told, so it is plain the check is over.
        if (!console_closed() && !dialogue_student_left())
            console_note("no verdict from 1 to 4: the student is told to try again");
        return TEXT_WEB_FALLBACK;
    }
    *verdict = v;
    return verdict_texts[v - 1];
}

} // namespace

void handle_web_server_check(const char *request, int client_id, pf_socket conn)
{
    if (!begin_dialogue(conn, client_id, REQUEST_WEB)) {
        const registration_values *r = &client_records[client_id].registration;
        const dialogue_row row = {REQUEST_WEB, client_id, r->name, r->label, r->address, nullptr,
                                  OUTCOME_LEFT, LEFT_DETAIL};
        skip_dialogue(&row);
        return;
    }
    const registration_values *r = &client_records[client_id].registration;
    int verdict;
    const char *refused;
    const char *reply = web_check_dialogue(request, client_id, r, &verdict, &refused);
    const char *outcome = refused ? OUTCOME_REFUSED
                          : verdict ? record_verdict(verdict) : OUTCOME_FALLBACK;
    const dialogue_row row = {REQUEST_WEB, client_id, r->name, r->label, r->address, nullptr,
                              outcome, refused ? refused : reply};
    end_dialogue(conn, reply, &row);
}
