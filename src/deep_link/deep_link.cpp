#include "deep_link/deep_link.h"

#include "lib/managed.h"
#include "logging/logging.h"
#include "window_state/windows.h"

namespace deep_link {
namespace {

constexpr std::string_view kTarget = "farrowlune::deep_link";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded: "+" is a space, %XX a byte; a broken
// escape stays as written.
std::string form_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            // The bound keeps both digits in range, so "%4" at the end stays as written. Decoding
            // is a single pass, so "a%2Bb+c" gives "a+b c": a decoded plus is not turned into a
            // space.
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
                   hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

void emit_search(lib::App& app, const std::string& query) { app.emit("deep-link-search", query); }

}  // namespace

std::optional<std::string> extract_search_query(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;  // no authority: no host
    rest.remove_prefix(2);
    auto auth_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, auth_end);
    // User info and port are cut off before the comparison, so "user@search:80" still counts as
    // "search".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (auto port = authority.find(':'); port != std::string_view::npos) authority = authority.substr(0, port);
    if (authority != "search") return std::nullopt;
    if (auth_end == std::string_view::npos) return std::nullopt;
    auto after = rest.substr(auth_end);
    auto q = after.find('?');
    auto hash = after.find('#');
    // A "?" after "#" belongs to the fragment and starts no query.
    if (q == std::string_view::npos || (hash != std::string_view::npos && hash < q)) return std::nullopt;
    auto query = after.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        // Names are decoded before comparing, so "%71=x" also matches "q" (7 * 16 + 1 = 113).
        auto name = form_decode(pair.substr(0, eq));
        if (name != "q") continue;
        // The first "q" wins. A bare "q" gives an empty text, which callers still treat as a
        // search, unlike the nothing returned when no "q" is found.
        return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    return std::nullopt;
}

bool is_link_argument(std::string_view arg) {
    return arg.rfind("farrowlune://", 0) == 0 || arg.rfind("dev-farrowlune://", 0) == 0;
}

void on_urls_opened(lib::App& app, const std::vector<std::string>& urls) {
    logging::info(kTarget, "🔗 [Deep Link] URLs received", {logging::num("count", static_cast<uint64_t>(urls.size()))});
    for (const auto& url : urls) {
        if (auto q = extract_search_query(url)) {
            logging::debug(kTarget, "🔗 [Deep Link] Search query extracted");
            emit_search(app, *q);
        }
    }
}

void on_second_instance(lib::App& app, const std::vector<std::string>& args) {
    logging::info(kTarget, "Another instance attempted to start. Focusing existing window...");
    // The host may be null or have no "main" window; the links below are handled either way.
    if (auto* host = window_state::window_host(); host && host->exists("main")) {
        host->show("main");
        host->unminimize("main");
        host->focus("main");
    }
    for (const auto& arg : args) {
        if (!is_link_argument(arg)) continue;
        logging::debug(kTarget, "🔗 [Single Instance] Deep link arg received");
        if (auto q = extract_search_query(arg)) {
            logging::debug(kTarget, "🔗 [Single Instance] Deep link search query extracted");
            emit_search(app, *q);
        }
    }
}

void keep_cold_start_link(lib::App& app, const std::vector<std::string>& urls) {
    for (const auto& url : urls) {
        logging::debug(kTarget, "🔗 [Cold Start] Launch URL detected");
        if (auto q = extract_search_query(url)) {
            logging::debug(kTarget, "🔗 [Cold Start] Deep link search query extracted");
            if (auto slot = app.state().get<lib::PendingDeepLink>()) slot->put(*q);
            // Stops at the first link that yields a query, so later ones cannot replace it in the
            // slot.
            return;
        }
    }
}

std::vector<std::string> launch_urls(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    // Starts at 1 because args[0] is by convention the program itself.
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i].rfind("farrowlune:", 0) == 0) out.push_back(args[i]);
    return out;
}

}  // namespace deep_link
