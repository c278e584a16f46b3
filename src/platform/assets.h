#pragma once
// The front end's files as the web views see them: the custom scheme's
// origin, which embedded file answers a request path (the front end's routes
// all answer with index.html), content types, the content security policy,
// and brotli decoding of the embedded files.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace platform {

inline constexpr const char* kAssetScheme = "farrowlune-app";
inline constexpr const char* kAppOrigin = "farrowlune-app://app";

// The page URL for an application-relative route ("/settings?tab=x").
std::string app_url(std::string_view route);
// True when `uri` belongs to the application's own origin.
bool is_app_origin(std::string_view uri);

// The path part of a request URI on the scheme ("/assets/x.js"), without
// query or fragment; "/" for the bare origin.
std::string request_path(std::string_view uri);

// The embedded file that answers `path`: the file itself, or "/index.html"
// for a route (a path whose last segment has no dot). Nothing for a missing
// file.
std::optional<std::string> resolve_asset(std::string_view path, const std::function<bool(std::string_view)>& exists);

std::string content_type_for(std::string_view path);

// The policy sent with every response on the scheme.
std::string content_security_policy();

// Response headers for a file: Content-Type, Content-Security-Policy,
// X-Content-Type-Options, Cache-Control.
std::vector<std::pair<std::string, std::string>> response_headers(std::string_view path);

util::Result<std::string> brotli_decompress(const unsigned char* data, size_t size, size_t expected_size);

}  // namespace platform
