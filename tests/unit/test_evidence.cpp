// The pure pieces of the station's evidence: HTTP responses, DNS messages,
// the strict dotted quad and the printable form, over recorded byte strings.

#include "evidence.h"
#include "http_read.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One row of the table below. The what text labels failure messages. The fields after state are
// compared just for rows that reach HTTP_HEADERS, so rows in another state carry 0, false and
// empty strings there as fillers.
struct title_case {
    const char *what;
    std::string response;
    http_state state;
    int code;
    const char *status;
    // Kept apart from title because an empty string alone could not tell a page with no title from
    // a page whose title is empty.
    bool title_found;
    std::string title;
};

// A response counts as HTTP_HEADERS once its blank line is in, whether or not a title follows. A
// first line that is merely short gives HTTP_INCOMPLETE, while one that cannot begin an HTTP
// response gives HTTP_NOT_HTTP.
TEST(HttpLook, StatusLineAndTitle)
{
    // Chunk sizes are hexadecimal in either case. In the first chunked row 5 covers five bytes, a
    // covers ten with its ;ext=1 skipped, and C covers twelve; joined, they hold the title "Word
    // press". A search over the raw bytes would meet the size lines in the middle of the tag and
    // of the text.
    const title_case cases[] = {
        {"plain body", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><title>Hello</title>",
         HTTP_HEADERS, 200, "HTTP/1.1 200 OK", true, "Hello"},
        {"bare line ends", "HTTP/1.0 200 OK\n\n<TITLE>Up</TITLE>", HTTP_HEADERS, 200,
         "HTTP/1.0 200 OK", true, "Up"},
        {"title with attributes, white space folded",
         "HTTP/1.1 200 OK\r\n\r\n<title lang=\"ko\">\n  My \t Blog  \r\n</title>", HTTP_HEADERS, 200,
         "HTTP/1.1 200 OK", true, "My Blog"},
        {"a longer tag name is no title", "HTTP/1.1 200 OK\r\n\r\n<titlex>no</titlex><title>yes</title>",
         HTTP_HEADERS, 200, "HTTP/1.1 200 OK", true, "yes"},
        {"chunked, the title across chunks",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\n<titl\r\n"
         "a;ext=1\r\ne>Word pre\r\n"
         "C\r\nss</title>..\r\n0\r\n\r\n",
         HTTP_HEADERS, 200, "HTTP/1.1 200 OK", true, "Word press"},
        {"chunk framing is not part of the title",
         "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n3\r\n<ti\r\n8\r\ntle>A</t\r\n6\r\nitle>\n\r\n0\r\n\r\n",
         HTTP_HEADERS, 200, "HTTP/1.1 200 OK", true, "A"},
        {"no title", "HTTP/1.1 404 Not Found\r\n\r\n<h1>nothing</h1>", HTTP_HEADERS, 404,
         "HTTP/1.1 404 Not Found", false, ""},
        {"title not closed yet", "HTTP/1.1 200 OK\r\n\r\n<title>Half", HTTP_HEADERS, 200,
         "HTTP/1.1 200 OK", false, ""},
        {"headers not all here", "HTTP/1.1 200 OK\r\nServer: x\r\n", HTTP_INCOMPLETE, 0, "", false, ""},
        {"status line not all here", "HTTP/1.1 20", HTTP_INCOMPLETE, 0, "", false, ""},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", HTTP_NOT_HTTP, 0, "", false, ""},
        {"not HTTP, garbage", std::string("\x01\x02zz", 4), HTTP_NOT_HTTP, 0, "", false, ""},
        {"control bytes in the status line",
         std::string("HTTP/1.1 200 O\x1b[2JK\r\n\r\n", 24), HTTP_HEADERS, 200,
         "HTTP/1.1 200 O\\x1B[2JK", false, ""},
    };
    for (const title_case &c : cases) {
        http_summary s = read_all(c.response);
        EXPECT_EQ(s.state, c.state) << c.what;
        // Without complete headers there is no status or title to compare, so the state is the
        // whole result for such a row.
        if (c.state != HTTP_HEADERS)
            continue;
        EXPECT_EQ(s.code, c.code) << c.what;
        // The status is the printable form of the line, not its raw bytes: the escape byte in the
        // last row must come out as the four characters \x1B.
        EXPECT_STREQ(s.status, c.status) << c.what;
        EXPECT_EQ(s.title_found, c.title_found) << c.what;
        EXPECT_EQ(std::string(s.title), c.title) << c.what;
    }
}

