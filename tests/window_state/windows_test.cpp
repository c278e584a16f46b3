/*
 * Drives the functions that open windows against a FakeHost, which records each host call as a
 * line of text and keeps the windows it holds by label. ScopedHost puts the fake in place for the
 * length of a test, and ScopedHome gives the saved sizes a home of their own. The tests cover
 * creating, focusing and remaking windows, the settings route, and finally the command path
 * through a running main loop.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "lib/commands.h"
#include "lib/startup.h"
#include "platform/headless_platform.h"
#include "platform/window_fakes.h"
#include "support/test_env.h"
#include "window_state/windows.h"

using namespace window_state;
using testing_support::FakeHost;
using testing_support::ScopedHost;

namespace {

using Calls = std::vector<std::string>;

TEST(CreateOrFocusWindow, BuildsANewWindowAtTheSavedSize) {
    testing_support::ScopedHome home;
    FakeHost host;
    ScopedHost scoped(&host);
    open_log_viewer_window();
    // Without a saved record the window gets its default size and no move.
    EXPECT_EQ(host.calls, (Calls{"create /logs 800x600 logs", "focus logs"}));

    // The window has to be gone, or the second call would find it open and bring it forward
    // instead of creating it.
    host.windows.clear();
    host.calls.clear();
    save_state_labeled("logs", {100, 50, 100, 50, 640, 480, false, false});
    open_log_viewer_window();
    EXPECT_EQ(host.calls, (Calls{"create /logs 640x480 logs", "focus logs"}));
    EXPECT_EQ(host.windows["logs"].geometry.ops, (Calls{"move 100,50", "size 640x480"}));
}

TEST(CreateOrFocusWindow, BringsAnOpenWindowForwardAndRemakesAClosedOne) {
    testing_support::ScopedHome home;
    FakeHost host;
    ScopedHost scoped(&host);

    // Hidden but minimized still counts as open, so it is shown and restored. Hidden and not
    // minimized, as further down, counts as closed: the old one is destroyed and a new one made.
    host.add("statistics", /*visible=*/false, /*minimized=*/true);
    open_statistics_window();
    EXPECT_EQ(host.calls, (Calls{"show statistics", "unminimize statistics", "focus statistics", "min 600x400 statistics"}));

    host.calls.clear();
    host.add("statistics", /*visible=*/false, /*minimized=*/false);
    open_statistics_window();
    EXPECT_EQ(host.calls, (Calls{"destroy statistics", "create /statistics 900x700 statistics", "focus statistics"}));

    host.calls.clear();
    // If visibility cannot be read, the window may still be in use, so nothing is done to it and a
    // warning is logged.
    host.visibility_error = "gone";
    testing_support::LogCapture logs;
    open_statistics_window();
    EXPECT_TRUE(host.calls.empty());
    EXPECT_TRUE(logs.contains("Failed to check window visibility; skipping destroy"));
}

TEST(SettingsWindow, RouteValuesArePercentEncoded) {
    EXPECT_EQ(settings_route(std::nullopt, std::nullopt), "/settings");
    EXPECT_EQ(settings_route("providers", std::nullopt), "/settings?tab=providers");
    EXPECT_EQ(settings_route(std::nullopt, "active"), "/settings?expand=active");
    // Encoding keeps &, = and # from splitting the query; a space becomes %20, not a plus sign. In
    // the next line ü becomes its two UTF-8 bytes, and -._~ stay as they are.
    EXPECT_EQ(settings_route("a b&c=d", "x/y#z"), "/settings?tab=a%20b%26c%3Dd&expand=x%2Fy%23z");
    EXPECT_EQ(settings_route("ü", "-._~"), "/settings?tab=%C3%BC&expand=-._~");
}

TEST(SettingsWindow, NavigatesAnOpenWindowOnlyWhenGivenParameters) {
    testing_support::ScopedHome home;
    FakeHost host;
    ScopedHost scoped(&host);
    host.add("settings");

    open_settings_window(std::nullopt, std::nullopt);
    EXPECT_TRUE(host.scripts.empty());

    // The quote in this value would end a JavaScript string in single quotes. It is
    // percent-encoded in the route and stands inside a double-quoted JSON string in the event
    // detail.
    open_settings_window("providers", "');alert(1);//");
    ASSERT_EQ(host.scripts.size(), 1u);
    EXPECT_EQ(host.scripts[0].second,
              "window.history.replaceState(window.history.state, '', "
              "\"/settings?tab=providers&expand=%27%29%3Balert%281%29%3B%2F%2F\");\n"
              "window.dispatchEvent(new CustomEvent('farrowlune-settings-navigation', { detail: "
              "{\"expand\":\"');alert(1);//\",\"tab\":\"providers\"} }));");
    EXPECT_EQ(host.calls.back(), "min 640x400 settings");

    // A window that has to be created receives the values in its first route, so no script is
    // needed.
    host.windows.clear();
    host.scripts.clear();
    open_settings_window("providers", "active");
    EXPECT_TRUE(host.scripts.empty());
    EXPECT_EQ(host.windows["settings"].route, "/settings?tab=providers&expand=active");
    EXPECT_EQ(host.windows["settings"].width, 1000);
}

// The commands hand the window work to the main thread and reply after it.
TEST(WindowCommands, RunOnTheMainThreadAndReplyNull) {
    testing_support::ScopedHome home;
    lib::ipc_builder();
    FakeHost host;
    ScopedHost scoped(&host);
    platform::HeadlessPlatform platform([](const nlohmann::json&) {});
    lib::App app(platform);
    std::thread main_loop([&] { platform.run_main_loop(); });

    std::mutex mu;
    std::condition_variable cv;
    std::vector<lib::Reply> replies;
    auto call = [&](const char* name, nlohmann::json args) {
        // The reply may arrive on another thread, so the callback stores it under the mutex before
        // it wakes the waiter.
        ASSERT_TRUE(lib::CommandTable::instance().dispatch(app, name, std::move(args), "main", [&](lib::Reply r) {
            std::lock_guard lk(mu);
            replies.push_back(std::move(r));
            cv.notify_all();
        }));
        std::unique_lock lk(mu);
        size_t before = replies.size();
        (void)before;
        // The condition is tested before sleeping, so a reply that came first is not missed.
        cv.wait_for(lk, std::chrono::seconds(30), [&] { return !replies.empty(); });
    };
    call("open_settings_window", {{"tab", "general"}, {"expand", nullptr}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].ok);
    EXPECT_TRUE(replies[0].value.is_null());
    // The loop must be told to end before the join, or the join would not return. After it the
    // main loop no longer touches host, which can then be read without a lock.
    platform.request_exit(0);
    main_loop.join();
    EXPECT_EQ(host.windows["settings"].route, "/settings?tab=general");
}

}  // namespace
