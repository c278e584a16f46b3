/*
 * Recognises search-engine redirect links by plain text search and reads the target out of their
 * query without sending a request. matches is a cheap filter over the raw text;
 * try_resolve_offline does the real parsing and may still give nothing.
 */
#include "url_resolver/google_alerts.h"

#include "content_hosts/content_hosts.h"
#include "logging/logging.h"
#include "url/url.h"
#include "url_resolver/url_resolver.h"

namespace url_resolver::google_alerts {

namespace {
constexpr std::string_view kTarget = "farrowlune::url_resolver::google_alerts";
}

bool GoogleAlertsResolver::matches(std::string_view url) {
    if (url.find("url=") == std::string_view::npos) return false;
    for (std::string_view domain : {content_hosts::kSearchGlobal, content_hosts::kSearchJapan})
        if (url.find(std::string(domain) + "/url?") != std::string_view::npos) return true;
    return false;
}

std::optional<std::string> GoogleAlertsResolver::try_resolve_offline(std::string_view url) {
    auto parsed = url::parse(url);
    if (!parsed.ok()) {
        logging::warn(kTarget, "Failed to parse Google Alerts URL", {logging::str("error", parsed.error())});
        return std::nullopt;
    }
    if (!parsed->query()) return std::nullopt;
    // The first "url" key decides: when its value is not an absolute http(s) address, later "url"
    // keys are not tried.
    for (auto& [key, value] : url::parse_form(*parsed->query())) {
        if (key != "url") continue;
        if (!is_absolute_http_url(value)) return std::nullopt;
        return std::move(value);
    }
    return std::nullopt;
}

}  // namespace url_resolver::google_alerts
