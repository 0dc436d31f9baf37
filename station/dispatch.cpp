// The single entry for a student's request chunk.

#include "station.h"

#include "pf_text.h"
#include "protocol.h"

#include <cstring>

namespace {

const char refusal[] = "error: <mode 3> ONLY permitted for now. try again.";

} // namespace

// Tokens are kept as offsets into text, not copies, so text must stay in place and unchanged while
// out is in use. A sixth token and beyond are ignored.
void split_request(const char *text, request_tokens *out)
{
    std::size_t pos = 0;
    out->count = 0;
    while (out->count < 5 &&
           proto_next_token(text, &pos, &out->start[out->count], &out->len[out->count]))
        out->count++;
}

// A missing token is not an error: field is left empty and the result is true. False means only
// that the token does not fit with its terminator: size 16 takes at most 15 bytes.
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
        // Where char is signed, a code page 949 byte from 0x80 up would be negative and pass for a
        // control byte.
        unsigned char c = static_cast<unsigned char>(request[i]);
        if ((c < 0x20 && c != ' ' && c != '\t') || c == 0x7F)
            return "the request holds a control byte";
    }
    if (!pf_cp949_valid(request, len))
        return "the request is not well-formed code page 949";
    return nullptr;
}

// Must accept the same requests that dispatch_request hands to a handler. On false, kind may
// already be written and is not to be used.
bool request_turn(const char *buf, request_kind *kind)
{
    std::size_t pos = 0, start, len;
    if (!proto_next_token(buf, &pos, &start, &len) || buf[start] != PROTO_COMMAND_MARK)
        return false;
    if (!proto_request_kind(len > 1 ? buf[start + 1] : '\0', kind))
        return false;
    return settings.option != 3 || *kind == REQUEST_VM;
}

void dispatch_request(char *buf, int count, int client_id, pf_socket conn)
{
    // The terminator goes after the last byte, so buf needs room for count + 1 bytes.
    buf[count] = '\0';
    std::size_t pos = 0, start, len;
    if (!proto_next_token(buf, &pos, &start, &len) || buf[start] != PROTO_COMMAND_MARK)
        return;
    request_kind kind;
    // A bare "$" is looked up as '\0', not as the byte after the token.
    bool known = proto_request_kind(len > 1 ? buf[start + 1] : '\0', &kind);
    // Refused at once and without the lock, even while a dialogue holds the
    // console: under option 3 every command but "$3", unknown ones too.
    if (settings.option == 3 && !(known && kind == REQUEST_VM)) {
        send_reply(conn, refusal);
        return;
    }
    if (!known)
        return;
    switch (kind) {
    case REQUEST_REGISTRATION:
        handle_domain_registration(buf, client_id, conn);
        break;
    case REQUEST_WEB:
        handle_web_server_check(buf, client_id, conn);
        break;
    case REQUEST_VM:
        handle_vm_check(buf, client_id, conn);
        break;
    case REQUEST_KINDS:
        break;
    }
}
