#pragma once
// X (formerly Twitter) addresses: which URLs are single posts, which are X's
// own oEmbed endpoint, and which hosts the page fetch refuses to download.
// The clip library and the page fetch both decide with these functions.
// Pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace x_post {

// The reply of the page fetch for an X page that is not a post (or any X
// short link).
inline constexpr std::string_view kContentFetchRestrictedError =
    "CONTENT_FETCH_RESTRICTED: X (Twitter) does not allow direct fetching. Opening the original link is "
    "recommended.";

// The status id of a URL path shaped "/{handle}/status/{digits}" (empty
// segments skipped, further segments ignored, "status" case-sensitive), or
// nothing.
std::optional<std::string> extract_status_id(std::string_view path);

// A URL on X's web host or its former domain (or a subdomain of either)
// whose path has the post shape. Any scheme; false when it does not parse.
bool is_x_post_url(std::string_view url);

// "https://publish.x.com/oembed" or "https://publish.twitter.com/oembed",
// with any query; false when it does not parse.
bool is_x_oembed_url(std::string_view url);

// A host (as parsed) on X's web host, its former domain or its link
// shortener, or a subdomain of one of them: the page fetch never downloads
// from these.
bool is_fetch_restricted_host(std::string_view host);

}  // namespace x_post
