/*
 * Turns tray menu choices into window calls and app events, draws the icon's pixels, and registers
 * the command that shows or hides the icon. The ids from tray_menu_items come back to
 * handle_tray_menu_event, which acts through the window host or emits an event. The command
 * reaches the icon through the TrayState slot, under the slot's mutex.
 */
#include "tray/tray.h"

#include <cmath>
#include <memory>

#include "lib/commands.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "window_state/windows.h"

namespace tray {
namespace {
constexpr std::string_view kTarget = "farrowlune::tray";
}

std::function<bool()> tray_icon_visible_setting = [] { return true; };

std::vector<TrayItem> tray_menu_items() {
    return {{"toggle", "Toggle Farrowlune"}, {"settings", "Settings"}, {"logs", "View Logs"}, {"", ""}, {"quit", "Quit"}};
}

void toggle_window_from_tray(std::string_view label) {
    auto* host = window_state::window_host();
    if (!host || !host->exists(label)) return;
    auto visible = host->is_visible(label);
    // A failed visibility query counts as hidden, so the window is shown and focused rather than
    // left out of reach.
    if (visible.ok() && *visible) {
        host->hide(label);
        return;
    }
    host->show(label);
    host->focus(label);
}

void handle_tray_menu_event(lib::App& app, std::string_view id) {
    auto* host = window_state::window_host();
    if (!host || !host->exists("main")) return;
    if (id == "toggle") {
        toggle_window_from_tray("main");
    } else if (id == "settings") {
        host->show("main");
        host->focus("main");
        app.emit("open-settings", nullptr);
    } else if (id == "logs") {
        app.emit("open-log-viewer", nullptr);
    }
}

std::vector<unsigned char> icon_rgba() {
    // A ring with a dot: legible at 16-32 px on light and dark panels.
    constexpr int n = 32;
    std::vector<unsigned char> px(n * n * 4, 0);
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            // Distance from the pixel's centre to the middle of the image at (16, 16): pixel (15,
            // 15) gives about 0.71 and falls in the dot, corner (0, 0) gives about 21.9 and stays
            // transparent.
            double d = std::hypot(x + 0.5 - n / 2.0, y + 0.5 - n / 2.0);
            double a = 0;
            if (d >= 10 && d <= 14) a = 1;
            else if (d <= 5) a = 1;
            unsigned char* p = &px[(y * n + x) * 4];
            p[0] = p[1] = p[2] = 255;
            p[3] = static_cast<unsigned char>(a * 255);
        }
    }
    return px;
}

}  // namespace tray

FARROWLUNE_COMMANDS(register_tray_commands) {
    table.attach_sync("set_tray_visibility", [](lib::Invocation& inv) {
        bool visible = inv.get<bool>("visible");
        auto slot = inv.app().state().get<lib::TrayState>();
        if (!slot) return lib::ok_reply();
        std::lock_guard lk(slot->mu);
        // A missing slot or icon is answered with success. The lock is held through set_visible,
        // so code taking the same mutex cannot swap the icon meanwhile.
        if (!slot->icon) return lib::ok_reply();
        std::static_pointer_cast<tray::TrayIcon>(slot->icon)->set_visible(visible);
        logging::info(tray::kTarget, "Tray icon visibility set", {logging::boolean("visible", visible)});
        return lib::ok_reply();
    });
}
