/*
 * Each of the three passes works alone on its own text and builds new output only once it has
 * found something to change; otherwise it returns a plain copy of the input. The URL pass parses,
 * filters the query pairs by name and serialises again. The two Markdown passes scan forward once,
 * and share a scheme: text up to the last rewritten match has already been written out, and the
 * untouched stretch before each new match is copied across just ahead of it.
 */
#include "sanitizer/sanitizer.h"

#include <algorithm>
#include <array>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "url/url.h"
#include "util/text.h"

namespace sanitizer {

namespace {

// Entries must be lower case, because is_tracking_key lowers the name and then compares it whole.
// Keep the size equal to the number of entries: a larger one would leave empty entries at the end,
// and those would match a parameter with an empty name.
constexpr std::array<std::string_view, 54> kTrackingKeys = {
    "_ref", "ref_src", "ncid", "fbclid", "_openstat", "fb_action_ids", "fb_action_types", "fb_ref", "fb_source",
    "fb_comment_id", "hmb_campaign", "hmb_medium", "hmb_source", "gclid", "dclid", "gbraid", "wbraid", "gclsrc",
    "itm_campaign", "itm_medium", "itm_source", "campaign_id", "campaign_medium", "campaign_name", "campaign_source",
    "campaign_term", "campaign_content", "srsltid", "yclid", "ysclid", "twclid", "msclkid", "mc_cid", "mc_eid",
    "mc_tc", "hsa_cam", "_hsenc", "_hsmi", "__hssc", "__hstc", "__hsfp", "hsctatracking", "wickedid", "rb_clickid",
    "oly_anon_id", "oly_enc_id", "vero_id", "vero_conv", "mkt_tok", "sc_cid", "_bhlid", "_branch_match_id",
    "_branch_referrer", "__readwiselocation",
};

bool is_tracking_key(const std::string& name) {
    std::string lowered;
    bool ascii = std::all_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x80; });
    // Never the process locale: under a Turkish one "I" does not lower to "i".
    if (ascii) {
        lowered = name;
        for (auto& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    } else {
        icu::UnicodeString::fromUTF8(name).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
    }
    // rfind from position 0 can match only at the start, so this is a prefix test: "utm_source"
    // passes, "my_utm_source" does not.
    if (lowered.rfind("utm_", 0) == 0 || lowered.rfind("mtm_", 0) == 0) return true;
    return std::find(kTrackingKeys.begin(), kTrackingKeys.end(), lowered) != kTrackingKeys.end();
}

}  // namespace

std::string sanitize_url(std::string_view input) {
    auto parsed = url::parse(input);
    if (!parsed.ok()) return std::string(input);
    url::Url u = std::move(parsed).value();
    if (!u.query()) return std::string(input);
    auto pairs = url::parse_form(*u.query());
    std::vector<std::pair<std::string, std::string>> kept;
    bool dropped = false;
    for (auto& p : pairs) {
        if (is_tracking_key(p.first)) dropped = true;
        else kept.push_back(std::move(p));
    }
    if (!dropped) return std::string(input);
    // With no pair left the query is removed as a whole, the same state as a URL that never had
    // one, rather than set to an empty string.
    if (kept.empty()) u.set_query(std::nullopt);
    else u.set_query(url::serialize_form(kept));
    return u.href();
}

