// The reading statistics over a real library file: activity, growth per day
// and week, the overall counts and the Read Later topics; the local days
// through farrowlune-driver in two time zones.
#include <gtest/gtest.h>

#include "clips/clip_fixture.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
using testing_support::call;

// Gives each test its own library. `commands` is built from lib.state, so `lib` has to be declared
// first: members are constructed in declaration order and destroyed in reverse.
class ReadingStats : public ::testing::Test {
protected:
    // `modifiers` is SQL text that starts with its own comma, such as ", '-30 days'". It is placed
    // after 'localtime', so the shift is applied to the local date and not to the UTC one.
    std::string local(const std::string& modifiers) { return lib.scalar<std::string>("SELECT date('now', 'localtime'" + modifiers + ")"); }
    // The time comes from SQLite's clock, the same one local() uses, so the row times and the
    // expected dates agree.
    int64_t now() { return lib.scalar<int64_t>("SELECT unixepoch('now')"); }
    // Returns the whole reply, with its "ok" or "err" key still around the periods.
    json growth(json args) { return commands.call("get_consumption_growth", std::move(args)); }
    clip_test::Library lib;
    clip_test::Commands commands{lib.state};
};

// Even without clips the growth reply holds one period, the current day or week, with all counts
// at zero. The other lists are empty.
TEST_F(ReadingStats, AnEmptyLibrary) {
    EXPECT_EQ(commands.call("get_reading_activity"), json::parse(R"({"ok":[]})"));
    EXPECT_EQ(commands.call("get_content_stats"), json::parse(R"({"ok":{"total_clips":0,"starred_clips":0,"archived_clips":0,"total_feeds":0,"unread_items":0}})"));
    EXPECT_EQ(commands.call("get_topic_distribution"), json::parse(R"({"ok":[]})"));
    json zero = {{"total_clips", 0}, {"total_archived", 0}, {"read_later", 0}, {"clips_added", 0}, {"archived_added", 0}, {"starred_added", 0}, {"total_starred", 0}};
    json daily = zero, weekly = zero;
    daily["week_end"] = local("");
    // 'weekday 0' moves forward to the next Sunday and leaves the date alone when today is a
    // Sunday, so this is the end of the current week.
    weekly["week_end"] = local(", 'weekday 0'");
    EXPECT_EQ(growth({{"interval", "day"}})["ok"], json::array({daily}));
    // With no arguments at all the interval falls back to weeks.
    EXPECT_EQ(growth(json::object())["ok"], json::array({weekly}));
}

// The totals in a period are running totals that include what came before the window, while the
// "added" fields count what happened inside that period. The two clips lie on either side of the
// 30-day window to tell these apart.
TEST_F(ReadingStats, GrowthPeriodsWindowsAndFlags) {
    const int64_t t = now();
    // Created 40 and 3 days ago; the older one starred 2 days ago, the
    // newer one archived and un-archived (no time left).
    lib.exec("INSERT INTO clips (id, url, title, created_at, updated_at, starred_at) VALUES (1, 'https://a.example/1', 'a', " +
             std::to_string(t - 40 * 86400) + ", 1, " + std::to_string(t - 2 * 86400) + ")");
    lib.exec("INSERT INTO clips (id, url, title, created_at, updated_at) VALUES (2, 'https://a.example/2', 'b', " + std::to_string(t - 3 * 86400) + ", 1)");
    auto days30 = growth({{"days", 30}, {"interval", "day"}})["ok"];
    // The window takes in both ends: today and the 30 days before it make 31 periods.
    ASSERT_EQ(days30.size(), 31u);
    EXPECT_EQ(days30.front()["week_end"], local(", '-30 days'"));
    EXPECT_EQ(days30.back()["week_end"], local(""));
    // The clip from 40 days ago is already in the total on the first day. The one from 3 days ago
    // joins later, so the last day shows 2.
    EXPECT_EQ(days30.front()["total_clips"], 1);
    EXPECT_EQ(days30.back()["total_clips"], 2);
    EXPECT_EQ(days30.back()["total_starred"], 1);
    EXPECT_EQ(days30.back()["total_archived"], 0);
    // Neither clip has an archive time, so both count as read later; the star on the older one
    // does not take it out.
    EXPECT_EQ(days30.back()["read_later"], 2);
    // Summing over the periods checks that an event lands in exactly one of them. The star from 2
    // days ago counts although its clip was created before the window.
    int64_t starred_added = 0, clips_added = 0;
    for (const auto& p : days30) {
        starred_added += p["starred_added"].get<int64_t>();
        clips_added += p["clips_added"].get<int64_t>();
    }
    EXPECT_EQ(starred_added, 1);
    EXPECT_EQ(clips_added, 1);  // the older clip came before the window
    // 0 and -5 read as 1; a huge count is cut rather than emptying the reply.
    auto one = growth({{"days", 1}, {"interval", "day"}});
    EXPECT_EQ(growth({{"days", 0}, {"interval", "day"}}), one);
    EXPECT_EQ(growth({{"days", -5}, {"interval", "day"}}), one);
    // One day back plus today makes two periods.
    EXPECT_EQ(one["ok"].size(), 2u);
    auto huge = growth({{"days", 1000000000000LL}, {"interval", "day"}})["ok"];
    // The cut falls at the oldest clip: 40 days ago up to today is 41 periods.
    EXPECT_EQ(huge.size(), 41u);
    // Only "day" is daily: the rest are weeks ending on Sundays.
    for (json interval : {json("Day"), json(""), json("week"), json(nullptr)}) {
        auto weeks = growth({{"interval", interval}})["ok"];
        // Forty days are five weeks and five days, which touch six or seven calendar weeks
        // depending on today's weekday. Daily periods would also pass this size check; the Sunday
        // check below is what rules them out.
        ASSERT_GE(weeks.size(), 6u) << interval;
        for (const auto& w : weeks)
            EXPECT_EQ(lib.scalar<std::string>("SELECT strftime('%w', ?1)", w["week_end"].get<std::string>()), "0") << interval;
        EXPECT_EQ(weeks.back()["total_clips"], 2);
    }
}

