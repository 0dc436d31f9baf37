// "$2": the operator opens the student's site by address and by registered
// host name in the browser, then grades it from 1 to 4. It reads only what
// the latest "$1" gave, never the virtual machine of a "$3". Under quick
// evidence both looks come first, and a verdict they suggest can be given
// with one key, nothing opened.

#include "evidence.h"
#include "station.h"
#include "texts.h"

#include <cstdio>

namespace {

const char *const verdict_texts[] = {TEXT_WEB_VERDICT_1, TEXT_WEB_VERDICT_2, TEXT_WEB_VERDICT_3,
                                     TEXT_WEB_VERDICT_4};
// The verdicts as the prompt names them: "(1)DNS&IP통과, ..., (4)실패".
const char *const verdict_labels[] = {"DNS&IP", "IP", "DNS", "\xbd\xc7\xc6\xd0"};

// What a dialogue ended with: the reply, the verdict (0 without a valid one),
// why a request may not be used (else nullptr), and how the verdict was
// reached (nullptr: typed by the operator; else a detail prefix).
struct web_outcome {
    const char *reply;
    int verdict;
    const char *refused;
    const char *how;
};

// Under quick: both looks side by side, their lines, and the suggestion;
// the suggested verdict, or 0.
int quick_looks(const registration_values *r)
{
    if (settings.evidence != EVIDENCE_QUICK)
        return 0;
    const web_looks *looks = look_at_web_server(r->label, r->address);
    suggestion s;
    suggest_web_verdict(looks, own_work_blocks_suggestion(), &s);
    show_suggestion(&s, verdict_labels);
    return s.verdict;
}

void give_verdict(web_outcome *out, int v, const char *how)
{
    out->verdict = v;
    out->reply = verdict_texts[v - 1];
    out->how = how;
}

// Both pages, then the verdict. A request that may not be used gets the
// fallback text, with one console line, and opens nothing.
void web_check_dialogue(const char *request, int client_id, const registration_values *r,
                        web_outcome *out)
{
    *out = {TEXT_WEB_FALLBACK, 0, request_unfit(request), nullptr};
    if (out->refused != nullptr) {
        console_note("web server check refused: %s", out->refused);
        return;
    }
    int suggested = quick_looks(r);
    launch_plan page;
    browser_launch(&page, r->address, nullptr, "/wordpress");
    if (settings.evidence != EVIDENCE_QUICK)
        show_page_by_address(r->address);
    console_print(TEXT_WEB_FIRST_LINE, client_id, r->name, r->address);
    launch_step step =
        launch_after_choice(&page, r->address, "IP address", "the page by address", suggested);
    if (step == STEP_STOPPED)
        return;
    if (step == STEP_SUGGESTION_TAKEN) {
        // The console reads as if the verdict had been typed at its prompt.
        console_print("%s%d\n", TEXT_WEB_VERDICT_PROMPT, suggested);
        give_verdict(out, suggested, DETAIL_EVIDENCE_ONLY);
        return;
    }
    browser_launch(&page, r->label, settings.domain, "/wordpress");
    if (settings.evidence != EVIDENCE_QUICK)
        show_page_by_name(r->label, r->address);
    console_print(TEXT_WEB_SECOND_LINE, client_id, r->name, r->label, settings.domain);
    if (!launch_after_pause(&page, r->label, "domain label", "the page by name"))
        return;
    int v = 0;
    bool taken = false;
    if (!ask_verdict_once(TEXT_WEB_VERDICT_PROMPT, &v, suggested, &taken) || v < 1 || v > 4) {
        // The fallback text asks the student to try again; the operator is
        // told, so it is plain the check is over.
        if (!console_closed() && !dialogue_student_left())
            console_note("no verdict from 1 to 4: the student is told to try again");
        return;
    }
    give_verdict(out, v, taken ? DETAIL_SUGGESTED : nullptr);
}

} // namespace

void handle_web_server_check(const char *request, int client_id, pf_socket conn)
{
    if (!begin_dialogue(conn, client_id, REQUEST_WEB)) {
        const registration_values *r = &client_record_of(client_id)->registration;
        const dialogue_row row = {REQUEST_WEB, client_id, r->name, r->label, r->address, nullptr,
                                  OUTCOME_LEFT, LEFT_DETAIL};
        skip_dialogue(&row);
        return;
    }
    const registration_values *r = &client_records[client_id].registration;
    web_outcome out;
    web_check_dialogue(request, client_id, r, &out);
    const char *outcome = out.refused ? OUTCOME_REFUSED
                          : out.verdict ? record_verdict(out.verdict) : OUTCOME_FALLBACK;
    char detail[200];
    std::snprintf(detail, sizeof detail, "%s%s", out.how ? out.how : "",
                  out.refused ? out.refused : out.reply);
    const dialogue_row row = {REQUEST_WEB, client_id, r->name, r->label, r->address, nullptr,
                              outcome, detail};
    end_dialogue(conn, out.reply, &row);
}
