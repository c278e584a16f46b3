#pragma once
// The feed parser: RSS 0.9x/1.0/2.0, Atom 1.0 and JSON Feed 1.x from raw
// bytes into one model. XML goes through libxml2 with network access, DTD
// loading and external entities off; a document that declares entities is
// refused outright (no entity expansion at all), nesting is bounded by the
// parser's depth limit, and the tree is walked iteratively. The encoding
// comes from the document itself (BOM, XML declaration), never from HTTP.
// Pure; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace rss {

struct FeedLink {
    std::string href;
    std::optional<std::string> rel;
    std::optional<std::string> media_type;
};

struct MediaContent {
    std::optional<std::string> url;
    std::optional<std::string> content_type;
};

struct MediaObject {
    std::vector<MediaContent> content;
};

struct FeedEntry {
    std::string id;  // always present; derived stably when the document has none
    std::optional<std::string> title;
    std::vector<FeedLink> links;  // rel=alternate / rel-less first
    std::optional<std::string> summary;
    std::optional<std::string> content;
    std::optional<int64_t> published;  // Unix seconds (fraction dropped)
    std::optional<int64_t> updated;
    std::vector<MediaObject> media;
};

enum class FeedFormat { Rss0, Rss1, Rss2, Atom, JsonFeed };

struct ParsedFeed {
    FeedFormat format = FeedFormat::Rss2;
    std::optional<std::string> title;
    // RSS channel description, Atom subtitle (0.3: tagline), JSON Feed description.
    std::optional<std::string> description;
    std::vector<FeedLink> links;  // rel=alternate / rel-less first
    std::optional<std::string> icon;  // the logo when there is no icon
    std::vector<FeedEntry> entries;  // document order
};

// Parses a feed document. `source_url` resolves relative links (beneath any
// xml:base). The error text describes what was wrong with the document.
[[nodiscard]] util::Result<ParsedFeed> parse_feed(std::string_view bytes,
                                                  std::optional<std::string_view> source_url = std::nullopt);

// Lenient date parsers (RFC 822 / RFC 2822 with obsolete zones, RFC 3339 and
// its common variants): Unix seconds or nullopt.
std::optional<int64_t> parse_rfc822_date(std::string_view text);
std::optional<int64_t> parse_rfc3339_date(std::string_view text);
// Either form.
std::optional<int64_t> parse_feed_date(std::string_view text);

}  // namespace rss