// Five items differ in age, read flag and publication time so that just two of them can count as
// activity.
TEST_F(ReadingStats, ActivityCountsReadItemsOnTheirPublicationDay) {
    const int64_t t = now();
    lib.exec("INSERT INTO feeds (id, url, created_at) VALUES (1, 'https://feed.example/rss', 1)");
    // An absent `published` is written as NULL. fetched_at is fixed at 1, so a count based on the
    // fetch time would put the items in 1970 and fail the date check.
    auto item = [&](int id, std::optional<int64_t> published, int read) {
        lib.exec("INSERT INTO feed_items (id, feed_id, guid, url, title, fetched_at, is_read, published_at) VALUES (" + std::to_string(id) +
                 ", 1, 'g" + std::to_string(id) + "', 'https://feed.example/" + std::to_string(id) + "', 'x', 1, " + std::to_string(read) +
                 ", " + (published ? std::to_string(*published) : std::string("NULL")) + ")");
    };
    // Items 1 and 2 share a day and give the count of 2. Item 3 is too old at 91 days, item 4 has
    // no publication time and item 5 is unread.
    item(1, t - 40 * 86400, 1);
    item(2, t - 40 * 86400, 1);
    item(3, t - 91 * 86400, 1);
    item(4, std::nullopt, 1);
    item(5, t - 86400, 0);
    auto r = commands.call("get_reading_activity")["ok"];
    ASSERT_EQ(r.size(), 1u);
    // The expected day is worked out from the publication time in local time, with the time bound
    // as ?1.
    EXPECT_EQ(r[0]["date"], lib.scalar<std::string>("SELECT date(?1, 'unixepoch', 'localtime')", t - 40 * 86400));
    EXPECT_EQ(r[0]["count"], 2);
    EXPECT_EQ(commands.call("get_content_stats")["ok"]["unread_items"], 1);
    EXPECT_EQ(commands.call("get_content_stats")["ok"]["total_feeds"], 1);
    // A count that fails is 0; the others stand.
    lib.exec("INSERT INTO clips (id, url, title, created_at, updated_at, archived_at) VALUES (1, 'https://a.example/1', 'a', 1, 1, 5)");
    // Without the table the unread count cannot be taken and reads 0, while the clip and feed
    // counts keep their real values. The clip added above has an archive time, hence
    // archived_clips 1.
    lib.exec("DROP TABLE feed_items");
    EXPECT_EQ(commands.call("get_content_stats"), json::parse(R"({"ok":{"total_clips":1,"starred_clips":0,"archived_clips":1,"total_feeds":1,"unread_items":0}})"));
}

