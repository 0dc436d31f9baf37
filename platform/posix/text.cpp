// POSIX code page 949 text away from the console, through iconv.

#include "pf_text.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <pthread.h>

namespace {

// One converter each way, opened once; iconv keeps state inside a handle, so
// every use holds the guard.
pthread_once_t opened = PTHREAD_ONCE_INIT;
pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
iconv_t cp949_to_utf8 = reinterpret_cast<iconv_t>(-1);
iconv_t utf8_to_cp949 = reinterpret_cast<iconv_t>(-1);

void open_converters()
{
    cp949_to_utf8 = iconv_open("UTF-8", "CP949");
    utf8_to_cp949 = iconv_open("CP949", "UTF-8");
}

bool usable(iconv_t cd)
{
    return cd != reinterpret_cast<iconv_t>(-1);
}

// Bytes that the character at p takes when it does not convert: the bad byte
// alone, unless what follows really continues it.
std::size_t cp949_bad_width(const unsigned char *p, std::size_t left)
{
    if (left < 2 || p[0] < 0x81 || p[0] > 0xFE)
        return 1;
    unsigned t = p[1];
    bool trail = (t >= 0x41 && t <= 0x5A) || (t >= 0x61 && t <= 0x7A) || (t >= 0x81 && t <= 0xFE);
    return trail ? 2 : 1;
}

std::size_t utf8_bad_width(const unsigned char *p, std::size_t left)
{
    unsigned c = p[0];
    std::size_t w = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    std::size_t n = 1;
    while (n < w && n < left && (p[n] & 0xC0) == 0x80)
        n++;
    return n;
}

using bad_width = std::size_t (*)(const unsigned char *p, std::size_t left);

// Converts with cd one piece at a time, so that a bad character becomes '?'
// and the output is cut at a whole character when out is full.
std::size_t convert_lossy(iconv_t cd, bad_width width, const char *in, std::size_t len, char *out,
                          std::size_t size)
{
    if (size == 0)
        return 0;
    std::size_t room = size - 1;
    char *dst = out;
    if (!usable(cd)) {
        std::size_t n = len < room ? len : room;
        std::memcpy(out, in, n);
        out[n] = 0;
        return n;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *src = const_cast<char *>(in);
    std::size_t src_left = len;
    while (src_left > 0) {
        if (iconv(cd, &src, &src_left, &dst, &room) != static_cast<std::size_t>(-1))
            break;
        if (errno == E2BIG)
            break;
        // EILSEQ, or EINVAL for a character cut off by the end of the text.
        if (room == 0)
            break;
        std::size_t w = width(reinterpret_cast<const unsigned char *>(src), src_left);
        *dst++ = '?';
        room--;
        src += w;
        src_left -= w;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    *dst = 0;
    return static_cast<std::size_t>(dst - out);
}

}  // namespace

bool pf_cp949_valid(const char *text, std::size_t len)
{
    pthread_once(&opened, open_converters);
    if (!usable(cp949_to_utf8))
        return false;
    pthread_mutex_lock(&guard);
    iconv(cp949_to_utf8, nullptr, nullptr, nullptr, nullptr);
    char *src = const_cast<char *>(text);
    std::size_t src_left = len;
    bool valid = true;
    while (src_left > 0 && valid) {
        char buf[256];
        char *dst = buf;
        std::size_t dst_left = sizeof buf;
        if (iconv(cp949_to_utf8, &src, &src_left, &dst, &dst_left) == static_cast<std::size_t>(-1))
            valid = errno == E2BIG;
    }
    pthread_mutex_unlock(&guard);
    return valid;
}

std::size_t pf_cp949_to_utf8(const char *in, std::size_t len, char *out, std::size_t size)
{
    pthread_once(&opened, open_converters);
    pthread_mutex_lock(&guard);
    std::size_t n = convert_lossy(cp949_to_utf8, cp949_bad_width, in, len, out, size);
    pthread_mutex_unlock(&guard);
    return n;
}

std::size_t pf_utf8_to_cp949(const char *in, std::size_t len, char *out, std::size_t size)
{
    pthread_once(&opened, open_converters);
    pthread_mutex_lock(&guard);
    std::size_t n = convert_lossy(utf8_to_cp949, utf8_bad_width, in, len, out, size);
    pthread_mutex_unlock(&guard);
    return n;
}
