#pragma once
// The application menu bar as data (menus, own items, the platform's
// standard items, separators) and the handler for activated own items. The
// desktop shell turns the model into GMenu/GAction.

#include <string>
#include <string_view>
#include <vector>

#include "lib/app.h"

namespace menu {

struct MenuItemSpec {
    const char* id;
    const char* text;
};

// The seven plain own items.
extern const MenuItemSpec kOwnItems[7];

enum class EntryKind { Own, Standard, Separator };

// Standard items the shell provides: "about", "hide", "quit", "close_window",
// "undo", "redo", "cut", "copy", "paste", "select_all", "minimize",
// "maximize", "fullscreen".
struct MenuEntry {
    EntryKind kind = EntryKind::Separator;
    std::string id;
    std::string text;
    std::string accelerator;  // GTK accelerator syntax, empty for none
};

struct Menu {
    std::string title;
    std::vector<MenuEntry> entries;
};

MenuEntry menu_item_from_spec(const MenuItemSpec& spec);

// The five menus. The standard items that have no meaning on Linux
// (Services, Hide Others, Show All) are left out.
std::vector<Menu> create_menu();

// Addresses the Help menu opens.
extern const char* const kFeedbackUrl;
extern const char* const kExtensionUrl;
extern const char* const kObsidianPluginUrl;

// Opens `url` with the desktop's default browser without holding up the
// caller; when no browser takes it, the window `window_label` (where the menu
// was used) tells the user.
void open_external_menu_url(lib::App& app, std::string_view menu_id, const std::string& url,
                            std::string_view window_label = "main");

// Called on the main thread with the id of an activated own item and the
// label of the window whose menu it was.
void handle_menu_event(lib::App& app, std::string_view id, std::string_view window_label = "main");

}  // namespace menu
