// The settings commands. All are synchronous: they run on the user-interface
// thread and touch only the shared settings store (never the database lock).

#include "config/app_config.h"
#include "config/machine.h"
#include "config/ui_config.h"
#include "lib/commands.h"

// Registers the handlers through which the front end reads and writes settings, UI state and
// application details. Each one unpacks its arguments from the Invocation, calls a function of
// config and wraps the outcome as a Reply.
FARROWLUNE_COMMANDS(register_config_commands) {
    using namespace lib;
    table.attach_sync("get_app_config", [](Invocation&) {
        return ok_ordered(config::app_config_to_json(config::load_app_config()));
    });
    table.attach_sync("save_app_config", [](Invocation& inv) {
        // An argument that does not decode throws here, before the stored settings are touched.
        auto record = inv.record<config::AppConfig>("config");
        return from_status(config::save_app_config(record));
    });
    table.attach_sync("get_ui_config", [](Invocation&) {
        auto text = config::get_ui_config();
        // The text is sent as one JSON value, not parsed; having none gives null, not an error.
        return ok_reply(text ? json(*text) : json(nullptr));
    });
    table.attach_sync("save_ui_config", [](Invocation& inv) {
        auto record = inv.record<config::UiConfig>("config");
        return from_status(config::save_ui_config(record));
    });
    table.attach_sync("patch_ui_config", [](Invocation& inv) {
        // A returned value means failure, and it is sent as structured JSON instead of plain text.
        auto failure = config::patch_ui_config(inv.get<std::string>("patchJson"));
        if (failure) return Reply{false, failure->to_json()};
        return ok_reply();
    });
    table.attach_sync("get_app_info", [](Invocation& inv) {
        auto info = config::get_app_info(inv.app());
        ordered_json j;
        j["identifier"] = info.identifier;
        j["version"] = info.version;
        return ok_ordered(j);
    });
    table.attach_sync("get_machine_id", [](Invocation&) { return ok_reply(config::MACHINE_ID.get()); });
}