std::string repair_markdown_links(std::string_view s) {
    std::string out;
    // End of the input already written to out. It stays 0 until a link is rewritten, so it also
    // serves as the "nothing matched" flag at the end.
    size_t copied = 0;
    size_t i = 0;
    // A link target runs to the next white space or ")" wherever inside it a
    // scan starts, so once a run has failed to close, every later candidate
    // whose target starts inside it fails the same way: remembering where
    // that run ended keeps the whole pass linear.
    size_t failed_run_end = 0;
    while ((i = s.find('[', i)) != std::string_view::npos) {
        size_t j = s.find_first_of("[]", i + 1);
        if (j == std::string_view::npos) break;
        // A second "[" before any "]" restarts the match there, so in "[a [b](c)" the link is
        // "[b](c)" and "[a " is copied as it stands.
        if (s[j] == '[') {
            i = j;
            continue;
        }
        size_t k = j + 1;
        while (size_t n = util::white_space_len(s, k)) k += n;
        if (k >= s.size() || s[k] != '(') {
            i = j;  // no match here; the next try starts at a later "["
            continue;
        }
        ++k;
        while (size_t n = util::white_space_len(s, k)) k += n;
        size_t t0 = k;
        if (t0 < failed_run_end) {
            i = j;
            continue;
        }
        while (k < s.size() && s[k] != ')' && !util::white_space_len(s, k)) {
            // Steps over whole characters. The minimum of 1 keeps the loop moving even if the
            // length comes back as 0.
            k += std::max<size_t>(1, util::utf8_len(s, k));
        }
        size_t t1 = k;
        while (size_t n = util::white_space_len(s, k)) k += n;
        // An empty target, as in "[a]()", or one with white space inside, as in "[a](b c)", is not
        // taken as a link and stays as written.
        if (t1 == t0 || k >= s.size() || s[k] != ')') {
            failed_run_end = t1;
            i = j;
            continue;
        }
        // Rebuild the link text: lines trimmed, empty lines dropped.
        std::string_view text = s.substr(i + 1, j - i - 1);
        std::string joined;
        size_t pos = 0;
        // A text ending in a line break makes one last round with pos equal to its size; that
        // empty line is dropped. "Read\n  more" gives "Read", then "more", joined by one space.
        while (pos <= text.size()) {
            size_t nl = text.find('\n', pos);
            std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            line = util::trim_white_space(line);
            if (!line.empty()) {
                if (!joined.empty()) joined += ' ';
                joined += line;
            }
            if (nl == std::string_view::npos) break;
            pos = nl + 1;
        }
        out.append(s.substr(copied, i - copied));
        out += '[';
        out += joined;
        out += "](";
        out.append(s.substr(t0, t1 - t0));
        out += ')';
        copied = k + 1;
        i = k + 1;
    }
    if (copied == 0) return std::string(s);
    out.append(s.substr(copied));
    return out;
}

// Needs the exact sequence: an escaped "[", the first "]" after it with a backslash just before
// and "(" just after, then a ")". In "!\[logo\](img.png)" i is 0, close is 8 and paren is 17, so
// the text is bytes 3 to 6 and the target bytes 10 to 16.
std::string repair_escaped_images(std::string_view s) {
    constexpr size_t npos = std::string_view::npos;
    std::string out;
    size_t copied = 0;
    size_t i = 0;
    // Candidates only move forward, so the next "]" and the next ")" found
    // for one serve the later ones until they are passed.
    size_t close = 0, paren = 0;
    bool close_known = false, paren_known = false;
    while ((i = s.find("!\\[", i)) != npos) {
        // A remembered "]" is usable only while it lies past the three opening bytes of the
        // current candidate; otherwise the search is repeated from there.
        if (!close_known || close < i + 3) {
            close = s.find(']', i + 3);
            close_known = true;
        }
        if (close == npos) break;
        if (close < i + 4 || s[close - 1] != '\\' || close + 1 >= s.size() || s[close + 1] != '(') {
            ++i;
            continue;
        }
        if (!paren_known || paren < close + 2) {
            paren = s.find(')', close + 2);
            paren_known = true;
        }
        if (paren == npos) break;  // no later candidate can close either
        // An empty target is left alone; moving on by one byte is enough to find the next
        // candidate.
        if (paren == close + 2) {
            ++i;
            continue;
        }
        out.append(s.substr(copied, i - copied));
        out += "![";
        out.append(s.substr(i + 3, close - 1 - (i + 3)));
        out += "](";
        out.append(s.substr(close + 2, paren - close - 2));
        out += ')';
        copied = paren + 1;
        i = paren + 1;
    }
    if (copied == 0) return std::string(s);
    out.append(s.substr(copied));
    return out;
}

}  // namespace sanitizer
