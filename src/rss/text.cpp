/*
 * Turns feed markup into plain text, with separate paths for titles, summaries and single
 * character references. A title is decoded first, in repeated rounds, and stripped of tags
 * afterwards, so that markup which arrived escaped goes too. A summary has its line breaks marked
 * ahead of the tags, then loses the tags, then has the marks turned into newlines; its character
 * references are left as they are. Both paths share one tag stripper and differ in the test that
 * decides whether a '<' opens a tag. The functions keep no state between calls.
 */
#include "rss/text.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "encoding/encoding.h"
#include "util/text.h"

namespace rss {

namespace {

struct Entity {
    std::string_view name;
    std::string_view value;
};

// Must stay sorted by name in byte order with exact case, because html_named_reference finds
// entries by binary search.
constexpr Entity kEntities[] = {
#include "rss/html_entities_table.inc"
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

using encoding::append_utf8;

constexpr std::array<std::string_view, 21> kTitleTags = {
    "a", "abbr", "b", "br", "code", "del", "div", "em", "i", "ins", "mark",
    "p", "s", "script", "small", "span", "strong", "style", "sub", "sup", "u",
};

bool is_title_tag(std::string_view run) {
    std::string lower(run);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::find(kTitleTags.begin(), kTitleTags.end(), lower) != kTitleTags.end();
}

std::string_view letter_run(std::string_view s, size_t from) {
    size_t e = from;
    while (e < s.size() && is_alpha(s[e])) ++e;
    return s.substr(from, e - from);
}

// Text after an opening '<' is held in `pending` and dropped at the next '>'. If the input ends
// with a tag still open, what is pending goes back to the output, so "a <b c" comes out whole.
// `opens` is asked at nested '<' as well, and each one it accepts needs its own '>'.
template <class Opens>
std::string strip_tags(std::string_view s, Opens opens) {
    std::string out, pending;
    int depth = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '<' && opens(s, i)) {
            ++depth;
            pending += c;
        } else if (c == '>' && depth > 0) {
            --depth;
            pending.clear();
        } else if (depth > 0) {
            pending += c;
        } else {
            out += c;
        }
    }
    if (depth > 0) out += pending;
    return out;
}

// The search resumes after the inserted text, so one call undoes one level: "&amp;amp;" becomes
// "&amp;". `from` must not be empty, as an empty string matches at every position.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

}  // namespace

// The returned view points into the constant table, so it outlives `name`.
std::optional<std::string_view> html_named_reference(std::string_view name) {
    auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                               [](const Entity& e, std::string_view n) { return e.name < n; });
    if (it == std::end(kEntities) || it->name != name) return std::nullopt;
    return it->value;
}

// Numeric references such as &#128; often mean the Windows-1252 byte: 0x80 gives the euro sign,
// U+20AC. Code points outside 0x80-0x9F, and bytes that do not decode to exactly one character,
// come back unchanged.
char32_t windows_1252_for_c1(char32_t cp) {
    if (cp < 0x80 || cp > 0x9F) return cp;
    char byte = static_cast<char>(cp);
    encoding::Decoded d = encoding::decode_without_bom(std::string_view(&byte, 1), encoding::Encoding::Windows1252);
    char32_t mapped = 0;
    if (d.malformed || util::utf8_len(d.text, 0, &mapped) != d.text.size()) return cp;
    return mapped;
}

