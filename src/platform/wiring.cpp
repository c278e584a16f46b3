// Connects the shell's service slots to the modules that serve them, once,
// when the command table is built (after every static initialiser ran).

#include "config/app_config.h"
#include "config/kv_store.h"
#include "lib/commands.h"
#include "platform/plugins.h"
#include "tray/tray.h"

FARROWLUNE_COMMANDS(wire_shell_services) {
    platform::store_call = &config::handle_store_call;
    tray::tray_icon_visible_setting = [] { return config::load_app_config().tray_icon_visible; };
}
