#pragma once
// Feed discovery and preview, before a subscription exists: which feeds a
// page offers (the page itself, the feeds its link tags announce, else the
// address resolver's), and a look at one feed's head and first entries.
// Network only; nothing is stored or announced.

#include <string>
#include <string_view>
#include <vector>

namespace rss {

// Candidates announced by <link> tags whose text holds an RSS or Atom media
// type and "alternate" (case-sensitive substrings), in page order,
// duplicates kept. `base` is the page's own address (after redirects); the
// page's first <base href>, resolved against it, replaces it. A value is
// taken as it is when it parses as an absolute URL, else joined to the base.
// Linear in the page's length.
std::vector<std::string> parse_feed_links(std::string_view page, std::string_view base);

// At most this many distinct candidates of one page are probed.
inline constexpr size_t kMaxDiscoveryProbes = 20;

}  // namespace rss
