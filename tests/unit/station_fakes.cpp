/*
 * Points the station's console, network and launch hooks at one in-memory room, which supplies the
 * typed input and records what the station does. Installing a room comes first, because the fakes
 * reach it through a shared pointer. That room must outlive the station calls made on it.
 */
#include "station_fakes.h"

#include "pf_console.h"
#include "pf_thread.h"

#include <cstring>

namespace {

fake_room *room;

int fake_getc()
{
    room->locked_at_read.push_back(pf_lock_held());
    if (room->console_pos >= room->console_in.size())
        return PF_CONSOLE_END;
    // Through unsigned char, byte 0xC8 comes back as 200, not -56.
    return static_cast<unsigned char>(room->console_in[room->console_pos++]);
}

void fake_write(int stream, const char *text, std::size_t len)
{
    (stream == 2 ? room->console_err : room->console_out).append(text, len);
}

int fake_send(pf_socket, const void *buf, std::size_t len)
{
    room->locked_at_send.push_back(pf_lock_held());
    room->replies.emplace_back(static_cast<const char *>(buf), len);
    return static_cast<int>(len);
}

bool fake_peer_gone(pf_socket)
{
    return false;
}

int fake_launch(const char *path, const char *const args[], int nargs, const char *secret)
{
    room->locked_at_launch.push_back(pf_lock_held());
    std::vector<std::string> call{path};
    for (int i = 0; i < nargs; i++)
        call.emplace_back(args[i]);
    room->launches.push_back(call);
    if (secret != nullptr) {
        // A deque growing at its end leaves earlier strings in place, so pointers already in
        // secrets stay valid.
        room->secret_copies.emplace_back(secret);
        secret = room->secret_copies.back().c_str();
    }
    // Null is pushed too, keeping secrets[i] paired with launches[i].
    room->secrets.push_back(secret);
    return 0;
}

} // namespace

void use_fake_room(fake_room *r)
{
    room = r;
    station_io = {fake_getc, fake_write, fake_send, fake_launch, fake_peer_gone};
    console_reset();
    dialogue_reset();
}

void use_fake_room_with_tools(fake_room *r)
{
    use_fake_room(r);
    std::strcpy(settings.browser_path, "\"/b\"");
    std::strcpy(settings.ssh_client_path, "\"/s\"");
    std::strcpy(settings.domain, "netlab.example");
}