std::string map_c1_controls(std::string text) {
    // U+0080-U+009F are C2 80 - C2 9F in UTF-8.
    size_t at = text.find('\xC2');
    // Skips C2 bytes that start other characters, such as the no-break space C2 A0, so text
    // without C1 controls returns without a rebuild.
    while (at != std::string::npos && (at + 1 >= text.size() || static_cast<unsigned char>(text[at + 1]) > 0x9F))
        at = text.find('\xC2', at + 1);
    if (at == std::string::npos) return text;
    std::string out(text, 0, at);
    out.reserve(text.size() + 16);
    for (size_t i = at; i < text.size(); ++i) {
        // A C2 at the very end gets 0 as its next byte, which fails the range test, so it is
        // copied as it stands.
        unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (static_cast<unsigned char>(text[i]) == 0xC2 && next >= 0x80 && next <= 0x9F) {
            append_utf8(out, windows_1252_for_c1(next));
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// All or nothing: one bare '&' or unknown name gives nullopt for the whole string, as with "AT&T".
// Decoded output is not scanned again, so "&amp;lt;" yields "&lt;".
std::optional<std::string> decode_html_entities_strict(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        size_t semi = s.find(';', i + 1);
        if (semi == std::string_view::npos || semi == i + 1) return std::nullopt;
        std::string_view ref = s.substr(i + 1, semi - i - 1);
        if (ref[0] == '#') {
            uint64_t cp = 0;
            bool hex = ref.size() > 1 && (ref[1] == 'x' || ref[1] == 'X');
            std::string_view digits = ref.substr(hex ? 2 : 1);
            // Eight digits at most, leading zeros included, keep `cp` far from overflowing before
            // the range check below.
            if (digits.empty() || digits.size() > 8) return std::nullopt;
            for (char d : digits) {
                if (hex ? !is_hex(d) : !is_digit(d)) return std::nullopt;
                cp = cp * (hex ? 16 : 10) + (is_digit(d) ? d - '0' : (std::tolower(d) - 'a' + 10));
            }
            if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
            append_utf8(out, windows_1252_for_c1(static_cast<char32_t>(cp)));
        } else {
            for (char c : ref)
                if (!is_alpha(c) && !is_digit(c)) return std::nullopt;
            auto value = html_named_reference(ref);
            if (!value) return std::nullopt;
            out += *value;
        }
        i = semi;
    }
    return out;
}

// Any letter after '<' opens a tag here, while "a < b" and "<3" stay text.
std::string strip_summary_tags(std::string_view text) {
    return strip_tags(text, [](std::string_view s, size_t i) {
        if (i + 1 >= s.size()) return false;
        char n = s[i + 1];
        return is_alpha(n) || n == '!' || n == '/' || n == '?';
    });
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The break a tag stands for in the layout: 0, 1 or 2 line breaks.
int block_break(std::string_view s, size_t lt) {
    size_t i = lt + 1;
    bool closing = i < s.size() && s[i] == '/';
    if (closing) ++i;
    size_t start = i;
    while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]))) ++i;
    std::string name;
    for (char c : s.substr(start, i - start)) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.empty()) return 0;
    // A list item or a table row breaks where the next one opens.
    if (name == "br" || name == "li" || name == "tr") return closing ? 0 : 1;
    // These break on both the opening and the closing tag; summary_text caps the sum at two.
    static constexpr std::string_view kBlocks[] = {"p",  "div", "h1", "h2", "h3", "h4", "h5", "h6",  "blockquote",
                                                   "ul", "ol",  "pre", "hr", "table", "section", "article", "figure"};
    for (auto b : kBlocks)
        if (name == b) return 2;
    return 0;
}

}  // namespace

// For example, "<p>One</p> <p>Two</p>" gives "One", two newlines, "Two": the four marks between
// the words are cut to two, and those at either end write nothing.
std::string summary_text(std::string_view html) {
    // Breaks go in as their own characters ahead of the tag; the source's
    // own line breaks are layout of the markup, not of the text.
    constexpr char kLine = '\x1e';
    std::string marked;
    marked.reserve(html.size() + 16);
    for (size_t i = 0; i < html.size(); ++i) {
        char c = html[i];
        if (is_space(c)) {
            if (marked.empty() || marked.back() != ' ') marked += ' ';
            continue;
        }
        // A mark character already in the source is dropped, or it would later count as a break.
        if (c == kLine) continue;
        // The marks must precede the '<', since anything after it is removed with the tag.
        if (c == '<') marked.append(static_cast<size_t>(block_break(html, i)), kLine);
        marked += c;
    }
    std::string stripped = strip_summary_tags(marked);
    // Spaces next to a break go; more than two breaks in a row become two.
    std::string out;
    out.reserve(stripped.size());
    int breaks = 0;
    for (char c : stripped) {
        if (c == kLine) {
            while (!out.empty() && out.back() == ' ') out.pop_back();
            ++breaks;
            continue;
        }
        if (breaks > 0) {
            if (c == ' ') continue;
            if (!out.empty()) out.append(static_cast<size_t>(std::min(breaks, 2)), '\n');
            breaks = 0;
        }
        out += c;
    }
    size_t b = out.find_first_not_of(' ');
    size_t e = out.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
}

std::string clean_feed_title(std::string_view title) {
    std::string text(title);
    if (text.find('&') != std::string::npos) {
        // Each round undoes one level of escaping when the strict decoder succeeds: "AT&amp;amp;T"
        // becomes "AT&amp;T", then "AT&T", and the third round changes nothing and stops.
        for (int round = 0; round < 4; ++round) {
            std::string next;
            if (auto decoded = decode_html_entities_strict(text)) {
                next = std::move(*decoded);
            } else {
                // One stray '&' makes the strict decoder refuse the title, so the common
                // references are replaced singly. With "&amp;" first, "&amp;lt;" becomes "<"
                // within the same round.
                next = replace_all(text, "&amp;", "&");
                next = replace_all(next, "&quot;", "\"");
                next = replace_all(next, "&#39;", "'");
                next = replace_all(next, "&apos;", "'");
                next = replace_all(next, "&lt;", "<");
                next = replace_all(next, "&gt;", ">");
            }
            if (next == text) break;
            text = std::move(next);
            if (text.find('&') == std::string::npos) break;
        }
    }
    // Only listed tag names count as markup, so "List<int>" keeps its brackets while "<b>" and
    // "</b>" go.
    return strip_tags(text, [](std::string_view s, size_t i) {
        if (i + 1 >= s.size()) return false;
        char n = s[i + 1];
        if (n == '!' || n == '?') return true;
        if (n == '/') {
            if (i + 2 >= s.size()) return false;
            return is_title_tag(letter_run(s, i + 2));
        }
        return is_title_tag(letter_run(s, i + 1));
    });
}

}  // namespace rss
