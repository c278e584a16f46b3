/*
 * Turns the bytes of an RSS, RDF, Atom or JSON feed into one ParsedFeed. parse_feed calls
 * parse_any, which picks a format parser from the first character or the root element, and then
 * maps C1 characters in the resulting texts. The format parsers walk the children of each element,
 * keep core texts in the feed or entry, and collect Dublin Core, Media RSS and iTunes texts in
 * ExtensionTexts to fill gaps afterwards. A LinkResolver shared by the whole parse makes relative
 * addresses absolute. Within an entry the order matters: texts are filled and links settled before
 * derived_id may run, because it reads both.
 */
#include "rss/feed_parser.h"

#include <algorithm>
#include <cstring>

#include <libxml/tree.h>
#include <nlohmann/json.hpp>

#include "hashing/hashing.h"
#include "rss/text.h"
#include "rss/xml_document.h"
#include "url/url.h"
#include "util/base64.h"
#include "util/text.h"

namespace rss {

namespace {

// Elements are matched by these namespace addresses, compared character for character, and not by
// the prefix a document happens to use. The two Atom namespaces are accepted alike by is_atom, but
// text_construct honours the base64 mode only in the 0.3 one.
constexpr const char* kAtomNs = "http://www.w3.org/2005/Atom";
constexpr const char* kAtom03Ns = "http://purl.org/atom/ns#";
constexpr const char* kRss1Ns = "http://purl.org/rss/1.0/";
constexpr const char* kRss090Ns = "http://my.netscape.com/rdf/simple/0.9/";
constexpr const char* kRdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr const char* kContentNs = "http://purl.org/rss/1.0/modules/content/";
constexpr const char* kDcNs = "http://purl.org/dc/elements/1.1/";
constexpr const char* kDcTermsNs = "http://purl.org/dc/terms/";
constexpr const char* kItunesNs = "http://www.itunes.com/dtds/podcast-1.0.dtd";
// The spelling of the podcast namespace in Apple's early documentation.
constexpr const char* kItunesOldNs = "http://www.itunes.com/DTDs/Podcast-1.0.dtd";
// Namespaces that early RSS 2.0 documents put their elements in.
constexpr std::string_view kOldRss2Ns[] = {
    "http://backend.userland.com/rss2",
    "http://backend.userland.com/rss",
    "http://backend.userland.com/rss2.1",
    "http://blogs.law.harvard.edu/tech/rss",
};

// ---- dates -----------------------------------------------------------------

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so that the leap day is the last day of its year and needs no
    // special case. 29 February 2024 belongs to year 2023 and gets day index 365, after all other
    // days.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Days relative to 1970-01-01. That date itself becomes year 1969 with era 4, yoe 369, doy 306
    // and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Checks the day against the real length of the month, so 29 February passes for 2024 and 2000 but
// not for 2023 or 1900. The month range is tested before it is used as an index into mdays.
bool valid_date(int y, int mo, int d) {
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || y > 9999 || mo < 1 || mo > 12 || d < 1) return false;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    int max = mdays[mo - 1] + (mo == 2 && leap ? 1 : 0);
    return d <= max;
}

// Seconds since the Unix epoch for a local time and its offset east of UTC, or nothing when a
// field is out of range. The offset is subtracted: 1970-01-02 00:00 at +01:00 is 86400 - 3600 =
// 82800.
std::optional<int64_t> make_time(int y, int mo, int d, int h, int mi, int s, int offset_secs) {
    if (!valid_date(y, mo, d) || h < 0 || h > 24 || mi < 0 || mi > 59 || s < 0 || s > 60) return std::nullopt;
    // Hour 24 is allowed only as 24:00:00, which the sum below turns into midnight of the
    // following day.
    if (h == 24 && (mi != 0 || s != 0)) return std::nullopt;
    // Unix time has no leap seconds, so second 60 is counted as 59 and stays within the same
    // minute.
    if (s == 60) s = 59;
    return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset_secs;
}

// Compares ranges directly, so the result does not depend on the locale and is false for bytes
// above 0x7F.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The cast to unsigned char is required: std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Strips blanks and every control character up to 0x20, NUL included, from both ends. The result
// is a view into the argument, so a caller that trims a temporary must copy the result within the
// same expression.
std::string_view trim(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
    return s;
}

// Reads 1..max digits at p.
bool read_int(std::string_view s, size_t& p, int min_digits, int max_digits, int& out) {
    // Stops at the first non-digit or after max_digits, leaving p on the next unread character.
    // With the limits of 2 and 4 used here v cannot overflow.
    int n = 0, v = 0;
    while (p < s.size() && is_digit(s[p]) && n < max_digits) {
        v = v * 10 + (s[p] - '0');
        ++p;
        ++n;
    }
    // Written even when too few digits were found, so callers must go by the return value.
    out = v;
    return n >= min_digits;
}

// Seconds east of UTC for a numeric offset or a zone name; an empty zone means UTC. Nothing is
// returned for an unknown zone, and the date parsers then reject the whole date instead of taking
// a wrong time.
std::optional<int> zone_offset(std::string_view z) {
    if (z.empty()) return 0;
    if (z[0] == '+' || z[0] == '-') {
        int sign = z[0] == '-' ? -1 : 1;
        std::string digits;
        for (char c : z.substr(1))
            if (c != ':') digits += c;
        // Only hours, or hours and minutes, are accepted once colons are dropped: "+01", "+0100"
        // and "+01:00" agree, while "+1:00" leaves three digits and fails.
        if (digits.size() != 2 && digits.size() != 4) return std::nullopt;
        for (char c : digits)
            if (!is_digit(c)) return std::nullopt;
        int h = std::stoi(digits.substr(0, 2));
        int m = digits.size() == 4 ? std::stoi(digits.substr(2, 2)) : 0;
        if (h > 23 || m > 59) return std::nullopt;
        // The sign covers the minutes as well: "-03:30" gives -(3 * 3600 + 30 * 60) = -12600.
        return sign * (h * 3600 + m * 60);
    }
    std::string l = lower_ascii(z);
    struct Named { const char* name; int hours; };
    static const Named names[] = {{"ut", 0}, {"utc", 0}, {"gmt", 0}, {"z", 0}, {"est", -5}, {"edt", -4},
                                  {"cst", -6}, {"cdt", -5}, {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7},
                                  {"bst", 1}, {"cet", 1}, {"cest", 2}, {"jst", 9}, {"kst", 9}, {"ist", 5},
                                  // US zones named without the daylight letter: their standard time.
                                  {"et", -5}, {"ct", -6}, {"mt", -7}, {"pt", -8}, {"at", -4},
                                  {"met", 1}, {"mest", 2}, {"etc/gmt", 0}};
    for (const auto& n : names)
        if (l == n.name) return n.hours * 3600;
    if (l.size() == 1 && is_alpha(l[0])) return 0;  // military zones: read as UTC
    return std::nullopt;
}

}  // namespace

