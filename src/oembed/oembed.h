#pragma once
// oEmbed: reading a provider's description of an embeddable resource, the
// allowlist of providers the reader may ask (the video site's "/oembed" and
// the slide site's "/oembed.json", https only), and the fetch itself. Pages
// announce their endpoint in a link tag (oembed/extract.h). Nothing is
// cached. Safe from any thread; fetch_oembed runs on the shared runtime.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace oembed {

struct OEmbedResponse {
    std::string content_type;  // "type": rich, video, photo or link
    std::optional<std::string> html;
    std::optional<std::string> url;
    std::optional<std::string> title;
    std::optional<std::string> author_name;
    std::optional<std::string> author_url;
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
    std::optional<std::string> provider_name;
    std::optional<std::string> thumbnail_url;
    std::optional<std::string> raw_body;  // the provider's whole answer, as text
};

// All eleven keys in their order, snake_case as the oEmbed standard names
// them; null for absent values.
nlohmann::ordered_json to_json(const OEmbedResponse& r);

// Reads a provider's JSON: "type" must be a string, the other fields strings
// or null (width and height: numbers or numeric strings, leniently), other
// keys ignored, a repeated field refused. The error names the problem with
// its line and column.
util::Result<OEmbedResponse> parse_oembed_response(std::string_view json);

// One GET of an http(s) endpoint through `client`, limited to 10 s; the
// answer read as an OEmbedResponse with raw_body set to the body text.
runtime::Task<util::Result<OEmbedResponse>> fetch_oembed(std::string url, http::Client client);

// The allowlist: https, no user info, port or fragment, and exactly the video
// site (or its www form) with the path "/oembed" or the slide site (or its
// www form) with "/oembed.json". The query is not looked at.
bool is_supported_oembed_provider(std::string_view url);

// The client that carries the reader's oEmbed requests: the language-model
// subsystem's shared one ("Farrowlune/1.0", 10 s to connect, 30 s per
// request), built on first use.
const http::Client& provider_http_client();

}  // namespace oembed
