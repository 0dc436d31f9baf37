// Win32 code page 949 text away from the console: through UTF-16 with
// MultiByteToWideChar and WideCharToMultiByte, one character at a time so
// that a bad one becomes '?' and the rest still converts.

#if defined(_WIN32)

#include "pf_text.h"

#include <windows.h>

#include <cstring>

namespace {

constexpr UINT CP949 = 949;

std::size_t cp949_char_width(const unsigned char *p, std::size_t left)
{
    if (left < 2 || p[0] < 0x81 || p[0] > 0xFE)
        return 1;
    unsigned t = p[1];
    bool trail = (t >= 0x41 && t <= 0x5A) || (t >= 0x61 && t <= 0x7A) || (t >= 0x81 && t <= 0xFE);
    return trail ? 2 : 1;
}

std::size_t utf8_char_width(const unsigned char *p, std::size_t left)
{
    unsigned c = p[0];
    std::size_t w = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    std::size_t n = 1;
    while (n < w && n < left && (p[n] & 0xC0) == 0x80)
        n++;
    return n;
}

// One character of code page from into code page to: its bytes in out (at
// most 8), or 0 when it has no form on either side.
int convert_char(UINT from, UINT to, const char *in, int in_len, char *out)
{
    wchar_t wide[4];
    int n = MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, in, in_len, wide, 4);
    if (n <= 0)
        return 0;
    BOOL defaulted = FALSE;
    BOOL *check = to == CP_UTF8 ? nullptr : &defaulted;
    int m = WideCharToMultiByte(to, to == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS, wide, n, out, 8,
                                nullptr, check);
    return (m <= 0 || defaulted) ? 0 : m;
}

using char_width = std::size_t (*)(const unsigned char *p, std::size_t left);

std::size_t convert_lossy(UINT from, UINT to, char_width width, const char *in, std::size_t len,
                          char *out, std::size_t size)
{
    if (size == 0)
        return 0;
    std::size_t used = 0;
    std::size_t pos = 0;
    while (pos < len) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(in + pos);
        std::size_t w = (p[0] < 0x80) ? 1 : width(p, len - pos);
        char piece[8];
        int n = 1;
        if (p[0] < 0x80)
            piece[0] = static_cast<char>(p[0]);
        else if ((n = convert_char(from, to, in + pos, static_cast<int>(w), piece)) == 0) {
            piece[0] = '?';
            n = 1;
        }
        if (used + static_cast<std::size_t>(n) > size - 1)
            break;
        std::memcpy(out + used, piece, static_cast<std::size_t>(n));
        used += static_cast<std::size_t>(n);
        pos += w;
    }
    out[used] = 0;
    return used;
}

}  // namespace

bool pf_cp949_valid(const char *text, std::size_t len)
{
    if (len == 0)
        return true;
    if (len > 0x7FFFFFFF)
        return false;
    return MultiByteToWideChar(CP949, MB_ERR_INVALID_CHARS, text, static_cast<int>(len), nullptr,
                               0) > 0;
}

std::size_t pf_cp949_to_utf8(const char *in, std::size_t len, char *out, std::size_t size)
{
    return convert_lossy(CP949, CP_UTF8, cp949_char_width, in, len, out, size);
}

std::size_t pf_utf8_to_cp949(const char *in, std::size_t len, char *out, std::size_t size)
{
    return convert_lossy(CP_UTF8, CP949, utf8_char_width, in, len, out, size);
}

#endif  // _WIN32
