/*
 * Opens web addresses outside the application and reports when that fails. The current opener sits
 * behind a shared pointer under one mutex, so threads may swap or call it at the same time. A call
 * goes to that opener, or to xdg-open when the pointer is null; a failed status is logged with a
 * shortened address and then broadcast with the full one.
 */
#include "platform/external_url.h"

#include <memory>
#include <mutex>
#include <utility>

#include "lib/app.h"
#include "logging/logging.h"
#include "url/url.h"
#include "util/process.h"

namespace platform {
namespace {

constexpr std::string_view kTarget = "farrowlune::platform";

using Opener = ExternalUrlOpener;

util::Status open_with_xdg(const std::string& url) { return util::spawn_detached({"xdg-open", url}); }

// The address as the log shows it: without its query and fragment.
std::string redacted(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

std::mutex g_mu;
// Shared so a call in flight keeps its opener while another is installed.
std::shared_ptr<const Opener> g_opener;

}  // namespace

// An empty function is stored as a null pointer, which open_external_url reads as "use xdg-open".
// A call already running on another thread may still be inside the old opener after this returns.
ExternalUrlOpener set_external_url_opener(ExternalUrlOpener opener) {
    std::shared_ptr<const Opener> next = opener ? std::make_shared<const Opener>(std::move(opener)) : nullptr;
    std::shared_ptr<const Opener> previous;
    {
        std::lock_guard lk(g_mu);
        previous = std::exchange(g_opener, std::move(next));
    }
    return previous ? *previous : ExternalUrlOpener{};
}

void open_external_url(lib::App& app, const std::string& url, std::string_view window_label) {
    std::shared_ptr<const Opener> opener;
    {
        std::lock_guard lk(g_mu);
        // Only the pointer is copied under the lock. The opener runs unlocked, so it may take its
        // time or install another opener without a deadlock.
        opener = g_opener;
    }
    util::Status opened = opener ? (*opener)(app, url) : open_with_xdg(url);
    if (opened.ok()) return;
    logging::warn(kTarget, "Failed to open link", {logging::str("url", redacted(url)), logging::str("error", opened.error())});
    report_failed_open(app, window_label, url, opened.error());
}

void report_failed_open(lib::App& app, std::string_view window_label, const std::string& url, const std::string& error) {
    nlohmann::ordered_json payload;
    payload["url"] = url;
    payload["error"] = error;
    payload["windowLabel"] = std::string(window_label);
    // Shell::emit sends this to each window, so the page has to compare windowLabel with its own.
    app.emit(kOpenUrlFailedEvent, payload);
}

std::optional<std::string> external_url_for(std::string_view uri) {
    auto parsed = url::parse(uri);
    if (!parsed.ok()) return std::nullopt;
    const auto& scheme = parsed->scheme();
    if (scheme != "http" && scheme != "https") return std::nullopt;
    // The parsed form is returned, not the input, so the text that passed the scheme check is the
    // text that gets opened.
    return parsed->href();
}

}  // namespace platform
