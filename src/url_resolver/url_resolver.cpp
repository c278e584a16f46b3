/*
 * Chooses the resolver for a link and decides what counts as a result. resolve_url tries the news
 * resolver, then the alerts resolver, and falls back to the link it was given;
 * try_resolve_url_offline uses only their offline parts and returns nothing on failure. The
 * offline function is also handed to the rss code while this constant-only state is initialised,
 * so no explicit setup call is needed here.
 */
#include "url_resolver/url_resolver.h"

#include "logging/logging.h"
#include "rss/seams.h"
#include "url/url.h"
#include "url_resolver/google_alerts.h"
#include "url_resolver/google_news.h"

namespace url_resolver {

namespace {

constexpr std::string_view kTarget = "farrowlune::url_resolver";

using google_alerts::GoogleAlertsResolver;
using google_news::GoogleNewsResolver;

void log_match(std::string_view resolver) {
    logging::debug(kTarget, "URL matches resolver", {logging::str("resolver", resolver)});
}
void log_resolved(std::string_view resolver) {
    logging::info(kTarget, "URL resolved successfully", {logging::str("resolver", resolver)});
}
void log_failed(std::string_view resolver, std::string_view error) {
    logging::debug(kTarget, "Resolver failed, using original URL",
                   {logging::str("resolver", resolver), logging::str("error", error)});
}

// The feed writer resolves every stored link through this seam.
[[maybe_unused]] const bool kInstalled = [] {
    rss::set_offline_url_resolver([](std::string_view link) { return try_resolve_url_offline(link); });
    return true;
}();

}  // namespace

bool is_absolute_http_url(std::string_view text) {
    auto parsed = url::parse(text);
    // The scheme is read only after a successful parse, so text that does not parse is simply
    // refused.
    return parsed.ok() && (parsed->scheme() == "http" || parsed->scheme() == "https");
}

runtime::Task<std::string> resolve_url(http::Client client, std::string url) {
    if (GoogleNewsResolver::matches(url)) {
        log_match(GoogleNewsResolver::kName);
        // url is copied, not moved, because the failure branches below return it.
        auto task = google_news::resolve_google_news_url(client, url);
        util::Result<std::string> resolved = co_await std::move(task);
        if (!resolved.ok()) {
            log_failed(GoogleNewsResolver::kName, resolved.error());
            co_return url;
        }
        // What the aggregator answers is only taken when it is an address.
        if (!is_absolute_http_url(*resolved)) {
            log_failed(GoogleNewsResolver::kName, "Resolved text is not an absolute http(s) URL");
            co_return url;
        }
        log_resolved(GoogleNewsResolver::kName);
        co_return std::move(resolved).value();
    }
    // Reached only by links the news resolver did not match: its branch returns in every case.
    if (GoogleAlertsResolver::matches(url)) {
        log_match(GoogleAlertsResolver::kName);
        if (auto target = GoogleAlertsResolver::try_resolve_offline(url)) {
            log_resolved(GoogleAlertsResolver::kName);
            co_return std::move(*target);
        }
        log_failed(GoogleAlertsResolver::kName, "Failed to resolve Google Alerts URL");
    }
    co_return url;
}

std::optional<std::string> try_resolve_url_offline(std::string_view url) {
    // Unlike in resolve_url, a news link that cannot be decoded still goes on to the alerts test.
    if (GoogleNewsResolver::matches(url))
        if (auto found = GoogleNewsResolver::try_resolve_offline(url)) return found;
    if (GoogleAlertsResolver::matches(url)) return GoogleAlertsResolver::try_resolve_offline(url);
    return std::nullopt;
}

}  // namespace url_resolver
