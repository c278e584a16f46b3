/*
 * Two commands end in one shared step that reads the browser choice, logs the request and hands
 * the URL to the browser layer. One command gets a clip id and looks its URL up in the database
 * first; the other gets the URL from its caller.
 */
#include "clips/open_in_browser.h"

#include "browser/browser.h"
#include "clips/db/clips_state.h"
#include "config/app_config.h"
#include "lib/commands.h"
#include "logging/logging.h"

namespace clips {
namespace {

constexpr std::string_view kTarget = "farrowlune::clips";

// Not retried after a disk I/O error: the read takes the lock directly.
util::Result<std::string> read_clip_url(const db::ClipsState& state, int64_t clip_id) {
    auto conn = state.lock();
    return conn->query_scalar<std::string>("SELECT url FROM clips WHERE id = ?1", clip_id);
}

lib::Reply open_with_settings(lib::App& app, std::string_view message, const std::string& url) {
    BrowserSettings settings = get_browser_settings(app);
    // The log entry gets the redacted form of the URL, while the call below needs the full one.
    logging::debug(kTarget, message,
                   {logging::str("url", browser::redact_url(url)), logging::str("browser", settings.browser_selection),
                    logging::disp("profile", browser::debug_profile(settings.browser_profile))});
    return lib::from_status(browser::open_url_with_browser(settings.browser_selection, settings.browser_profile, url));
}

lib::Reply open_clip(lib::Invocation& inv) {
    auto state = inv.state<db::ClipsState>();
    auto url = read_clip_url(*state, inv.get<int64_t>("clipId"));
    // Whatever made the read fail is reported under this prefix, with the underlying text kept
    // after it.
    if (!url.ok()) return lib::err_reply("Clip not found: " + url.error());
    return open_with_settings(inv.app(), "Opening URL", *url);
}

// The clip id is required by the command but takes no part in the opening.
lib::Reply open_url_with_clip_context(lib::Invocation& inv) {
    return open_with_settings(inv.app(), "Opening external URL", inv.get<std::string>("url"));
}

}  // namespace

BrowserSettings get_browser_settings(lib::App& app) {
    config::AppConfig cfg = config::load_app_config(app);
    // The loaded configuration is a local value, so its strings can be moved out instead of
    // copied.
    return BrowserSettings{std::move(cfg.browser_selection), std::move(cfg.browser_profile)};
}

FARROWLUNE_COMMANDS(clip_browser_commands) {
    table.attach_blocking("open_clip", open_clip);
    table.attach_blocking("open_url_with_clip_context", open_url_with_clip_context);
}

}  // namespace clips
