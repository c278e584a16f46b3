// A vault round trip through farrowlune-driver: export the Read Later list,
// edit a note in the folder, import the edit, and the watcher's restart.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "config/app_config.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
using testing_support::call;

// Two driver runs share one home folder, so the second finds the library and settings of the
// first. The home starts empty, which is why the added clip can be addressed as id 1.
TEST(VaultDriver, ExportEditImport) {
    testing_support::ScopedHome home;
    testing_support::TempDir vault;
    {
        config::AppConfig cfg;
        cfg.obsidian_export_path = vault.path().string();
        cfg.profile_recalc_debounce_secs = 3600;
        cfg.profile_recalc_max_wait_secs = 3600;
        // Saved before the first run, so the driver starts with the vault path in its settings.
        // Sync itself is left at its default, and the watcher restart answers that it is disabled.
        ASSERT_TRUE(config::save_app_config(cfg).ok());
    }
    auto first = testing_support::run_driver(
        {call("add_clip", {{"url", "https://example.org/tides"}, {"title", "Tides"}, {"markdown", "The Moon pulls the sea."},
                           {"ogImage", nullptr}, {"oembedUrl", nullptr}, {"publishedAt", nullptr}}),
         call("toggle_read_later", {{"clipId", 1}}),
         call("sync_inbox_to_obsidian_with_path", {{"exportPath", vault.path().string()}}),
         call("restart_obsidian_watcher")},
        home.env());
    auto replies = first.replies();
    ASSERT_EQ(replies.size(), 4u) << first.err;
    EXPECT_EQ(replies[2], (json{{"ok", {{"created", 1}, {"updated", 0}, {"deleted", 0}, {"errors", json::array()}}}}));
    EXPECT_EQ(replies[3], (json{{"ok", "Watcher stopped: sync disabled"}}));
    const auto note = vault.path() / "Tides (1).md";
    std::ifstream in(note);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    ASSERT_NE(text.find("starred: false"), std::string::npos) << text;
    // Moves the edit's file time past the export's, since only a later change counts as the
    // user's.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // 14 is the length of "starred: false". The text was read completely before this stream
    // empties the file.
    std::ofstream(note) << text.replace(text.find("starred: false"), 14, "starred: true");

    // A null exportPath falls back to the folder saved in the settings.
    auto second = testing_support::run_driver(
        {call("import_obsidian_changes_with_path", {{"exportPath", nullptr}}), call("get_clip", {{"clipId", 1}})}, home.env());
    replies = second.replies();
    ASSERT_EQ(replies.size(), 2u) << second.err;
    EXPECT_EQ(replies[0]["ok"]["starredCount"], 1) << replies[0];
    EXPECT_TRUE(replies[1]["ok"]["starredAt"].is_number());
    bool announced = false;
    // Other events may come with the import, so the list is searched for the one that reports the
    // star.
    for (const json& e : second.events())
        if (e["event"] == "clip-updated" && e["payload"]["isStarred"] == true) announced = true;
    EXPECT_TRUE(announced) << second.out;
}

}  // namespace
