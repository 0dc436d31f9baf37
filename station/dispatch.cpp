// The single entry for a student's request chunk.

#include "station.h"

#include "pf_text.h"
#include "protocol.h"

#include <cstring>

namespace {

const char refusal[] = "error: <mode 3> ONLY permitted for now. try again.";

} // namespace

void split_request(const char *text, request_tokens *out)
{
    std::size_t pos = 0;
    out->count = 0;
    while (out->count < 5 &&
           proto_next_token(text, &pos, &out->start[out->count], &out->len[out->count]))
        out->count++;
}

bool copy_token(const char *text, const request_tokens *t, int i, char *field, int size)
{
    field[0] = '\0';
    if (i >= t->count)
        return true;
    if (t->len[i] >= static_cast<std::size_t>(size))
        return false;
    std::memcpy(field, text + t->start[i], t->len[i]);
    field[t->len[i]] = '\0';
    return true;
}

const char *request_unfit(const char *request)
{
    std::size_t len = std::strlen(request);
    for (std::size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(request[i]);
        if ((c < 0x20 && c != ' ' && c != '\t') || c == 0x7F)
            return "the request holds a control byte";
    }
    if (!pf_cp949_valid(request, len))
        return "the request is not well-formed code page 949";
    return nullptr;
}

const char *request_turn(const char *buf)
{
    std::size_t pos = 0, start, len;
    if (!proto_next_token(buf, &pos, &start, &len) || buf[start] != PROTO_COMMAND_MARK)
        return nullptr;
    char kind = len > 1 ? buf[start + 1] : '\0';
    if (settings.option == 3 && kind != PROTO_VM_CHECK)
        return nullptr;
    switch (kind) {
    case PROTO_DOMAIN_REGISTRATION:
        return "registration";
    case PROTO_WEB_SERVER_CHECK:
        return "web server check";
    case PROTO_VM_CHECK:
        return "virtual machine check";
    default:
        return nullptr;
    }
}

void dispatch_request(char *buf, int count, int client_id, pf_socket conn)
{
    buf[count] = '\0';
    std::size_t pos = 0, start, len;
    if (!proto_next_token(buf, &pos, &start, &len) || buf[start] != PROTO_COMMAND_MARK)
        return;
    char kind = len > 1 ? buf[start + 1] : '\0';
    // Refused at once and without the lock, even while a dialogue holds the console.
    if (settings.option == 3 && kind != PROTO_VM_CHECK) {
        send_reply(conn, refusal);
        return;
    }
    switch (kind) {
    case PROTO_DOMAIN_REGISTRATION:
        handle_domain_registration(buf, client_id, conn);
        break;
    case PROTO_WEB_SERVER_CHECK:
        handle_web_server_check(buf, client_id, conn);
        break;
    case PROTO_VM_CHECK:
        handle_vm_check(buf, client_id, conn);
        break;
    default:
        break;
    }
}
