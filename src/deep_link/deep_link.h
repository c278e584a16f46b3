#pragma once
// Deep links "farrowlune://search?q=..." by the three routes they arrive by:
// the launch arguments (kept for the front end), links opened while running,
// and a second start of the executable (its arguments forwarded here).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app.h"

namespace deep_link {

// The value of the first form-decoded pair named "q" when the URL's host is
// exactly "search"; the scheme is not looked at.
std::optional<std::string> extract_search_query(std::string_view url);

// Arguments that a second start forwards as links ("farrowlune://" or
// "dev-farrowlune://", case-sensitive).
bool is_link_argument(std::string_view arg);

// Links opened while the process runs: one "deep-link-search" per query.
void on_urls_opened(lib::App& app, const std::vector<std::string>& urls);

// A second start: bring the main window forward, then broadcast the query of
// every link argument in order.
void on_second_instance(lib::App& app, const std::vector<std::string>& args);

// Set-up: the first launch URL with a query goes to PendingDeepLink.
void keep_cold_start_link(lib::App& app, const std::vector<std::string>& launch_urls);

// The launch URLs among the process arguments (argv[0] excluded).
std::vector<std::string> launch_urls(const std::vector<std::string>& args);

}  // namespace deep_link
