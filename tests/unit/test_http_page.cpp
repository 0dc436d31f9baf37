// A page as the evidence reads it, over recorded responses: the title as a
// browser shows it (character references, the page's charset, an encoded
// body), and whether the answer is whole (its length, its last chunk).

#include "evidence.h"
#include "http_read.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string page(const std::string &headers, const std::string &body)
{
    return "HTTP/1.1 200 OK\r\n" + headers + "\r\n" + body;
}

// "한" and "글" in UTF-8 and in code page 949 (EUC-KR).
const std::string HAN_UTF8 = "\xed\x95\x9c";
const std::string GEUL_UTF8 = "\xea\xb8\x80";
const std::string HAN = "\xC7\xD1";
const std::string GEUL = "\xB1\xDB";

TEST(HttpPage, TitleAsABrowserShowsIt)
{
    struct {
        const char *what;
        std::string response;
        std::string shown;  // code page 949, printable
    } const cases[] = {
        {"named references", page("", "<title>Tom &amp; Jerry &lt;3&gt; &quot;hi&quot; &apos;x&apos;</title>"),
         "Tom & Jerry <3> \"hi\" 'x'"},
        {"decimal: the en dash has no code page 949 form",
         page("", "<title>My Blog &#8211; Just another WordPress site</title>"),
         "My Blog ? Just another WordPress site"},
        {"decimal and hex to Hangul", page("", "<title>&#54620;&#xAE00; &#X2018;q&#x2019;</title>"),
         HAN + GEUL + " \xA1\xAEq\xA1\xAF"},
        {"0x80 to 0x9F are read as Windows-1252", page("", "<title>&#146;s &#133;</title>"),
         "\xA1\xAFs \xA1\xA6"},
        {"numbers that are no character", page("", "<title>a&#0;b&#xD800;c&#x110000;d&#99999999999;e</title>"),
         "a?b?c?d?e"},
        {"a number without its ';'", page("", "<title>x&#65y</title>"), "xAy"},
        {"legacy names without ';', others left as they are",
         page("", "<title>&copy2026 &amp &ndash &nosuch; &#; &#x; & amp</title>"),
         "?2026 & &ndash &nosuch; &#; &#x; & amp"},  // the copyright sign has no code page 949 form
        {"a legacy name before other letters", page("", "<title>&notit; &not;</title>"),
         "?it; ?"},  // "&not" and "it;"; the negation sign has no code page 949 form
        {"a reference's white space is folded too", page("", "<title>&#32; a&#9;&#10; b&nbsp;&nbsp;c </title>"),
         "a b  c"},
        {"a reference's control character is shown escaped", page("", "<title>a&#27;[2J</title>"),
         "a\\x1B[2J"},
        {"escaped markup stays text", page("", "<title>&lt;/title&gt; x</title>"), "</title> x"},
        {"UTF-8 by default", page("", "<title>" + HAN_UTF8 + GEUL_UTF8 + "</title>"), HAN + GEUL},
        {"EUC-KR by <meta charset>",
         page("", "<html><head><meta charset=\"euc-kr\"><title>" + HAN + GEUL + " &amp; " + HAN +
                      "</title>"),
         HAN + GEUL + " & " + HAN},
        {"KS_C_5601-1987 by <meta http-equiv>",
         page("", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=KS_C_5601-1987\">"
                  "<title>" + HAN + "</title>"),
         HAN},
        {"cp949 by <meta charset>, unquoted", page("", "<META CHARSET=cp949/><title>" + GEUL + "</title>"), GEUL},
        {"EUC-KR by the Content-Type header",
         page("Content-Type: text/html; charset=EUC-KR\r\n", "<title>" + HAN + "</title>"), HAN},
        {"cp949 by the header, quoted",
         page("Content-Type: text/html;charset=\"cp949\"\r\n", "<title>" + HAN + "</title>"), HAN},
        {"the header wins over the <meta>",
         page("Content-Type: text/html; charset=utf-8\r\n",
              "<meta charset=euc-kr><title>" + HAN_UTF8 + "</title>"),
         HAN},
        {"a byte order mark wins over the header",
         page("Content-Type: text/html; charset=euc-kr\r\n", "\xEF\xBB\xBF<title>" + HAN_UTF8 + "</title>"),
         HAN},
        {"the first <meta> that names a charset wins",
         page("", "<meta name=x><meta charset=utf-8><meta charset=euc-kr><title>" + HAN_UTF8 + "</title>"),
         HAN},
        {"a <meta> in a comment is not read",
         page("", "<!-- <meta charset=euc-kr> --><title>" + HAN_UTF8 + "</title>"), HAN},
        {"a <meta> after the title is not read",
         page("", "<title>" + HAN_UTF8 + "</title><meta charset=euc-kr>"), HAN},
        {"a <meta> past the first 1024 bytes is not read",
         page("", std::string(1024, ' ') + "<meta charset=euc-kr><title>" + HAN_UTF8 + "</title>"), HAN},
        {"another charset is read as UTF-8 as before",
         page("Content-Type: text/html; charset=iso-8859-1\r\n", "<title>" + HAN_UTF8 + "</title>"), HAN},
        {"bytes not code page 949 in a Korean page", page("Content-Type: text/html; charset=euc-kr\r\n",
                                                          "<title>a\xC7 \xFF" "b</title>"),
         "a? ?b"},
        {"bytes not UTF-8 take nothing after them along",
         page("", "<title>bad\xE0&amp;\xF0 x\xC3</title>"), "bad?&? x?"},
    };
    for (const auto &c : cases) {
        http_summary s = read_all(c.response);
        ASSERT_EQ(s.state, HTTP_HEADERS) << c.what;
        EXPECT_TRUE(s.title_found) << c.what;
        EXPECT_EQ(std::string(s.title), c.shown) << c.what;
        // The same, however the response was cut into receives.
        s = read_all(c.response, 7);
        EXPECT_EQ(std::string(s.title), c.shown) << c.what << ", in pieces of 7";
    }
}