// Network reads can end anywhere, so each response is fed in two pieces, split at each possible
// point in turn: inside the headers, a chunk size, the tag or a multibyte character. The result
// after both pieces must not depend on the split.
TEST(HttpLook, TitleSplitAcrossReadsAtEveryPoint)
{
    const std::string responses[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n<html><title>Split \xed\x95\x9c</title></html>",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n<title>Sp\r\n"
        "16\r\nlit \xed\x95\x9c</title></html>\r\n0\r\n\r\n",
    };
    for (const std::string &response : responses) {
        // Found once "</title" has arrived: the tag's end is not waited for.
        std::size_t title_end = response.find("</title") + 7;
        // Starting at 1 and stopping before the full size leaves at least one byte for each of the
        // two feeds.
        for (std::size_t cut = 1; cut < response.size(); cut++) {
            // The reader is shared by the tests and keeps what it was fed, so without a reset the
            // bytes of the previous cut would come first.
            http_reader_reset(&reader);
            // Left uninitialised, so http_summarise has to set title_found itself even when the
            // headers are still incomplete.
            http_summary s;
            http_reader_feed(&reader, response.data(), cut);
            http_summarise(&reader, &s);
            EXPECT_EQ(s.title_found, cut >= title_end) << "cut at " << cut;
            // The second piece continues on the same reader with no reset between. Summarising
            // half way must therefore leave the reader able to carry on.
            http_reader_feed(&reader, response.data() + cut, response.size() - cut);
            http_summarise(&reader, &s);
            ASSERT_TRUE(s.title_found) << "cut at " << cut;
            // The three UTF-8 bytes of the syllable become two bytes in code page 949. A cut
            // between those three must not turn them into question marks.
            EXPECT_EQ(std::string(s.title), "Split \xC7\xD1") << "cut at " << cut;
        }
    }
}

// A title passes through three steps seen here: conversion from UTF-8, escaping of control bytes,
// and a cut at 60 shown bytes. What cannot be converted becomes one question mark, be it a whole
// three-byte character or a single invalid byte.
TEST(HttpLook, TitleShownInCodePage949AndCut)
{
    // The limit counts converted bytes, not input bytes: 70 letters keep 60 and gain three dots,
    // while 31 syllables are 93 bytes of UTF-8 but 62 once converted, two over the limit.
    struct {
        std::string title;
        std::string shown;
    } const cases[] = {
        {"\xed\x95\x9c\xea\xb8\x80", "\xC7\xD1\xB1\xDB"},  // UTF-8 Hangul -> code page 949
        {"snow \xe2\x98\x83 man", "snow ? man"},            // no code page 949 form
        {"bad \xff byte", "bad ? byte"},                     // not UTF-8
        {"bell\x07 and \x1b[31m", "bell\\x07 and \\x1B[31m"},
        {std::string(70, 'a'), std::string(60, 'a') + "..."},
        // 31 syllables are 62 bytes shown: the cut keeps 30 whole ones.
        {[] { std::string t; for (int i = 0; i < 31; i++) t += "\xed\x95\x9c"; return t; }(),
         [] { std::string t; for (int i = 0; i < 30; i++) t += "\xC7\xD1"; return t + "..."; }()},
    };
    for (const auto &c : cases) {
        http_summary s = read_all("HTTP/1.1 200 OK\r\n\r\n<title>" + c.title + "</title>");
        // A missing title ends the test here, since comparing its text would say nothing more.
        ASSERT_TRUE(s.title_found);
        // PrintToString escapes unprintable bytes, so a failure does not send raw control
        // characters from the title to the terminal.
        EXPECT_EQ(std::string(s.title), c.shown) << testing::PrintToString(c.title);
    }
}

