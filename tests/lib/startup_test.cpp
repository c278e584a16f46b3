#include <utility>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/managed.h"
#include "lib/services.h"
#include "lib/startup.h"
#include "logging/logging.h"
#include "platform/headless_platform.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::call;
using testing_support::run_driver;
using testing_support::ScopedHome;

namespace {

using testing_support::LogCapture;

fs::path write_shell(const fs::path& dir, const std::string& body) {
    fs::path p = dir / "fake-shell";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    chmod(p.c_str(), 0755);
    return p;
}

TEST(PathRepair, TakesTheLoginShellPathAndNeverHangs) {
    testing_support::TempDir dir;
    std::string saved_path = std::getenv("PATH");
    std::string saved_shell = std::getenv("SHELL") ? std::getenv("SHELL") : "";

    // A login shell that prints noise around the marked PATH.
    auto good = write_shell(dir.path(), "echo motd; export PATH=/opt/fl/bin:/usr/bin; eval \"$2\"; echo bye");
    setenv("SHELL", good.c_str(), 1);
    lib::fix_path_env();
    EXPECT_STREQ(std::getenv("PATH"), "/opt/fl/bin:/usr/bin");
    setenv("PATH", saved_path.c_str(), 1);

    // An rc file that waits for ever: start-up goes on with the inherited PATH.
    auto hang = write_shell(dir.path(), "sleep 600");
    setenv("SHELL", hang.c_str(), 1);
    testing::internal::CaptureStderr();
    lib::fix_path_env();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Warning: Failed to fix path environment: ", 0), 0u) << err;
    EXPECT_EQ(std::getenv("PATH"), saved_path);

    setenv("SHELL", (dir.path() / "missing-shell").c_str(), 1);
    testing::internal::CaptureStderr();
    lib::fix_path_env();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Warning: Failed to fix path environment: "),
              std::string::npos);
    EXPECT_EQ(std::getenv("PATH"), saved_path);
    setenv("SHELL", saved_shell.c_str(), 1);
}

// These tests drop their App without the exit sequence, so nothing that
// outlives the set-up may keep running: the score scheduler stays off.
// The background work that would outlive a test of the set-up alone: the
// score scheduler and the keyword index's keeper.
struct SchedulerOff {
    lib::StartupServices::Hook saved = std::exchange(lib::startup_services().start_score_scheduler, nullptr);
    lib::StartupServices::Hook keeper = std::exchange(lib::startup_services().start_keyword_index, nullptr);
    ~SchedulerOff() {
        lib::startup_services().start_score_scheduler = saved;
        lib::startup_services().start_keyword_index = keeper;
    }
};

TEST(SetupHook, MarkersAndManagedStateInOrder) {
    SchedulerOff scheduler_off;
    ScopedHome home;
    LogCapture cap;
    platform::HeadlessPlatform platform([](const json&) {});
    lib::App app(platform);
    bool window_step_ran = false;
    lib::ShellSteps steps;
    steps.window_step = [&](lib::App&) { window_step_ran = true; };
    EXPECT_EQ(lib::run_setup(app, steps), std::nullopt);
    EXPECT_TRUE(window_step_ran);
    auto names = app.state().names();
    std::vector<std::string> expected{"AppStartupMode",
                                      "PendingDeepLink",
                                      "notification::PendingNotificationClip",
                                      "TrayState",
                                      "AppExiting",
                                      "HttpServerShutdown",
                                      "HttpServerHandle",
                                      "obsidian_sync::ObsidianWatcherHandle"};
    // The database state, when the database module registers it, comes first.
    if (!names.empty() && names.front() == "ClipsState") names.erase(names.begin());
    EXPECT_EQ(names, expected);
    std::vector<std::string> order{"⏱️ [STARTUP] Setup phase started", "⏱️ [STARTUP] Step 1: ensure_dirs completed",
                                   "⏱️ [STARTUP] Step 7: Window configuration completed",
                                   "⏱️ [STARTUP] Setup phase completed"};
    size_t at = 0;
    for (const auto& l : cap.lines()) {
        if (at < order.size() && l.find(order[at]) != std::string::npos) ++at;
    }
    EXPECT_EQ(at, order.size());
    EXPECT_EQ(cap.count("Step 1: ensure_dirs completed elapsed_ms="), 1u);
    EXPECT_EQ(cap.count("Setup phase completed total_elapsed_ms="), 1u);
}

TEST(SetupHook, FailingMenuStepStopsStartUp) {
    SchedulerOff scheduler_off;
    ScopedHome home;
    platform::HeadlessPlatform platform([](const json&) {});
    lib::App app(platform);
    lib::ShellSteps steps;
    steps.menu_and_tray = [](lib::App&) -> util::Status { return util::err("no menu bar"); };
    std::string error;
    EXPECT_EQ(lib::run_setup(app, steps, &error), std::optional<int>(1));
    EXPECT_EQ(error, "Failed to setup app: error encountered during setup hook: no menu bar");
}

// Puts the hook lists back as the modules registered them.
struct HookListsRestorer {
    lib::StartupServices& s = lib::startup_services();
    std::vector<lib::StartupServices::Hook> after_database = s.after_database;
    std::vector<lib::StartupServices::Hook> after_startup = s.after_startup;
    ~HookListsRestorer() {
        s.after_database = after_database;
        s.after_startup = after_startup;
    }
};

