// The look the two pages share, the room report and the live room page: the
// fonts, the tables, and the colour of each outcome, so that a check reads the
// same in both. Each page adds its own rules after these.

#include "report.h"

const char page_look[] = R"(
body { font-family: "Malgun Gothic", "NanumGothic", "Noto Sans CJK KR", sans-serif; margin: 1.5em; color: #111; }
h1 { font-size: 1.4em; margin: 0 0 .3em; }
h2 { font-size: 1.15em; margin: 1.4em 0 .4em; }
p.sources { color: #444; font-size: .9em; margin: 0 0 1em; }
table { border-collapse: collapse; }
th, td { border: 1px solid #999; padding: .2em .5em; text-align: left; vertical-align: top; }
thead th { background: #e4e8f0; }
td small { display: block; color: #333; font-size: .8em; }
.passed { background: #bfe8bf; }
.partly { background: #fde9a9; }
.failed { background: #f5b8b8; }
.not-checked { background: #e6e6e6; color: #555; }
.legend span { display: inline-block; padding: .1em .6em; margin-right: .4em; border: 1px solid #999; }
)";

const char *const grade_classes[GRADE_NOT_CHECKED + 1] = {"passed", "partly", "failed", "not-checked"};

// The five special characters as entities, and control bytes as '?', which
// HTML does not allow. Line ends and tabs are kept where asked (a CR of a CR
// LF goes, so the pair shows as one line end); elsewhere they are '?' too.
std::string html_text(std::string_view s, bool keep_line_ends)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
            if (keep_line_ends && c == '\r')
                break;
            bool kept = keep_line_ends && (c == '\n' || c == '\t');
            out += ((u < 0x20 && !kept) || u == 0x7F) ? '?' : c;
        }
    }
    return out;
}