// Checks when a caller may stop reading. http_enough is asked about the same reader that read_all
// has just filled, so each check has to come before the next read_all.
TEST(HttpLook, EnoughAndTheReadLimit)
{
    // A redirect is enough once its headers are in, although neither a body nor a length has come.
    // The 200 responses further down need their whole body.
    http_summary s = read_all("HTTP/1.1 301 Moved\r\nLocation: /wordpress/\r\n\r\n");
    EXPECT_TRUE(http_enough(&reader, &s));
    EXPECT_TRUE(s.has_location && s.location_fits);
    EXPECT_STREQ(s.location, "/wordpress/");

    // A Location with a space in it is noticed but does not count as fitting, so a caller has to
    // look at both flags before using s.location.
    s = read_all("HTTP/1.1 302 Found\r\nLocation: http://x/a b\r\n\r\n");
    EXPECT_TRUE(s.has_location);
    EXPECT_FALSE(s.location_fits);

    s = read_all("HTTP/1.1 200 OK\r\n\r\n<p>no title yet");
    EXPECT_FALSE(http_enough(&reader, &s));
    // The title alone is not the whole page: its length, its last chunk or the close is.
    s = read_all("HTTP/1.1 200 OK\r\n\r\n<title>t</title>");
    EXPECT_FALSE(http_enough(&reader, &s));
    // The body is exactly 16 bytes, 7 for the opening tag, 1 for the text and 8 for the closing
    // tag, so the stated length is reached and no close need be awaited.
    s = read_all("HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n<title>t</title>");
    EXPECT_TRUE(http_enough(&reader, &s));

    // The status line and blank line take 19 bytes of the limit, so reading stops 19 bytes before
    // the filler ends and the late title is never seen.
    std::string big = "HTTP/1.1 200 OK\r\n\r\n" + std::string(HTTP_READ_MAX, 'x') + "<title>late</title>";
    http_reader_reset(&reader);
    // The return value is the number of bytes taken, which may be less than offered. A full reader
    // takes 0, as the next call shows.
    EXPECT_EQ(http_reader_feed(&reader, big.data(), big.size()), HTTP_READ_MAX);
    EXPECT_EQ(http_reader_feed(&reader, "more", 4), 0u);
    http_summarise(&reader, &s);
    EXPECT_FALSE(s.title_found);
    EXPECT_FALSE(s.title_open);
    // A full reader counts as enough even though the page is incomplete; otherwise a read loop
    // that waits for http_enough could go on with a reader that takes nothing.
    EXPECT_TRUE(http_enough(&reader, &s));
}

// title_open means a title began but its end was not read, which separates a page that may have a
// title from one that showed none. Even an unfinished opening tag counts as begun, while a longer
// tag name does not.
TEST(HttpLook, TitleOpenTellsATitleNotAllRead)
{
    struct {
        const char *what;
        std::string response;
        bool found;
        bool open;
    } const cases[] = {
        {"whole", "HTTP/1.1 200 OK\r\n\r\n<title>t</title>", true, false},
        {"not ended", "HTTP/1.1 200 OK\r\n\r\n<title>half", false, true},
        {"tag not ended", "HTTP/1.1 200 OK\r\n\r\n<title lang=ko", false, true},
        {"longer than the read", "HTTP/1.1 200 OK\r\n\r\n<title>" + std::string(HTTP_READ_MAX, 'x') + "</title>",
         false, true},
        {"none", "HTTP/1.1 200 OK\r\n\r\n<titles>", false, false},
    };
    for (const auto &c : cases) {
        http_summary s = read_all(c.response);
        EXPECT_EQ(s.title_found, c.found) << c.what;
        EXPECT_EQ(s.title_open, c.open) << c.what;
    }
}

