#pragma once
// Video pages: the video site's watch pages are script applications with
// little for an article extractor, so `fetch_webpage` never downloads them.
// It recognises the video in the URL, asks the site's oEmbed endpoint for
// title, channel and thumbnail, and answers with a small page of its own
// (marked data-farrowlune-youtube-video) that the front end turns into a
// clip; the clip keeps the endpoint, from which the reader shows the player.
// Pure functions except the fetch, which runs on the shared runtime.

#include <optional>
#include <string>
#include <string_view>

#include "http/client.h"
#include "oembed/oembed.h"
#include "rss/types.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace youtube_video {

// Exactly 11 bytes, each an ASCII letter or digit, "_" or "-".
bool is_valid_video_id(std::string_view text);

// "https://www.youtube.com/watch?v={id}" for a watch, short-link, shorts or
// embed URL on the site's hosts (www, m, the privacy-enhanced embed domain
// and its www form, the short-link host); nothing otherwise.
std::optional<std::string> canonical_youtube_video_url(std::string_view url);

// "https://www.youtube.com/oembed?format=json&url={canonical, encoded}" for
// a video URL; nothing otherwise.
std::optional<std::string> build_youtube_oembed_url(std::string_view url);

// The synthetic page: 18 lines, no line feed after the last; blank title
// gives "YouTube Video", blank author or thumbnail an empty attribute.
std::string build_youtube_oembed_document(const oembed::OEmbedResponse& response, std::string_view endpoint,
                                          std::string_view canonical);

// Nothing when the URL is no video (the caller goes on with its own fetch);
// otherwise the page built from the oEmbed answer, or the oEmbed fetch's
// error text. The watch page itself is never requested.
runtime::Task<std::optional<util::Result<rss::WebpageContent>>> fetch_youtube_video_as_webpage(http::Client client,
                                                                                                std::string url);

}  // namespace youtube_video
