// Fuzzes the operator console operations over in-memory console bytes:
// read_console_integer, read_console_line, ask_approval, await_launch_line,
// read_verdict_once and read_verdict_until_valid, each checked against a model
// of the console written here (a cursor over the same bytes).
//
// Input: [marker] [8 operation bytes] console bytes. Every console byte equal
// to the marker reads as "a line with no code page 949 form" (the platform's
// PF_CONSOLE_NO_CP949), which the console skips. The operations (byte % 6)
// run in turn, cycling, until the console has ended and two more have run.
// Here the console may end: only end_dialogue, which no operation calls,
// would end the process there.

#include "fuzz_support.h"

#include "pf_console.h"
#include "protocol.h"
#include "station.h"

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace {

const char PROMPT[] = "prompt ? ";

struct console_feed {
    const std::uint8_t *bytes;
    std::size_t len;
    std::size_t pos;
    int marker;
    std::string out;
};
console_feed feed;

int feed_getc()
{
    if (feed.pos >= feed.len)
        return PF_CONSOLE_END;
    int c = feed.bytes[feed.pos++];
    return c == feed.marker ? PF_CONSOLE_NO_CP949 : c;
}

void feed_write(int, const char *text, std::size_t len)
{
    feed.out.append(text, len);
}

// ------------------------------------------------------------------ model

struct model {
    std::vector<unsigned char> s;  // the console bytes without the markers
    std::size_t m = 0;
    bool ended = false;
};

int model_getc(model *mo)
{
    if (mo->m >= mo->s.size()) {
        mo->ended = true;
        return -1;
    }
    return mo->s[mo->m++];
}

bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

bool model_integer(model *mo, int *value)
{
    int c = model_getc(mo);
    while (c >= 0 && fuzz_is_space(static_cast<unsigned char>(c)))
        c = model_getc(mo);
    if (c < 0)
        return false;
    bool negative = c == '-';
    if (c == '+' || c == '-')
        c = model_getc(mo);
    if (!is_digit(c)) {
        while (c >= 0 && c != '\n')
            c = model_getc(mo);
        return false;
    }
    long long v = 0;
    for (; is_digit(c); c = model_getc(mo))
        v = v * 10 + (c - '0') > 1LL << 40 ? 1LL << 40 : v * 10 + (c - '0');
    if (c >= 0)
        mo->m--;  // the byte after the digits stays unread
    v = negative ? -v : v;
    *value = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    return true;
}

int model_line(model *mo, std::string *line)
{
    line->clear();
    while (line->size() < CONSOLE_LINE_SIZE - 1) {
        int c = model_getc(mo);
        if (c < 0)
            break;
        line->push_back(static_cast<char>(c));
        if (c == '\n')
            break;
    }
    return line->empty() && mo->ended ? -1 : static_cast<int>(line->size());
}

int model_verdict_until_valid(model *mo)
{
    std::string line;
    for (;;) {
        if (model_line(mo, &line) < 0)
            return 0;
        model sub;
        sub.s.assign(line.begin(), line.end());
        int v = 0;
        if (model_integer(&sub, &v) && v >= 1 && v <= 4)
            return v;
    }
}

// ------------------------------------------------------------- operations

void check_line(model *mo)
{
    char *line = new char[CONSOLE_LINE_SIZE];
    int got = read_console_line(line);
    std::string want;
    int want_len = model_line(mo, &want);
    FUZZ_CHECK(got == want_len && got >= -1 && got < CONSOLE_LINE_SIZE);
    if (got >= 0) {
        FUZZ_CHECK(line[got] == '\0');
        FUZZ_CHECK(std::string(line, static_cast<std::size_t>(got)) == want);
    }
    delete[] line;
}

void check_integer(model *mo)
{
    int got = 0, want = 0;
    bool got_ok = read_console_integer(&got);
    FUZZ_CHECK(got_ok == model_integer(mo, &want));
    if (got_ok)
        FUZZ_CHECK(got == want);
}

void run_operation(int op, model *mo)
{
    feed.out.clear();
    int want = 0, got = 0;
    bool printed = true;
    switch (op) {
    case 0:
        check_integer(mo);
        printed = false;
        break;
    case 1:
        check_line(mo);
        printed = false;
        break;
    case 2:
        FUZZ_CHECK(ask_approval(PROMPT) == (model_integer(mo, &want) && want == 0));
        break;
    case 3: {
        std::string line;
        int n;
        while ((n = model_line(mo, &line)) >= 0 && line[0] != 'n') {
        }
        FUZZ_CHECK(await_launch_line() == (n >= 0));
        printed = false;
        break;
    }
    case 4: {
        bool ok = read_verdict_once(PROMPT, &got);
        FUZZ_CHECK(ok == model_integer(mo, &want));
        FUZZ_CHECK(!ok || got == want);
        break;
    }
    default:
        got = read_verdict_until_valid(PROMPT);
        FUZZ_CHECK(got == model_verdict_until_valid(mo));
        FUZZ_CHECK(got >= 0 && got <= 4 && (got != 0 || console_closed()));
        break;
    }
    FUZZ_CHECK(feed.out == (printed ? PROMPT : ""));
    FUZZ_CHECK(console_closed() == mo->ended);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 9)
        return 0;
    station_io.console_getc = feed_getc;
    station_io.console_write = feed_write;
    console_reset();
    feed = console_feed{data + 9, size - 9, 0, data[0], {}};
    model mo;
    for (std::size_t i = 9; i < size; i++) {
        if (data[i] != data[0])
            mo.s.push_back(data[i]);
    }
    int after_end = 0;
    for (std::size_t turn = 0; after_end < 2; turn++) {
        FUZZ_CHECK(turn < size + 16);  // every operation reads at least one byte
        run_operation(data[1 + turn % 8] % 6, &mo);
        if (console_closed())
            after_end++;
    }
    return 0;
}