// A redirect is followed just as far as the host and port already being looked at, and what comes
// back is the path alone. Scheme and host compare without regard to case, a URL without a port
// means 80, and an absent path becomes a slash.
TEST(HttpLook, RedirectOnlyToTheSameHostAndPort)
{
    struct {
        const char *location;
        const char *host;
        int port;
        const char *path;  // nullptr: not followed
    } const cases[] = {
        {"/wordpress/", "10.0.0.7", 80, "/wordpress/"},
        {"http://10.0.0.7/wordpress/", "10.0.0.7", 80, "/wordpress/"},
        {"HTTP://10.0.0.7:80/wordpress/", "10.0.0.7", 80, "/wordpress/"},
        {"http://10.0.0.7", "10.0.0.7", 80, "/"},
        {"http://10.0.0.7:8080/x", "10.0.0.7", 8080, "/x"},
        {"http://10.0.0.7/x", "10.0.0.7", 8080, nullptr},
        {"http://10.0.0.7:8080/x", "10.0.0.7", 80, nullptr},
        {"http://WEB1.Netlab.example/x", "web1.netlab.example", 80, "/x"},
        {"http://10.0.0.8/wordpress/", "10.0.0.7", 80, nullptr},
        {"http://10.0.0.7.evil.example/", "10.0.0.7", 80, nullptr},
        {"http://10.0.0.7@evil.example/", "10.0.0.7", 80, nullptr},
        {"https://10.0.0.7/wordpress/", "10.0.0.7", 80, nullptr},
        {"//evil.example/x", "10.0.0.7", 80, nullptr},
        {"wordpress/", "10.0.0.7", 80, nullptr},
    };
    for (const auto &c : cases) {
        char path[LOCATION_SIZE];
        bool same = http_same_origin_path(c.location, c.host, c.port, path, sizeof path);
        EXPECT_EQ(same, c.path != nullptr) << c.location;
        // The buffer is read only when a path was both returned and expected, because after a
        // refusal it may hold nothing usable.
        if (same && c.path) {
            EXPECT_STREQ(path, c.path) << c.location;
        }
    }
}

// Accepts exactly four decimal numbers from 0 to 255 and nothing around them. Leading zeros are
// refused because some address parsers read 07 as octal, so the same text could name two
// addresses.
TEST(Shown, DottedQuadIsStrict)
{
    struct {
        const char *text;
        bool ok;
    } const cases[] = {
        {"10.0.0.7", true}, {"0.0.0.0", true}, {"255.255.255.255", true}, {"127.0.0.12", true},
        {"256.0.0.1", false}, {"10.0.0", false}, {"10.0.0.7.", false}, {".10.0.0.7", false},
        {"10.0.0.07", false}, {"10..0.7", false}, {" 10.0.0.7", false}, {"10.0.0.7 ", false},
        {"+1.0.0.7", false}, {"10.0.0.7.1", false}, {"0x7f.0.0.1", false}, {"", false},
        {"1.2.3.4\x1b", false}, {"99999.1.1.1", false},
    };
    for (const auto &c : cases) {
        std::uint32_t addr = 0;
        // The length is passed separately, so the parser must judge the bytes it is given and not
        // depend on a terminating zero.
        EXPECT_EQ(parse_dotted_quad(c.text, std::strlen(c.text), &addr), c.ok) << c.text;
    }
    std::uint32_t addr = 0;
    ASSERT_TRUE(parse_dotted_quad("10.1.2.3", 8, &addr));
    const unsigned char want[4] = {10, 1, 2, 3};
    // The address is held in network order, first number at the lowest memory address. Comparing
    // bytes checks that on any host, where comparing integers would depend on its byte order.
    EXPECT_EQ(std::memcmp(&addr, want, 4), 0);
    // The longest dotted quad has 15 characters, and the terminating zero makes 16.
    char dotted[16];
    format_dotted_quad(addr, dotted);
    EXPECT_STREQ(dotted, "10.1.2.3");
}