TEST(HttpPage, LongTitlesAreCutAfterReferencesAndFolding)
{
    std::string refs;
    for (int i = 0; i < 40; i++)
        refs += "&#54620;";  // 40 syllables, 80 bytes shown
    http_summary s = read_all(page("", "<title>" + refs + "</title>"));
    EXPECT_EQ(std::string(s.title), [] {
        std::string t;
        for (int i = 0; i < 30; i++)
            t += HAN;
        return t + "...";
    }());
    // Much white space is one blank, so the words after it are still shown.
    s = read_all(page("", "<title>a" + std::string(5000, '\n') + "b</title>"));
    EXPECT_EQ(std::string(s.title), "a b");
    s = read_all(page("", "<title>" + std::string(300, 'x') + "</title>"));
    EXPECT_EQ(std::string(s.title), std::string(SHOWN_MAX, 'x') + "...");
}

TEST(HttpPage, AnEncodedBodyIsNamedNotRead)
{
    struct {
        const char *what;
        std::string headers;
        bool encoded;
        const char *encoding;
    } const cases[] = {
        {"gzip", "Content-Encoding: gzip\r\n", true, "gzip"},
        {"two in turn", "Content-Encoding: gzip, br\r\n", true, "gzip, br"},
        {"identity is no encoding", "Content-Encoding: Identity\r\n", false, ""},
        {"none", "", false, ""},
        {"shown printable", "Content-Encoding: x\x1b[2J\r\n", true, "x\\x1B[2J"},
    };
    // Compressed bytes may hold anything, a title among them.
    const std::string body = "\x1f\x8b\x08<title>chance</title>";
    for (const auto &c : cases) {
        http_summary s = read_all(page(c.headers, body));
        EXPECT_EQ(s.encoded, c.encoded) << c.what;
        EXPECT_STREQ(s.encoding, c.encoding) << c.what;
        EXPECT_EQ(s.title_found, !c.encoded) << c.what;
        // Nothing more is to be learnt from a body that cannot be read.
        EXPECT_EQ(http_enough(&reader, &s), c.encoded) << c.what;
    }
}

