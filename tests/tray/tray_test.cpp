/*
 * Checks the tray's menu, icon pixels, event routing and visibility command without a desktop. A
 * fake window host records window calls as text, the headless platform hands emitted events to a
 * lambda, and FakeIcon keeps the visibility changes. Menu events go straight to the handler, while
 * visibility goes through the command table.
 */
#include <gtest/gtest.h>

#include "lib/commands.h"
#include "lib/managed.h"
#include "lib/startup.h"
#include "platform/headless_platform.h"
#include "platform/window_fakes.h"
#include "tray/tray.h"

using nlohmann::json;

namespace {

TEST(TrayMenu, ItemsAndGlyph) {
    auto items = tray::tray_menu_items();
    std::vector<std::string> ids, texts;
    for (const auto& i : items) {
        ids.push_back(i.id);
        texts.push_back(i.text);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"toggle", "settings", "logs", "", "quit"}));
    EXPECT_EQ(texts, (std::vector<std::string>{"Toggle Farrowlune", "Settings", "View Logs", "", "Quit"}));
    EXPECT_STREQ(tray::kTooltip, "Farrowlune - Quick knowledge search");
    auto px = tray::icon_rgba();
    ASSERT_EQ(px.size(), 32u * 32u * 4u);
    size_t opaque = 0;
    // The pixels take four bytes each with alpha last, so the indexes 3, 7, 11 and so on visit
    // every alpha value; px[3] is that of the first pixel.
    for (size_t i = 3; i < px.size(); i += 4) opaque += px[i] == 255;
    EXPECT_GT(opaque, 100u);
    EXPECT_EQ(px[3], 0) << "corners are transparent";
}

TEST(TrayMenu, RoutesItemsToTheMainWindowAndEvents) {
    // host and out are declared before the objects that refer to them, so they outlive those.
    testing_support::FakeHost host;
    testing_support::ScopedHost scoped(&host);
    std::vector<json> out;
    platform::HeadlessPlatform platform([&](const json& j) { out.push_back(j); });
    lib::App app(platform);

    tray::handle_tray_menu_event(app, "settings");
    EXPECT_TRUE(out.empty() && host.calls.empty()) << "without a main window nothing happens";

    host.add("main", /*visible=*/true);
    tray::handle_tray_menu_event(app, "toggle");
    EXPECT_FALSE(host.windows["main"].visible);
    tray::handle_tray_menu_event(app, "toggle");
    EXPECT_TRUE(host.windows["main"].visible);
    // One record covers both toggles: the first only hides, the second shows and then focuses.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"hide main", "show main", "focus main"}));

    host.calls.clear();
    // Set directly on the fake, so no call is recorded and the next check sees only what the
    // handler does.
    host.windows["main"].visible = false;
    tray::handle_tray_menu_event(app, "logs");
    EXPECT_TRUE(host.calls.empty()) << "View Logs leaves a hidden main window hidden";
    tray::handle_tray_menu_event(app, "settings");
    EXPECT_EQ(host.calls, (std::vector<std::string>{"show main", "focus main"}));
    // Exactly two events also proves that the toggles emitted none.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (json{{"event", "open-log-viewer"}, {"payload", nullptr}}));
    EXPECT_EQ(out[1], (json{{"event", "open-settings"}, {"payload", nullptr}}));
}

struct FakeIcon : tray::TrayIcon {
    std::vector<bool> changes;
    void set_visible(bool v) override { changes.push_back(v); }
    // Counts as shown until told otherwise; after that the last change decides.
    bool shown() const override { return changes.empty() || changes.back(); }
};

TEST(TrayVisibility, SetsTheStoredIconAndLogs) {
    lib::ipc_builder();
    platform::HeadlessPlatform platform([](const json&) {});
    lib::App app(platform);
    auto call = [&](json args) {
        std::optional<lib::Reply> reply;
        // The callback writes to a local variable, so the reply must arrive before dispatch
        // returns; otherwise the result is empty.
        EXPECT_TRUE(lib::CommandTable::instance().dispatch(app, "set_tray_visibility", std::move(args), "settings",
                                                           [&](lib::Reply r) { reply = std::move(r); }));
        return reply;
    };
    auto before = call({{"visible", true}});  // no TrayState yet
    ASSERT_TRUE(before && before->ok);

    auto slot = std::make_shared<lib::TrayState>();
    // The slot is managed while still without an icon. The test keeps a shared pointer to it, so
    // the icon set later reaches the command without registering again.
    app.state().manage(slot);
    EXPECT_TRUE(call({{"visible", false}})->value.is_null());  // no icon yet
    auto icon = std::make_shared<FakeIcon>();
    slot->icon = std::static_pointer_cast<void>(icon);

    testing_support::LogCapture logs;
    call({{"visible", false}});
    call({{"visible", true}});
    // Just two entries: the earlier calls came before the icon was stored and left no trace on it.
    EXPECT_EQ(icon->changes, (std::vector<bool>{false, true}));
    EXPECT_TRUE(logs.contains("Tray icon visibility set visible=false"));
    EXPECT_TRUE(logs.contains("Tray icon visibility set visible=true"));
}

}  // namespace
