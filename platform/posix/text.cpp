// POSIX code page 949 text away from the console, through iconv.

#include "pf_text.h"

#include "convert.h"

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

// Converts with cd, so that a bad character becomes '?' and the output is cut
// at a whole character when out is full; out is zero-terminated.
std::size_t convert_lossy(iconv_t cd, pf_bad_width width, const char *in, std::size_t len,
                          char *out, std::size_t size)
{
    if (size == 0)
        return 0;
    std::size_t room = size - 1;
    if (!usable(cd)) {
        std::size_t n = len < room ? len : room;
        std::memcpy(out, in, n);
        out[n] = 0;
        return n;
    }
    long n = pf_iconv_convert(cd, width, in, len, out, room, false);
    out[n] = 0;
    return static_cast<std::size_t>(n);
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
    std::size_t n = convert_lossy(cp949_to_utf8, pf_cp949_bad_width, in, len, out, size);
    pthread_mutex_unlock(&guard);
    return n;
}

std::size_t pf_utf8_to_cp949(const char *in, std::size_t len, char *out, std::size_t size)
{
    pthread_once(&opened, open_converters);
    pthread_mutex_lock(&guard);
    std::size_t n = convert_lossy(utf8_to_cp949, pf_utf8_bad_width, in, len, out, size);
    pthread_mutex_unlock(&guard);
    return n;
}
