// The store step of feed fetches: writes queued behind a busy lock are
// stored together, and one feed's failure is its own.
#include <gtest/gtest.h>

#include "feed_core.h"
#include "rss/feed_write.h"

namespace {

using namespace std::chrono_literals;

// Builds small feed documents in memory, spawns one store per feed while the test itself holds the
// state lock, then lets go and checks each result, the write statistics and the stored rows. A
// trigger refuses the items of feed 4, so one failure sits among five successes. The lock must be
// taken before the first spawn and released before the waits, or the writes would have nothing to
// queue behind.
std::shared_ptr<const rss::FetchedFeed> fetched(int64_t feed_id, int items) {
    std::string doc = "<rss version=\"2.0\"><channel><title>Feed " + std::to_string(feed_id) + "</title>";
    for (int i = 0; i < items; ++i) {
        std::string key = std::to_string(feed_id) + "-" + std::to_string(i);
        doc += "<item><title>" + key + "</title><link>https://write.example/" + key + "</link><guid>" + key +
               "</guid></item>";
    }
    doc += "</channel></rss>";
    auto parsed = rss::parse_feed(doc);
    EXPECT_TRUE(parsed.ok());
    return std::make_shared<const rss::FetchedFeed>(rss::FetchedFeed{feed_id, std::move(parsed).value(), doc, 1000, 0});
}

TEST(FeedWrite, QueuedWritesGoTogetherAndFailAlone) {
    feed_core::FeedCore core;
    std::string sql;
    for (int id = 1; id <= 6; ++id)
        sql += "INSERT INTO feeds (id, url, created_at) VALUES (" + std::to_string(id) + ", 'https://write.example/f" +
               std::to_string(id) + "', 0);";
    // RAISE(ABORT) undoes just the failing INSERT and leaves an open transaction open, so it alone
    // does not take back other changes made for feed 4.
    core.exec(sql + "CREATE TRIGGER refuse_feed_4 BEFORE INSERT ON feed_items WHEN NEW.feed_id = 4 "
                    "BEGIN SELECT RAISE(ABORT, 'feed 4 refused'); END;");

    auto before = rss::feed_write_stats();
    std::vector<runtime::JoinHandle<util::Result<rss::WriteOutcome>>> writes;
    {
        // While the lock is busy, the writes pile up behind the first.
        auto busy = core.state.lock();
        for (int id = 1; id <= 6; ++id) writes.push_back(runtime::spawn(rss::store_fetched_feed(core.state, fetched(id, 3))));
        std::this_thread::sleep_for(300ms);
    }
    for (int id = 1; id <= 6; ++id) {
        auto& h = writes[id - 1];
        ASSERT_TRUE(h.wait_for(10s));
        auto r = *h.try_result();
        // Two results are nested: the outer one is the task's, the inner one the store's. Feed 4
        // fails in the inner one only.
        ASSERT_TRUE(r.ok()) << r.error();
        if (id == 4) {
            ASSERT_FALSE(r->ok());
            EXPECT_EQ(r->error(), "Failed to insert feed item for feed 4, guid 4-0: feed 4 refused");
        } else {
            ASSERT_TRUE(r->ok()) << r->error();
            EXPECT_EQ((*r)->inserted, 3u);
        }
    }
    auto after = rss::feed_write_stats();
    // Differences are taken because the counters may already have moved before this test.
    EXPECT_EQ(after.feeds - before.feeds, 6u);
    EXPECT_LE(after.holds - before.holds, 2u);
    EXPECT_EQ(core.scalar("SELECT COUNT(*) FROM feed_items"), 15);
    EXPECT_EQ(core.scalar("SELECT COUNT(*) FROM feeds WHERE last_fetched_at = 1000"), 5);
    EXPECT_EQ(core.scalar("SELECT COUNT(*) FROM feeds WHERE id = 4 AND last_fetched_at IS NULL AND title IS NULL"), 1);
}

}  // namespace
