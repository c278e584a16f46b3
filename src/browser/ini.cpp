/*
 * Turns INI text into a list of sections in file order, failing at the first malformed line with
 * an error that names it. Each line is trimmed, then sorted into blank, comment, header or
 * key=value. Entries go to the section opened last, and values are either kept raw or passed
 * through quote and escape handling. Lookup happens later, on the finished sections.
 */
#include "browser/ini.h"

namespace browser::ini {
namespace {

// Drops spaces, tabs and carriage returns at both ends, so CRLF files parse like LF ones. The
// result is a view into the caller's text.
std::string_view trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

char escaped(char c) {
    switch (c) {
        case 'n': return '\n';
        case 't': return '\t';
        case 'r': return '\r';
        case '0': return '\0';
        default: return c;  // \\ \" \' \; \# \= \: and anything else: the character itself
    }
}

// Works on an already trimmed value. A quote opens only as the first character, so a"b keeps its
// quote, while "a\"b" gives a"b.
util::Result<std::string> interpret(std::string_view v, size_t line_no) {
    std::string out;
    char quote = 0;
    size_t i = 0;
    if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
        quote = v[0];
        i = 1;
    }
    for (; i < v.size(); ++i) {
        char c = v[i];
        // A backslash as the last character has nothing to escape and is kept as it stands.
        if (c == '\\' && i + 1 < v.size()) {
            out += escaped(v[++i]);
            continue;
        }
        if (quote && c == quote) {
            // The first unescaped matching quote ends the value; only blanks may follow it.
            if (!trim(v.substr(i + 1)).empty())
                return util::err("text after the closing quote at line " + std::to_string(line_no));
            return out;
        }
        out += c;
    }
    if (quote) return util::err("unterminated quoted value at line " + std::to_string(line_no));
    return out;
}

}  // namespace

std::optional<std::string> Section::get(std::string_view key) const {
    // Walks backwards, so the latest duplicate is found first.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (it->first == key) return it->second;
    return std::nullopt;
}

util::Result<std::vector<Section>> parse(std::string_view text, Values values) {
    std::vector<Section> sections;
    // This unnamed section is there before any header, so sections.back() below is valid for keys
    // at the top of the file. Its top flag tells it from a literal "[]" header.
    sections.push_back(Section{"", true, {}});
    size_t line_no = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = trim(text.substr(start, nl - start));
        start = nl + 1;
        ++line_no;
        // A byte order mark can stand only at the start of the text; left in, it would hide a
        // header's "[".
        if (line_no == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line = trim(line.substr(3));
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            // A lone "[" also fails here, so the size minus 2 below cannot wrap around.
            if (line.back() != ']') return util::err("unterminated section header at line " + std::to_string(line_no));
            sections.push_back(Section{std::string(trim(line.substr(1, line.size() - 2))), false, {}});
            continue;
        }
        // Splits at the first "=", so "a=b=c" gives key a and value b=c.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) return util::err("expected key=value at line " + std::to_string(line_no));
        std::string key(trim(line.substr(0, eq)));
        std::string_view raw = trim(line.substr(eq + 1));
        std::string value;
        if (values == Values::Interpreted) {
            TRY_ASSIGN(value, interpret(raw, line_no));
        } else {
            value = std::string(raw);
        }
        sections.back().entries.emplace_back(std::move(key), std::move(value));
    }
    return sections;
}

}  // namespace browser::ini
