// The Windows command-line form of one argument.
//
// A Windows program receives one command line, which CommandLineToArgvW and the
// C runtime split back into arguments: blanks and tabs separate arguments outside
// double quotes; 2n backslashes before a quote stand for n backslashes and the
// quote opens or closes a quoted part; 2n+1 backslashes before a quote stand for
// n backslashes and a literal quote; backslashes anywhere else are literal.
//
// Worked example: the argument       say "hi" to C:\dir\ (with its final backslash)
// needs quotes (blanks, quotes) and becomes   "say \"hi\" to C:\dir\\"
//
// Pure byte work, built on every platform so that its table is tested anywhere.
// Code page 949 text passes byte by byte: its trail bytes (0x41..0x5A, 0x61..0x7A,
// 0x81..0xFE) are never a backslash or a quote, so no character is split.
#include "pf_process.h"

#include <cstring>

namespace {

// Characters that make quoting necessary: the separators of the parsers in use
// (blank, tab) and of older ones (newline, vertical tab), and the quote itself.
bool needs_quotes(const char *arg)
{
    return arg[0] == '\0' || std::strpbrk(arg, " \t\n\v\"") != nullptr;
}

struct out_buffer {
    char *out;
    int size;
    int len;
    bool full;
};

void put(out_buffer *b, char c, int count)
{
    for (int i = 0; i < count; i++) {
        if (b->len + 1 >= b->size) {
            b->full = true;
            return;
        }
        b->out[b->len++] = c;
    }
}

// The quoted body: each run of backslashes is doubled when a quote (an escaped
// one, or the closing one) follows it, and kept as it is otherwise.
void put_quoted(out_buffer *b, const char *arg)
{
    put(b, '"', 1);
    for (const char *p = arg;; p++) {
        int backslashes = 0;
        while (*p == '\\') {
            backslashes++;
            p++;
        }
        if (*p == '\0') {
            put(b, '\\', 2 * backslashes);
            break;
        }
        if (*p == '"') {
            put(b, '\\', 2 * backslashes + 1);
        } else {
            put(b, '\\', backslashes);
        }
        put(b, *p, 1);
    }
    put(b, '"', 1);
}

}  // namespace

int pf_quote_argument(const char *arg, char *out, int size)
{
    if (out == nullptr || size <= 0) {
        return -1;
    }
    out_buffer b = {out, size, 0, false};
    if (needs_quotes(arg)) {
        put_quoted(&b, arg);
    } else {
        for (const char *p = arg; *p != '\0'; p++) {
            put(&b, *p, 1);
        }
    }
    if (b.full) {
        out[0] = '\0';
        return -1;
    }
    out[b.len] = '\0';
    return b.len;
}