TEST(HttpPage, TheAnswerIsWholeAtItsLengthOrLastChunk)
{
    struct {
        const char *what;
        std::string response;
        std::size_t whole_at;  // it is whole this many bytes before its end; npos: never
        bool framed;
        std::size_t body_len;  // once all is read
    } const cases[] = {
        {"Content-Length", page("Content-Length: 20\r\n", "<title>t</title>\n\n\n\n"), 0, true, 20},
        {"Content-Length 0", page("Content-Length: 0\r\n", ""), 0, true, 0},
        {"more than the length: the rest is not the page's",
         page("Content-Length: 16\r\n", "<title>t</title>HTTP/1.1 200 OK\r\n"), 17, true, 16},
        {"chunked, at the last chunk",
         page("Transfer-Encoding: chunked\r\n", "5\r\n<titl\r\nb\r\ne>t</title>\r\n0\r\n\r\n"), 2, true, 16},
        {"chunked wins over a length",
         page("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "4\r\nabcd\r\n0\r\n\r\n"), 2, true, 4},
        {"no length: only the close tells", page("", "<title>t</title>"), std::string::npos, false, 16},
        {"a length that is no number", page("Content-Length: 1x\r\n", "abc"), std::string::npos, false, 3},
        {"two lengths that differ", page("Content-Length: 3\r\nContent-Length: 4\r\n", "abcd"),
         std::string::npos, false, 4},
        {"two lengths alike", page("Content-Length: 4\r\nContent-Length: 4\r\n", "abcd"), 0, true, 4},
        {"no body by its status", "HTTP/1.1 304 Not Modified\r\nContent-Length: 500\r\n\r\n", 0, true, 0},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", 0, true, 0},
    };
    for (const auto &c : cases) {
        http_summary s = read_all(c.response);
        EXPECT_EQ(s.framed, c.framed) << c.what;
        EXPECT_EQ(s.whole, c.whole_at != std::string::npos) << c.what;
        EXPECT_EQ(s.body_len, c.body_len) << c.what;
        EXPECT_EQ(http_enough(&reader, &s), s.whole) << c.what;
        if (c.whole_at == std::string::npos)
            continue;
        // One byte short of whole is not whole.
        std::size_t end = c.response.size() - c.whole_at;
        s = read_all(c.response.substr(0, end - 1));
        EXPECT_FALSE(s.whole) << c.what << ", a byte short";
        EXPECT_FALSE(http_enough(&reader, &s)) << c.what << ", a byte short";
    }
}

TEST(HttpPage, TheDigestIsOfTheBodyOnly)
{
    // The same page sent with other headers and other framing.
    const std::string body = "<html><title>Same</title><p>same page</p></html>";
    http_summary plain = read_all(page("Date: Mon\r\nContent-Length: 48\r\n", body));
    http_summary chunked = read_all(page("Date: Tue, 1 Jan\r\nTransfer-Encoding: chunked\r\n",
                                         "10\r\n" + body.substr(0, 16) + "\r\n20\r\n" + body.substr(16) +
                                             "\r\n0\r\n\r\n"));
    http_summary other = read_all(page("Content-Length: 48\r\n", "<html><title>Same</title><p>some page</p></html>"));
    ASSERT_TRUE(plain.whole && chunked.whole && other.whole);
    EXPECT_EQ(plain.body_len, body.size());
    EXPECT_EQ(plain.body_digest, chunked.body_digest);
    EXPECT_NE(plain.body_digest, other.body_digest);
}

} // namespace
