// The flag, progress and activity commands as the front end meets them:
// the real core run headless by farrowlune-driver over a library file in a
// temporary home. Checks the wire text: alphabetical event payloads, the
// record key order, the replies and error texts.
#include <gtest/gtest.h>

#include "clips/db/connection.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
using testing_support::call;
using testing_support::lines_with;

// One driver process takes all fifteen calls in order, so each reply depends on what the calls
// before it left in the library. Replies are matched by position and events by a piece of their
// text, because both arrive on the same output.
TEST(FlagsDriver, FlagsProgressAndActivityOverTheWire) {
    testing_support::ScopedHome home;
    auto env = home.env();
    // The activity check expects a UTC date: 1767225600 is exactly midnight, so a zone west of UTC
    // would put the clip on 31 December 2025.
    env["TZ"] = "UTC";
    // The home starts empty, so this first run has to create the library file and its tables
    // before rows can be inserted directly.
    ASSERT_EQ(testing_support::run_driver({call("get_startup_mode")}, env).exit_code, 0);
    {
        // The enclosing braces end this connection before the second driver run opens the same
        // file.
        auto conn = clips::db::Connection::open((home.data_dir() / "farrowlune.db").string(),
                                                clips::db::Connection::default_open_flags());
        ASSERT_TRUE(conn.ok()) << conn.error();
        // Saved on 1 January 2026 (UTC), in Read Later.
        ASSERT_TRUE(conn->execute_batch("INSERT INTO clips (id, url, title, created_at, updated_at, read_later_at) VALUES "
                                        "(1, 'https://news.example/1', 'a', 1767225600, 1, 5), "
                                        "(2, 'https://news.example/2', 'b', 1767225700, 1, 6)")
                        .ok());
    }
    auto r = testing_support::run_driver(
        {
            call("toggle_starred", {{"clipId", 1}}),
            call("toggle_read_later", {{"clipId", 2}}),
            call("toggle_archived", {{"clipId", 404}}),
            call("archive_clips", {{"clipIds", {1, 1, 2}}}),
            call("get_starred_clips", {{"limit", nullptr}, {"offset", nullptr}}),
            call("get_read_later_clips", {{"limit", nullptr}, {"offset", nullptr}}),
            call("toggle_archived", {{"clipId", 1}}),
            call("get_starred_clips", {{"limit", 10}, {"offset", 0}}),
            call("toggle_clip_pin", {{"clipId", 1}}),
            call("save_reading_progress", {{"clipId", 1}, {"currentIndex", 3}, {"total", 10}}),
            call("save_reading_progress", {{"clipId", 1}, {"currentIndex", 10}, {"total", 10}}),
            call("get_reading_progress", {{"clipId", 1}}),
            call("reset_reading_progress", {{"clipId", 1}}),
            call("get_reading_progress", {{"clipId", 1}}),
            call("get_daily_activity"),
        },
        env);
    auto replies = r.replies();
    // The checks below index up to replies[12], so a short list must stop the test here; the
    // driver's error output then says why.
    ASSERT_EQ(replies.size(), 15u) << r.err;
    EXPECT_EQ(replies[0], json({{"ok", true}}));
    EXPECT_EQ(replies[1], json({{"ok", false}}));
    EXPECT_EQ(replies[2], json({{"err", "Query returned no rows"}}));
    EXPECT_EQ(replies[3], json({{"ok", {1}}}));  // 2 was archived by its toggle
    // Clip 1 is starred but was archived by the batch, and the starred list leaves archived clips
    // out.
    EXPECT_EQ(replies[4], json({{"ok", json::array()}}));
    EXPECT_EQ(replies[5], json({{"ok", json::array()}}));
    EXPECT_EQ(replies[6], json({{"ok", false}}));
    // Unarchiving brings clip 1 back into the list, which shows that its star survived the
    // archive.
    ASSERT_EQ(replies[7]["ok"].size(), 1u);
    EXPECT_EQ(replies[7]["ok"][0]["id"], 1);
    EXPECT_EQ(replies[8], json({{"ok", false}}));
    EXPECT_EQ(replies[9], json({{"ok", nullptr}}));
    // The upper bound is exclusive: with a total of 10 the last valid index is 9.
    EXPECT_EQ(replies[10], json({{"err", "currentIndex must be within [0, 10), got 10"}}));
    EXPECT_EQ(replies[12], json({{"ok", nullptr}}));

    // The wire text is compared here because parsing into json sorts the keys, which would hide
    // their order. The match stops before the value of starredAt, which comes from the real clock.
    auto starred = lines_with(r.out, "\"isStarred\"");
    ASSERT_EQ(starred.size(), 1u);
    EXPECT_NE(starred[0].find(R"({"event":"clip-updated","payload":{"archivedAt":null,"id":1,"isStarred":true,)"
                              R"("readLaterAt":5,"starredAt":)"),
              std::string::npos)
        << starred[0];
    // Clip 1 was sent twice in the batch but is announced once. Clip 2 reached the archive through
    // toggle_read_later, whose event carries isReadLater instead.
    EXPECT_EQ(lines_with(r.out, "\"isArchived\":true").size(), 1u);
    auto progress = lines_with(r.out, "\"reading-progress-updated\"");
    // Three calls could have sent this event, but the rejected save sends none.
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0], R"({"event":"reading-progress-updated","payload":{"clipId":1,"currentIndex":3,"maxIndex":3,"total":10}})");
    // A reset is announced with zeros, while reading the progress afterwards gives nulls.
    EXPECT_EQ(progress[1], R"({"event":"reading-progress-updated","payload":{"clipId":1,"currentIndex":0,"maxIndex":0,"total":0}})");
    auto read = lines_with(r.out, R"({"ok":{"currentIndex")");
    ASSERT_EQ(read.size(), 2u);
    // Still 3, so the rejected save of 10 changed nothing.
    EXPECT_EQ(read[0], R"({"ok":{"currentIndex":3,"maxIndex":3,"total":10}})");
    EXPECT_EQ(read[1], R"({"ok":{"currentIndex":null,"maxIndex":null,"total":null}})");
    // Clip 1 is back out of the archive; clip 2 stays archived.
    auto activity = lines_with(r.out, R"({"ok":[{"date")");
    // Both clips were saved on the same day, 100 seconds apart, yet the count is 1 because
    // archived clip 2 is left out.
    ASSERT_EQ(activity.size(), 1u);
    EXPECT_EQ(activity[0], R"({"ok":[{"date":"2026-01-01","count":1,"level":1}]})");
}

}  // namespace
