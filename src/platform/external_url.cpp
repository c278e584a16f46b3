#include "platform/external_url.h"

#include <memory>
#include <mutex>
#include <utility>

#include "logging/logging.h"
#include "url/url.h"
#include "util/process.h"

namespace platform {
namespace {

constexpr std::string_view kTarget = "farrowlune::platform";

using Opener = ExternalUrlOpener;

void open_with_xdg(const std::string& url) {
    auto s = util::spawn_detached({"xdg-open", url});
    if (!s.ok()) logging::warn(kTarget, "Failed to open link", {logging::str("error", s.error())});
}

std::mutex g_mu;
// Shared so a call in flight keeps its opener while another is installed.
std::shared_ptr<const Opener> g_opener;

}  // namespace

ExternalUrlOpener set_external_url_opener(ExternalUrlOpener opener) {
    std::shared_ptr<const Opener> next = opener ? std::make_shared<const Opener>(std::move(opener)) : nullptr;
    std::shared_ptr<const Opener> previous;
    {
        std::lock_guard lk(g_mu);
        previous = std::exchange(g_opener, std::move(next));
    }
    return previous ? *previous : ExternalUrlOpener{};
}

void open_external_url(lib::App& app, const std::string& url) {
    std::shared_ptr<const Opener> opener;
    {
        std::lock_guard lk(g_mu);
        opener = g_opener;
    }
    if (opener) (*opener)(app, url);
    else open_with_xdg(url);
}

std::optional<std::string> external_url_for(std::string_view uri) {
    auto parsed = url::parse(uri);
    if (!parsed.ok()) return std::nullopt;
    const auto& scheme = parsed->scheme();
    if (scheme != "http" && scheme != "https") return std::nullopt;
    return parsed->href();
}

}  // namespace platform
