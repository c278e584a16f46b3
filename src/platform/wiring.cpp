// Connects the shell's service slots to the modules that serve them, once,
// when the command table is built (after every static initialiser ran).

#include "browser/browser.h"
#include "config/app_config.h"
#include "config/kv_store.h"
#include "lib/commands.h"
#include "logging/logging.h"
#include "platform/external_url.h"
#include "platform/plugins.h"
#include "tray/tray.h"

FARROWLUNE_COMMANDS(wire_shell_services) {
    platform::store_call = &config::handle_store_call;
    tray::tray_icon_visible_setting = [] { return config::load_app_config().tray_icon_visible; };
    // Links the windows hand on open like the front end's own: in the browser
    // and profile chosen in the settings.
    platform::set_external_url_opener(
        [](lib::App& app, const std::string& url) { return browser::open_url_in_browser(app, url); });
}
