// Read state through farrowlune-driver: single items, lists of any length,
// and "mark all as read" by scope, age, keyword and filter rules.
#include <gtest/gtest.h>

#include <ctime>
#include <limits>

#include "rss/feed_library.h"
#include "rss/read_state.h"
#include "support/test_env.h"

namespace {

using feed_library::ids_of;
using nlohmann::json;
using testing_support::call;

std::vector<std::string> event_lines(const testing_support::ProcessResult& r) {
    std::vector<std::string> out;
    for (const auto& e : r.events()) out.push_back(e["event"].get<std::string>() + " " + e["payload"].dump());
    return out;
}

TEST(ReadStateCommands, ItemsAndLists) {
    testing_support::ScopedHome home;
    {
        feed_library::Library lib(home.data_dir() / "farrowlune.db");
        int64_t feed = lib.feed("f");
        int64_t clip = lib.clip("https://clips.example/1", 0.5);
        for (int i = 1; i <= 6; ++i)
            lib.item({.feed_id = feed, .title = "t" + std::to_string(i), .fetched_at = i, .interest_score = 0.25,
                      .clip_id = i == 2 ? std::optional<int64_t>(clip) : std::nullopt});
    }
    json many = json::array();
    for (int64_t id = 40000; id >= 1; --id) many.push_back(id);
    auto r = testing_support::run_driver(
        {
            call("mark_feed_items_read", {{"itemIds", {5, 5, 999999}}}),
            call("mark_feed_items_read", {{"itemIds", json::array()}}),
            call("mark_feed_item_read", {{"itemId", 999}}),
            call("mark_feed_item_unread", {{"itemId", 1}}),
            call("mark_feed_item_read", {{"itemId", 2}}),
            call("get_all_feed_items", {{"args", {{"unreadOnly", true}}}}),
            call("mark_feed_items_read", {{"itemIds", many}}),
            call("get_feed_item_count", {{"unreadOnly", true}}),
            call("mark_feed_item_unread", {{"itemId", 3}}),
            call("get_all_feed_items", {{"args", {{"unreadOnly", true}}}}),
            call("get_all_feed_items", {{"args", json::object()}}),
        },
        home.env());
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 11u) << r.err;
    for (size_t i : {0u, 1u, 2u, 3u, 4u, 6u, 8u}) EXPECT_EQ(replies[i], json({{"ok", nullptr}})) << i;
    EXPECT_EQ(ids_of(replies[5]["ok"]), (std::vector<int64_t>{6, 4, 3, 1}));
    EXPECT_EQ(replies[7]["ok"], 0);
    EXPECT_EQ(ids_of(replies[9]["ok"]), std::vector<int64_t>{3});
    // Scores and clip links are not read state.
    for (const auto& item : replies[10]["ok"]) {
        if (item["id"] == 2) {
            EXPECT_EQ(item["clipId"], 1);
            EXPECT_EQ(item["clip"]["interestScore"], 0.5);
        } else {
            EXPECT_EQ(item["interestScore"], 0.25);
        }
    }
    std::vector<std::string> events = event_lines(r);
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0], R"(feed-items-read {"ids":[5,5,999999]})");
    EXPECT_EQ(events[1], R"(feed-item-read {"feedItemId":999})");
    EXPECT_EQ(events[2], R"(feed-item-unread {"feedItemId":1})");
    EXPECT_EQ(events[3], R"(feed-item-read {"feedItemId":2})");
    EXPECT_EQ(r.events()[4]["payload"]["ids"], many);
    EXPECT_EQ(events[5], R"(feed-item-unread {"feedItemId":3})");
    EXPECT_EQ(r.err.find("user-signals-changed"), std::string::npos);
}

