#pragma once
// Reading one X post the way X's logged-out web client does: its GraphQL
// operation "TweetResultByRestId", called with a public bearer token, a
// guest token activated per attempt, and the operation's query id, feature
// switches and field toggles. Those values are read out of the web client's
// own scripts, kept in a process-wide cache, discovered afresh once when a
// fetch fails, and replaced by a built-in set when discovery fails. The
// answer is reduced to an XPreloadedTweet.
//
// Requests go through the caller's client (the application's shared one);
// the two requests that carry Authorization and the guest token follow no
// redirects, so neither value can be sent on to another host. No token
// (built-in, configured, discovered or guest) ever reaches a log line or an
// error text. Safe from any thread; the fetch runs on the shared runtime.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace x_post {

// The settings.json key whose non-blank text replaces the built-in bearer
// token. Read on each use; the application never writes it.
inline constexpr std::string_view kBearerTokenSettingKey = "xWebClientBearerToken";

struct XGraphqlOperationMetadata {
    std::string query_id;
    std::vector<std::string> feature_switches;  // order kept, duplicates allowed
    std::vector<std::string> field_toggles;
    bool operator==(const XGraphqlOperationMetadata&) const = default;
};

// Deliberately without a printable form: it holds a credential.
struct XWebClientMetadata {
    std::string bearer_token;
    XGraphqlOperationMetadata operation;
    bool operator==(const XWebClientMetadata&) const = default;

    // The built-in set: the configured (or X's public) bearer token and the
    // operation as last seen in X's web client.
    static XWebClientMetadata fallback();
};

struct XPreloadedMedia {
    std::string media_url_https;
    std::optional<std::string> display_url;
    std::optional<std::string> expanded_url;
    std::optional<std::string> ext_alt_text;
    std::optional<uint64_t> width;
    std::optional<uint64_t> height;
    bool operator==(const XPreloadedMedia&) const = default;
};

struct XPreloadedTweet {
    std::string id;
    std::string text;  // cleaned, links expanded, media links removed
    std::vector<XPreloadedMedia> media;
    std::optional<std::string> author_name;
    std::optional<std::string> screen_name;  // without "@"
    std::optional<std::string> created_at;   // X's own text
    bool operator==(const XPreloadedTweet&) const = default;
};

// The bearer token of the built-in set: settings.json's
// "xWebClientBearerToken" when it is a non-blank text, else X's public
// web-client token.
std::string builtin_bearer_token();

// The entry point: one attempt with the cached (or discovered, or built-in)
// metadata; after a failure one more with freshly discovered metadata, or
// the built-in set, whichever differs from the first; never a third.
runtime::Task<util::Result<XPreloadedTweet>> fetch_x_graphql_tweet(http::Client client, std::string status_id,
                                                                   std::string post_url);

// The cached metadata, else a discovery stored in the cache, else (logged
// at debug level) the built-in set, which is never stored.
runtime::Task<XWebClientMetadata> resolve_x_web_client_metadata(http::Client client, std::string page_url);
// A new discovery, stored in the cache on success.
runtime::Task<util::Result<XWebClientMetadata>> refresh_x_web_client_metadata(http::Client client,
                                                                              std::string page_url);
// The page, then its client scripts ("main" ones first) until both the token
// and the operation are known; any failing request ends it.
runtime::Task<util::Result<XWebClientMetadata>> discover_x_web_client_metadata(http::Client client,
                                                                               std::string page_url);

// The web client's script URLs in document order (resolved against the
// page URL; duplicates kept); an error when there are none.
util::Result<std::vector<std::string>> extract_x_client_script_urls(std::string_view html, std::string_view page_url);
// URLs holding "/main." or "/main~" first; each group keeps its order.
std::vector<std::string> prioritize_x_client_script_urls(std::vector<std::string> urls);

std::optional<std::string> extract_x_web_bearer_token_from_js(std::string_view script);
// The operation's metadata, looked for only near its name. A query id that
// is not 1 to 64 of [A-Za-z0-9_-] gives nothing: it goes into a URL path.
std::optional<XGraphqlOperationMetadata> extract_x_tweet_result_metadata_from_js(std::string_view script);
// The quoted texts of the first `{field}:[...]` in the text.
std::vector<std::string> capture_js_string_array_field(std::string_view text, std::string_view field);

// One attempt: a fresh guest token, then the GraphQL request.
runtime::Task<util::Result<XPreloadedTweet>> fetch_x_graphql_tweet_once(http::Client client, std::string status_id,
                                                                        std::string post_url,
                                                                        XWebClientMetadata metadata);
runtime::Task<util::Result<std::string>> activate_x_guest_token(http::Client client, std::string bearer_token);
util::Result<std::string> build_x_tweet_result_url(std::string_view status_id, const XGraphqlOperationMetadata& op);
// {"name":true,...}: one member per distinct name, in byte order.
std::string boolean_flags_json(const std::vector<std::string>& names);

// The post out of a GraphQL answer, or nothing when it does not hold the
// requested post with text or media.
std::optional<XPreloadedTweet> extract_x_graphql_tweet(std::string_view body, std::string_view status_id);
// Lines trimmed, empty lines dropped, joined by single line feeds.
std::string clean_tweet_text(std::string_view text);

namespace detail {
// The request heads, in the order X's web client sends them.
http::Headers guest_activation_headers(std::string_view bearer_token);
http::Headers tweet_result_headers(std::string_view bearer_token, std::string_view guest_token,
                                   std::string_view post_url);
// Tests only: what the process-wide cache holds, and replacing it.
std::optional<XWebClientMetadata> cached_metadata_for_testing();
void set_cached_metadata_for_testing(std::optional<XWebClientMetadata> value);
}  // namespace detail

}  // namespace x_post
