// What one view of feed items shows and counts: the filter table that the
// lists, the counts, the sidebar badges and "mark all as read" must agree
// on (through farrowlune-driver), and the argument defaults of the counts.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "rss/feed_library.h"
#include "support/test_env.h"

namespace {

using feed_library::ids_of;
using nlohmann::json;
using testing_support::call;

// Takes its argument by value, so the caller's list keeps its own order. It serves the one reply
// whose order is no part of the expectation, the keyword search; the lists are compared in the
// order they came.
std::vector<int64_t> sorted(std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Items: 1 "AI news" (no summary), 2 "Robotics 50% off", 3 "robotics" (no
// summary), 4 "plain" ("50 ways"), 5 "100_x" (read, no summary), 6 "1000x",
// 7 "AI deep dive" (read). Include "AI, robotics", exclude "50%": the view
// holds 1, 3, 7 and 4 ("plain" holds "ai": substrings, ASCII case ignored).
TEST(FilterTable, ListsCountsBadgesAndMarkAllAgree) {
    testing_support::ScopedHome home;
    {
        // The inner block ends the library's life before run_driver starts, so the driver finds
        // the finished rows in the file under home.data_dir().
        feed_library::Library lib(home.data_dir() / "farrowlune.db");
        // The two feeds get ids 1 and 2, which the expected JSON further down spells out as
        // numbers.
        int64_t a = lib.feed("A"), b = lib.feed("B");
        lib.item({.feed_id = a, .title = "AI news", .published_at = 70, .fetched_at = 70});
        lib.item({.feed_id = a, .title = "Robotics 50% off", .summary = "deal", .published_at = 60, .fetched_at = 60});
        lib.item({.feed_id = b, .title = "robotics", .published_at = 50, .fetched_at = 50});
        lib.item({.feed_id = b, .title = "plain", .summary = "50 ways", .published_at = 40, .fetched_at = 40});
        lib.item({.feed_id = a, .title = "100_x", .published_at = 30, .fetched_at = 30, .is_read = true});
        lib.item({.feed_id = b, .title = "1000x", .summary = "x", .published_at = 20, .fetched_at = 20});
        lib.item({.feed_id = b, .title = "AI deep dive", .summary = "s", .published_at = 10, .fetched_at = 10, .is_read = true});
        // One include pattern holds two terms split by a comma, and either is enough to let an
        // item in. Exclude wins over include: item 2 matches "robotics" but goes because of "50%".
        // Item 4 has "50 ways" and stays, which shows that the percent sign is plain text here and
        // not a wildcard.
        lib.exec("INSERT INTO feed_filter_rules (rule_type, pattern, created_at) VALUES ('include', 'AI, robotics', 1), "
                 "('exclude', '50%', 1)");
    }
    json off = {{"filtersEnabled", false}};
    // Replies come back by position, so a call put in the middle shifts the indexes below. Order
    // matters for call 11 too: it changes read state, so the calls before it see items 5 and 7
    // alone as read, and 12 and 13 look at what it did.
    auto r = testing_support::run_driver(
        {
            call("get_all_feed_items", {{"args", json::object()}}),                                 // 0
            call("get_all_feed_items", {{"args", off}}),                                            // 1
            call("get_feed_item_count"),                                                            // 2
            call("get_feed_item_count", off),                                                       // 3
            call("get_filtered_feed_counts"),                                                       // 4
            call("get_feed_item_counts_by_feed"),                                                   // 5
            call("get_all_feed_items", {{"args", {{"filtersEnabled", false}, {"query", "50%"}}}}),  // 6
            call("get_all_feed_items", {{"args", {{"filtersEnabled", false}, {"query", "_"}}}}),    // 7
            call("get_feed_item_count", {{"filtersEnabled", false}, {"query", " 50% "}}),           // 8
            call("get_all_feed_items", {{"args", {{"query", "50%"}}}}),                             // 9
            call("search_feed_items", {{"query", "robotics"}, {"searchMode", "keyword"}}),         // 10
            call("mark_all_feed_items_read", {{"args", json::object()}}),                           // 11
            call("get_all_feed_items", {{"args", {{"filtersEnabled", false}, {"unreadOnly", true}}}}),  // 12
            call("get_filtered_feed_counts"),                                                       // 13
        },
        home.env());
    auto replies = r.replies();
    // An ASSERT, because the lines below index up to 13. The driver's error output is printed when
    // the count is off.
    ASSERT_EQ(replies.size(), 14u) << r.err;
    // Newest first: items 1, 3, 4 and 7 were published at 70, 50, 40 and 10.
    EXPECT_EQ(ids_of(replies[0]["ok"]), (std::vector<int64_t>{1, 3, 4, 7}));
    EXPECT_EQ(ids_of(replies[1]["ok"]), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(replies[2]["ok"], 4);
    EXPECT_EQ(replies[3]["ok"], 7);
    json badges = replies[4]["ok"];
    // The badges are sorted here by feed id, so this check does not depend on the order they
    // arrive in.
    std::sort(badges.begin(), badges.end(), [](const json& x, const json& y) { return x["feedId"] < y["feedId"]; });
    // Badges count unread items of the view. Feed 2 shows 3, 4 and 7, but 7 is read, so its badge
    // is 2.
    EXPECT_EQ(badges, json::parse(R"([{"feedId":1,"count":1},{"feedId":2,"count":2}])"));
    // The counts per feed include read items unless told otherwise, so feed 2 has 3 here against 2
    // on its badge.
    EXPECT_EQ(replies[5]["ok"], json::parse(R"([{"feedId":1,"count":1},{"feedId":2,"count":3}])"));
    EXPECT_EQ(ids_of(replies[6]["ok"]), std::vector<int64_t>{2});
    // An underscore taken as a wildcard would match every title. As plain text it is in "100_x"
    // alone.
    EXPECT_EQ(ids_of(replies[7]["ok"]), std::vector<int64_t>{5});
    EXPECT_EQ(replies[8]["ok"], 1);
    // The query narrows the view and does not reach past it: item 2 is the only match for "50%",
    // and the rules hide it.
    EXPECT_EQ(replies[9]["ok"], json::array());
    // The keyword search does not apply the filter rules, so the excluded item 2 is found beside
    // item 3.
    EXPECT_EQ(sorted(ids_of(replies[10]["ok"])), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(replies[11]["ok"], nullptr);
    // Only what the view showed was marked.
    EXPECT_EQ(ids_of(replies[12]["ok"]), (std::vector<int64_t>{2, 6}));
    // Feeds with nothing unread in view are left out of the list instead of being given a count of
    // 0.
    EXPECT_EQ(replies[13]["ok"], json::array());
}

class CountDefaults : public ::testing::Test {
protected:
    CountDefaults() {
        // The three times tell which item answered: 100 is the unread one, 200 the read one, and
        // 300 the one the exclude rule hides. The first two are in a feed inside the folder, the
        // third in a feed outside it.
        folder = lib.folder("F");
        f1 = lib.feed("one", folder);
        f2 = lib.feed("two");
        lib.item({.feed_id = f1, .title = "unread", .published_at = 100, .fetched_at = 100});
        lib.item({.feed_id = f1, .title = "read", .published_at = 200, .fetched_at = 200, .is_read = true});
        lib.item({.feed_id = f2, .title = "hidden", .published_at = 300, .fetched_at = 300});
        lib.exec("INSERT INTO feed_filter_rules (rule_type, pattern, created_at) VALUES ('exclude', 'hidden', 1)");
    }
    feed_library::Library lib;
    // Built from lib, so it must stay declared after it.
    feed_library::Commands cmd{lib};
    int64_t folder = 0, f1 = 0, f2 = 0;
};

// unreadOnly is off by default for the view count and the counts per feed,
// on for the new-items count and the latest time; the rules apply unless
// filtersEnabled is false.
TEST_F(CountDefaults, AbsentArgumentsMeanWhatEachCommandSays) {
    // A feedId of 0 or -1 means no feed filter for the view count, but for the latest time and the
    // new-items count 0 is a feed that has no items. A folderId wins over a feedId: folder F with
    // feed two gives 2, the items of F.
    struct Case {
        const char* command;
        json args;
        // The start time is exclusive: with sinceTs 100 and read items included, only the item at
        // 200 counts, giving 1. A feed id given twice is counted once.
        json expected;
    } cases[] = {
        {"get_feed_item_count", {{"feedId", f1}}, 2},
        {"get_feed_item_count", json::object(), 2},
        {"get_feed_item_count", {{"filtersEnabled", false}}, 3},
        {"get_feed_item_count", {{"unreadOnly", true}}, 1},
        {"get_feed_item_count", {{"feedId", 0}}, 2},
        {"get_feed_item_count", {{"feedId", -1}, {"filtersEnabled", false}}, 3},
        {"get_feed_item_count", {{"folderId", folder}, {"feedId", f2}, {"filtersEnabled", false}}, 2},
        {"get_feed_item_count", {{"folderId", 999}, {"feedId", f2}}, 0},
        {"get_latest_feed_item_timestamp", {{"feedId", f1}}, 100},
        {"get_latest_feed_item_timestamp", {{"feedId", f1}, {"unreadOnly", false}}, 200},
        {"get_latest_feed_item_timestamp", json::object(), 100},
        {"get_latest_feed_item_timestamp", {{"filtersEnabled", false}}, 300},
        {"get_latest_feed_item_timestamp", {{"feedId", 0}}, 0},
        {"get_new_feed_items_count", {{"sinceTs", 50}}, 1},
        {"get_new_feed_items_count", {{"sinceTs", 50}, {"unreadOnly", false}}, 2},
        {"get_new_feed_items_count", {{"sinceTs", 100}, {"unreadOnly", false}}, 1},
        {"get_new_feed_items_count", {{"sinceTs", 200}, {"unreadOnly", false}, {"filtersEnabled", false}}, 1},
        {"get_new_feed_items_count", {{"sinceTs", 0}, {"feedId", 0}, {"filtersEnabled", false}}, 0},
        {"get_feed_item_counts_by_feed", json::object(), json::parse(R"([{"feedId":1,"count":2}])")},
        {"get_feed_item_counts_by_feed", {{"feedIds", {f2, f2, f1}}, {"filtersEnabled", false}},
         json::parse(R"([{"feedId":1,"count":2},{"feedId":2,"count":1}])")},
        {"get_feed_item_counts_by_feed", {{"feedIds", {f2, 9}}}, json::array()},
        {"get_feed_item_counts_by_feed", {{"unreadOnly", true}, {"query", "READ"}}, json::parse(R"([{"feedId":1,"count":1}])")},
        {"get_filtered_feed_counts", json::object(), json::parse(R"([{"feedId":1,"count":1}])")},
    };
    for (const auto& c : cases) EXPECT_EQ(cmd.ok(c.command, c.args), c.expected) << c.command << " " << c.args;
    // sinceTs has no default, so leaving it out is an error and not a count from time 0.
    EXPECT_EQ(cmd.err("get_new_feed_items_count", json::object()),
              "invalid args `sinceTs` for command `get_new_feed_items_count`: command get_new_feed_items_count missing "
              "required key sinceTs");
}

// Trace callback for SQLite; ctx is the address of the test's counter, handed over at
// registration.
int count_statements(unsigned, void* ctx, void*, void*) {
    ++*static_cast<int*>(ctx);
    return 0;
}

TEST_F(CountDefaults, FeedIdsWithoutARealIdRunNoStatement) {
    int statements = 0;
    {
        // The lock is held only for this block and is free again before the commands run.
        auto db = lib.state.lock();
        sqlite3_trace_v2(db->raw(), SQLITE_TRACE_STMT, count_statements, &statements);
    }
    // A list that was given but names no usable feed means "no feeds", unlike an absent list,
    // which means all of them.
    EXPECT_EQ(cmd.ok("get_feed_item_counts_by_feed", {{"feedIds", {0, -4}}}), json::array());
    EXPECT_EQ(cmd.ok("get_feed_item_counts_by_feed", {{"feedIds", json::array()}}), json::array());
    EXPECT_EQ(statements, 0);
    EXPECT_EQ(cmd.ok("get_feed_item_counts_by_feed", {{"feedIds", {0, f1}}}), json::parse(R"([{"feedId":1,"count":2}])"));
    // Shows that the trace was really attached, without which the zero above would prove nothing.
    EXPECT_GT(statements, 0);
    auto db = lib.state.lock();
    // The counter lives in this function while lib lives on in the fixture, so the callback has to
    // be taken off before the counter is gone.
    sqlite3_trace_v2(db->raw(), 0, nullptr, nullptr);
}

}  // namespace
