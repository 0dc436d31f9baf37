// A page's <title> as a browser shows it: the page's character set (a byte
// order mark, then the Content-Type header, then a <meta> before the title in
// the first 1024 bytes; a Korean label reads the page as code page 949,
// anything else as UTF-8), character references decoded (named, decimal, hex), white space
// folded, shown in code page 949.
//
// Worked example: the UTF-8 title "  My Blog &#8211; Just &amp; more " becomes
// "My Blog ? Just & more" (an en dash has no code page 949 form); the EUC-KR
// bytes "C7 D1 26 6C 74 3B" become "C7 D1 3C", the syllable and "<".

#include "evidence.h"

#include "pf_text.h"

#include <cstdint>
#include <cstring>

namespace {

bool same_word(const char *p, std::size_t len, const char *word)
{
    return std::strlen(word) == len && http_find_word(p, len, word) == 0;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

// ------------------------------------------------------------ the charset

// The labels browsers read as the Korean encoding, and "cp949", which
// Windows programs write for the same code page.
const char *const KOREAN_LABELS[] = {
    "euc-kr",   "cseuckr",  "csksc56011987", "iso-ir-149",  "korean", "ks_c_5601-1987",
    "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949", "cp949",
};
const char *const UTF8_LABELS[] = {
    "utf-8", "utf8", "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "x-unicode20utf8",
};

html_charset charset_of_label(const char *p, std::size_t len)
{
    for (const char *label : KOREAN_LABELS)
        if (same_word(p, len, label))
            return HTML_CHARSET_CP949;
    for (const char *label : UTF8_LABELS)
        if (same_word(p, len, label))
            return HTML_CHARSET_UTF8;
    return HTML_CHARSET_OTHER;
}

// The end of the tag that starts at pos: after its '>', or len.
std::size_t tag_end(const char *p, std::size_t len, std::size_t pos)
{
    const void *gt = std::memchr(p + pos, '>', len - pos);
    return gt ? static_cast<std::size_t>(static_cast<const char *>(gt) - p) + 1 : len;
}

// The charset of the first <meta> in body[0..len) that names one; comments
// are skipped, as a browser's first look at a page skips them.
html_charset meta_charset(const char *body, std::size_t len)
{
    std::size_t pos = 0;
    while (pos < len) {
        const void *lt = std::memchr(body + pos, '<', len - pos);
        if (lt == nullptr)
            break;
        pos = static_cast<std::size_t>(static_cast<const char *>(lt) - body);
        if (len - pos >= 4 && std::memcmp(body + pos, "<!--", 4) == 0) {
            std::size_t close = http_find_word(body + pos + 4, len - pos - 4, "-->");
            pos += 4 + close + 3;
            continue;
        }
        std::size_t end = tag_end(body, len, pos);
        if (end - pos > 6 && http_find_word(body + pos, 5, "<meta") == 0 &&
            (is_space(body[pos + 5]) || body[pos + 5] == '/')) {
            html_charset c = html_charset_in(body + pos, end - pos);
            if (c != HTML_CHARSET_NONE)
                return c;
        }
        pos = end;
    }
    return HTML_CHARSET_NONE;
}

// -------------------------------------------------- character references

struct named_ref {
    const char *name;
    std::uint32_t code;
    bool legacy;  // also read without its ';', as browsers do for these
};

// The references pages commonly carry: markup, Latin-1 and the punctuation
// that blogs write.
const named_ref NAMED_REFS[] = {
    {"amp", '&', true}, {"lt", '<', true}, {"gt", '>', true}, {"quot", '"', true},
    {"apos", '\'', false}, {"nbsp", 0xA0, true}, {"iexcl", 0xA1, true}, {"cent", 0xA2, true},
    {"pound", 0xA3, true}, {"curren", 0xA4, true}, {"yen", 0xA5, true}, {"brvbar", 0xA6, true},
    {"sect", 0xA7, true}, {"uml", 0xA8, true}, {"copy", 0xA9, true}, {"ordf", 0xAA, true},
    {"laquo", 0xAB, true}, {"not", 0xAC, true}, {"shy", 0xAD, true}, {"reg", 0xAE, true},
    {"macr", 0xAF, true}, {"deg", 0xB0, true}, {"plusmn", 0xB1, true}, {"sup2", 0xB2, true},
    {"sup3", 0xB3, true}, {"acute", 0xB4, true}, {"micro", 0xB5, true}, {"para", 0xB6, true},
    {"middot", 0xB7, true}, {"cedil", 0xB8, true}, {"sup1", 0xB9, true}, {"ordm", 0xBA, true},
    {"raquo", 0xBB, true}, {"frac14", 0xBC, true}, {"frac12", 0xBD, true}, {"frac34", 0xBE, true},
    {"iquest", 0xBF, true}, {"Agrave", 0xC0, true}, {"Aacute", 0xC1, true}, {"Acirc", 0xC2, true},
    {"Atilde", 0xC3, true}, {"Auml", 0xC4, true}, {"Aring", 0xC5, true}, {"AElig", 0xC6, true},
    {"Ccedil", 0xC7, true}, {"Egrave", 0xC8, true}, {"Eacute", 0xC9, true}, {"Ecirc", 0xCA, true},
    {"Euml", 0xCB, true}, {"Igrave", 0xCC, true}, {"Iacute", 0xCD, true}, {"Icirc", 0xCE, true},
    {"Iuml", 0xCF, true}, {"ETH", 0xD0, true}, {"Ntilde", 0xD1, true}, {"Ograve", 0xD2, true},
    {"Oacute", 0xD3, true}, {"Ocirc", 0xD4, true}, {"Otilde", 0xD5, true}, {"Ouml", 0xD6, true},
    {"times", 0xD7, true}, {"Oslash", 0xD8, true}, {"Ugrave", 0xD9, true}, {"Uacute", 0xDA, true},
    {"Ucirc", 0xDB, true}, {"Uuml", 0xDC, true}, {"Yacute", 0xDD, true}, {"THORN", 0xDE, true},
    {"szlig", 0xDF, true}, {"agrave", 0xE0, true}, {"aacute", 0xE1, true}, {"acirc", 0xE2, true},
    {"atilde", 0xE3, true}, {"auml", 0xE4, true}, {"aring", 0xE5, true}, {"aelig", 0xE6, true},
    {"ccedil", 0xE7, true}, {"egrave", 0xE8, true}, {"eacute", 0xE9, true}, {"ecirc", 0xEA, true},
    {"euml", 0xEB, true}, {"igrave", 0xEC, true}, {"iacute", 0xED, true}, {"icirc", 0xEE, true},
    {"iuml", 0xEF, true}, {"eth", 0xF0, true}, {"ntilde", 0xF1, true}, {"ograve", 0xF2, true},
    {"oacute", 0xF3, true}, {"ocirc", 0xF4, true}, {"otilde", 0xF5, true}, {"ouml", 0xF6, true},
    {"divide", 0xF7, true}, {"oslash", 0xF8, true}, {"ugrave", 0xF9, true}, {"uacute", 0xFA, true},
    {"ucirc", 0xFB, true}, {"uuml", 0xFC, true}, {"yacute", 0xFD, true}, {"thorn", 0xFE, true},
    {"yuml", 0xFF, true}, {"AMP", '&', true}, {"LT", '<', true}, {"GT", '>', true},
    {"QUOT", '"', true}, {"COPY", 0xA9, true}, {"REG", 0xAE, true},
    {"OElig", 0x152, false}, {"oelig", 0x153, false}, {"Scaron", 0x160, false},
    {"scaron", 0x161, false}, {"Yuml", 0x178, false}, {"fnof", 0x192, false},
    {"circ", 0x2C6, false}, {"tilde", 0x2DC, false}, {"ensp", 0x2002, false},
    {"emsp", 0x2003, false}, {"thinsp", 0x2009, false}, {"zwnj", 0x200C, false},
    {"zwj", 0x200D, false}, {"lrm", 0x200E, false}, {"rlm", 0x200F, false},
    {"ndash", 0x2013, false}, {"mdash", 0x2014, false}, {"lsquo", 0x2018, false},
    {"rsquo", 0x2019, false}, {"sbquo", 0x201A, false}, {"ldquo", 0x201C, false},
    {"rdquo", 0x201D, false}, {"bdquo", 0x201E, false}, {"dagger", 0x2020, false},
    {"Dagger", 0x2021, false}, {"bull", 0x2022, false}, {"hellip", 0x2026, false},
    {"permil", 0x2030, false}, {"prime", 0x2032, false}, {"Prime", 0x2033, false},
    {"lsaquo", 0x2039, false}, {"rsaquo", 0x203A, false}, {"oline", 0x203E, false},
    {"euro", 0x20AC, false}, {"trade", 0x2122, false}, {"larr", 0x2190, false},
    {"uarr", 0x2191, false}, {"rarr", 0x2192, false}, {"darr", 0x2193, false},
    {"harr", 0x2194, false}, {"minus", 0x2212, false},
    {"hearts", 0x2665, false}, {"spades", 0x2660, false}, {"clubs", 0x2663, false},
    {"diams", 0x2666, false}, {"star", 0x2606, false}, {"starf", 0x2605, false},
};

// What browsers read for the numbers 0x80 to 0x9F: the Windows-1252 characters.
const std::uint16_t C1_AS_1252[32] = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
    0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178,
};

constexpr std::uint32_t REPLACEMENT = 0xFFFD;

int hex_value(char c)
{
    c = http_lower(c);
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// A numeric reference at p ("&#..."): its length and *code, or 0 when no digit follows.
std::size_t numeric_ref(const char *p, std::size_t len, std::uint32_t *code)
{
    std::size_t i = 2;
    bool hex = i < len && http_lower(p[i]) == 'x';
    if (hex)
        i++;
    std::size_t digits = i;
    std::uint32_t v = 0;
    for (; i < len; i++) {
        int d = hex ? hex_value(p[i]) : (p[i] >= '0' && p[i] <= '9' ? p[i] - '0' : -1);
        if (d < 0)
            break;
        if (v <= 0x10FFFF)
            v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    if (i == digits)
        return 0;
    if (i < len && p[i] == ';')
        i++;
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        v = REPLACEMENT;
    else if (v >= 0x80 && v <= 0x9F)
        v = C1_AS_1252[v - 0x80];
    *code = v;
    return i;
}

// A named reference at p ("&name;"): its length and *code, or 0 when it is
// none the table knows. The longest name wins, as "&notin" is not "&not" + "in".
std::size_t named_ref_at(const char *p, std::size_t len, std::uint32_t *code)
{
    std::size_t best = 0;
    for (const named_ref &r : NAMED_REFS) {
        std::size_t n = std::strlen(r.name);
        if (1 + n > len || std::memcmp(p + 1, r.name, n) != 0)
            continue;
        bool semicolon = 1 + n < len && p[1 + n] == ';';
        if (!semicolon && !r.legacy)
            continue;
        std::size_t taken = 1 + n + (semicolon ? 1 : 0);
        if (taken > best) {
            best = taken;
            *code = r.code;
        }
    }
    return best;
}

std::size_t utf8_of(std::uint32_t c, char *out)
{
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

// ------------------------------------------------------- the shown title

// The title text being built, in UTF-8, white space folded as it comes.
// Enough of a long title that even one of 4-byte characters, each shown as
// one '?', still fills the shown width; a character that does not fit whole
// ends it.
struct folded_text {
    char text[4 * SHOWN_MAX + 4];
    std::size_t len;
    bool blank;  // the last thing added was white space (or nothing yet)
    bool full;
};

void fold_in(folded_text *f, const char *piece, std::size_t n)
{
    if (f->full)
        return;
    if (n == 1 && is_space(piece[0])) {
        f->blank = true;
        return;
    }
    std::size_t need = n + (f->blank && f->len > 0 ? 1 : 0);
    if (f->len + need > sizeof f->text) {
        f->full = true;
        return;
    }
    if (f->blank && f->len > 0)
        f->text[f->len++] = ' ';
    // A no-break space shows as a blank, and is kept as one, on both targets.
    if (n == 2 && static_cast<unsigned char>(piece[0]) == 0xC2 &&
        static_cast<unsigned char>(piece[1]) == 0xA0) {
        f->text[f->len++] = ' ';
    } else {
        std::memcpy(f->text + f->len, piece, n);
        f->len += n;
    }
    f->blank = false;
}

// The length of the UTF-8 character at p, or 1 for a byte that starts none
// whole, so a bad byte never takes the white space or '&' after it along.
std::size_t utf8_length(const char *p, std::size_t len)
{
    auto c = static_cast<unsigned char>(p[0]);
    std::size_t n = c >= 0xF0 && c < 0xF8 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
    if (n > len)
        return 1;
    for (std::size_t i = 1; i < n; i++)
        if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80)
            return 1;
    return n;
}

// Decodes the references of the UTF-8 text and folds its white space into f.
void decode_into(const char *text, std::size_t len, folded_text *f)
{
    for (std::size_t i = 0; i < len && !f->full;) {
        std::uint32_t code = 0;
        std::size_t taken = 0;
        if (text[i] == '&' && i + 1 < len)
            taken = text[i + 1] == '#' ? numeric_ref(text + i, len - i, &code)
                                       : named_ref_at(text + i, len - i, &code);
        if (taken > 0) {
            char piece[4];
            fold_in(f, piece, utf8_of(code, piece));
            i += taken;
            continue;
        }
        std::size_t n = utf8_length(text + i, len - i);
        fold_in(f, text + i, n);
        i += n;
    }
}

// Finds <title ...>...</title> in body; false until its end has arrived,
// with *open telling whether its start has.
bool find_title(const char *body, std::size_t len, const char **text, std::size_t *text_len,
                bool *open)
{
    *open = false;
    std::size_t at = 0;
    for (;;) {
        std::size_t start = http_find_word(body + at, len - at, "<title");
        if (start == len - at)
            return false;
        start += at;
        char after = start + 6 < len ? body[start + 6] : '\0';
        if (after == '>' || is_space(after)) {
            at = start;
            break;
        }
        at = start + 6;
    }
    *open = true;
    const void *gt = std::memchr(body + at, '>', len - at);
    if (gt == nullptr)
        return false;
    std::size_t start = static_cast<std::size_t>(static_cast<const char *>(gt) - body) + 1;
    std::size_t close = start + http_find_word(body + start, len - start, "</title");
    if (close == len)
        return false;
    *text = body + start;
    *text_len = close - start;
    *open = false;
    return true;
}

} // namespace

html_charset html_charset_in(const char *p, std::size_t len)
{
    std::size_t at = 0;
    for (;;) {
        std::size_t found = http_find_word(p + at, len - at, "charset");
        if (found == len - at)
            return HTML_CHARSET_NONE;
        std::size_t i = at + found + 7;
        while (i < len && is_space(p[i]))
            i++;
        if (i == len || p[i] != '=') {
            at = i;
            continue;
        }
        i++;
        while (i < len && (is_space(p[i]) || p[i] == '"' || p[i] == '\''))
            i++;
        std::size_t end = i;
        while (end < len && !is_space(p[end]) && p[end] != '"' && p[end] != '\'' &&
               p[end] != ';' && p[end] != '>' && p[end] != '/')
            end++;
        if (end == i)
            return HTML_CHARSET_NONE;
        return charset_of_label(p + i, end - i);
    }
}

html_charset html_page_charset(const char *body, std::size_t len, html_charset declared)
{
    if (len >= 3 && std::memcmp(body, "\xEF\xBB\xBF", 3) == 0)
        return HTML_CHARSET_UTF8;
    if (declared == HTML_CHARSET_UTF8 || declared == HTML_CHARSET_CP949)
        return declared;
    html_charset meta = meta_charset(body, len < 1024 ? len : 1024);
    return meta == HTML_CHARSET_CP949 ? HTML_CHARSET_CP949 : HTML_CHARSET_UTF8;
}

void html_read_title(http_reader *r, const char *body, std::size_t len, html_charset declared,
                     http_summary *s)
{
    const char *title;
    std::size_t title_len;
    s->title_found = find_title(body, len, &title, &title_len, &s->title_open);
    if (!s->title_found)
        return;
    // Only a <meta> before the title counts, so a title once read never
    // changes as more of the page arrives.
    std::size_t before = static_cast<std::size_t>(title - body);
    if (html_page_charset(body, before, declared) == HTML_CHARSET_CP949) {
        title_len = pf_cp949_to_utf8(title, title_len, r->text, sizeof r->text);
        title = r->text;
    }
    folded_text f;
    f.len = 0;
    f.blank = true;
    f.full = false;
    decode_into(title, title_len, &f);
    char converted[2 * sizeof f.text];
    std::size_t clen = pf_utf8_to_cp949(f.text, f.len, converted, sizeof converted);
    show_printable(converted, clen, true, SHOWN_MAX, s->title, SHOWN_SIZE);
}
