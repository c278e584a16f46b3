#pragma once
// The tray icon's menu as data, its event routing and the visibility
// command. The desktop shell draws the icon (AppIndicator) and stores a
// TrayIcon in TrayState.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app.h"

namespace tray {

inline constexpr const char* kTrayId = "main-tray";
inline constexpr const char* kTooltip = "Farrowlune - Quick knowledge search";

struct TrayItem {
    std::string id;  // empty for the separator; "quit" for the quit item
    std::string text;
};

// "toggle", "settings", "logs", separator, "quit".
std::vector<TrayItem> tray_menu_items();

// What TrayState holds.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual void set_visible(bool visible) = 0;
    // Whether the icon is asked to show (a host may still not draw it).
    virtual bool shown() const = 0;
};

// Called on the main thread with the activated item's id ("quit" is the
// shell's own exit path).
void handle_tray_menu_event(lib::App& app, std::string_view id);

// Hides a visible window, otherwise shows and focuses it.
void toggle_window_from_tray(std::string_view label);

// Whether set-up shows the icon (the trayIconVisible setting); the settings
// module replaces the default, which shows it.
extern std::function<bool()> tray_icon_visible_setting;

// The icon's 32 x 32 RGBA glyph (white on transparent).
std::vector<unsigned char> icon_rgba();

}  // namespace tray
