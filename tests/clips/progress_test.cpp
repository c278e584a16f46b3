// Reading progress, the summary-in-progress marks and the daily activity,
// through the real command table over a real library file (the activity
// under the time zones the tests set).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "clip_fixture.h"
#include "clips/crud.h"
#include "clips/mod.h"

namespace {

using clip_test::Library;
using nlohmann::json;

// Drives the progress, activity and summary-mark code and checks replies, events and stored rows
// against each other. ReadingProgress saves through the commands, then reads the clip's columns
// directly, so a wrong reply and a wrong row show up separately. The summary marks need no
// library, as they are kept per clip id outside it. The activity tests set the process's time zone
// through ScopedTz before the call, because the same timestamps fall on different days in
// different zones.
class ReadingProgress : public ::testing::Test {
protected:
    void SetUp() override { lib.insert_clip(1, "https://news.example/1"); }
    json progress(int64_t id) { return commands.call("get_reading_progress", {{"clipId", id}}); }
    json save(int64_t id, int64_t current, int64_t total) {
        return commands.call("save_reading_progress", {{"clipId", id}, {"currentIndex", current}, {"total", total}});
    }
    // Goes past the commands to the table itself, in the order current, deepest, total. A NULL
    // column stays null, so a cleared position differs from a stored 0.
    json stored() {
        json out = json::array();
        for (const char* col : {"reading_paragraph_index", "reading_max_index", "total_paragraphs"}) {
            auto v = lib.scalar<std::optional<int64_t>>(std::string("SELECT ") + col + " FROM clips WHERE id = 1");
            out.push_back(v ? json(*v) : json(nullptr));
        }
        return out;
    }
    static json event(int64_t id, int64_t current, int64_t max, int64_t total) {
        return {{"clipId", id}, {"currentIndex", current}, {"maxIndex", max}, {"total", total}};
    }

