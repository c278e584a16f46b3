#pragma once
// The outside services that content acquisition recognises, by their real
// host names. One table, so the link resolver, the X rules, the video pages
// and the oEmbed allowlist never disagree about a name. Hosts are compared
// in lower case, as the URL parser leaves them.

#include <string_view>

#include "feed_url_resolver/mod.h"
#include "rss/seams.h"

namespace content_hosts {

// The news aggregator whose article links hide the publisher's address.
inline constexpr std::string_view kNewsAggregator = rss::kNewsAggregatorHost;
// The search engine's domains that carry the alert service's redirect links.
inline constexpr std::string_view kSearchGlobal = "google.com";
inline constexpr std::string_view kSearchJapan = "google.co.jp";

// X: its web host, its API host (guest tokens), its former domain, the
// publish (oEmbed) host on each, and its link shortener.
inline constexpr std::string_view kXWeb = "x.com";
inline constexpr std::string_view kXApi = "api.x.com";
inline constexpr std::string_view kXFormer = "twitter.com";
inline constexpr std::string_view kXPublishWeb = "publish.x.com";
inline constexpr std::string_view kXPublishFormer = "publish.twitter.com";
inline constexpr std::string_view kXShortener = "t.co";

// The video site, its www and mobile forms, its privacy-enhanced embed
// domain and its short-link domain.
inline constexpr std::string_view kVideo = feed_url_resolver::kVideoHost;
inline constexpr std::string_view kVideoWww = "www.youtube.com";
inline constexpr std::string_view kVideoMobile = "m.youtube.com";
inline constexpr std::string_view kVideoNoCookie = "youtube-nocookie.com";
inline constexpr std::string_view kVideoNoCookieWww = "www.youtube-nocookie.com";
inline constexpr std::string_view kVideoShort = "youtu.be";

// The slide-sharing site.
inline constexpr std::string_view kSlides = "speakerdeck.com";
inline constexpr std::string_view kSlidesWww = "www.speakerdeck.com";

// `host` is `domain` itself or ends with "." followed by it.
constexpr bool is_on_domain(std::string_view host, std::string_view domain) {
    if (host == domain) return true;
    return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
           host[host.size() - domain.size() - 1] == '.';
}

}  // namespace content_hosts
