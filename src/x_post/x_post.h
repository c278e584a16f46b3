#pragma once
// X (formerly Twitter) addresses and post pages: which URLs are single
// posts, which are X's own oEmbed endpoint, which hosts the page fetch
// refuses to download, and the small page that stands in for a post (marked
// data-farrowlune-x-post) for the front end's extractor. The clip library and
// the page fetch both decide with these functions. Pure functions, safe from
// any thread, except fetch_x_post_as_webpage, which runs on the shared
// runtime (x_post/web_client.h holds the fetch itself).

#include <optional>
#include <string>
#include <string_view>

#include "http/client.h"
#include "rss/types.h"
#include "runtime/runtime.h"
#include "util/result.h"
#include "x_post/web_client.h"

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

// The status id of a URL whose path has the post shape, on any host.
std::optional<std::string> status_id_from_url(std::string_view url);

// "https://{host}/{handle}/status/{id}", host being X's former domain when
// the URL's host contains its name and the web host otherwise; query,
// fragment, port and further segments dropped. The host is not checked, so
// callers decide first whether the URL is an X post at all.
std::optional<std::string> canonical_x_post_url(std::string_view url);

// The reply when a post could not be read, whatever went wrong.
std::string x_content_fetch_restricted_error();

// Nothing unless the URL is an X post URL (is_x_post_url): a post-shaped
// path on another host is that host's own page, and asking X for it would
// tell X what the user reads. Otherwise the post's page, or the fixed
// restricted error; no plain fetch of the post follows either.
runtime::Task<std::optional<util::Result<rss::WebpageContent>>> fetch_x_post_as_webpage(http::Client client,
                                                                                         std::string url);

// The post page: 18 lines, no line feed after the last.
std::string build_x_preloaded_state_document(const XPreloadedTweet& tweet, std::string_view canonical_url);
// One media item: <figure class="tweet-media">, linked when it has an
// expanded URL.
std::string build_media_html(const XPreloadedMedia& media);

}  // namespace x_post