TEST(SetupHook, HookListsRunInRegistrationOrder) {
    SchedulerOff scheduler_off;
    for (bool degraded : {false, true}) {
        ScopedHome home;
        if (degraded) {
            fs::create_directories(home.data_dir());
            std::ofstream(home.data_dir() / "farrowlune.db") << "not a database\n";
        }
        HookListsRestorer restore;
        LogCapture cap;
        std::vector<std::string> ran;
        auto& services = lib::startup_services();
        for (std::string name : {"db-1", "db-2", "db-3"}) {
            services.add_after_database([&ran, name](lib::App& app) {
                // The database state is registered before the hooks run.
                ran.push_back(name + (app.state().contains("ClipsState") ? "" : " without ClipsState"));
            });
        }
        for (std::string name : {"up-1", "up-2"}) {
            services.add_after_startup([&ran, &cap, name](lib::App& app) {
                bool completed = cap.count("Setup phase completed") == 1;
                ran.push_back(name + (completed && app.state().contains("AppExiting") ? "" : " too early"));
            });
        }
        platform::HeadlessPlatform platform([](const json&) {});
        lib::App app(platform);
        lib::ShellSteps steps;
        steps.window_step = [&](lib::App&) { ran.push_back("window"); };
        ASSERT_EQ(lib::run_setup(app, steps), std::nullopt);
        std::vector<std::string> expected =
            degraded ? std::vector<std::string>{"window"}
                     : std::vector<std::string>{"db-1", "db-2", "db-3", "window", "up-1", "up-2"};
        EXPECT_EQ(ran, expected) << (degraded ? "degraded" : "normal");
    }
}

TEST(ExitSequence, HttpServerIgnoringItsSignalIsAbandonedAfterOneSecond) {
    SchedulerOff scheduler_off;
    ScopedHome home;
    platform::HeadlessPlatform platform([](const json&) {});
    lib::App app(platform);
    ASSERT_EQ(lib::run_setup(app, lib::ShellSteps{}), std::nullopt);
    auto [tx, rx] = runtime::oneshot<bool>();
    auto stubborn = std::make_shared<runtime::Notify>();
    {
        auto slot = app.state().get<lib::HttpServerShutdown>();
        slot->sender.emplace(std::move(tx));
        auto handle = app.state().get<lib::HttpServerHandle>();
        // A server task that never looks at its shutdown signal.
        handle->handle = runtime::spawn_fn([stubborn]() -> runtime::Task<void> { co_await stubborn->notified(); });
    }
    LogCapture cap;
    lib::on_exit_requested(app);
    lib::on_exit(app);
    lib::on_exit(app);  // a second pass finds the slots empty
    EXPECT_TRUE(app.state().get<lib::AppExiting>()->get());
    EXPECT_EQ(cap.count("Sending shutdown signal to HTTP server..."), 1u);
    EXPECT_EQ(cap.count("Waiting for HTTP server task to finish (timeout: 1s)..."), 1u);
    EXPECT_EQ(cap.count(" WARN farrowlune: HTTP server task join timed out. Proceeding with cleanup."), 1u);
    stubborn->notify_one();
}

TEST(ExitSequence, ServerThatStopsIsJoinedGracefully) {
    SchedulerOff scheduler_off;
    ScopedHome home;
    platform::HeadlessPlatform platform([](const json&) {});
    lib::App app(platform);
    ASSERT_EQ(lib::run_setup(app, lib::ShellSteps{}), std::nullopt);
    auto [tx, rx] = runtime::oneshot<bool>();
    app.state().get<lib::HttpServerShutdown>()->sender.emplace(std::move(tx));
    app.state().get<lib::HttpServerHandle>()->handle =
        runtime::spawn_fn([rx = std::move(rx)]() mutable -> runtime::Task<void> {
            auto wait = rx.recv();
            co_await std::move(wait);
        });
    LogCapture cap;
    lib::on_exit(app);
    EXPECT_EQ(cap.count("HTTP server task joined gracefully."), 1u);
    EXPECT_EQ(cap.count("timed out"), 0u);
}

TEST(Driver, EdgeCasesOfTheCommandSurface) {
    ScopedHome home;
    auto r = run_driver({call("get_recent_logs", {{"lines", "5"}}), call("get_recent_logs", {{"lines", -1}}),
                         call("get_recent_logs", json::parse(R"({"lines": 5.0})")),
                         call("get_recent_logs", {{"lines", nullptr}}), call("Get_recent_logs"),
                         call("get_recent_logs "), call("get_clip", {{"clipId", 1}}),
                         {{"cmd", "is_dev_mode"}, {"id", 7}}},
                        home.env());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 8u) << r.out;
    EXPECT_EQ(replies[0]["err"], "invalid args `lines` for command `get_recent_logs`: invalid type: string, expected usize");
    EXPECT_EQ(replies[1]["err"],
              "invalid args `lines` for command `get_recent_logs`: invalid value: negative integer, expected usize");
    EXPECT_EQ(replies[2]["err"],
              "invalid args `lines` for command `get_recent_logs`: invalid type: floating point, expected usize");
    EXPECT_TRUE(replies[3]["ok"].is_array());
    EXPECT_EQ(replies[4], (json{{"err", "Command Get_recent_logs not found"}}));
    EXPECT_EQ(replies[5], (json{{"err", "Command get_recent_logs  not found"}}));
    EXPECT_EQ(replies[7], (json{{"ok", false}, {"id", 7}}));
}

TEST(Driver, CatalogueListing) {
    ScopedHome home;
    auto r = testing_support::run_process({FARROWLUNE_DRIVER, "--catalogue"}, home.env(), "");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    size_t lines = std::count(r.out.begin(), r.out.end(), '\n');
    EXPECT_EQ(lines, 192u);
    EXPECT_NE(r.out.find("get_recent_logs\tshell\tsync\thandler\n"), std::string::npos);
}

}  // namespace
