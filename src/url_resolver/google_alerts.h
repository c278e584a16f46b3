#pragma once
// Alert redirect links: a search-engine "/url?" redirect naming its target
// in the "url" query parameter. Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace url_resolver::google_alerts {

struct GoogleAlertsResolver {
    static constexpr std::string_view kName = "GoogleAlertsResolver";
    // Holds "{search domain}/url?" anywhere, and "url=" anywhere.
    static bool matches(std::string_view url);
    // The first "url" query parameter, decoded, when it is an absolute
    // http(s) address.
    static std::optional<std::string> try_resolve_offline(std::string_view url);
};

}  // namespace url_resolver::google_alerts