// Reads the date strictly from left to right and accepts shorter forms wherever the text ends:
// "2004-05" becomes 1 May 2004 at midnight UTC. Beyond the standard layout it takes one-digit
// months, days and hours, a blank in place of the T, and a missing zone.
std::optional<int64_t> parse_rfc3339_date(std::string_view text) {
    std::string_view s = trim(text);
    size_t p = 0;
    int y, mo, d, h = 0, mi = 0, sec = 0;
    // W3C-DTF also has the year alone and the year and month: their first day.
    if (!read_int(s, p, 4, 4, y)) return std::nullopt;
    if (p == s.size()) return make_time(y, 1, 1, 0, 0, 0, 0);
    if (s[p] != '-') return std::nullopt;
    ++p;
    if (!read_int(s, p, 1, 2, mo)) return std::nullopt;
    if (p == s.size()) return make_time(y, mo, 1, 0, 0, 0, 0);
    if (s[p] != '-') return std::nullopt;
    ++p;
    if (!read_int(s, p, 1, 2, d)) return std::nullopt;
    std::string_view zone;
    if (p < s.size()) {
        // A full date may end here or go on with a time; any other separator fails, so trailing
        // text after the day is not ignored.
        if (s[p] != 'T' && s[p] != 't' && s[p] != ' ') return std::nullopt;
        ++p;
        if (!read_int(s, p, 1, 2, h) || p >= s.size() || s[p] != ':') return std::nullopt;
        ++p;
        if (!read_int(s, p, 2, 2, mi)) return std::nullopt;
        if (p < s.size() && s[p] == ':') {
            ++p;
            if (!read_int(s, p, 2, 2, sec)) return std::nullopt;
            if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
                ++p;
                // The fraction needs at least one digit and is then dropped, because the result
                // counts whole seconds: "18:30:02.25" is read as 18:30:02.
                size_t f = p;
                while (p < s.size() && is_digit(s[p])) ++p;
                if (p == f) return std::nullopt;
            }
        }
        // Trimming lets a blank stand between clock and zone, as in "10:00:00 +01:00". Whatever
        // else is left over must be a zone that zone_offset knows, or the date is refused.
        zone = trim(s.substr(p));
        if (zone == "Z" || zone == "z") zone = "";
    }
    auto off = zone_offset(zone);
    if (!off) return std::nullopt;
    return make_time(y, mo, d, h, mi, sec, *off);
}

