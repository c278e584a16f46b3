#pragma once
// The article page fetch behind `fetch_webpage`: the front end's extractor
// cannot read other sites, so the core fetches the page for it, after
// turning aggregator and alert links into the publisher's address, and
// answers with the page as decoded text, the address it came from after
// redirects, and its oEmbed endpoint. X posts and videos are answered with
// pages built from the services' own data (x_post, youtube_video); other
// pages on X hosts are refused before any request. Stateless apart from the
// X metadata cache; runs on the shared runtime, any number at once.

#include <optional>
#include <string>
#include <string_view>

#include "http/client.h"
#include "rss/types.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace rss {

runtime::Task<util::Result<WebpageContent>> fetch_webpage(http::Client client, std::string url);

// A page body as text. A charset label in the Content-Type (read in lower
// case, and only when the header is plain visible ASCII) that the label
// table knows decides, a byte-order mark first; otherwise valid UTF-8 is
// taken as it is (a UTF-8 byte-order mark kept), then the first of
// Shift_JIS and EUC-JP that decodes without a malformed sequence, else the
// Shift_JIS reading with its replacement characters.
std::string decode_page_body(std::optional<std::string_view> content_type, std::string_view body);

// The page's oEmbed endpoint as an absolute URL: the link tag's href as it
// stands when absolute, else resolved against `page_url`.
std::optional<std::string> page_oembed_url(std::string_view html, std::string_view page_url);

}  // namespace rss
