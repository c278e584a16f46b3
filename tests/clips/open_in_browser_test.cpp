// Opening clips and links from a clip through farrowlune-driver, against a
// real library file and fake browsers on a test PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "clips/db/clips_state.h"
#include "config/app_config.h"
#include "config/settings_fixture.h"
#include "support/fake_programs.h"
#include "support/test_env.h"

namespace {

using clips::db::ClipsState;
using nlohmann::json;
using settings_test::write_file;
using testing_support::call;
using testing_support::FakePrograms;
namespace fs = std::filesystem;

// Runs the clip-opening calls in the driver and checks both its replies and the command lines that
// the fake browsers recorded. The fixture seeds a library with two clips, the second pending
// deletion. use_browser writes the settings the driver works from, so it has to come before
// run_driver. env points the driver at the test home and the fakes, and sorted_calls then collects
// what was started. clip_rows, taken before and after, shows whether opening altered the clips
// table.
class OpenClip : public ::testing::Test {
protected:
    OpenClip() {
        // The key "Profile 1" is what the tests select and expect in --profile-directory; "Work"
        // is only the name stored under it.
        write_file(home.home() / ".config/google-chrome/Local State",
                   json{{"profile", {{"info_cache", {{"Profile 1", {{"name", "Work"}}}}}}}}.dump());
        for (const char* name : {"google-chrome-stable", "xdg-open"}) fakes.add(name);
        fs::create_directories(home.data_dir());
        auto opened = ClipsState::open_at(home.data_dir() / "farrowlune.db");
        // std::get throws if the open gave an error instead of a state, so a test cannot go on
        // without its library.
        state = std::get<ClipsState>(std::move(opened));
        auto db = state->lock();
        // Opening a library finalises expired deletions, so the expiry lies an hour ahead to keep
        // clip 2 present and pending throughout the test.
        int64_t later = clips::db::now_unix_secs() + 3600;
        EXPECT_TRUE(db->execute("INSERT INTO clips (id, url, title, created_at, updated_at, reading_paragraph_index) VALUES "
                                "(1, 'https://news.example/story?utm_source=feed&id=7#comments', 'Story', 100, 200, 3), "
                                "(2, 'https://pending.example/going', 'Going', 100, 300, NULL)")
                        .ok());
        EXPECT_TRUE(db->execute("INSERT INTO pending_clip_deletions (clip_id, requested_at, expires_at) VALUES (2, ?1, ?1)", later)
                        .ok());
    }

    void use_browser(const std::string& selection, const std::optional<std::string>& profile) {
        config::AppConfig c;
        c.browser_selection = selection;
        c.browser_profile = profile;
        write_file(home.data_dir() / "settings.json", json{{"appConfig", json(config::app_config_to_json(c))}}.dump());
    }
    std::map<std::string, std::string> env() const {
        auto e = home.env();
        // Overwrites PATH instead of extending it, so a real browser installed on the machine is
        // not found through it.
        e["PATH"] = fakes.bin().string();
        return e;
    }
    std::string clip_rows() {
        auto db = state->lock();
        // SELECT * covers the whole row, and NULL stays apart from empty text: the reading index
        // is "3" for clip 1 and null for clip 2.
        auto rows = db->query_all("SELECT * FROM clips ORDER BY id", [](const clips::db::Statement& st) {
            json row = json::array();
            for (int i = 0; i < st.column_count(); ++i)
                row.push_back(st.column_is_null(i) ? json(nullptr) : json(st.column_text(i)));
            return row;
        });
        return rows.ok() ? json(*rows).dump() : rows.error();
    }
    std::vector<std::vector<std::string>> sorted_calls(size_t count) {
        auto calls = fakes.wait_for_calls(count);
        // Nothing more is coming: a stray start would land by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<std::vector<std::string>> out;
        // Reads the list again after the pause, so a call beyond count lands in the result and
        // breaks the comparison.
        for (const auto& c : fakes.calls()) {
            std::vector<std::string> argv;
            for (const auto& a : c) argv.push_back(a.get<std::string>());
            // The fakes sit under a temporary directory, so the program is compared by file name
            // alone.
            argv[0] = fs::path(argv[0]).filename().string();
            out.push_back(argv);
        }
        // Programs started close together may record in any order; callers compare with a sorted
        // list.
        std::sort(out.begin(), out.end());
        return out;
    }

