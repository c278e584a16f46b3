/*
 * Holds the menu bar as plain data and carries out the own items once they are activated. The item
 * ids tie the two halves together: create_menu puts an id into the model, and handle_menu_event
 * compares the same text to choose a window command, an event for the front end, a folder or a web
 * address, so an id has to change in both places at once. Web addresses go through a detached
 * task, because the result of opening one arrives late.
 */
#include "menu/menu.h"

#include "browser/browser.h"
#include "lib/commands.h"
#include "lib/tasks.h"
#include "logging/logging.h"
#include "paths/paths.h"
#include "platform/external_url.h"
#include "runtime/runtime.h"
#include "window_state/windows.h"

namespace menu {
namespace {

constexpr std::string_view kTarget = "farrowlune::menu";

// Without an accelerator argument the entry carries an empty string, which the model reads as no
// shortcut.
MenuEntry standard(const char* id, const char* text, const char* accel = "") {
    return {EntryKind::Standard, id, text, accel};
}
// Relies on the default kind of MenuEntry being Separator; a different default there would change
// each divider in the bar.
MenuEntry separator() { return {}; }

// The window host can be null, so it is tested before it is asked for the window.
bool main_window_exists() {
    auto* host = window_state::window_host();
    return host && host->exists("main");
}

// Runs a window command as the front end would, without waiting for it.
void run_command(lib::App& app, const char* name) {
    // The empty callback drops the reply, so a failing command shows nothing at this point.
    lib::CommandTable::instance().dispatch(app, name, nlohmann::json::object(), "main", [](lib::Reply) {});
}

}  // namespace

// create_menu finds these by id, so their order here does not affect the menus. "settings" is
// built there by hand, because a spec has no place for its accelerator.
const MenuItemSpec kOwnItems[7] = {
    {"open_config_folder", "Open Config Folder"},
    {"log_viewer", "View Logs..."},
    {"keyboard_shortcuts", "Keyboard Shortcuts"},
    {"replay_tour", "Replay Tour"},
    {"send_feedback", "Send Feedback"},
    {"get_extension", "Get Browser Extension"},
    {"get_obsidian_plugin", "Get Obsidian Plugin"},
};

const char* const kFeedbackUrl = "https://farrowlune.app/feedback";
const char* const kExtensionUrl = "https://farrowlune.app/extension";
const char* const kObsidianPluginUrl = "https://farrowlune.app/obsidian";

MenuEntry menu_item_from_spec(const MenuItemSpec& spec) { return {EntryKind::Own, spec.id, spec.text, ""}; }

std::vector<Menu> create_menu() {
    auto own = [](std::string_view id) {
        for (const auto& s : kOwnItems)
            if (id == s.id) return menu_item_from_spec(s);
        // An id that is not in the table yields a default entry, which appears as a separator
        // rather than as an error.
        return MenuEntry{};
    };
    return {
        {"Farrowlune",
         {standard("about", "About Farrowlune"), separator(),
          MenuEntry{EntryKind::Own, "settings", "Settings...", "<Primary>comma"}, separator(),
          standard("hide", "Hide", "<Primary>h"), separator(), standard("quit", "Quit", "<Primary>q")}},
        {"File", {own("open_config_folder"), separator(), standard("close_window", "Close Window", "<Primary>w")}},
        {"Edit",
         {standard("undo", "Undo", "<Primary>z"), standard("redo", "Redo", "<Primary><Shift>z"), separator(),
          standard("cut", "Cut", "<Primary>x"), standard("copy", "Copy", "<Primary>c"),
          standard("paste", "Paste", "<Primary>v"), standard("select_all", "Select All", "<Primary>a")}},
        {"Window",
         {standard("minimize", "Minimize", "<Primary>m"), standard("maximize", "Maximize"), separator(),
          standard("fullscreen", "Fullscreen", "F11"), separator(), own("log_viewer")}},
        {"Help",
         {own("keyboard_shortcuts"), own("replay_tour"), separator(), own("send_feedback"), separator(),
          own("get_extension"), own("get_obsidian_plugin")}},
    };
}

void open_external_menu_url(lib::App& app, std::string_view menu_id, const std::string& url,
                            std::string_view window_label) {
    // Whether a browser took the address shows only in xdg-open's exit
    // status, which can take a moment: waited for on the blocking pool.
    (void)lib::spawn_detached_fn(app, [&app, id = std::string(menu_id), url, label = std::string(window_label)]()
                                    -> runtime::Task<void> {
        // The job holds its own copy of the address, as it runs on another thread.
        auto job = [url] { return browser::open_url_default(url); };
        util::Status opened = co_await runtime::spawn_blocking(job);
        // Success ends silently; a failure is both logged and shown in the window the menu
        // belonged to.
        if (opened.ok()) co_return;
        logging::error(kTarget, "Failed to open menu URL", {logging::str("menu_id", id), logging::str("error", opened.error())});
        platform::report_failed_open(app, label, url, opened.error());
    });
}

// An id that matches no branch is ignored.
void handle_menu_event(lib::App& app, std::string_view id, std::string_view window_label) {
    if (id == "settings") {
        run_command(app, "open_settings_window");
    } else if (id == "log_viewer") {
        run_command(app, "open_log_viewer_window");
    } else if (id == "keyboard_shortcuts") {
        // The event is emitted only while the main window exists; otherwise the click has no
        // effect.
        if (main_window_exists()) app.emit("show-keyboard-shortcuts", nullptr);
    } else if (id == "replay_tour") {
        if (main_window_exists()) app.emit("replay-coach-tour", nullptr);
    } else if (id == "open_config_folder") {
        if (auto dir = paths::app_data_dir(); dir.ok()) (void)app.platform().open_with_system(dir->string());
    } else if (id == "send_feedback") {
        open_external_menu_url(app, id, kFeedbackUrl, window_label);
    } else if (id == "get_extension") {
        open_external_menu_url(app, id, kExtensionUrl, window_label);
    } else if (id == "get_obsidian_plugin") {
        open_external_menu_url(app, id, kObsidianPluginUrl, window_label);
    }
}

}  // namespace menu
