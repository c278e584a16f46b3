/*
 * Checks the menu bar's contents and what choosing an entry leads to. One test reads the structure
 * that menu::create_menu returns; the others build a lib::App on a HeadlessPlatform whose callback
 * collects the emitted JSON, pass entry ids to menu::handle_menu_event and compare what was
 * collected. The routing test supplies its window through a fake host, while the help page test
 * puts a fake launcher on PATH and lets background tasks finish before it looks at the results.
 */
#include <gtest/gtest.h>

#include "menu/menu.h"
#include "platform/headless_platform.h"
#include "platform/window_fakes.h"
#include "support/app_drain.h"
#include "support/fake_programs.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

using nlohmann::json;

namespace {

TEST(ApplicationMenu, HasTheFiveMenusWithoutMacOnlyItems) {
    auto bar = menu::create_menu();
    std::vector<std::string> titles;
    for (const auto& m : bar) titles.push_back(m.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Farrowlune", "File", "Edit", "Window", "Help"}));

    // Flattens a menu to its entry ids, with "-" for a separator, so one comparison covers both
    // order and grouping.
    auto ids = [](const menu::Menu& m) {
        std::vector<std::string> out;
        for (const auto& e : m.entries) out.push_back(e.kind == menu::EntryKind::Separator ? "-" : e.id);
        return out;
    };
    EXPECT_EQ(ids(bar[0]), (std::vector<std::string>{"about", "-", "settings", "-", "hide", "-", "quit"}));
    EXPECT_EQ(ids(bar[1]), (std::vector<std::string>{"open_config_folder", "-", "close_window"}));
    EXPECT_EQ(ids(bar[3]), (std::vector<std::string>{"minimize", "maximize", "-", "fullscreen", "-", "log_viewer"}));
    EXPECT_EQ(ids(bar[4]), (std::vector<std::string>{"keyboard_shortcuts", "replay_tour", "-", "send_feedback", "-",
                                                     "get_extension", "get_obsidian_plugin"}));
    EXPECT_EQ(bar[0].entries[0].text, "About Farrowlune");
    EXPECT_EQ(bar[0].entries[2].text, "Settings...");
    EXPECT_EQ(bar[0].entries[2].accelerator, "<Primary>comma");
    // Settings is the one Own entry that may carry an accelerator. The loop also reaches the Edit
    // menu, whose ids are not compared above.
    for (const auto& m : bar)
        for (const auto& e : m.entries)
            if (e.kind == menu::EntryKind::Own && e.id != "settings") {
                EXPECT_EQ(e.accelerator, "") << e.id;
            }
}

TEST(ApplicationMenu, RoutesOwnItems) {
    testing_support::ScopedHome home;
    testing_support::FakeHost host;
    // The guard takes the host's address, so the host is declared first and destroyed after it.
    testing_support::ScopedHost scoped(&host);
    std::vector<json> out;
    platform::HeadlessPlatform platform([&](const json& j) { out.push_back(j); });
    lib::App app(platform);

    menu::handle_menu_event(app, "keyboard_shortcuts");
    menu::handle_menu_event(app, "replay_tour");
    EXPECT_TRUE(out.empty()) << "no main window: nothing is emitted";

    host.add("main", /*visible=*/false);
    menu::handle_menu_event(app, "keyboard_shortcuts");
    menu::handle_menu_event(app, "replay_tour");
    menu::handle_menu_event(app, "open_config_folder");
    menu::handle_menu_event(app, "unknown");
    // Four calls give three outputs because the unknown id yields none. Nothing was collected
    // before the window existed, so indexes 0 to 2 follow the order of the calls.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], (json{{"event", "show-keyboard-shortcuts"}, {"payload", nullptr}}));
    EXPECT_EQ(out[1], (json{{"event", "replay-coach-tour"}, {"payload", nullptr}}));
    EXPECT_EQ(out[2], (json{{"opened", home.data_dir().string()}}));
    EXPECT_EQ(host.calls, std::vector<std::string>{}) << "the hidden main window stays hidden";
}

// The Help menu's pages open with the desktop's default browser; when none
// takes the address, the window whose menu it was tells the user.
TEST(ApplicationMenu, HelpPagesReportWhenNoBrowserOpensThem) {
    testing_support::ScopedHome home;
    testing_support::TempDir work;
    testing_support::FakePrograms fakes(work.path());
    testing_support::ScopedEnv path("PATH", fakes.bin().string());
    // The exit code picks the branch: 0 expects silence, 3 and 4 expect one event. Codes and
    // windows differ between the failing cases, so a fixed value in either field would not pass.
    struct Case {
        const char* id;
        const char* url;
        int exit_code;
        const char* window;
    } cases[] = {
        {"get_extension", menu::kExtensionUrl, 0, "main"},
        {"send_feedback", menu::kFeedbackUrl, 3, "settings"},
        {"get_obsidian_plugin", menu::kObsidianPluginUrl, 4, "main"},
    };
    for (const auto& c : cases) {
        std::mutex mu;
        std::vector<json> out;
        platform::HeadlessPlatform platform([&](const json& j) {
            std::lock_guard lk(mu);
            out.push_back(j);
        });
        lib::App app(platform);
        testing_support::LogCapture logs;
        // Drops the calls recorded for the previous case; otherwise the wait below could be met by
        // an old call with the wrong address.
        fs::remove(work.path() / "calls.jsonl");
        fakes.add("xdg-open", {.exit_code = c.exit_code});
        menu::handle_menu_event(app, c.id, c.window);
        auto calls = fakes.wait_for_calls(1);
        ASSERT_EQ(calls.size(), 1u) << c.id;
        EXPECT_EQ(calls[0][1], c.url);
        // Draining comes before the lock: a task blocked on mu inside the callback could not
        // finish while this thread held it. An empty result also means something only once the
        // tasks are done.
        testing_support::drain_detached_tasks(app);
        std::lock_guard lk(mu);
        if (c.exit_code == 0) {
            EXPECT_TRUE(out.empty()) << c.id;
            EXPECT_FALSE(logs.contains("Failed to open menu URL"));
            continue;
        }
        ASSERT_EQ(out.size(), 1u) << c.id;
        EXPECT_EQ(out[0], (json{{"event", "open-url-failed"},
                                {"payload",
                                 {{"url", c.url},
                                  {"error", "Failed to open URL: xdg-open exited with " + std::to_string(c.exit_code)},
                                  {"windowLabel", c.window}}}}));
        EXPECT_TRUE(logs.contains("Failed to open menu URL"));
        EXPECT_TRUE(logs.contains(std::string("menu_id=\"") + c.id + "\""));
    }
}

}  // namespace
