// Retention of feed items on a real database file: the clean-up of old read
// items, the clearing of all items, and their commands' replies and events.
#include <gtest/gtest.h>

#include <limits>

#include "feed_core.h"
#include "rss/retention.h"

namespace {

using feed_core::FeedCore;
using nlohmann::json;

constexpr int64_t kDay = 86400;

class Retention : public ::testing::Test {
protected:
    Retention() {
        core.exec(
            "INSERT INTO feeds (id, url, created_at, last_fetched_at) VALUES (1, 'https://one.example/', 0, 5), "
            "(2, 'https://two.example/', 0, 5), (3, 'https://three.example/', 0, 5);"
            "INSERT INTO clips (id, url, title, created_at, updated_at) VALUES (1, 'https://clip.example/', 'c', 0, 0);");
    }
    // One item; published may be NULL (std::nullopt).
    void item(int64_t feed, const std::string& key, std::optional<int64_t> published, int64_t fetched, bool read,
              bool clipped = false) {
        m_sql += "INSERT INTO feed_items (feed_id, guid, url, title, published_at, fetched_at, is_read, clip_id) VALUES (" +
                 std::to_string(feed) + ", '" + key + "', 'https://items.example/" + key + "', '" + key + "', " +
                 (published ? std::to_string(*published) : "NULL") + ", " + std::to_string(fetched) + ", " +
                 (read ? "1" : "0") + ", " + (clipped ? "1" : "NULL") + ");";
    }
    void flush() {
        core.exec("BEGIN;" + m_sql + "COMMIT;");
        m_sql.clear();
    }
    bool exists(const std::string& key) {
        return core.scalar("SELECT COUNT(*) FROM feed_items WHERE guid = '" + key + "'") == 1;
    }

    FeedCore core;
    const int64_t now = clips::db::now_unix_secs();

private:
    std::string m_sql;
};

TEST_F(Retention, CleanUpKeepsWhatThePolicyKeeps) {
    // Feed 1: 1005 read, unclipped, dated items fetched today; the 5 oldest
    // by publication time go. Unread, clipped and undated items beside them
    // are neither counted nor deleted.
    for (int i = 0; i < 1005; ++i) item(1, "cap" + std::to_string(i), 10000 + i, now, true);
    for (int i = 0; i < 10; ++i) item(1, "unread" + std::to_string(i), 1 + i, now, false);
    item(1, "clipped", 1, now - 40 * kDay, true, true);
    item(1, "undated", std::nullopt, now - 40 * kDay, true);
    // Feed 2: a tie at the boundary of 1000 (same publication and fetch
    // time): the smaller id goes.
    for (int i = 0; i < 999; ++i) item(2, "tie-newer" + std::to_string(i), 20000 + i, now, true);
    item(2, "tie-first", 5000, now, true);
    item(2, "tie-second", 5000, now, true);
    // Feed 3: the age rule, judged by the fetch time.
    item(3, "old-read", now, now - 31 * kDay, true);
    item(3, "old-unread", now, now - 31 * kDay, false);
    item(3, "old-undated", std::nullopt, now - 31 * kDay, true);
    item(3, "old-clipped", now, now - 31 * kDay, true, true);
    item(3, "recent-read", 1, now - 29 * kDay, true);
    flush();
    core.exec("INSERT INTO feed_item_embeddings (feed_item_id, model, dim, vector, updated_at) "
              "SELECT id, 'm', 1, x'00000000', 0 FROM feed_items WHERE guid IN ('cap0', 'cap5', 'old-read', 'undated')");

    json reply = core.call("delete_old_read_feed_items");
    EXPECT_EQ(reply, json({{"ok", 5 + 1 + 1}}));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(exists("cap" + std::to_string(i))) << i;
    EXPECT_TRUE(exists("cap5"));
    EXPECT_EQ(core.scalar("SELECT COUNT(*) FROM feed_items WHERE feed_id = 1 AND guid LIKE 'cap%'"), 1000);
    EXPECT_EQ(core.scalar("SELECT COUNT(*) FROM feed_items WHERE guid LIKE 'unread%'"), 10);
    for (const char* kept : {"clipped", "undated", "tie-second", "old-unread", "old-undated", "old-clipped", "recent-read"})
        EXPECT_TRUE(exists(kept)) << kept;
    EXPECT_FALSE(exists("tie-first"));
    EXPECT_FALSE(exists("old-read"));
    // Embeddings go with their items; the clip stays.
    EXPECT_EQ(core.scalar("SELECT COUNT(*) FROM feed_item_embeddings"), 2);
    EXPECT_EQ(core.scalar("SELECT COUNT(*) FROM clips"), 1);
    EXPECT_EQ(core.events_named("feed-items-cleared").size(), 1u);

    // Nothing more to do: 0, and no event.
    EXPECT_EQ(core.call("delete_old_read_feed_items"), json({{"ok", 0}}));
    EXPECT_EQ(core.events_named("feed-items-cleared").size(), 1u);
}

TEST_F(Retention, CutOffAndLimits) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t now, days, cutoff;
    } cases[] = {
        {1000000, 1, 1000000 - kDay},
        {1000000, 0, 1000000},
        {1000000, -5, 1000000},
        {0, kMax, kMin},
        {kMin + 10, 1, kMin},
        {5, kMax / kDay + 1, kMin},
    };
    for (const auto& c : cases) EXPECT_EQ(rss::retention_cutoff(c.now, c.days), c.cutoff) << c.now << " " << c.days;

    item(1, "a", 1, now - 2 * kDay, true);
    item(1, "b", 2, now - 2 * kDay, true);
    item(1, "c", 3, now, true);
    flush();
    auto db = core.state.lock();
    // A retention beyond the clock's range deletes nothing by age; negative
    // days put the cut-off at now; a maximum below 1 applies the age rule alone.
    EXPECT_EQ(rss::cleanup_read_feed_items_internal(*db, now, kMax, 1).value_or(99), 2u);
    EXPECT_EQ(rss::cleanup_read_feed_items_internal(*db, now, -3, 0).value_or(99), 0u);
    EXPECT_EQ(rss::cleanup_read_feed_items_internal(*db, now + 1, -3, 0).value_or(99), 1u);
}

