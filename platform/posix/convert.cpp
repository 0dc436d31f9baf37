// Conversion through iconv that the POSIX console and text files share.

#include "convert.h"

#include <cerrno>

namespace {

bool cp949_trail(unsigned t)
{
    return (t >= 0x41 && t <= 0x5A) || (t >= 0x61 && t <= 0x7A) || (t >= 0x81 && t <= 0xFE);
}

bool utf8_continuation(unsigned c)
{
    return (c & 0xC0) == 0x80;
}

// The width of the UTF-8 character that lead begins, or 1 for a byte that
// begins none.
std::size_t utf8_lead_width(unsigned lead)
{
    return (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 1;
}

// One conversion of in[0..len-1] into out (room bytes); false when any of it
// failed, with errno telling why. *written gets what iconv wrote.
bool convert_piece(iconv_t cd, const char *in, std::size_t len, char *out, std::size_t room,
                   std::size_t *written)
{
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *src = const_cast<char *>(in);
    char *dst = out;
    std::size_t src_left = len;
    std::size_t r = iconv(cd, &src, &src_left, &dst, &room);
    *written = static_cast<std::size_t>(dst - out);
    return r != static_cast<std::size_t>(-1);
}


}  // namespace

std::size_t pf_cp949_bad_width(const unsigned char *p, std::size_t left)
{
    if (left < 2 || p[0] < 0x81 || p[0] > 0xFE)
        return 1;
    return cp949_trail(p[1]) ? 2 : 1;
}

std::size_t pf_utf8_bad_width(const unsigned char *p, std::size_t left)
{
    std::size_t w = utf8_lead_width(p[0]);
    std::size_t n = 1;
    while (n < w && n < left && utf8_continuation(p[n]))
        n++;
    return n;
}

// Where iconv stops after a failure cannot be trusted: glibc's CP949 steps
// past some pairs that have no character ("\xa2\xe8") before it reports
// them, which at a text's end leaves nothing to step over. So after a failure
// the text is converted again one character at a time, each measured here;
// width gives a well-formed character's whole length as well.
long pf_iconv_convert(iconv_t cd, pf_bad_width width, const char *in, std::size_t len, char *out,
                      std::size_t room, bool strict)
{
    std::size_t done = 0;
    if (convert_piece(cd, in, len, out, room, &done))
        return static_cast<long>(done);
    done = 0;
    std::size_t i = 0;
    while (i < len) {
        std::size_t w = width(reinterpret_cast<const unsigned char *>(in) + i, len - i);
        std::size_t n = 0;
        if (convert_piece(cd, in + i, w, out + done, room - done, &n)) {
            done += n;
        } else if (errno == E2BIG) {
            break;
        } else if (strict) {
            return -1;
        } else {
            if (done == room)
                break;
            out[done++] = '?';
        }
        i += w;
    }
    return static_cast<long>(done);
}

std::size_t pf_utf8_unfinished(const char *p, std::size_t len)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    std::size_t start = len;
    while (start > 0 && len - start < 3 && utf8_continuation(u[start - 1]))
        start--;
    if (start == 0)
        return 0;
    start--;
    std::size_t have = len - start;
    std::size_t w = utf8_lead_width(u[start]);
    return w > 1 && have < w ? have : 0;
}
