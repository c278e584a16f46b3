/*
 * Takes the first path segment of a note.com address as the user name and builds the /rss address
 * from it; can_resolve and resolve both go through get_valid_username, and none of it uses the
 * network.
 */
#include <algorithm>
#include <array>

#include <unicode/unistr.h>

#include "feed_url_resolver/mod.h"

namespace feed_url_resolver {

namespace {
constexpr std::array<std::string_view, 9> kReserved = {"about", "contest", "hashtag", "help", "info",
                                                       "notifications", "privacy", "search", "terms"};
}

std::optional<std::string> NoteResolver::get_valid_username(std::string_view address) {
    auto u = detail::site_url(address, kBlogHost);
    if (!u) return std::nullopt;
    auto seg = extract_path_segment(u->path(), "/");
    if (!seg) return std::nullopt;
    std::string name;
    std::string decoded = url::percent_decode(*seg);
    icu::UnicodeString::fromUTF8(decoded).toLower().toUTF8String(name);
    if (!detail::is_valid_name(name)) return std::nullopt;
    // The list is lower case, so this must come after toLower: "/About" becomes "about" and is
    // refused, while "/Alice/n/x" gives "alice".
    if (std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end()) return std::nullopt;
    return name;
}

bool NoteResolver::can_resolve(std::string_view address) { return get_valid_username(address).has_value(); }

runtime::Task<util::Result<std::string>> NoteResolver::resolve(std::string address) {
    if (auto user = get_valid_username(address)) co_return "https://" + std::string(kBlogHost) + "/" + *user + "/rss";
    co_return util::Result<std::string>(util::err("Could not resolve " + std::string(kBlogHost) + " URL"));
}

}  // namespace feed_url_resolver
