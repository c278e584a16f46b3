/*
 * Tries the three site resolvers in a fixed order, YouTube, Reddit, then the blog host, and yields
 * the first feed address found. The awaitable entry trims the input, runs the offline stage, and
 * goes on to the resolvers' own coroutines only when that stage finds nothing. The helpers that
 * cut out a path segment, match the site and check names are shared with the resolvers, and an
 * address nobody can resolve gives an empty optional, not an error.
 */
#include "feed_url_resolver/mod.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "logging/logging.h"

namespace feed_url_resolver {

namespace {
constexpr std::string_view kTarget = "farrowlune::feed_url_resolver";

// The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be negative,
// pass the <= 0x20 test and be trimmed away.
std::string trim_copy(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
    return std::string(s);
}
}  // namespace

std::optional<std::string> extract_path_segment(std::string_view text, std::string_view marker) {
    auto at = text.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + marker.size());
    // Without a delimiter end is npos and substr takes the whole rest; "/channel/UC12/videos" with
    // marker "/channel/" gives "UC12".
    auto end = rest.find_first_of("/?");
    std::string_view seg = rest.substr(0, end);
    if (seg.empty()) return std::nullopt;
    return std::string(seg);
}

namespace detail {

std::optional<url::Url> site_url(std::string_view address, std::string_view site) {
    auto u = url::parse(address);
    if (!u.ok()) return std::nullopt;
    if (u->scheme() != "http" && u->scheme() != "https") return std::nullopt;
    if (!url::host_within_domain(*u, site)) return std::nullopt;
    return *u;
}

bool is_valid_name(std::string_view name) {
    if (name.empty()) return false;
    int32_t i = 0;
    const auto* s = reinterpret_cast<const uint8_t*>(name.data());
    auto len = static_cast<int32_t>(name.size());
    while (i < len) {
        UChar32 c;
        U8_NEXT(s, i, len, c);
        // U8_NEXT advances i and sets c negative on ill-formed UTF-8, so broken bytes that
        // percent-decoding produced are refused here.
        if (c < 0) return false;
        if (c == '_') continue;
        bool numeric = u_charType(c) == U_DECIMAL_DIGIT_NUMBER || u_charType(c) == U_LETTER_NUMBER ||
                       u_charType(c) == U_OTHER_NUMBER;
        if (!u_hasBinaryProperty(c, UCHAR_ALPHABETIC) && !numeric) return false;
    }
    return true;
}

}  // namespace detail

std::optional<std::string> try_resolve_offline(std::string_view address) {
    std::optional<std::string> found;
    std::string label;
    // can_resolve only says that the address has the right shape; a /@name address passes it but
    // yields nothing offline, so the chain falls through and found stays empty.
    if (YoutubeResolver::can_resolve(address) && (found = YoutubeResolver::try_resolve_offline(address))) {
        label = "YouTube";
    } else if (RedditResolver::can_resolve(address) && (found = RedditResolver::try_resolve_offline(address))) {
        label = "Reddit";
    } else if (auto user = NoteResolver::get_valid_username(address)) {
        found = "https://" + std::string(kBlogHost) + "/" + *user + "/rss";
        label = std::string(kBlogHost);
    }
    if (found) logging::debug(kTarget, "Feed URL resolved offline", {logging::str("resolver", label)});
    return found;
}

runtime::Task<std::optional<std::string>> try_resolve(std::string address) {
    std::string trimmed = trim_copy(address);
    if (auto offline = try_resolve_offline(trimmed)) co_return offline;
    struct Entry {
        std::string label;
        bool (*applies)(std::string_view);
        runtime::Task<util::Result<std::string>> (*resolve)(std::string);
    };
    const Entry table[] = {
        {"YouTube", &YoutubeResolver::can_resolve, &YoutubeResolver::resolve},
        {"Reddit", &RedditResolver::can_resolve, &RedditResolver::resolve},
        {std::string(kBlogHost), &NoteResolver::can_resolve, &NoteResolver::resolve},
    };
    for (const auto& entry : table) {
        if (!entry.applies(trimmed)) continue;
        auto task = entry.resolve(trimmed);
        util::Result<std::string> r = co_await std::move(task);
        if (r.ok()) {
            logging::info(kTarget, "Feed URL resolved online", {logging::str("resolver", entry.label)});
            co_return r.value();
        }
        // A failure is logged and the loop goes on, so callers see an empty optional and not the
        // error text.
        logging::debug(kTarget, "Feed URL resolver failed",
                       {logging::str("error", r.error()), logging::str("resolver", entry.label)});
    }
    co_return std::nullopt;
}

}  // namespace feed_url_resolver
