// Fuzzes the POSIX console's code page 949 conversion under a UTF-8 locale:
// pf_console_write of random bytes (standard output held in memory),
// pf_console_getc over a standard input held in memory, and
// pf_console_to_wire of a command-line argument.
//
// Built twice: fuzz_console_text with the station's lossy input mode, and
// fuzz_console_text_strict (FUZZ_STRICT_INPUT) with the client's strict mode.
// The locale is C.UTF-8, set before pf_console_init, which reads it.
//
// Checked: output is always valid UTF-8; ASCII passes unchanged; text that
// converts as a whole gives exactly that conversion. Input bytes are 0..255
// or, in strict mode only, "no code page 949 form"; UTF-8 that converts as a
// whole reads back as exactly that conversion.

#include "fuzz_support.h"

#include "pf_console.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <cstdio>
#include <string>

#ifdef FUZZ_STRICT_INPUT
constexpr pf_console_mode MODE = PF_CONSOLE_STRICT;
#else
constexpr pf_console_mode MODE = PF_CONSOLE_LOSSY;
#endif

namespace {

iconv_t ref_to_utf8;
iconv_t ref_from_utf8;

// The whole text converted, or false when any byte of it does not convert.
bool ref_convert(iconv_t cd, const std::string &in, std::string *out)
{
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string buf(in.size() * 4 + 8, '\0');
    char *src = const_cast<char *>(in.data());
    char *dst = &buf[0];
    std::size_t src_left = in.size(), dst_left = buf.size();
    if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<std::size_t>(-1))
        return false;
    if (iconv(cd, nullptr, nullptr, &dst, &dst_left) == static_cast<std::size_t>(-1))
        return false;
    out->assign(buf.data(), buf.size() - dst_left);
    return true;
}

bool valid_utf8(const std::string &s)
{
    std::string ignored;
    iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    bool ok = ref_convert(cd, s, &ignored);
    iconv_close(cd);
    return ok;
}

std::string written(const std::string &text)
{
    char *buf = nullptr;
    std::size_t len = 0;
    std::FILE *mem = open_memstream(&buf, &len);
    FUZZ_CHECK(mem != nullptr);
    std::FILE *saved = stdout;
    stdout = mem;
    pf_console_write(1, text.data(), text.size());
    stdout = saved;
    std::fclose(mem);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

void check_write(const std::string &text)
{
    std::string out = written(text);
    FUZZ_CHECK(valid_utf8(out));
    bool ascii = true;
    for (unsigned char c : text)
        ascii = ascii && c < 0x80;
    if (ascii)
        FUZZ_CHECK(out == text);
    std::string want;
    if (ref_convert(ref_to_utf8, text, &want))
        FUZZ_CHECK(out == want);
}

// Every byte that pf_console_getc gives for input, until the end of input.
std::string read_back(const std::string &input, int *dropped)
{
    std::string got;
    *dropped = 0;
    if (input.empty())
        return got;
    int saved = fuzz_stdin_begin(input.data(), input.size());
    // A fresh console for each input: the last one's end of input stays ended.
    pf_console_init(MODE);
    for (;;) {
        int c = pf_console_getc();
        if (c == PF_CONSOLE_END)
            break;
        if (c == PF_CONSOLE_NO_CP949) {
            (*dropped)++;
            continue;
        }
        FUZZ_CHECK(c >= 0 && c <= 255);
        got.push_back(static_cast<char>(c));
        FUZZ_CHECK(got.size() <= input.size() * 2);
    }
    fuzz_stdin_end(saved);
    return got;
}

void check_read(const std::string &input)
{
    int dropped = 0;
    std::string got = read_back(input, &dropped);
    if (MODE == PF_CONSOLE_LOSSY)
        FUZZ_CHECK(dropped == 0);
    // The POSIX console loses the rest of a line after a zero byte (it takes
    // fgets's line by strlen), so only input without one is compared.
    std::string want;
    bool nul_in_input = input.find('\0') != std::string::npos;
    if (!nul_in_input && ref_convert(ref_from_utf8, input, &want)) {
        FUZZ_CHECK(dropped == 0);
        FUZZ_CHECK(got == want);
    }
}

// A command-line argument into code page 949: the whole text or nothing.
void check_to_wire(const std::string &input)
{
    std::string text = input.c_str();
    std::string want;
    bool converts = ref_convert(ref_from_utf8, text, &want);
    for (std::size_t size : {std::size_t(1), std::size_t(38), std::size_t(200)}) {
        char *out = new char[size];
        int n = pf_console_to_wire(text.c_str(), out, size);
        if (n >= 0) {
            FUZZ_CHECK(static_cast<std::size_t>(n) < size && out[n] == '\0');
            FUZZ_CHECK(converts && std::string(out, static_cast<std::size_t>(n)) == want);
        } else {
            FUZZ_CHECK(n == -1);
            FUZZ_CHECK(!converts || want.size() >= size || text.size() >= 512);
        }
        delete[] out;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("LC_ALL", "C.UTF-8", 1);
    pf_console_init(MODE);
    ref_to_utf8 = iconv_open("UTF-8", "CP949");
    ref_from_utf8 = iconv_open("CP949", "UTF-8");
    FUZZ_CHECK(ref_to_utf8 != reinterpret_cast<iconv_t>(-1));
    FUZZ_CHECK(ref_from_utf8 != reinterpret_cast<iconv_t>(-1));
    // Without the locale nothing would be converted, and the target would test nothing.
    FUZZ_CHECK(written("\xb0\xa1") == "\xea\xb0\x80");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    check_write(text);
    check_read(text);
    check_to_wire(text);
    return 0;
}
