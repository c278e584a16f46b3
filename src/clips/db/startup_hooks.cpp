// The database's part of start-up and exit (the set-up hook's step 2 and the
// exit's lock drain) and the recovery screen's reset command.

#include <memory>
#include <variant>

#include "clips/db/clips_state.h"
#include "clips/db/derived.h"
#include "clips/db/recovery.h"
#include "lib/commands.h"
#include "lib/managed.h"
#include "lib/services.h"
#include "lib/startup.h"
#include "logging/logging.h"
#include "paths/paths.h"

namespace clips::db {
namespace {

constexpr std::string_view kRoot = logging::kRootTarget;

std::optional<lib::StartupFailure> open_database(lib::App& app) {
    auto t2 = std::chrono::steady_clock::now();
    auto opened = ClipsState::create();
    if (auto* e = std::get_if<DatabaseInitializationError>(&opened)) {
        logging::error(kRoot, "CRITICAL: DB initialization failed. Entering Degraded Mode (update-only).",
                       {logging::str("error", e->debug())});
        return lib::StartupFailure{e->text(), e->confirmed_corrupt()};
    }
    auto state = std::make_shared<ClipsState>(std::get<ClipsState>(std::move(opened)));
    logging::info(kRoot, "⏱️ [STARTUP] Step 2: ClipsState::new completed", {logging::num("elapsed_ms", lib::elapsed_ms(t2))});
    app.state().manage(state);
    auto& services = lib::startup_services();
    for (const auto& hook : services.after_database) hook(app);
    logging::info(kRoot, "⏱️ [STARTUP] ClipsState initialized and managed successfully",
                  {logging::num("total_elapsed_ms", lib::elapsed_ms(services.setup_started))});
    return std::nullopt;
}

// Waits until no operation holds the connection, so the exit never cuts one
// off. Nothing is executed and the connection stays open until the process
// ends. The file as it is now is recorded as checked, so the next start can
// skip its walk over every reference while nobody else changed the file.
void cleanup_database(lib::App& app) {
    auto state = app.state().get<ClipsState>();
    if (!state) return;
    auto guard = state->db->lock();
    logging::info(kRoot, "Performing final DB cleanup...");
    if (guard->is_open() && guard->autocommit()) {
        derived::run_clean_exit_steps(*guard, *state->db_path);
        if (auto s = derived::record_checked_file(*state->db_path); !s.ok())
            logging::warn(kRoot, "Failed to record the checked library file", {logging::str("error", s.error())});
    }
    logging::info(kRoot, "DB cleanup finished");
}

[[maybe_unused]] const bool g_services_installed = [] {
    auto& s = lib::startup_services();
    s.open_database = open_database;
    s.cleanup_database = cleanup_database;
    return true;
}();

lib::Reply reset_database(lib::Invocation& inv) {
    auto mode = inv.app().state().get<lib::AppStartupMode>();
    if (!mode || !mode->degraded || !mode->degraded->can_reset_database) {
        return lib::err_reply(
            "Database reset is not allowed for this startup failure; preserve and repair the existing database");
    }
    auto dir = paths::app_data_dir();
    if (!dir.ok()) return lib::err_reply(dir.error());
    auto db_path = *dir / "farrowlune.db";
    logging::info(kRoot, "🛡️ User requested database reset from Recovery UI", {logging::path("db_path", db_path)});
    auto moved = quarantine_and_reset(db_path);
    if (!moved.ok()) return lib::err_reply(moved.error());
    logging::info(kRoot, "🛡️ Database quarantine completed; restarting application",
                  {logging::path("backup_path", *moved)});
    // The desktop shell ends the process here and starts a new one; a
    // headless platform only records the request, and the call then answers.
    inv.app().platform().request_restart();
    return lib::ok_reply();
}

}  // namespace
}  // namespace clips::db

FARROWLUNE_COMMANDS(register_database_commands) { table.attach_blocking("reset_database", clips::db::reset_database); }
