/*
 * Masks the sensitive parts of URLs, either in a single address or wherever addresses occur in
 * running text. The strict form hides user-info and query values and drops the fragment; the
 * display form hides only the password. Both parse the address first and return a fixed
 * placeholder when that fails, so the raw input is not echoed. The text scanner finds each http or
 * https address, trims its end and passes it to the strict form. No state is kept between calls.
 */
#include "http/redact.h"

#include <algorithm>
#include <cctype>

#include "url/url.h"

namespace http {

namespace {

std::string lower(std::string s) {
    // Taking unsigned char matters: std::tolower is undefined for negative values, which a plain
    // char may hold for non-ASCII bytes.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

std::string redact_url(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed.ok()) return "<unparsable url>";
    url::Url u = std::move(parsed).value();
    // A user name alone is enough to trigger this, since a token can stand there without a
    // password.
    if (!u.username().empty() || !u.password().empty()) {
        u.set_username("REDACTED");
        u.set_password("");
    }
    if (u.query() && !u.query()->empty()) {
        std::string out;
        std::string_view q = *u.query();
        size_t pos = 0;
        // Keys stay readable and values go: q=cats&page=2 becomes q=REDACTED&page=REDACTED. The <=
        // lets a trailing '&' yield one last empty piece, on which the loop ends.
        while (pos <= q.size()) {
            size_t amp = q.find('&', pos);
            std::string_view piece = q.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
            if (!out.empty()) out += '&';
            auto eq = piece.find('=');
            out += std::string(piece.substr(0, eq));
            if (eq != std::string_view::npos) out += "=REDACTED";
            if (amp == std::string_view::npos) break;
            pos = amp + 1;
        }
        u.set_query(out);
    }
    u.set_fragment(std::nullopt);
    return u.href();
}

std::string display_url(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed.ok()) return "<unparsable url>";
    url::Url u = std::move(parsed).value();
    if (!u.password().empty()) {
        u.set_password("***");
        return u.href();
    }
    // The text itself, unless it holds blanks or control characters that
    // the parser dropped or escaped.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F) return u.href();
    return std::string(text);
}

namespace {

bool url_char(unsigned char c) {
    if (c >= 0x80) return true;  // a non-ASCII character as typed
    if (c <= 0x20 || c == 0x7F) return false;
    return std::string_view("\"'<>\\`{}|^").find(static_cast<char>(c)) == std::string_view::npos;
}

bool scheme_char(unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }

// Drops what ends a sentence or closes a bracket around the URL rather
// than belonging to it ("(http://h/?q=a): ..." ends before the ")").
std::string_view trim_url_end(std::string_view u) {
    while (!u.empty()) {
        char last = u.back();
        if (std::string_view(".,;:!?").find(last) != std::string_view::npos) {
            u.remove_suffix(1);
        } else if (last == ')' && std::count(u.begin(), u.end(), ')') > std::count(u.begin(), u.end(), '(')) {
            u.remove_suffix(1);
        } else if (last == ']' && std::count(u.begin(), u.end(), ']') > std::count(u.begin(), u.end(), '[')) {
            u.remove_suffix(1);
        } else {
            break;
        }
    }
    return u;
}

}  // namespace

std::string redact_urls_in_text(std::string_view text) {
    std::string out;
    size_t copied = 0;  // text before this is in `out`
    for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
        size_t start = at;
        while (start > copied && scheme_char(static_cast<unsigned char>(text[start - 1]))) --start;
        std::string scheme = lower(std::string(text.substr(start, at - start)));
        if (scheme != "http" && scheme != "https") continue;
        size_t end = at + 3;
        while (end < text.size() && url_char(static_cast<unsigned char>(text[end]))) ++end;
        std::string_view found = trim_url_end(text.substr(start, end - start));
        end = start + found.size();
        // Only what the redaction would change: an address without user-info,
        // query or fragment stays as written.
        std::string_view after_scheme = found.substr(at + 3 - start);
        std::string_view authority = after_scheme.substr(0, after_scheme.find_first_of("/?#"));
        bool changes = found.find_first_of("?#") != std::string_view::npos || authority.find('@') != std::string_view::npos;
        if (!changes) continue;
        out.append(text.substr(copied, start - copied));
        out += redact_url(found);
        copied = end;
        // The loop adds 3, so the search resumes exactly at end.
        at = end - 3;  // the next search starts after this address
    }
    // A replacement always moves copied past zero, so zero means nothing changed.
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

}  // namespace http
