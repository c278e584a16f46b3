#include <gtest/gtest.h>

#include "menu/menu.h"
#include "platform/headless_platform.h"
#include "platform/window_fakes.h"
#include "support/test_env.h"

using nlohmann::json;

namespace {

TEST(ApplicationMenu, HasTheFiveMenusWithoutMacOnlyItems) {
    auto bar = menu::create_menu();
    std::vector<std::string> titles;
    for (const auto& m : bar) titles.push_back(m.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Farrowlune", "File", "Edit", "Window", "Help"}));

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
    for (const auto& m : bar)
        for (const auto& e : m.entries)
            if (e.kind == menu::EntryKind::Own && e.id != "settings") EXPECT_EQ(e.accelerator, "") << e.id;
}

class FailingOpen : public platform::HeadlessPlatform {
public:
    using HeadlessPlatform::HeadlessPlatform;
    util::Status open_with_system(const std::string&) override { return util::err("no handler"); }
};

TEST(ApplicationMenu, RoutesOwnItems) {
    testing_support::ScopedHome home;
    testing_support::FakeHost host;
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
    menu::handle_menu_event(app, "get_extension");
    menu::handle_menu_event(app, "unknown");
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], (json{{"event", "show-keyboard-shortcuts"}, {"payload", nullptr}}));
    EXPECT_EQ(out[1], (json{{"event", "replay-coach-tour"}, {"payload", nullptr}}));
    EXPECT_EQ(out[2], (json{{"opened", home.data_dir().string()}}));
    EXPECT_EQ(out[3], (json{{"opened", menu::kExtensionUrl}}));
    EXPECT_EQ(host.calls, std::vector<std::string>{}) << "the hidden main window stays hidden";

    FailingOpen failing([](const json&) {});
    lib::App failing_app(failing);
    testing_support::LogCapture logs;
    menu::handle_menu_event(failing_app, "send_feedback");
    EXPECT_TRUE(logs.contains("Failed to open menu URL"));
    EXPECT_TRUE(logs.contains("menu_id=\"send_feedback\""));
}

}  // namespace