TEST(ReadStateCommands, MarkAllByScopeAgeKeywordAndRules) {
    testing_support::ScopedHome home;
    const int64_t now = std::time(nullptr);
    const int64_t hour = 3600;
    {
        feed_library::Library lib(home.data_dir() / "farrowlune.db");
        lib.folder("one");
        lib.folder("two");
        int64_t folder = lib.folder("three");  // id 3
        int64_t in_folder = lib.feed("in folder", folder);
        int64_t other = lib.feed("other");
        lib.item({.feed_id = in_folder, .title = "a", .fetched_at = now});                              // 1
        lib.item({.feed_id = other, .title = "b", .fetched_at = now});                                  // 2
        lib.item({.feed_id = other, .title = "old", .published_at = now - 25 * hour, .fetched_at = now});  // 3
        lib.item({.feed_id = other, .title = "new", .published_at = now - 23 * hour, .fetched_at = now - 30 * hour});  // 4
        lib.item({.feed_id = other, .title = "undated old", .fetched_at = now - 25 * hour});            // 5
        lib.item({.feed_id = other, .title = "100% sure", .fetched_at = now});                          // 6
        lib.item({.feed_id = other, .title = "1000 sure", .fetched_at = now});                          // 7
        lib.item({.feed_id = other, .title = "sponsored", .fetched_at = now});                          // 8
        lib.exec("INSERT INTO feed_filter_rules (rule_type, pattern, created_at) VALUES ('exclude', 'sponsored', 1)");
    }
    auto unread = [] { return call("get_all_feed_items", {{"args", {{"unreadOnly", true}, {"filtersEnabled", false}}}}); };
    auto mark = [](json args) { return call("mark_all_feed_items_read", {{"args", args}}); };
    std::vector<json> reqs = {
        mark({{"folderId", 3}, {"feedId", 2}}),     // 0: the folder wins
        unread(),                                   // 1
        mark({{"olderThanSecs", 86400}}),           // 2: 3 and 5
        unread(),                                   // 3
        mark({{"query", "100%"}}),                  // 4: 6 only
        unread(),                                   // 5
        mark({{"query", "   "}, {"feedId", -1}}),  // 6: all the rules show
        unread(),                                   // 7
        mark({{"filtersEnabled", false}}),          // 8: the hidden one too
        unread(),                                   // 9
        mark(json::object()),                       // 10
        mark(json::array({nullptr, nullptr, "x", true, 5})),  // 11: the array form
    };
    auto r = testing_support::run_driver(reqs, home.env());
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), reqs.size()) << r.err;
    EXPECT_EQ(ids_of(replies[1]["ok"]), (std::vector<int64_t>{8, 7, 6, 2, 4, 3, 5}));
    EXPECT_EQ(ids_of(replies[3]["ok"]), (std::vector<int64_t>{8, 7, 6, 2, 4}));
    EXPECT_EQ(ids_of(replies[5]["ok"]), (std::vector<int64_t>{8, 7, 2, 4}));
    EXPECT_EQ(ids_of(replies[7]["ok"]), std::vector<int64_t>{8});
    EXPECT_EQ(replies[9]["ok"], json::array());
    for (size_t i : {0u, 2u, 4u, 6u, 8u, 10u, 11u}) EXPECT_EQ(replies[i], json({{"ok", nullptr}})) << i;

    std::vector<json> payloads;
    for (const auto& e : r.events()) {
        EXPECT_EQ(e["event"], "feed-all-read");
        payloads.push_back(e["payload"]);
    }
    ASSERT_EQ(payloads.size(), 7u);
    EXPECT_EQ(payloads[0], json::parse(R"({"feedId":2,"folderId":3,"query":null,"filtersEnabled":null,"olderThanSecs":null})"));
    EXPECT_EQ(payloads[5], json::parse(R"({"feedId":null,"folderId":null,"query":null,"filtersEnabled":null,"olderThanSecs":null})"));
    EXPECT_EQ(payloads[6], json::parse(R"({"feedId":null,"folderId":null,"query":"x","filtersEnabled":true,"olderThanSecs":5})"));
    // All five keys, in the record's order.
    EXPECT_NE(r.out.find(R"({"event":"feed-all-read","payload":{"feedId":2,"folderId":3,"query":null,"filtersEnabled":null,"olderThanSecs":null}})"),
              std::string::npos);
    EXPECT_EQ(r.err.find("user-signals-changed"), std::string::npos);
}

