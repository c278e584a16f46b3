/*
 * Opens or brings forward the settings, log viewer and statistics windows, and attaches the
 * commands that ask for them. A command hands its work to the main thread through on_main and
 * waits for it before replying. The work builds a WindowSpec and passes it to
 * create_or_focus_window, which revives, replaces or creates the window and applies its saved
 * geometry. The registered host pointer is the state these functions share.
 */
#include "window_state/windows.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "lib/commands.h"
#include "logging/logging.h"
#include "url/url.h"

namespace window_state {
namespace {

constexpr std::string_view kTarget = "farrowlune::window_state";
// Atomic because on_main reads it before the work has moved to the main thread. Nothing here
// deletes the host.
std::atomic<WindowHost*> g_host{nullptr};

nlohmann::json opt_json(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

// Runs the window work on the main thread; the returned receiver fires when
// it is done. (Kept out of the coroutine: temporaries and structured
// bindings inside coroutine frames are fragile with this compiler.)
runtime::OneshotReceiver<bool> post_to_main(lib::App& app, std::function<void()> work) {
    auto channel = runtime::oneshot<bool>();
    // The shared pointer keeps the lambda copyable whatever the sender allows, and keeps the
    // sender alive until the posted work has run.
    auto sender = std::make_shared<runtime::OneshotSender<bool>>(std::move(channel.first));
    app.platform().run_on_main_thread([work = std::move(work), sender] {
        work();
        sender->send(true);
    });
    return std::move(channel.second);
}

runtime::Task<lib::Reply> on_main(std::shared_ptr<lib::Invocation> inv, std::function<void()> work) {
    // With no host registered the work is dropped and the command still gets its ok reply.
    if (window_host()) {
        auto done = post_to_main(inv->app(), std::move(work));
        co_await done.recv();
    }
    co_return lib::ok_reply();
}

}  // namespace

void set_window_host(WindowHost* host) { g_host.store(host); }
WindowHost* window_host() { return g_host.load(); }

void create_or_focus_window(const WindowSpec& spec) {
    auto* host = window_host();
    if (!host) return;
    const auto& label = spec.label;
    if (host->exists(label)) {
        // If either state query fails, the window is left untouched, since destroying it on a
        // guess could discard one still in use.
        auto visible = host->is_visible(label);
        if (!visible.ok()) {
            logging::warn(kTarget, "Failed to check window visibility; skipping destroy",
                          {logging::str("label", label), logging::str("error", visible.error())});
            return;
        }
        auto minimized = host->is_minimized(label);
        if (!minimized.ok()) {
            logging::warn(kTarget, "Failed to check window minimized state; skipping destroy",
                          {logging::str("label", label), logging::str("error", minimized.error())});
            return;
        }
        // Hidden and not minimized counts as closed: the window is destroyed and control falls
        // through to build a new one. Hidden but minimized goes to the other branch and is brought
        // back.
        if (!*visible && !*minimized) {
            logging::debug(kTarget, "Destroying closed window before recreating", {logging::str("label", label)});
            host->destroy(label);
        } else {
            host->show(label);
            host->unminimize(label);
            host->focus(label);
            if (spec.min_size) host->set_min_size(label, *spec.min_size);
            if (spec.max_size) host->set_max_size(label, *spec.max_size);
            return;
        }
    }
    auto saved = load_state_labeled(label);
    WindowSpec build = spec;
    // A saved size replaces the default one, while title, route and limits still come from the
    // spec.
    if (saved) {
        build.width = saved->width;
        build.height = saved->height;
    }
    auto made = host->create(build);
    if (!made.ok()) {
        logging::error(kTarget, "Failed to create window", {logging::str("label", label)});
        return;
    }
    // Restoring needs an existing window, so it comes after create; it is skipped when the host
    // has no geometry for the label.
    if (saved) {
        if (auto* g = host->geometry(label)) restore_state(*g, *saved);
    }
    host->focus(label);
}

// Tab x with expand y gives "/settings?tab=x&expand=y"; expand alone gives "/settings?expand=y".
std::string settings_route(const std::optional<std::string>& tab, const std::optional<std::string>& expand) {
    std::string parts;
    if (tab) parts += "tab=" + url::percent_encode(*tab);
    if (expand) parts += (parts.empty() ? "" : "&") + std::string("expand=") + url::percent_encode(*expand);
    return parts.empty() ? "/settings" : "/settings?" + parts;
}

std::string settings_navigation_script(const std::string& route, const std::optional<std::string>& tab,
                                       const std::optional<std::string>& expand) {
    nlohmann::json detail = {{"tab", opt_json(tab)}, {"expand", opt_json(expand)}};
    return "window.history.replaceState(window.history.state, '', " + nlohmann::json(route).dump() +
           ");\nwindow.dispatchEvent(new CustomEvent('farrowlune-settings-navigation', { detail: " + detail.dump() +
           " }));";
}

void open_settings_window(const std::optional<std::string>& tab, const std::optional<std::string>& expand) {
    auto* host = window_host();
    if (!host) return;
    auto route = settings_route(tab, expand);
    // A settings window that is already loaded is told by script, because showing it does not load
    // the route. With neither value given, it keeps its current view.
    if (host->exists("settings") && (tab || expand))
        host->evaluate_script("settings", settings_navigation_script(route, tab, expand));
    create_or_focus_window({"settings", "Settings", route, 1000, 700, Size{640, 400}, std::nullopt});
}

void open_log_viewer_window() {
    create_or_focus_window({"logs", "Application Logs", "/logs", 800, 600, Size{400, 300}, std::nullopt});
}

void open_statistics_window() {
    create_or_focus_window({"statistics", "Statistics", "/statistics", 900, 700, Size{600, 400}, std::nullopt});
}

}  // namespace window_state

FARROWLUNE_COMMANDS(register_window_commands) {
    using namespace window_state;
    table.attach_async("open_settings_window", [](std::shared_ptr<lib::Invocation> inv) {
        // Both arguments are read before inv is moved away, and the lambda holds its own copies.
        auto tab = inv->opt<std::string>("tab");
        auto expand = inv->opt<std::string>("expand");
        return on_main(std::move(inv), [tab, expand] { open_settings_window(tab, expand); });
    });
    table.attach_async("open_log_viewer_window", [](std::shared_ptr<lib::Invocation> inv) {
        return on_main(std::move(inv), [] { open_log_viewer_window(); });
    });
    table.attach_async("open_statistics_window", [](std::shared_ptr<lib::Invocation> inv) {
        return on_main(std::move(inv), [] { open_statistics_window(); });
    });
}