    Library lib;
    // Built from lib.state, so lib has to be declared first.
    clip_test::Commands commands{lib.state};
};

TEST_F(ReadingProgress, SavesKeepTheDeepestPositionWithinTheArticle) {
    struct Case {
        int64_t current, total;
        json stored;  // current, deepest, total
    };
    // The cases run in order on one clip and build on the row left by the one before. After 9 of
    // 10, saving 2 of 5 gives min(9, 5 - 1) = 4 as the deepest; 0 of 1 then cuts that to 0.
    // Reordering them changes the expected values.
    const std::vector<Case> cases = {
        {3, 10, {3, 3, 10}},
        {1, 10, {1, 3, 10}},
        {9, 10, {9, 9, 10}},
        {2, 5, {2, 4, 5}},  // a shorter article cuts the deepest position to its last paragraph
        {0, 1, {0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.current) + " of " + std::to_string(c.total));
        // Without this the comparison below would also see the events of earlier cases.
        commands.clear_events();
        EXPECT_EQ(save(1, c.current, c.total), json({{"ok", nullptr}}));
        EXPECT_EQ(stored(), c.stored);
        // The event carries the stored deepest position, not the one just sent: saving 1 of 10
        // after 3 announces a maxIndex of 3.
        EXPECT_EQ(commands.events("reading-progress-updated"),
                  std::vector<json>{event(1, c.current, c.stored[1].get<int64_t>(), c.total)});
        EXPECT_EQ(progress(1), json({{"ok", {{"currentIndex", c.stored[0]}, {"maxIndex", c.stored[1]}, {"total", c.total}}}}));
    }
    // Five saves later updated_at is still 100, so reading does not count as a change to the clip.
    EXPECT_EQ(lib.scalar<int64_t>("SELECT updated_at FROM clips WHERE id = 1"), 100);
}

TEST_F(ReadingProgress, RefusedReportsTouchNothing) {
    ASSERT_EQ(save(1, 3, 10), json({{"ok", nullptr}}));
    commands.clear_events();
    // The total is judged first: 0 of 0 is also outside the range but gets the message about the
    // total. The upper bound is exclusive, so with 10 paragraphs index 9 is the last one accepted.
    const std::vector<std::pair<std::pair<int64_t, int64_t>, std::string>> cases = {
        {{0, 0}, "total must be > 0"},
        {{0, -1}, "total must be > 0"},
        {{10, 10}, "currentIndex must be within [0, 10), got 10"},
        {{-1, 10}, "currentIndex must be within [0, 10), got -1"},
    };
    for (const auto& [args, text] : cases) EXPECT_EQ(save(1, args.first, args.second), json({{"err", text}}));
    // No clip: the statement returns no row.
    EXPECT_EQ(save(404, 1, 10), json({{"err", "Query returned no rows"}}));
    // The row from the opening save proves that a refusal happens before anything is written.
    EXPECT_EQ(stored(), json({3, 3, 10}));
    EXPECT_TRUE(commands.events("reading-progress-updated").empty());
}

TEST_F(ReadingProgress, ResetClearsButAnnouncesZeros) {
    ASSERT_EQ(save(1, 3, 10), json({{"ok", nullptr}}));
    commands.clear_events();
    EXPECT_EQ(commands.call("reset_reading_progress", {{"clipId", 1}}), json({{"ok", nullptr}}));
    // Unlike a save, a reset of an unknown clip succeeds and is announced as well.
    EXPECT_EQ(commands.call("reset_reading_progress", {{"clipId", 404}}), json({{"ok", nullptr}}));
    EXPECT_EQ(commands.events("reading-progress-updated"), (std::vector<json>{event(1, 0, 0, 0), event(404, 0, 0, 0)}));
    // Listeners are told 0 while readers get null, and a clip that does not exist reads the same
    // as one without progress.
    const json nulls = {{"ok", {{"currentIndex", nullptr}, {"maxIndex", nullptr}, {"total", nullptr}}}};
    EXPECT_EQ(progress(1), nulls);
    EXPECT_EQ(progress(404), nulls);
    json clip = commands.call("get_clip", {{"clipId", 1}})["ok"];
    EXPECT_TRUE(clip["readingParagraphIndex"].is_null() && clip["readingMaxIndex"].is_null() &&
                clip["totalParagraphs"].is_null());
}

// A start returns true only if the id is not already marked, so a caller that gets false must
// leave the work to the one running. Ending 71 frees 71 alone; 72 stays taken.
TEST(SummaryMarks, OneGenerationPerClip) {
    EXPECT_TRUE(clips::mark_summary_start(71));
    EXPECT_FALSE(clips::mark_summary_start(71));
    EXPECT_TRUE(clips::mark_summary_start(72));
    clips::mark_summary_end(71);
    EXPECT_TRUE(clips::mark_summary_start(71));
    EXPECT_FALSE(clips::mark_summary_start(72));
    // The marks outlive this test within the process, so they are released for whatever runs next.
    clips::mark_summary_end(71);
    clips::mark_summary_end(72);
    clips::mark_summary_end(73);  // never marked
}

// Sets TZ for the test's lifetime.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        // Copied into a string at once, as the pointer from getenv may not survive the setenv
        // below.
        if (const char* old = std::getenv("TZ")) m_old = old;
        setenv("TZ", tz, 1);
        // Makes the C library take up the new TZ; local time conversions could otherwise keep the
        // old zone.
        tzset();
    }
    ~ScopedTz() {
        if (m_old) setenv("TZ", m_old->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    // Empty when TZ was not set at all, in which case the destructor unsets it again.
    std::optional<std::string> m_old;
};

TEST(DailyActivity, LevelsDaysAndWhatCounts) {
    ScopedTz utc("UTC");
    Library lib;
    clip_test::Commands commands{lib.state};
    EXPECT_EQ(commands.call("get_daily_activity"), json({{"ok", json::array()}}));

    // Days 1 to 6 of January 2026 (UTC) with 2, 3, 5, 6, 9 and 10 clips.
    const int64_t jan1 = 1767225600;
    // The counts sit on both sides of the level limits: 3 to 5 clips give level 2, 6 to 9 level 3,
    // and 10 level 4.
    const std::vector<int> per_day = {2, 3, 5, 6, 9, 10};
    int64_t id = 0;
    for (size_t day = 0; day < per_day.size(); ++day)
        for (int i = 0; i < per_day[day]; ++i) {
            // Runs on across the days up to 35, clear of the ids 100 and 101 used below.
            ++id;
            // Clips of one day lie an hour apart from midnight, so even the tenth, at 09:00, stays
            // within its day.
            lib.exec("INSERT INTO clips (id, url, title, created_at, updated_at) VALUES (" + std::to_string(id) +
                     ", 'u" + std::to_string(id) + "', 't', " + std::to_string(jan1 + 86400 * int64_t(day) + 3600 * i) +
                     ", 1)");
        }
    // Not counted: an archived clip on day 1. Counted: one pending deletion
    // (day 1 then has 3).
    lib.exec("INSERT INTO clips (id, url, title, created_at, updated_at, archived_at) VALUES (100, 'a', 't', " +
             std::to_string(jan1) + ", 1, 1);"
             "INSERT INTO clips (id, url, title, created_at, updated_at) VALUES (101, 'p', 't', " +
             std::to_string(jan1 + 60) + ", 1);"
             "INSERT INTO pending_clip_deletions VALUES (101, 1, 99999999999);");
    // Day 1 has its 2 clips plus the pending one, which lifts it from level 1 to 2; the archived
    // clip would have made it 4.
    const json expected = json::array({
        {{"date", "2026-01-01"}, {"count", 3}, {"level", 2}},
        {{"date", "2026-01-02"}, {"count", 3}, {"level", 2}},
        {{"date", "2026-01-03"}, {"count", 5}, {"level", 2}},
        {{"date", "2026-01-04"}, {"count", 6}, {"level", 3}},
        {{"date", "2026-01-05"}, {"count", 9}, {"level", 3}},
        {{"date", "2026-01-06"}, {"count", 10}, {"level", 4}},
    });
    EXPECT_EQ(commands.call("get_daily_activity"), json({{"ok", expected}}));
    // Level 1 for 1-2; 2 was shown with the pending clip removed.
    lib.exec("DELETE FROM clips WHERE id = 101");
    EXPECT_EQ(commands.call("get_daily_activity")["ok"][0], json({{"date", "2026-01-01"}, {"count", 2}, {"level", 1}}));
}

TEST(DailyActivity, TheDayIsTheLocalOne) {
    Library lib;
    clip_test::Commands commands{lib.state};
    // 23:30 in Tokyo on 1 March 2026 is 14:30 UTC the same day; 00:30 on
    // 2 March in Tokyo is still 1 March in UTC.
    const int64_t tokyo_2330 = 1772375400;  // 2026-03-01T14:30:00Z
    // One hour after the other clip, which is enough to cross midnight in Tokyo but not in UTC.
    const int64_t tokyo_0030 = 1772379000;  // 2026-03-01T15:30:00Z
    lib.exec("INSERT INTO clips (id, url, title, created_at, updated_at) VALUES (1, 'a', 't', " +
             std::to_string(tokyo_2330) + ", 1), (2, 'b', 't', " + std::to_string(tokyo_0030) + ", 1)");
    {
        // The block restores the previous zone before the next one is set. The rows stay the same,
        // so only the zone at the time of the call can move the second clip to another day.
        ScopedTz tz("Asia/Tokyo");
        EXPECT_EQ(commands.call("get_daily_activity"),
                  json({{"ok", {{{"date", "2026-03-01"}, {"count", 1}, {"level", 1}},
                                {{"date", "2026-03-02"}, {"count", 1}, {"level", 1}}}}}));
    }
    {
        ScopedTz tz("UTC");
        EXPECT_EQ(commands.call("get_daily_activity"),
                  json({{"ok", {{{"date", "2026-03-01"}, {"count", 2}, {"level", 1}}}}}));
    }
    // The record's keys in their order.
    ScopedTz tz("UTC");
    // Compared as text because comparing json objects would not notice a different key order.
    EXPECT_EQ(clips::crud::to_json(clips::crud::ClipsDailyActivity{"2026-03-01", 2, 1}).dump(),
              R"({"date":"2026-03-01","count":2,"level":1})");
}

}  // namespace