// The port is optional and defaults to 53. When the colon is there, a number from 1 to 65535 must
// follow with no leading zero and nothing after it, and the host part must be a dotted quad, not a
// name.
TEST(Shown, DnsServerSetting)
{
    struct {
        const char *text;
        bool ok;
        int port;
    } const cases[] = {
        {"10.0.0.2", true, 53},       {"10.0.0.2:5353", true, 5353}, {"10.0.0.2:65535", true, 65535},
        {"10.0.0.2:0", false, 0},     {"10.0.0.2:65536", false, 0},  {"10.0.0.2:", false, 0},
        {"10.0.0.2:053", false, 0},   {"10.0.0.2:53x", false, 0},    {"dns.example", false, 0},
        {"10.0.0.2:53:1", false, 0},  {"", false, 0},
    };
    for (const auto &c : cases) {
        std::uint32_t addr = 0;
        std::uint16_t port = 0;
        EXPECT_EQ(parse_dns_server(c.text, &addr, &port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

TEST(Shown, PrintableForm)
{
    struct {
        std::string in;
        bool cp949;
        // Limits the shown text, not the input, and leaves out the three dots that mark a cut.
        std::size_t max;
        std::string out;
    } const cases[] = {
        {"SSH-2.0-OpenSSH_9.2", false, 60, "SSH-2.0-OpenSSH_9.2"},
        {"a\rb\nc\x7f", false, 60, "a\\x0Db\\x0Ac\\x7F"},
        {"\xC7\xD1", false, 60, "\\xC7\\xD1"},
        {"\xC7\xD1", true, 60, "\xC7\xD1"},
        {"\xC7", true, 60, "\\xC7"},            // a lead byte alone
        {"abcdef", false, 4, "abcd..."},
        {"ab\xC7\xD1", true, 3, "ab..."},       // never half a character
        {"ab\x01", false, 5, "ab..."},          // never half an escape
    };
    for (const auto &c : cases) {
        char out[SHOWN_SIZE];
        show_printable(c.in.data(), c.in.size(), c.cp949, c.max, out, sizeof out);
        EXPECT_EQ(std::string(out), c.out) << testing::PrintToString(c.in);
    }
}

// A recorded exchange for web1.netlab.example, id 0x1234.
const unsigned char query_bytes[] = {
    0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    4, 'w', 'e', 'b', '1', 6, 'n', 'e', 't', 'l', 'a', 'b', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0,
    0x00, 0x01, 0x00, 0x01};

// Skips the 12-byte header and returns 25 bytes: the encoded name takes 21, then type and class
// take two each. The explicit length keeps the zero bytes.
std::string question()
{
    return std::string(reinterpret_cast<const char *>(query_bytes) + 12, sizeof query_bytes - 12);
}

// Builds a header with one question and no authority or additional records. The answer count fills
// just its low byte, so it must stay below 256.
std::string header(unsigned flags, unsigned answers, unsigned id = 0x1234)
{
    const char h[] = {static_cast<char>(id >> 8), static_cast<char>(id), static_cast<char>(flags >> 8),
                      static_cast<char>(flags), 0, 1, 0, static_cast<char>(answers), 0, 0, 0, 0};
    return std::string(h, 12);
}

// An A record: its (already encoded) owner name, TTL 60, the address.
std::string a_record(const std::string &owner, unsigned char a, unsigned char b, unsigned char c,
                     unsigned char d)
{
    // The length 10 is needed because the literal starts with a zero byte and would otherwise give
    // an empty string. It holds type, class, the TTL and a data length of 4.
    return owner + std::string("\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 10) +
           std::string({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                        static_cast<char>(d)});
}

TEST(DnsLook, Query)
{
    unsigned char out[300];
    int n = dns_build_query("web1.netlab.example", 0x1234, out, sizeof out);
    ASSERT_EQ(n, static_cast<int>(sizeof query_bytes));
    EXPECT_EQ(std::memcmp(out, query_bytes, sizeof query_bytes), 0);
    // An empty label, an empty name, a label of 64 bytes where DNS allows 63, and a buffer of 20
    // for a 37-byte query each give -1.
    EXPECT_EQ(dns_build_query("a..b", 1, out, sizeof out), -1);
    EXPECT_EQ(dns_build_query("", 1, out, sizeof out), -1);
    EXPECT_EQ(dns_build_query(std::string(64, 'a').c_str(), 1, out, sizeof out), -1);
    EXPECT_EQ(dns_build_query("web1.netlab.example", 1, out, 20), -1);
}

TEST(DnsLook, Answers)
{
    // The two top bits mark a compression pointer and the rest is an offset from the start of the
    // message: 12, just past the header.
    const std::string pointer("\xC0\x0C", 2);  // the question's name
    // A CNAME whose target is "www" and then the question's name, compressed;
    // the A record's owner is a pointer to that target.
    const std::string cname = pointer + std::string("\x00\x05\x00\x01\x00\x00\x00\x3c\x00\x06", 10) +
                              std::string("\x03www\xC0\x0C", 6);
    // Where the CNAME's target starts: 12 for the header, 25 for the question, then 2 for the
    // owner pointer and 10 for the fixed fields, which makes 49. It has to stay below 256 to fit
    // the pointer's low byte.
    const std::size_t target_at = 12 + question().size() + 12;
    const std::string to_target({static_cast<char>(0xC0), static_cast<char>(target_at)});
    struct {
        const char *what;
        std::string msg;
        dns_state state;
        int rcode;
        // Counts addresses, not records: the CNAME case announces two answers and yields one.
        int count;
        unsigned char first[4];
    } const cases[] = {
        {"one A record, compressed name", header(0x8580, 1) + question() + a_record(pointer, 10, 0, 0, 7),
         DNS_ANSWERED, 0, 1, {10, 0, 0, 7}},
        {"uncompressed owner", header(0x8580, 1) + question() + a_record(question().substr(0, 21), 10, 0, 0, 9),
         DNS_ANSWERED, 0, 1, {10, 0, 0, 9}},
        {"two records", header(0x8580, 2) + question() + a_record(pointer, 10, 0, 0, 7) + a_record(pointer, 10, 0, 0, 8),
         DNS_ANSWERED, 0, 2, {10, 0, 0, 7}},
        {"CNAME, then A under a pointer into it", header(0x8180, 2) + question() + cname + a_record(to_target, 192, 0, 2, 1),
         DNS_ANSWERED, 0, 1, {192, 0, 2, 1}},
        {"NXDOMAIN", header(0x8583, 0) + question(), DNS_ANSWERED, 3, 0, {0, 0, 0, 0}},
        {"REFUSED", header(0x8185, 0) + question(), DNS_ANSWERED, 5, 0, {0, 0, 0, 0}},
        {"no record", header(0x8580, 0) + question(), DNS_ANSWERED, 0, 0, {0, 0, 0, 0}},
        {"truncated: ask over TCP", header(0x8780, 0) + question(), DNS_TRUNCATED, 0, 0, {0, 0, 0, 0}},
        // Malformed, with this query's id: told at once, not waited past.
        {"cut short inside the record", (header(0x8580, 1) + question() + a_record(pointer, 10, 0, 0, 7)).substr(0, 50),
         DNS_MALFORMED, 0, 0, {0, 0, 0, 0}},
        {"cut short inside the header", header(0x8580, 1).substr(0, 7), DNS_MALFORMED, 0, 0, {0, 0, 0, 0}},
        {"cut short inside the question", (header(0x8580, 0) + question()).substr(0, 20), DNS_MALFORMED, 0, 0,
         {0, 0, 0, 0}},
        {"one byte", std::string("\x12", 1), DNS_NOT_ANSWER, 0, 0, {0, 0, 0, 0}},
        {"another id", header(0x8580, 1, 0x4321) + question() + a_record(pointer, 10, 0, 0, 7),
         DNS_NOT_ANSWER, 0, 0, {0, 0, 0, 0}},
        {"a query, not an answer", header(0x0100, 0) + question(), DNS_NOT_ANSWER, 0, 0, {0, 0, 0, 0}},
        {"reserved label type", header(0x8580, 1) + question() + a_record(std::string("\x40", 1), 1, 2, 3, 4),
         DNS_MALFORMED, 0, 0, {0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        dns_answer ans;
        dns_read_answer(reinterpret_cast<const unsigned char *>(c.msg.data()), c.msg.size(), 0x1234, &ans);
        EXPECT_EQ(ans.state, c.state) << c.what;
        // The return code and addresses are compared just for an answered query. NXDOMAIN and
        // REFUSED count as answered, with a nonzero code and no address.
        if (c.state != DNS_ANSWERED)
            continue;
        EXPECT_EQ(ans.rcode, c.rcode) << c.what;
        EXPECT_EQ(ans.count, c.count) << c.what;
        if (c.count > 0) {
            // The first address must come from the first A record, in network order, so the order
            // of the records is kept.
            EXPECT_EQ(std::memcmp(&ans.addrs[0], c.first, 4), 0) << c.what;
        }
    }
    char buf[16];
    EXPECT_STREQ(dns_rcode_name(3, buf), "NXDOMAIN");
    EXPECT_STREQ(dns_rcode_name(9, buf), "RCODE 9");
}

} // namespace
