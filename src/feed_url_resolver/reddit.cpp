/*
 * Builds a subreddit's feed address from the given address alone, with no request. The parsed host
 * is matched through site_url and the name is read through extract_subreddit_name; resolve only
 * repeats the offline step and turns a miss into an error.
 */
#include <unicode/unistr.h>

#include "feed_url_resolver/mod.h"

namespace feed_url_resolver {

namespace {
std::string lower_unicode(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toLower().toUTF8String(out);
    return out;
}
// Only s is lowered, so prefix must already be lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}
}  // namespace

namespace reddit {
// `path` is a parsed URL path; the name is read percent-decoded.
std::optional<std::string> extract_subreddit_name(std::string_view path) {
    if (!starts_with_ci(path, "/r/")) return std::nullopt;
    // substr(2) keeps the second slash as the marker: "/R/Cpp/top" becomes "/Cpp/top" and gives
    // "Cpp".
    auto seg = extract_path_segment(path.substr(2), "/");
    if (!seg) return std::nullopt;
    std::string name = url::percent_decode(*seg);
    if (!detail::is_valid_name(name)) return std::nullopt;
    return name;
}
}  // namespace reddit

bool RedditResolver::can_resolve(std::string_view address) {
    auto u = detail::site_url(address, kForumHost);
    return u && reddit::extract_subreddit_name(u->path()).has_value();
}

std::optional<std::string> RedditResolver::try_resolve_offline(std::string_view address) {
    auto u = detail::site_url(address, kForumHost);
    if (!u) return std::nullopt;
    auto name = reddit::extract_subreddit_name(u->path());
    if (!name) return std::nullopt;
    // Scheme and subdomain are kept and the rest of the path is dropped: on host old.reddit.com,
    // /r/Cpp/top becomes /r/cpp.rss.
    return u->scheme() + "://" + *u->host() + "/r/" + lower_unicode(*name) + ".rss";
}

runtime::Task<util::Result<std::string>> RedditResolver::resolve(std::string address) {
    if (auto r = try_resolve_offline(address)) co_return *r;
    co_return util::Result<std::string>(util::err("Could not resolve Reddit URL"));
}

}  // namespace feed_url_resolver