namespace {

// "15:04", "15:04:05" or "15:04:05.999", with what follows it in the token
// ("+0100" written without a blank) in `rest`.
bool read_clock(std::string_view t, int& h, int& mi, int& sec, std::string_view& rest) {
    // Looser than the RFC 3339 reader: minutes and seconds may have a single digit, so "9:5" is
    // 09:05. Ranges are not checked here but later in make_time. sec is left untouched when
    // absent, so callers set it to 0 first.
    size_t p = 0;
    if (!read_int(t, p, 1, 2, h) || p >= t.size() || t[p] != ':') return false;
    ++p;
    if (!read_int(t, p, 1, 2, mi)) return false;
    if (p < t.size() && t[p] == ':') {
        ++p;
        if (!read_int(t, p, 1, 2, sec)) return false;
        if (p < t.size() && t[p] == '.') {
            ++p;
            while (p < t.size() && is_digit(t[p])) ++p;
        }
    }
    // A view into the token, valid only as long as the caller's token is.
    rest = t.substr(p);
    return true;
}

// A zone token: "GMT", "EST", "+0100", "GMT+0100" / "UTC-05:00", a
// parenthesised comment (read as UTC) or nothing (UTC).
std::optional<int> zone_token(std::string_view zone) {
    std::string zl = lower_ascii(zone);
    // Cuts the prefix only when something follows it: "GMT+0100" becomes "+0100", while a bare
    // "GMT" stays whole and is looked up by name.
    if ((zl.rfind("gmt", 0) == 0 || zl.rfind("utc", 0) == 0) && zone.size() > 3) zone.remove_prefix(3);
    if (!zone.empty() && zone.front() == '(') zone = "";
    return zone_offset(zone);
}

// The month from the first three letters in any case, so "Sept" and "September" both give 9. 0
// means no month, and callers use that as false.
int month_of(std::string_view t) {
    static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    if (t.size() < 3) return 0;
    std::string l = lower_ascii(t.substr(0, 3));
    for (int m = 0; m < 12; ++m)
        if (l == months[m]) return m + 1;
    return 0;
}

// Accepts digits only, with no sign, and at most four of them, which also rules out overflow. out
// is written only on success.
bool number(std::string_view t, int& out) {
    if (t.empty() || t.size() > 4) return false;
    int v = 0;
    for (char c : t) {
        if (!is_digit(c)) return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// The rest of asctime's layout after its month and day, at tok[i]:
// "16:29:06 2004", or with a zone before the year ("01:16:00 +0000 2012").
std::optional<int64_t> asctime_rest(const std::vector<std::string>& tok, size_t i, int month, int day) {
    size_t left = tok.size() - i;
    // Unlike the RFC 822 layout this one tolerates no extra tokens, since the year is found by
    // being last.
    if (left != 2 && left != 3) return std::nullopt;
    int h = 0, mi = 0, sec = 0, year = 0;
    std::string_view rest;
    if (!read_clock(tok[i], h, mi, sec, rest) || !rest.empty()) return std::nullopt;
    const std::string& year_tok = tok[i + left - 1];
    if (year_tok.size() != 4 || !number(year_tok, year)) return std::nullopt;
    // With three tokens left the middle one is the zone; with two there is none and the time is
    // taken as UTC.
    auto off = left == 3 ? zone_token(tok[i + 1]) : std::optional<int>(0);
    if (!off) return std::nullopt;
    return make_time(year, month, day, h, mi, sec, *off);
}

}  // namespace

// Splits the text into tokens and reads them by position, in either the RFC 822 or the asctime
// order. Clock and zone may be missing, giving midnight and UTC. Tokens after the zone are
// ignored, so "GMT (comment)" parses like "GMT".
std::optional<int64_t> parse_rfc822_date(std::string_view text) {
    // Tokens split on blanks and commas: [weekday] day month year time [zone],
    // or asctime's [weekday] month day time [zone] year.
    std::vector<std::string> tok;
    std::string cur;
    for (char c : trim(text)) {
        if (c == ' ' || c == ',' || c == '\t') {
            // The moved-from string has an unspecified value, so the clear that follows is what
            // makes cur reusable.
            if (!cur.empty()) tok.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) tok.push_back(cur);
    size_t i = 0;
    // A weekday (its value is not checked); a month name first means there
    // is none ("Jan 02 2006").
    if (i < tok.size() && !tok[i].empty() && is_alpha(tok[i][0]) && tok[i].size() >= 3 && !month_of(tok[i])) ++i;
    // Day, month and year must all be there, which makes the accesses to tok[i + 1] and tok[i + 2]
    // below valid. i is at most tok.size(), so the subtraction cannot wrap.
    if (tok.size() - i < 3) return std::nullopt;
    int day, month, year;
    // The empty branch is the normal day-month order; the condition itself has already stored both
    // values.
    if (number(tok[i], day) && (month = month_of(tok[i + 1]))) {
    } else if ((month = month_of(tok[i])) && number(tok[i + 1], day)) {
        // A colon in the third token tells asctime's "Jan 2 15:04:05 2006" from "Jan 02 2006",
        // which goes on below with its year in that place.
        if (tok[i + 2].find(':') != std::string::npos) return asctime_rest(tok, i + 2, month, day);
    } else {
        return std::nullopt;
    }
    if (!number(tok[i + 2], year)) return std::nullopt;
    // Two-digit years pivot at 50: "49" is 2049 and "50" is 1950. Three digits count from 1900, so
    // "104" is 2004.
    if (tok[i + 2].size() <= 2) year += year < 50 ? 2000 : 1900;
    else if (tok[i + 2].size() == 3) year += 1900;
    i += 3;
    int h = 0, mi = 0, sec = 0;
    if (i < tok.size() && tok[i].find(':') != std::string::npos) {
        std::string_view rest;
        if (!read_clock(tok[i], h, mi, sec, rest)) return std::nullopt;
        ++i;
        if (!rest.empty()) {
            // A zone written onto the clock, as in "15:04:05+0100", is final, and no later token
            // is looked at.
            auto off = zone_offset(rest);
            if (!off) return std::nullopt;
            return make_time(year, month, day, h, mi, sec, *off);
        }
    }
    auto off = zone_token(i < tok.size() ? std::string_view(tok[i]) : std::string_view());
    if (!off) return std::nullopt;
    return make_time(year, month, day, h, mi, sec, *off);
}

// The order is only a matter of trying: the RFC 3339 reader demands four leading digits, so a date
// such as "02 Jan 2006" fails there at once and reaches the second reader.
std::optional<int64_t> parse_feed_date(std::string_view text) {
    if (auto t = parse_rfc3339_date(text)) return t;
    return parse_rfc822_date(text);
}

namespace {

// ---- XML helpers -------------------------------------------------------------

std::string_view ns_of(const xmlNode* n) {
    // An element without a namespace gives an empty view. The view points into the libxml2
    // document and must not outlive it.
    return (n->ns && n->ns->href) ? std::string_view(reinterpret_cast<const char*>(n->ns->href)) : std::string_view();
}
std::string_view name_of(const xmlNode* n) { return reinterpret_cast<const char*>(n->name); }

// The node type is tested before the name here and in the matchers below, because nodes of other
// kinds may have no name, and a string_view cannot be built from a null pointer.
bool is_el(const xmlNode* n, std::string_view name, std::string_view ns) {
    return n->type == XML_ELEMENT_NODE && name_of(n) == name && ns_of(n) == ns;
}
bool is_old_rss2_ns(std::string_view ns) {
    return std::find(std::begin(kOldRss2Ns), std::end(kOldRss2Ns), ns) != std::end(kOldRss2Ns);
}
// No namespace, the RSS 1.0 / 0.90 namespace (RDF feeds put their elements
// there) or an early RSS 2.0 one.
bool is_plain(const xmlNode* n, std::string_view name) {
    if (n->type != XML_ELEMENT_NODE || name_of(n) != name) return false;
    auto ns = ns_of(n);
    return ns.empty() || ns == kRss1Ns || ns == kRss090Ns || is_old_rss2_ns(ns);
}
bool is_atom(const xmlNode* n, std::string_view name) {
    return n->type == XML_ELEMENT_NODE && name_of(n) == name && (ns_of(n) == kAtomNs || ns_of(n) == kAtom03Ns);
}
// Media RSS is found in feeds with and without the final slash, and the two are different
// namespaces to an XML parser.
bool is_media(const xmlNode* n, std::string_view name) {
    return n->type == XML_ELEMENT_NODE && name_of(n) == name &&
           (ns_of(n) == "http://search.yahoo.com/mrss/" || ns_of(n) == "http://search.yahoo.com/mrss");
}
bool is_itunes(const xmlNode* n, std::string_view name) {
    return n->type == XML_ELEMENT_NODE && name_of(n) == name && (ns_of(n) == kItunesNs || ns_of(n) == kItunesOldNs);
}

// A copy of the attribute's value, or nothing when it is absent; an empty attribute gives an empty
// string. xmlGetProp ignores namespaces, which is how asking for "about" also finds rdf:about. The
// string it returns belongs to the caller and is freed here.
std::optional<std::string> attr(const xmlNode* n, const char* name) {
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
    if (!v) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return s;
}

// The concatenated text below a node, walked without recursion.
std::string text_of(const xmlNode* n) {
    std::string out;
    std::vector<const xmlNode*> stack;
    // Children are pushed last to first so that they are popped in document order: "a<b>c</b>d"
    // yields "acd". The explicit stack keeps deeply nested markup from exhausting the call stack.
    // Comments and processing instructions add nothing.
    for (const xmlNode* c = n->last; c; c = c->prev) stack.push_back(c);
    while (!stack.empty()) {
        const xmlNode* c = stack.back();
        stack.pop_back();
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            if (c->content) out += reinterpret_cast<const char*>(c->content);
        } else if (c->type == XML_ELEMENT_NODE) {
            for (const xmlNode* k = c->last; k; k = k->prev) stack.push_back(k);
        }
    }
    return out;
}

// The markup inside a node (XHTML text constructs).
std::string inner_xml(xmlNode* n) {
    std::string out;
    xmlBufferPtr buf = xmlBufferCreate();
    for (xmlNode* c = n->children; c; c = c->next) {
        // The buffer is reused for each child, so it is emptied first; otherwise earlier siblings
        // would be appended again. Format 0 keeps libxml2 from adding indentation.
        xmlBufferEmpty(buf);
        xmlNodeDump(buf, n->doc, c, 0, 0);
        out.append(reinterpret_cast<const char*>(xmlBufferContent(buf)), xmlBufferLength(buf));
    }
    xmlBufferFree(buf);
    return out;
}

// Only tests for blankness; a text that is kept comes back with its surrounding blanks, and
// callers trim where they need to.
std::optional<std::string> non_empty(std::string s) {
    if (trim(s).empty()) return std::nullopt;
    return s;
}

bool is_blank(const std::optional<std::string>& s) { return !s || trim(*s).empty(); }

// An Atom text construct: xhtml as its markup (inside the wrapping div),
// text, html and text/* as their character data, Atom 0.3's base64 mode
// decoded. Content of any other non-XML media type is binary (Atom 1.0
// carries it base64) and holds no text.
std::optional<std::string> text_construct(xmlNode* n, bool is_content = false) {
    std::string type = lower_ascii(trim(attr(n, "type").value_or("")));
    // Drops media type parameters, so "text/html; charset=utf-8" is treated as "text/html". The
    // inner std::string is needed because trim returns a view into the temporary that substr
    // makes.
    if (size_t semi = type.find(';'); semi != std::string::npos) type = std::string(trim(type.substr(0, semi)));
    bool xhtml = type == "xhtml" || type == "application/xhtml+xml";
    bool textual = type.empty() || type == "text" || type == "html" || type.rfind("text/", 0) == 0;
    if (ns_of(n) == kAtom03Ns && lower_ascii(trim(attr(n, "mode").value_or(""))) == "base64") {
        if (!textual && !xhtml) return std::nullopt;
        std::string encoded = text_of(n);
        auto decoded = util::base64_decode(encoded);
        // Text labelled base64 that does not decode is kept as it was written.
        if (!decoded) return encoded;
        // The decoded bytes can be anything, so they are made valid UTF-8 before being stored as
        // text.
        return util::to_valid_utf8(*decoded);
    }
    if (xhtml) {
        // The first div child is the wrapper that Atom prescribes for xhtml and is not part of the
        // text. Without one, everything inside the node is taken.
        for (xmlNode* c = n->children; c; c = c->next)
            if (c->type == XML_ELEMENT_NODE && name_of(c) == "div") return inner_xml(c);
        return inner_xml(n);
    }
    auto ends_with = [&](std::string_view tail) {
        return type.size() >= tail.size() && type.compare(type.size() - tail.size(), tail.size(), tail) == 0;
    };
    bool xml = ends_with("+xml") || ends_with("/xml");
    // Only entry content is refused for its media type. A title or summary with an unknown type
    // still gives its character data, and so does XML content such as "image/svg+xml".
    if (is_content && !textual && !xml) return std::nullopt;
    return text_of(n);
}

// The texts that extension vocabularies give an entry (or a channel) beside
// the core elements; each is read only where the core text is missing or
// empty. Media RSS texts stand on the item itself or inside its media:group
// and media:content; the item's own come first.
struct ExtensionTexts {
    std::optional<std::string> dc_title, media_title, nested_media_title;
    std::optional<std::string> dc_description, media_description, nested_media_description;
    std::optional<std::string> itunes_summary, itunes_subtitle;

    // Whether `c` is one of them (taken when it is the first of its kind).
    bool take(const xmlNode* c) {
        if (is_el(c, "title", kDcNs)) return keep(dc_title, c);
        if (is_el(c, "description", kDcNs)) return keep(dc_description, c);
        if (is_media(c, "title")) return keep(media_title, c);
        if (is_media(c, "description")) return keep(media_description, c);
        if (is_itunes(c, "summary")) return keep(itunes_summary, c);
        if (is_itunes(c, "subtitle")) return keep(itunes_subtitle, c);
        return false;
    }
    // For children of media:group and media:content. They go to separate slots, so a nested title
    // met earlier in the document cannot displace the item's own.
    void take_nested(const xmlNode* c) {
        if (is_media(c, "title")) keep(nested_media_title, c);
        else if (is_media(c, "description")) keep(nested_media_description, c);
    }

    // Call this once all children have been read, since the order of preference is the list order
    // and not the document order. A core text that is not blank is left alone.
    void fill(std::optional<std::string>& title, std::optional<std::string>& summary) const {
        fill_from(title, {&dc_title, &media_title, &nested_media_title});
        fill_from(summary, {&dc_description, &media_description, &nested_media_description, &itunes_summary,
                            &itunes_subtitle});
    }

private:
    // Returns true for repeats too: the element is recognised and must not go on to the caller's
    // other branches, although only the first of its kind is stored.
    static bool keep(std::optional<std::string>& slot, const xmlNode* c) {
        if (!slot) slot = text_of(c);
        return true;
    }
    static void fill_from(std::optional<std::string>& core, std::initializer_list<const std::optional<std::string>*> order) {
        if (!is_blank(core)) return;
        // Blank candidates are passed over, so an empty dc:description does not hide a filled
        // media:description.
        for (const auto* t : order)
            if (!is_blank(*t)) {
                core = **t;
                return;
            }
    }
};

// Holds the feed's own address, if it parses, as the outermost base. Resolving never fails: an
// address that cannot be joined comes back trimmed but otherwise as written.
class LinkResolver {
public:
    explicit LinkResolver(std::optional<std::string_view> source) {
        if (source) {
            auto u = url::parse(*source);
            if (u.ok()) m_source = *u;
        }
    }

    // Absolute addresses are kept as written; relative ones are joined with
    // the element's xml:base chain and the feed address.
    std::string resolve(std::string_view href, const xmlNode* at) const {
        std::string h(trim(href));
        // An address that parses without a base is absolute. The original spelling is returned and
        // not the parser's normalised form, which matters because derived_id uses the address as
        // an id.
        if (url::parse(h).ok()) return h;
        auto base = base_for(at);
        if (!base) return h;
        auto joined = url::parse(h, &*base);
        return joined.ok() ? joined->href() : h;
    }

private:
    // The base in force at an element. With a null element, as for JSON feeds, it is the feed
    // address alone.
    std::optional<url::Url> base_for(const xmlNode* at) const {
        std::vector<std::string> chain;
        for (const xmlNode* n = at; n && n->type == XML_ELEMENT_NODE; n = n->parent) {
            xmlChar* v = xmlGetNsProp(n, reinterpret_cast<const xmlChar*>("base"), XML_XML_NAMESPACE);
            if (v) {
                chain.emplace_back(reinterpret_cast<const char*>(v));
                xmlFree(v);
            }
        }
        std::optional<url::Url> cur = m_source;
        // The chain was gathered from the element outwards and is applied from the outermost in,
        // each base relative to the one before. With the feed at /blog/feed, an outer "posts/" and
        // an inner "2024/" give /blog/posts/2024/. A base that does not parse is skipped.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            auto next = url::parse(trim(*it), cur ? &*cur : nullptr);
            if (next.ok()) cur = *next;
        }
        return cur;
    }
    std::optional<url::Url> m_source;
};

// Moves the links to the page itself, with no rel or "alternate", to the front. The partition must
// be stable so that the first such link in the document stays first; derived_id relies on
// links.front().
void order_links(std::vector<FeedLink>& links) {
    std::stable_partition(links.begin(), links.end(),
                          [](const FeedLink& l) { return !l.rel || l.rel->empty() || *l.rel == "alternate"; });
}

// An id for an entry that brings none: its first link, or else a hash of its texts, dates and
// media addresses. Every input must be final before the call. Changing the basis or its order
// changes the ids of all entries that have neither id nor link.
std::string derived_id(const FeedEntry& e) {
    if (!e.links.empty()) return e.links.front().href;
    // The separator keeps neighbouring fields apart: without it title "ab" with summary "c" would
    // hash like "a" with "bc". A missing date counts as 0.
    std::string basis = e.title.value_or("") + '\x1f' + e.summary.value_or("") + '\x1f' +
                        std::to_string(e.published.value_or(0)) + '\x1f' + std::to_string(e.updated.value_or(0));
    for (const auto& m : e.media)
        for (const auto& c : m.content) basis += '\x1f' + c.url.value_or("");
    return "urn:farrowlune:entry:" + hashing::sha256_hex(basis).substr(0, 32);
}

MediaContent media_content(const xmlNode* n, const LinkResolver& links, const char* url_attr = "url") {
    MediaContent mc;
    // A blank address counts as absent, since resolving an empty one would give the feed's own.
    if (auto u = attr(n, url_attr); u && !trim(*u).empty()) mc.url = links.resolve(*u, n);
    if (auto t = attr(n, "type"); t && !trim(*t).empty()) mc.content_type = std::string(trim(*t));
    return mc;
}

// A lone media:content becomes a medium of its own, while the contents of a media:group become one
// medium with several forms. Texts nested in either go to ExtensionTexts; other elements are
// ignored.
void read_media(xmlNode* n, FeedEntry& e, const LinkResolver& links, ExtensionTexts& texts) {
    auto nested_texts = [&](xmlNode* m) {
        for (xmlNode* k = m->children; k; k = k->next) texts.take_nested(k);
    };
    if (is_media(n, "content")) {
        e.media.push_back(MediaObject{{media_content(n, links)}});
        nested_texts(n);
    } else if (is_media(n, "group")) {
        MediaObject group;
        // The group's own texts are offered before those of its contents, and the first of each
        // kind is the one kept.
        nested_texts(n);
        for (xmlNode* c = n->children; c; c = c->next)
            if (is_media(c, "content")) {
                group.content.push_back(media_content(c, links));
                nested_texts(c);
            }
        // A group without contents adds no medium, but the texts taken from it above still count.
        if (!group.content.empty()) e.media.push_back(std::move(group));
    }
}

// An Atom link; one without an address is no link (left alone, an empty
// href would resolve to the feed's own address).
std::optional<FeedLink> atom_link(xmlNode* n, const LinkResolver& links) {
    auto href = attr(n, "href");
    if (!href || trim(*href).empty()) return std::nullopt;
    FeedLink l;
    l.href = links.resolve(*href, n);
    l.rel = attr(n, "rel");
    l.media_type = attr(n, "type");
    return l;
}

// An entry's Atom link: an enclosure is also a medium.
void entry_link(xmlNode* n, FeedEntry& e, const LinkResolver& links) {
    auto l = atom_link(n, links);
    if (!l) return;
    // Copies the address and type, so it has to come before the link is moved into e.links below.
    if (l->rel && *l->rel == "enclosure") e.media.push_back(MediaObject{{MediaContent{l->href, l->media_type}}});
    e.links.push_back(std::move(*l));
}

// Builds one entry from an RSS or RDF item. For title, description and content the first element
// of its kind wins, and links and media accumulate. Whatever no branch recognises is offered to
// read_media.
FeedEntry rss_item(xmlNode* item, const LinkResolver& links) {
    FeedEntry e;
    std::optional<std::string> guid;
    ExtensionTexts texts;
    for (xmlNode* c = item->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (is_plain(c, "title")) {
            if (!e.title) e.title = text_of(c);
        } else if (is_plain(c, "link")) {
            std::string t(trim(text_of(c)));
            if (!t.empty()) e.links.push_back(FeedLink{links.resolve(t, c), std::nullopt, std::nullopt});
        } else if (is_atom(c, "link")) {
            entry_link(c, e, links);
        } else if (texts.take(c)) {
        } else if (is_plain(c, "description")) {
            if (!e.summary) e.summary = text_of(c);
        } else if (is_el(c, "encoded", kContentNs)) {
            if (!e.content) e.content = text_of(c);
        } else if (is_plain(c, "guid")) {
            // A blank guid counts as none, so the entry falls back to the derived id.
            guid = non_empty(std::string(trim(text_of(c))));
        } else if (is_plain(c, "pubDate") || is_el(c, "date", kDcNs) || is_atom(c, "published") ||
                   is_el(c, "issued", kDcTermsNs)) {
            // A date that does not parse leaves the field empty, so a later one can still fill it,
            // for example dc:date after a malformed pubDate.
            if (!e.published) e.published = parse_feed_date(text_of(c));
        } else if (is_atom(c, "updated") || is_el(c, "modified", kDcTermsNs)) {
            if (!e.updated) e.updated = parse_feed_date(text_of(c));
        } else if (is_plain(c, "enclosure")) {
            e.media.push_back(MediaObject{{media_content(c, links)}});
        } else {
            read_media(c, e, links, texts);
        }
    }
    // Filling comes before the id, because the derived id of an entry without links hashes title
    // and summary.
    texts.fill(e.title, e.summary);
    // RSS 1.0 items name their address in rdf:about as well.
    if (e.links.empty())
        if (auto about = attr(item, "about"); about && !trim(*about).empty())
            e.links.push_back(FeedLink{links.resolve(*about, item), std::nullopt, std::nullopt});
    // Has to precede derived_id, which takes the first link: an enclosure link listed ahead of the
    // page would otherwise become the id.
    order_links(e.links);
    e.id = guid ? *guid : derived_id(e);
    return e;
}

// Reads channel data and items for both layouts. Without a channel an rss document still succeeds,
// with no title and no entries.
ParsedFeed parse_rss(xmlNode* root, bool rdf, const LinkResolver& links) {
    ParsedFeed f;
    xmlNode* channel = nullptr;
    for (xmlNode* c = root->children; c; c = c->next)
        if (is_plain(c, "channel")) {
            channel = c;
            break;
        }
    if (rdf) {
        f.format = ns_of(root) == kRdfNs && channel && ns_of(channel) == kRss090Ns ? FeedFormat::Rss0 : FeedFormat::Rss1;
    } else {
        // A missing version is read as 2.0; "0.91" and "0.92" both start with "0.9" and count as
        // Rss0.
        auto version = attr(root, "version").value_or("2.0");
        f.format = version.rfind("0.9", 0) == 0 ? FeedFormat::Rss0 : FeedFormat::Rss2;
    }
    std::vector<xmlNode*> items;
    ExtensionTexts texts;
    if (channel) {
        for (xmlNode* c = channel->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE) continue;
            if (is_plain(c, "title")) {
                if (!f.title) f.title = text_of(c);
            } else if (texts.take(c)) {
            } else if (is_plain(c, "description")) {
                if (!f.description) f.description = text_of(c);
            } else if (is_plain(c, "link")) {
                std::string t(trim(text_of(c)));
                if (!t.empty()) f.links.push_back(FeedLink{links.resolve(t, c), std::nullopt, std::nullopt});
            } else if (is_atom(c, "link")) {
                if (auto l = atom_link(c, links)) f.links.push_back(std::move(*l));
            } else if (is_plain(c, "image")) {
                for (xmlNode* k = c->children; k; k = k->next)
                    if (is_plain(k, "url")) {
                        std::string u(trim(text_of(k)));
                        // The first image address that is not blank becomes the icon.
                        if (!u.empty() && !f.icon) f.icon = links.resolve(u, k);
                    }
            } else if (is_plain(c, "item")) {
                items.push_back(c);
            }
        }
    }
    // RDF feeds place items and the image beside the channel, under the root, so the root's
    // children are searched as well. Its image is used only if the channel supplied none.
    if (rdf) {
        for (xmlNode* c = root->children; c; c = c->next) {
            if (is_plain(c, "item")) items.push_back(c);
            if (is_plain(c, "image") && !f.icon)
                for (xmlNode* k = c->children; k; k = k->next)
                    if (is_plain(k, "url") && !f.icon)
                        if (auto u = non_empty(text_of(k))) f.icon = links.resolve(*u, k);
        }
    }
    texts.fill(f.title, f.description);
    order_links(f.links);
    for (xmlNode* it : items) f.entries.push_back(rss_item(it, links));
    return f;
}

FeedEntry atom_entry(xmlNode* entry, const LinkResolver& links) {
    FeedEntry e;
    std::optional<std::string> id;
    ExtensionTexts texts;
    for (xmlNode* c = entry->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (is_atom(c, "id")) {
            id = non_empty(std::string(trim(text_of(c))));
        } else if (is_atom(c, "title")) {
            if (!e.title) e.title = text_construct(c);
        } else if (is_atom(c, "link")) {
            entry_link(c, e, links);
        } else if (is_atom(c, "summary")) {
            if (!e.summary) e.summary = text_construct(c);
        } else if (is_atom(c, "content")) {
            // Content with a src attribute lives elsewhere and has no text here. It leaves
            // e.content empty, so a later inline content can still be taken.
            if (!e.content && !attr(c, "src")) e.content = text_construct(c, true);
        } else if (is_atom(c, "published") || is_atom(c, "issued")) {
            if (!e.published) e.published = parse_feed_date(text_of(c));
        } else if (is_atom(c, "updated") || is_atom(c, "modified")) {
            if (!e.updated) e.updated = parse_feed_date(text_of(c));
        } else if (!texts.take(c)) {
            read_media(c, e, links, texts);
        }
    }
    // Runs before texts.fill so that the entry's own content takes precedence over extension
    // texts. A missing summary is sought in the content first, then in dc:description and the
    // rest.
    if (is_blank(e.summary) && !is_blank(e.content)) e.summary = e.content;
    texts.fill(e.title, e.summary);
    order_links(e.links);
    e.id = id ? *id : derived_id(e);
    return e;
}

ParsedFeed parse_atom(xmlNode* root, const LinkResolver& links) {
    ParsedFeed f;
    f.format = FeedFormat::Atom;
    std::optional<std::string> logo;
    ExtensionTexts texts;
    // Resolves the address that an icon or logo holds as its text; a blank element gives none.
    auto address = [&](xmlNode* c) -> std::optional<std::string> {
        auto text = non_empty(text_of(c));
        if (!text) return std::nullopt;
        return links.resolve(*text, c);
    };
    for (xmlNode* c = root->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (is_atom(c, "title")) {
            if (!f.title) f.title = text_construct(c);
        } else if (is_atom(c, "subtitle") || is_atom(c, "tagline")) {
            if (!f.description) f.description = text_construct(c);
        } else if (is_atom(c, "link")) {
            if (auto l = atom_link(c, links)) f.links.push_back(std::move(*l));
        } else if (is_atom(c, "icon")) {
            if (!f.icon) f.icon = address(c);
        } else if (is_atom(c, "logo")) {
            if (!logo) logo = address(c);
        } else if (is_atom(c, "entry")) {
            f.entries.push_back(atom_entry(c, links));
        } else {
            texts.take(c);
        }
    }
    // The logo is held back until all children are read, so an icon wins wherever it stands in the
    // document.
    if (!f.icon) f.icon = logo;
    texts.fill(f.title, f.description);
    order_links(f.links);
    return f;
}

// ---- JSON Feed --------------------------------------------------------------

bool nesting_within(std::string_view s, int max_depth) {
    int depth = 0;
    bool in_str = false, esc = false;
    for (char c : s) {
        if (in_str) {
            // A character after a backslash is skipped, so an escaped quote does not end the
            // string and brackets inside strings are not counted.
            if (esc) esc = false;
            else if (c == '\\') esc = true;
            else if (c == '"') in_str = false;
        } else if (c == '"') {
            in_str = true;
        } else if (c == '{' || c == '[') {
            if (++depth > max_depth) return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

// A value of another type is treated like a missing one, so a single odd field does not fail the
// feed.
std::optional<std::string> json_str(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}
// An address; an empty one is none (it would resolve to the feed's own).
std::optional<std::string> json_url(const nlohmann::json& o, const char* key) {
    auto s = json_str(o, key);
    if (!s || trim(*s).empty()) return std::nullopt;
    return s;
}

util::Result<ParsedFeed> parse_json_feed(std::string_view bytes, const LinkResolver& links) {
    if (!nesting_within(bytes, 64)) return util::err("JSON Feed nests too deeply");
    // With exceptions turned off a syntax error shows up as a discarded value, which must be
    // checked before any access.
    auto doc = nlohmann::json::parse(bytes, nullptr, false);
    if (doc.is_discarded()) return util::err("invalid JSON");
    if (!doc.is_object()) return util::err("JSON Feed is not an object");
    auto version = json_str(doc, "version");
    // Compares only the start, so that 1 and 1.1 are both accepted.
    if (!version || version->rfind("https://jsonfeed.org/version/1", 0) != 0)
        return util::err("unsupported JSON Feed version");
    ParsedFeed f;
    f.format = FeedFormat::JsonFeed;
    f.title = json_str(doc, "title");
    f.description = json_str(doc, "description");
    // JSON has no xml:base, so the null element makes the resolver use the feed address alone.
    if (auto home = json_url(doc, "home_page_url")) f.links.push_back({links.resolve(*home, nullptr), std::nullopt, std::nullopt});
    if (auto self = json_url(doc, "feed_url")) f.links.push_back({links.resolve(*self, nullptr), "self", std::nullopt});
    f.icon = json_str(doc, "icon");
    if (!f.icon) f.icon = json_str(doc, "favicon");
    auto items = doc.find("items");
    if (items == doc.end() || !items->is_array()) return util::err("JSON Feed has no items array");
    for (const auto& it : *items) {
        // An item that is not an object is skipped, and the remaining ones are still read.
        if (!it.is_object()) continue;
        FeedEntry e;
        e.title = json_str(it, "title");
        // The item's own url goes in before external_url, because order_links is not called here
        // and derived_id takes the first link.
        if (auto u = json_url(it, "url")) e.links.push_back({links.resolve(*u, nullptr), std::nullopt, std::nullopt});
        if (auto x = json_url(it, "external_url")) e.links.push_back({links.resolve(*x, nullptr), "related", std::nullopt});
        e.summary = json_str(it, "summary");
        e.content = json_str(it, "content_html");
        if (!e.content) e.content = json_str(it, "content_text");
        // Done before the id is chosen, since the summary is part of what derived_id hashes.
        if (!e.summary && e.content) e.summary = e.content;
        if (auto d = json_str(it, "date_published")) e.published = parse_feed_date(*d);
        if (auto d = json_str(it, "date_modified")) e.updated = parse_feed_date(*d);
        if (auto att = it.find("attachments"); att != it.end() && att->is_array()) {
            for (const auto& a : *att) {
                if (!a.is_object()) continue;
                MediaContent mc;
                if (auto u = json_url(a, "url")) mc.url = links.resolve(*u, nullptr);
                mc.content_type = json_str(a, "mime_type");
                e.media.push_back(MediaObject{{mc}});
            }
        }
        auto id = it.find("id");
        // A string id is kept as written, and a numeric one becomes its JSON text, so 42 gives
        // "42". A blank, missing or otherwise typed id is replaced by the derived one, which by
        // now sees the finished entry.
        if (id != it.end() && id->is_string() && !trim(id->get<std::string>()).empty()) e.id = id->get<std::string>();
        else if (id != it.end() && id->is_number()) e.id = id->dump();
        else e.id = derived_id(e);
        f.entries.push_back(std::move(e));
    }
    return f;
}

}  // namespace

namespace {

// Titles and texts as HTML shows them: U+0080-U+009F are Windows-1252.
void map_c1(std::optional<std::string>& text) {
    if (text) text = map_c1_controls(std::move(*text));
}

// Changes only the displayed texts. Links and ids stay as they are, and a derived id has already
// been computed from the unmapped texts; mapping earlier would change the ids of entries without
// links.
ParsedFeed with_c1_mapped(ParsedFeed f) {
    map_c1(f.title);
    map_c1(f.description);
    for (auto& e : f.entries) {
        map_c1(e.title);
        map_c1(e.summary);
        map_c1(e.content);
    }
    return f;
}

util::Result<ParsedFeed> parse_any(std::string_view bytes, std::optional<std::string_view> source_url) {
    LinkResolver links(source_url);
    std::string_view probe = bytes;
    // The probe skips a UTF-8 byte order mark and leading blanks, only to look at the first real
    // character. A brace there means JSON, and anything else is tried as XML.
    if (probe.substr(0, 3) == "\xEF\xBB\xBF") probe.remove_prefix(3);
    probe = trim(probe);
    if (probe.empty()) return util::err("empty document");
    if (probe.front() == '{') return parse_json_feed(probe, links);

    // The XML reader gets the original bytes and not the probe. In recover mode a damaged document
    // can still yield a tree, so an error text alone is no failure.
    xml::ReadResult read = xml::read_document(bytes, {.recover = true, .html_references = true});
    // Tested before the tree is used: a document that declares entities is refused even if it
    // could be read.
    if (read.entity_declared) return util::err("entity declarations are not allowed in feeds");
    const std::string& err_text = read.error;
    if (read.failed) return util::err(err_text.empty() ? "not an XML document" : err_text);
    // read keeps ownership of the document. The nodes are valid only inside this function, and the
    // parsers copy every text they keep into the ParsedFeed.
    xmlDocPtr doc = read.doc.get();
    xmlNode* root = xmlDocGetRootElement(doc);
    if (!root) return util::err(err_text.empty() ? "no root element" : err_text);
    std::string_view rname = name_of(root);
    // The namespace is checked along with the name, so an element called rss, RDF or feed from
    // another vocabulary ends in the error below.
    if (rname == "rss" && (ns_of(root).empty() || is_old_rss2_ns(ns_of(root)))) return parse_rss(root, false, links);
    if (rname == "RDF" && ns_of(root) == kRdfNs) return parse_rss(root, true, links);
    if (rname == "feed" && (ns_of(root) == kAtomNs || ns_of(root) == kAtom03Ns)) return parse_atom(root, links);
    return util::err("not a feed document (root element <" + std::string(rname) + ">)");
}

}  // namespace

// An error is passed on unchanged; only a successful result is moved through the character
// mapping.
util::Result<ParsedFeed> parse_feed(std::string_view bytes, std::optional<std::string_view> source_url) {
    auto parsed = parse_any(bytes, source_url);
    if (!parsed.ok()) return parsed;
    return with_c1_mapped(std::move(*parsed));
}

}  // namespace rss