TEST_F(Retention, ClearAllItems) {
    EXPECT_EQ(core.call("clear_all_feed_items"), json({{"ok", nullptr}}));  // empty: still announced
    EXPECT_EQ(core.events_named("feed-items-cleared").size(), 1u);

    item(1, "a", 1, now, false);
    item(2, "b", std::nullopt, now, true, true);
    flush();
    core.exec("UPDATE feeds SET last_fetched_at = 5");
    // A reset of the fetch times that fails keeps every item: the two go together.
    core.exec("CREATE TRIGGER refuse_reset BEFORE UPDATE OF last_fetched_at ON feeds "
              "BEGIN SELECT RAISE(ABORT, 'reset refused'); END;");
    EXPECT_EQ(core.call("clear_all_feed_items"), json({{"err", "reset refused"}}));
    EXPECT_EQ(core.scalar("SELECT COUNT(*) FROM feed_items"), 2);
    EXPECT_EQ(core.scalar("SELECT COUNT(*) FROM feeds WHERE last_fetched_at = 5"), 3);
    EXPECT_EQ(core.events_named("feed-items-cleared").size(), 1u);

    core.exec("DROP TRIGGER refuse_reset");
    EXPECT_EQ(core.call("clear_all_feed_items"), json({{"ok", nullptr}}));
    EXPECT_EQ(core.scalar("SELECT COUNT(*) FROM feed_items"), 0);
    EXPECT_EQ(core.scalar("SELECT COUNT(*) FROM feeds WHERE last_fetched_at IS NULL"), 3);
    EXPECT_EQ(core.scalar("SELECT COUNT(*) FROM clips"), 1);
    EXPECT_EQ(core.events_named("feed-items-cleared").size(), 2u);
}

}  // namespace
