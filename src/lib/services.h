#pragma once
// Slots through which modules plug their start-up and exit work into the
// set-up hook without the shell depending on them. A module fills its slot
// (or adds to a hook list) from a static initialiser; an empty slot is
// skipped. Filled before the set-up hook runs and read on the main thread,
// so nothing here is locked.

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "lib/app.h"
#include "lib/managed.h"

namespace lib {

struct StartupServices {
    // Step 2: opens the library database. On success it registers ClipsState
    // (and logs its markers) and returns nothing; on failure it returns the
    // degraded-mode reason. Empty: the process starts in normal mode without
    // a database (only before the database module exists).
    std::function<std::optional<StartupFailure>(App&)> open_database;
    using Hook = std::function<void(App&)>;

    // Right after ClipsState is registered (normal mode, before the
    // "ClipsState initialized" marker), in registration order; the job-queue
    // restore is one.
    void add_after_database(Hook hook) { after_database.push_back(std::move(hook)); }
    // Once the set-up phase has completed, normal mode only, in registration
    // order.
    void add_after_startup(Hook hook) { after_startup.push_back(std::move(hook)); }
    std::vector<Hook> after_database;
    std::vector<Hook> after_startup;
    // Normal mode, after the after-startup hooks: the keeper of the keyword
    // index (a slot of its own, so that a test of the set-up alone can leave
    // it out as it leaves out the score scheduler).
    std::function<void(App&)> start_keyword_index;
    // After the mode is recorded, in both modes.
    std::function<void(App&)> notification_setup;
    // Normal mode, step 5, in this order.
    std::function<void(App&)> start_http_server;
    std::function<void(App&)> start_sidecar;
    std::function<void(App&)> obsidian_step;  // logs its own step 6 marker
    std::function<void(App&)> start_score_scheduler;
    // Exit, first (the exiting flag is already set), in registration order:
    // work that reaches the App from the runtime stops touching it here,
    // since the App dies when the exit returns.
    void add_at_exit(Hook hook) { at_exit.push_back(std::move(hook)); }
    std::vector<Hook> at_exit;
    // Exit: stop the sidecar; drain the database lock.
    std::function<void()> stop_sidecar;
    std::function<void(App&)> cleanup_database;
    // Exit request and exit: save the main window's geometry.
    std::function<void(App&)> save_main_window_geometry;
    // When the set-up hook began (set by it), for markers that report the
    // time since then.
    std::chrono::steady_clock::time_point setup_started{};
};

StartupServices& startup_services();

}  // namespace lib