    testing_support::ScopedHome home;
    testing_support::TempDir work;
    // Built from work.path(), so work has to be declared before it.
    FakePrograms fakes{work.path()};
    // Declared last and so destroyed first, before the home that holds its database file.
    std::optional<ClipsState> state;
};

TEST_F(OpenClip, OpensTheStoredAddressAndChangesNothing) {
    use_browser("chrome", "Profile 1");
    std::string before = clip_rows();
    auto r = testing_support::run_driver(
        {
            call("open_clip", {{"clipId", 999}}),
            call("open_clip", {{"clipId", 1}}),
            call("open_clip", {{"clipId", 2}}),
            call("open_url_with_clip_context", {{"clipId", 424242}, {"url", "https://elsewhere.example/x?y=1"}}),
            call("open_url_with_clip_context", {{"clipId", 1}, {"url", "javascript:alert(1)"}}),
        },
        env());
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 5u) << r.err;
    EXPECT_EQ(replies[0], json({{"err", "Clip not found: Query returned no rows"}}));
    EXPECT_EQ(replies[1], json({{"ok", nullptr}}));
    EXPECT_EQ(replies[2], json({{"ok", nullptr}}));  // pending deletion: still opens
    EXPECT_EQ(replies[3], json({{"ok", nullptr}}));  // no clip 424242: the id takes no part
    EXPECT_EQ(replies[4], json({{"err", "Failed to open URL: unsupported URL scheme"}}));

    // The "--" ends the options, so whatever address follows cannot be taken for a browser switch.
    const std::vector<std::string> prefix{"google-chrome-stable", "--profile-directory=Profile 1", "--"};
    auto with = [&](const std::string& url) {
        auto v = prefix;
        v.push_back(url);
        return v;
    };
    std::vector<std::vector<std::string>> want{with("https://elsewhere.example/x?y=1"),
                                               with("https://news.example/story?utm_source=feed&id=7#comments"),
                                               with("https://pending.example/going")};
    std::sort(want.begin(), want.end());
    // Five requests but three starts: the unknown clip 999 and the javascript address must not
    // reach a browser.
    EXPECT_EQ(sorted_calls(3), want);
    EXPECT_EQ(clip_rows(), before);
}

// The profile is stored in the settings, yet xdg-open gets the address as its sole argument.
TEST_F(OpenClip, DefaultSelectionIgnoresTheProfile) {
    use_browser("default", "Profile 1");
    auto r = testing_support::run_driver({call("open_clip", {{"clipId", 1}})}, env());
    ASSERT_EQ(r.replies().size(), 1u) << r.err;
    EXPECT_EQ(r.replies()[0], json({{"ok", nullptr}}));
    EXPECT_EQ(sorted_calls(1), (std::vector<std::vector<std::string>>{
                                   {"xdg-open", "https://news.example/story?utm_source=feed&id=7#comments"}}));
}

TEST_F(OpenClip, ABrokenLibraryReadFailsWithItsText) {
    {
        // The inner block gives the connection back before the driver runs against the same file.
        auto db = state->lock();
        ASSERT_TRUE(db->execute_batch("ALTER TABLE clips RENAME COLUMN url TO address").ok());
    }
    use_browser("chrome", std::nullopt);
    auto r = testing_support::run_driver({call("open_clip", {{"clipId", 1}})}, env());
    ASSERT_EQ(r.replies().size(), 1u) << r.err;
    // The prefix is the same as for a missing clip; the database's own text after it tells the two
    // failures apart.
    EXPECT_EQ(r.replies()[0], json({{"err", "Clip not found: no such column: url"}}));
    EXPECT_TRUE(fakes.calls().empty());
}

}  // namespace