TEST(ReadStateCommands, RecordTexts) {
    feed_library::Library lib;
    feed_library::Commands cmd(lib);
    const std::string p = "invalid args `args` for command `mark_all_feed_items_read`: ";
    EXPECT_EQ(cmd.err("mark_all_feed_items_read", {{"args", json::array({1})}}),
              p + "invalid length 1, expected struct MarkAllReadArgs with 5 elements");
    EXPECT_EQ(cmd.err("mark_all_feed_items_read", {{"args", {{"olderThanSecs", "1"}}}}),
              p + "invalid type for `olderThanSecs`: string, expected i64");
    EXPECT_EQ(cmd.err("mark_feed_items_read", {{"itemIds", {1, "2"}}}),
              "invalid args `itemIds` for command `mark_feed_items_read`: invalid type: string, expected i64");
    rss::MarkAllReadArgs a;
    a.folder_id = 3;
    a.query = "say \"hi\"\n";
    a.filters_enabled = false;
    EXPECT_EQ(rss::debug_form(a),
              "MarkAllReadArgs { feed_id: None, folder_id: Some(3), query: Some(\"say \\\"hi\\\"\\n\"), "
              "filters_enabled: Some(false), older_than_secs: None }");
}

// The age bound is now minus olderThanSecs, saturating at the ends of the
// 64-bit range instead of wrapping round.
TEST(ReadStateCommands, AgeBoundSaturates) {
    feed_library::Library lib;
    int64_t feed = lib.feed("f");
    lib.item({.feed_id = feed, .title = "far future", .published_at = std::numeric_limits<int64_t>::max() - 1, .fetched_at = 1});
    lib.item({.feed_id = feed, .title = "epoch", .published_at = 0, .fetched_at = 1});
    auto unread = [&] { return lib.scalar<int64_t>("SELECT COUNT(*) FROM feed_items WHERE is_read = 0"); };
    auto db_mark = [&](int64_t older) {
        rss::MarkAllReadArgs a;
        a.older_than_secs = older;
        auto db = lib.state.lock();
        return rss::mark_all_feed_items_read_internal(*db, a, 1'800'000'000);
    };
    ASSERT_TRUE(db_mark(std::numeric_limits<int64_t>::max()).ok());
    EXPECT_EQ(unread(), 2);  // the bound is far before 1970
    ASSERT_TRUE(db_mark(std::numeric_limits<int64_t>::min()).ok());
    EXPECT_EQ(unread(), 0);  // the bound is the end of time
}

TEST(ReadStateCommands, StatementFailureText) {
    feed_library::Library lib;
    lib.exec("CREATE TRIGGER refuse BEFORE UPDATE ON feed_items BEGIN SELECT RAISE(ABORT, 'no writes'); END");
    int64_t feed = lib.feed("f");
    lib.item({.feed_id = feed, .title = "t", .fetched_at = 1});
    feed_library::Commands cmd(lib);
    EXPECT_EQ(cmd.err("mark_all_feed_items_read", {{"args", json::object()}}), "Failed to mark all as read: no writes");
    EXPECT_EQ(cmd.err("mark_feed_items_read", {{"itemIds", {1}}}), "no writes");
    EXPECT_EQ(cmd.err("mark_feed_item_read", {{"itemId", 1}}), "no writes");
    EXPECT_TRUE(cmd.events("feed-all-read").empty());
    EXPECT_TRUE(cmd.events("feed-items-read").empty());
    EXPECT_TRUE(cmd.events("feed-item-read").empty());
}

}  // namespace
