// The station's settings: the command line's numbers, the registration
// domain, and the fatal path of start-up.

#include "station.h"

#include "protocol.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Fills the option and domain at start-up and ends the process with status 1 when either is
// unusable. Both readers rest on small parsers: leading_number for the option, valid_domain for
// the name, which checks it label by label with valid_host_label. The report functions write to
// standard error through station_io, and the fatal ones release the socket layer before exiting.
station_settings settings;

void report_fatal(const char *message)
{
    station_io.console_write(2, message, std::strlen(message));
    station_io.console_write(2, "\n", 1);
    pf_net_stop();
    std::exit(1);
}

namespace {

__attribute__((format(printf, 1, 0))) void report_detail_v(const char *format, va_list ap)
{
    char text[512];
    text[0] = '#';
    text[1] = ' ';
    int n = std::vsnprintf(text + 2, sizeof text - 3, format, ap);
    if (n < 0)
        return;
    // vsnprintf returns the length it wanted, not what it wrote: a 600 byte text counts as 508,
    // len becomes 510, and the line end replaces the terminator at text[510].
    std::size_t len = 2 + (static_cast<std::size_t>(n) < sizeof text - 3 ? static_cast<std::size_t>(n)
                                                                         : sizeof text - 4);
    // A line end inside the text becomes '?', so the detail stays one line; bytes from 0x80 up
    // pass unchanged.
    for (std::size_t i = 2; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            text[i] = '?';
    }
    text[len++] = '\n';
    station_io.console_write(2, text, len);
}

} // namespace

void report_detail(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    report_detail_v(format, ap);
    va_end(ap);
}

void report_fatal_detail(const char *message, const char *format, ...)
{
    // report_fatal would exit before the detail line, so its steps are repeated around it.
    station_io.console_write(2, message, std::strlen(message));
    station_io.console_write(2, "\n", 1);
    va_list ap;
    va_start(ap, format);
    report_detail_v(format, ap);
    va_end(ap);
    pf_net_stop();
    std::exit(1);
}

// The atoi rule: leading blanks and a sign, digits up to the first other byte, 0 without digits.
int leading_number(const char *text)
{
    int value = 0;
    return proto_leading_integer(text, std::strlen(text), &value) ? value : 0;
}

bool valid_host_label(const char *p, std::size_t len)
{
    // The length is tested first, so p[0] and p[len - 1] exist when they are read.
    if (len == 0 || len > 63 || p[0] == '-' || p[len - 1] == '-')
        return false;
    for (std::size_t i = 0; i < len; i++) {
        char c = p[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// A DNS name of host labels joined by dots, without a leading or trailing dot.
bool valid_domain(const char *name)
{
    std::size_t total = std::strlen(name);
    // At most 253 bytes pass, which leaves room for the terminator when read_domain_setting copies
    // the name.
    if (total == 0 || total >= DOMAIN_SIZE)
        return false;
    const char *label = name;
    for (;;) {
        const char *dot = std::strchr(label, '.');
        std::size_t len = dot ? static_cast<std::size_t>(dot - label) : std::strlen(label);
        // An empty label fails, which rules out leading, trailing and doubled dots: "a..b" gives
        // "a", then length 0.
        if (!valid_host_label(label, len))
            return false;
        if (dot == nullptr)
            return true;
        label = dot + 1;
    }
}

void read_domain_setting()
{
    const char *domain = std::getenv("GRADEWELL_DOMAIN");
    // Only an unset variable takes the default; one set to nothing is refused below.
    if (domain == nullptr)
        domain = "netlab.example";
    if (!valid_domain(domain)) {
        console_print("GRADEWELL_DOMAIN must be a DNS name such as netlab.example, "
                      "without a leading dot (got \"%.60s\")\n", domain);
        std::exit(1);
    }
    std::strcpy(settings.domain, domain);
}

void read_option(const char *text)
{
    // Text after the digits is ignored, so "2x" selects 2, while "x" gives 0 and is refused.
    settings.option = leading_number(text);
    if (settings.option < 1 || settings.option > 3) {
        console_print("Usage : <option=%d> out of range\n", settings.option);
        std::exit(1);
    }
}

