#pragma once
// News-aggregator article links ("https://{aggregator}/rss/articles/{id}",
// "/read/", "/articles/"). The id is URL-safe base64 of a small record that
// holds the article address, except for newer ids whose record holds another
// opaque token ("AU_yqL..."): those are resolved with the aggregator's own
// batch endpoint, after reading two decoding parameters from an article page.
// Stateless; the asynchronous steps send their requests one after another.

#include <optional>
#include <string>
#include <string_view>

#include "http/client.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace url_resolver::google_news {

struct GoogleNewsResolver {
    static constexpr std::string_view kName = "GoogleNewsResolver";
    // https, the aggregator's host, then "/rss/articles/", "/read/" or
    // "/articles/" (exact bytes).
    static bool matches(std::string_view url);
    // The address decoded from the id, when it is an absolute http(s) one.
    static std::optional<std::string> try_resolve_offline(std::string_view url);
};

// The batch endpoint's path and procedure id.
inline constexpr std::string_view kBatchExecutePath = "/_/DotsSplashUi/data/batchexecute";
inline constexpr std::string_view kBatchProcedureId = "Fbv4je";

struct DecodingParams {
    std::string signature;  // data-n-a-sg
    std::string timestamp;  // data-n-a-ts, as written in the page
};

// Offline first, then online; the address or why it failed.
runtime::Task<util::Result<std::string>> resolve_google_news_url(http::Client client, std::string url);

// The text after the first of "/rss/articles/", "/articles/", "/read/" up to
// the next "?" (possibly empty), or nothing.
std::optional<std::string> extract_article_id(std::string_view url);

// The address text inside an article id ("Base64 decode failed: ...",
// "Empty decoded string").
util::Result<std::string> decode_google_news_base64(std::string_view id);

// The online step: decoding parameters, then the batch request.
runtime::Task<util::Result<std::string>> fetch_decoded_batch_execute(http::Client client, std::string id);

// From the article page "/articles/{id}", else "/rss/articles/{id}".
runtime::Task<util::Result<DecodingParams>> get_decoding_params(http::Client client, std::string id);
runtime::Task<util::Result<DecodingParams>> try_fetch_decoding_params(http::Client client, std::string page_url);

// The raw value of the first `name="..."` in the page.
std::optional<std::string> extract_html_attribute(std::string_view page, std::string_view name);

// The form body of the batch request ("f.req=...").
std::string batch_execute_body(std::string_view id, const DecodingParams& params);

}  // namespace url_resolver::google_news