// The command works on one stored clustering, the newest that is not a profile row. The rows are
// given rising times so that each later one takes over.
TEST_F(ReadingStats, TopicsOfTheNewestReadLaterClustering) {
    // Storing under an existing key replaces that row. The database lock ends with the lambda, so
    // it is released before the next command is called.
    auto store = [&](const std::string& key, const std::string& clusters, int64_t at) {
        auto db = lib.state.lock();
        auto r = db->execute("INSERT OR REPLACE INTO cluster_structure_cache (fingerprint, clusters_json, noise_json, created_at) VALUES (?1, ?2, '[]', ?3)",
                             key, clusters, at);
        ASSERT_TRUE(r.ok()) << r.error();
    };
    // The clusters cover the accepted shapes: a missing label becomes "Unknown", a missing emoji
    // null, and an array is read by position as label, emoji and items. Clusters c3 and c4, with
    // an empty or absent item list, are left out.
    store("abc", R"([{"id":"c0","label":"Space","emoji":"Rocket","description":"d","itemIds":[1,2]},)"
                 R"({"id":"c1","emoji":"Leaf","itemIds":[3,4,5]},{"id":"c2","label":"Cooking","itemIds":[6,7]},)"
                 R"({"id":"c3","label":"Empty","itemIds":[]},{"id":"c4","label":"None"},["Positional",null,[8,9]]])",
          100);
    // Larger topics come first. The three with two items keep their stored order, Space, Cooking,
    // Positional.
    const json want = json::parse(R"({"ok":[{"label":"Unknown","count":3,"emoji":"Leaf"},{"label":"Space","count":2,"emoji":"Rocket"},)"
                                  R"({"label":"Cooking","count":2,"emoji":null},{"label":"Positional","count":2,"emoji":null}]})");
    EXPECT_EQ(commands.call("get_topic_distribution"), want);
    // A newer profile row is another clustering: nothing changes.
    store("user_signals_" + std::string(64, 'f'), R"([{"id":"p","label":"Profile","itemIds":[1,2,3,4,5,6,7,8,9]}])", 200);
    EXPECT_EQ(commands.call("get_topic_distribution"), want);
    // At time 300 this row is the newest, and its bad text must give an error. The command does
    // not fall back to the readable row "abc".
    store("def", "not json", 300);
    EXPECT_TRUE(commands.call("get_topic_distribution").contains("err"));
    // The repeated key has to be noticed while the text is read, since an ordinary JSON object
    // would keep a single value for it.
    store("def", R"([{"label":"A","label":"B","itemIds":[1]}])", 300);
    EXPECT_EQ(commands.call("get_topic_distribution"), json::parse(R"({"err":"duplicate field `label`"})"));
    // A label of the wrong type is an error, unlike a missing one, which is named "Unknown".
    store("def", R"([{"label":5,"itemIds":[1]}])", 300);
    EXPECT_EQ(commands.call("get_topic_distribution"), json::parse(R"({"err":"invalid type for `label`: integer, expected a string"})"));
}

// As the zone belongs to the process, each case runs the driver with its own TZ and its own home.
TEST(ReadingStatsDriver, GrowthFollowsTheLocalDays) {
    // 2026-03-10 06:30 and 07:30 UTC: two days in Los Angeles (23:30 on the
    // 9th, 00:30 on the 10th), one in Tokyo.
    for (auto [tz, first_day, first_count] : {std::tuple{"America/Los_Angeles", "2026-03-09", 1}, std::tuple{"Asia/Tokyo", "2026-03-10", 2}}) {
        testing_support::ScopedHome home;
        auto env = home.env();
        env["TZ"] = tz;
        // Creates the library file and its tables, which the insert below needs.
        ASSERT_EQ(testing_support::run_driver({call("get_startup_mode")}, env).exit_code, 0);
        {
            auto conn = clips::db::Connection::open((home.data_dir() / "farrowlune.db").string(), clips::db::Connection::default_open_flags());
            ASSERT_TRUE(conn.ok()) << conn.error();
            ASSERT_TRUE(conn->execute_batch("INSERT INTO clips (id, url, title, created_at, updated_at) VALUES "
                                            "(1, 'https://a.example/1', 'a', 1773124200, 1), (2, 'https://a.example/2', 'b', 1773127800, 1)")
                            .ok());
        }
        // With `days` null the periods start at the oldest clip, so periods[0] is the local day of
        // the first one.
        auto r = testing_support::run_driver({call("get_consumption_growth", {{"days", nullptr}, {"interval", "day"}})}, env);
        auto replies = r.replies();
        ASSERT_EQ(replies.size(), 1u) << r.err;
        const json& periods = replies[0]["ok"];
        ASSERT_GE(periods.size(), 2u) << tz;
        EXPECT_EQ(periods[0]["week_end"], first_day) << tz;
        EXPECT_EQ(periods[0]["clips_added"], first_count) << tz;
        // In Los Angeles the second period is the 10th, where the second clip joins. In Tokyo it
        // is the 11th with nothing new, and the running total stays at 2.
        EXPECT_EQ(periods[1]["total_clips"], 2) << tz;
    }
}

}  // namespace
