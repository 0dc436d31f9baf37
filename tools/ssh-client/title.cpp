// The terminal window's title from NAME, which the station sends as code page
// 949 bytes. Window titles on a UTF-8 desktop are UTF-8, so the bytes are
// converted there; under any other locale they pass unchanged, as console text
// does in the rest of the project.
//   "\xc8\xab\xb1\xe6\xb5\xbf" (홍길동, cp949) -> "\xed\x99\x8d\xea\xb8\xb8\xeb\x8f\x99"
#include "gwssh.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

namespace {

bool locale_is_utf8()
{
    const char *set = nl_langinfo(CODESET);
    return set != nullptr && (strcasecmp(set, "UTF-8") == 0 || strcasecmp(set, "utf8") == 0);
}

// Converts in to UTF-8; a byte that does not convert becomes '?' and the
// conversion goes on after it. Returns -1 when iconv has no code page 949.
int cp949_to_utf8(const char *in, char *out, size_t size)
{
    iconv_t cd = iconv_open("UTF-8", "CP949");
    if (cd == (iconv_t)-1)
        return -1;
    char *src = const_cast<char *>(in);
    size_t left = strlen(in);
    char *dst = out;
    size_t room = size - 1;
    while (left > 0 && room > 0) {
        if (iconv(cd, &src, &left, &dst, &room) != (size_t)-1)
            break;
        if (errno == E2BIG || room == 0)
            break;
        *dst++ = '?';
        room--;
        src++;
        left--;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    *dst = '\0';
    iconv_close(cd);
    return 0;
}

}  // namespace

void make_title(const ssh_target *t, char *out, size_t size)
{
    if (t->name[0] == '\0') {
        snprintf(out, size, "%s@%s", t->id, t->host);
        return;
    }
    if (locale_is_utf8() && cp949_to_utf8(t->name, out, size) == 0)
        return;
    snprintf(out, size, "%s", t->name);
}
