// The shell's own small commands: start-up mode, the informational commands,
// the log viewer's commands and the hand-over slots.

#include "lib/commands.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "paths/paths.h"

namespace lib {
namespace {

// A missing directory is only logged and the result of the launch is dropped, so the caller gets
// ok either way. open_log_folder reports both failures instead.
Reply open_data_folder(Invocation& inv) {
    auto dir = paths::app_data_dir();
    if (!dir.ok()) {
        logging::error(logging::kRootTarget, "Failed to get app data directory for opening",
                       {logging::str("error", dir.error())});
        return ok_reply();
    }
    (void)inv.app().platform().open_with_system(dir->string());
    return ok_reply();
}

Reply get_app_data_dir(Invocation&) {
    auto dir = paths::app_data_dir();
    if (!dir.ok()) return err_reply(dir.error());
    return ok_reply(dir->string());
}

// logs_dir() gives an optional with no cause to pass on, hence the fixed text; a failed launch
// keeps its own error text.
Reply open_log_folder(Invocation& inv) {
    auto dir = paths::logs_dir();
    if (!dir) return err_reply("Log directory not found");
    auto started = inv.app().platform().open_with_system(dir->string());
    if (!started.ok()) return err_reply("Failed to open folder: " + started.error());
    return ok_reply();
}

}  // namespace
}  // namespace lib

FARROWLUNE_COMMANDS(register_shell_commands) {
    using namespace lib;
    table.attach_sync("get_startup_mode", [](Invocation& inv) {
        auto mode = inv.app().state().get<AppStartupMode>();
        // When no mode is found, a default AppStartupMode answers; its degraded is empty, so the
        // reply is "Normal".
        return ok_ordered(mode ? mode->to_json() : AppStartupMode{}.to_json());
    });
    table.attach_sync("open_data_folder", open_data_folder);
    table.attach_sync("get_app_data_dir", get_app_data_dir);
    table.attach_sync("is_dev_mode", [](Invocation&) { return ok_reply(false); });
    table.attach_sync("get_recent_logs", [](Invocation& inv) {
        return from_result(logging::get_recent_logs(inv.opt<uint64_t>("lines")));
    });
    table.attach_sync("open_log_folder", open_log_folder);
    table.attach_sync("write_test_log", [](Invocation&) {
        logging::write_test_log();
        return ok_reply();
    });
    table.attach_sync("consume_pending_deep_link", [](Invocation& inv) {
        auto slot = inv.app().state().get<PendingDeepLink>();
        // take() empties the slot, so of two calls in a row the second gets null. An unregistered
        // slot gives null too, and the caller cannot tell the two apart.
        auto q = slot ? slot->take() : std::nullopt;
        return ok_reply(q ? json(*q) : json(nullptr));
    });
    table.attach_sync("consume_pending_notification_clip", [](Invocation& inv) {
        auto slot = inv.app().state().get<notification::PendingNotificationClip>();
        // The same one-time hand-over: with clip id 42 waiting, the first call returns 42 and the
        // next one null.
        auto id = slot ? slot->take() : std::nullopt;
        return ok_reply(id ? json(*id) : json(nullptr));
    });
}
