// The item search's kept vectors against the statement they stand in for:
// on seeded random feed items, edited between calls the ways the
// application and an outside writer edit them, every answer must be the
// same to the byte with the kept vectors on (asked twice, so that the kept
// copy answers the second time) and off. And a writer waiting for the lock
// goes first between two slices of reading them.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include <sqlite3.h>

#include "clips/db/derived.h"
#include "clips/db/lock_slices.h"
#include "rss/feed_library.h"
#include "rss/mod.h"
#include "rss/retention.h"
#include "rss/search.h"
#include "rss/writer.h"

namespace {

using clips::db::derived::set_accelerated_for_tests;
using nlohmann::json;

// Each vector of this size takes 384 * 4 = 1536 bytes, the length that the SQL in the edits below
// looks for.
constexpr size_t kDim = 384;
// Words that differ only in case, letters outside ASCII and a percent sign, for the text half of
// the hybrid search.
const std::vector<std::string> kWords{"robot", "Robot", "ünï", "50%", "tide", "a", "moon"};

class KeptVectors : public ::testing::Test {
protected:
    // The switch is not tied to a connection, so the fixture turns it back on however the test
    // ended.
    ~KeptVectors() override { set_accelerated_for_tests(true); }

    std::vector<float> unit() {
        std::normal_distribution<float> n(0.0f, 1.0f);
        std::vector<float> v(kDim);
        for (auto& x : v) x = n(rng);
        float norm = 0;
        for (float x : v) norm += x * x;
        // norm still holds the sum of squares here; the root is taken in the division.
        for (auto& x : v) x /= std::sqrt(norm);
        return v;
    }
    double chance() { return std::uniform_real_distribution<double>(0, 1)(rng); }
    std::string title() {
        std::string out;
        for (int i = 0; i < 3; ++i)
            out += (i ? " " : "") + kWords[std::uniform_int_distribution<size_t>(0, kWords.size() - 1)(rng)];
        return out;
    }

    // A stored vector: mostly of unit length, many near the query, some
    // shared by several items (equal similarities), and the shapes the
    // search passes over.
    std::string stored_bytes() {
        // A single draw picks the kind, and the limits add up: 45% random, 25% blended towards the
        // query, 15% shared, then 3% each for all zeros, a NaN, one float short, twice the length,
        // and seven stray bytes. A new kind must take its share from a neighbour.
        const double f = chance();
        auto bytes = [](const std::vector<float>& v) { return embeddings::serialize_f32_le(v); };
        if (f < 0.45) return bytes(unit());
        if (f < 0.70) {
            std::vector<float> v = unit();
            const float w = static_cast<float>(chance());
            // With w = 0.8 the vector is four fifths query and one fifth noise. It is not scaled
            // back to length 1, so the search also meets vectors whose length differs from 1.
            for (size_t i = 0; i < kDim; ++i) v[i] = w * query[i] + (1 - w) * v[i];
            return bytes(v);
        }
        // shared[0] is a copy of the query, so several items can tie at the top and the order
        // among equals is compared too.
        if (f < 0.85) return bytes(shared[std::uniform_int_distribution<size_t>(0, shared.size() - 1)(rng)]);
        if (f < 0.88) return bytes(std::vector<float>(kDim, 0.0f));
        if (f < 0.91) {
            std::vector<float> v = unit();
            // The byte length is right, so only the value itself can give this one away.
            v[7] = std::nanf("");
            return bytes(v);
        }
        if (f < 0.94) return bytes(std::vector<float>(383, 0.1f));
        if (f < 0.97) return bytes(std::vector<float>(768, 0.05f));
        // Seven bytes are not a whole number of four-byte floats. store() writes 384 in the dim
        // column for this one as well, so the column does not reveal the bad shape.
        return std::string(7, '\1');
    }
    // Replaces the row it conflicts with, and the WHERE EXISTS makes it do nothing, without an
    // error, when the item is gone. SQLite carries out a replace as a delete and an insert, so the
    // vector can come back under a new rowid.
    void store(int64_t item, const std::string& bytes, const std::string& model = embeddings::FEATURE_MODEL_KEY) {
        lib.with_conn([&](clips::db::Connection& c) {
            // as the embedding pass stores them
            auto st = c.prepare(
                "INSERT OR REPLACE INTO feed_item_embeddings (feed_item_id, model, dim, vector, updated_at) "
                "SELECT ?1, ?2, 384, ?3, 1 WHERE EXISTS (SELECT 1 FROM feed_items WHERE id = ?1)");
            ASSERT_TRUE(st.ok()) << st.error();
            ASSERT_TRUE(st->bind_all(item, model).ok());
            ASSERT_TRUE(st->bind_blob(3, bytes.data(), bytes.size()).ok());
            ASSERT_TRUE(st->run().ok());
        });
    }
    int64_t add_item(int64_t feed) {
        // Half the items share one exact time, so ties in time occur; the other half lie within
        // 1000 seconds of a much earlier one.
        const int64_t at = chance() < 0.5 ? 1'600'000'000 + static_cast<int64_t>(chance() * 1000) : 1'999'000'000;
        const int64_t id = lib.item({.feed_id = feed,
                                     .title = title(),
                                     .summary = "s",
                                     .published_at = at,
                                     .fetched_at = at,
                                     .is_read = chance() < 0.4});
        // About one item in ten stays without a vector. The edit that moves a vector needs such an
        // item to move it to.
        if (chance() < 0.9) store(id, stored_bytes());
        if (chance() < 0.05) store(id, embeddings::serialize_f32_le(unit()), "older-model");
        return id;
    }
    void seed(int items) {
        lib.begin_batch();
        for (int i = 0; i < 3; ++i) feeds.push_back(lib.feed("F" + std::to_string(i)));
        // Items go round the three feeds in turn, so 300 items make 100 in each.
        for (int i = 0; i < items; ++i) add_item(feeds[static_cast<size_t>(i) % feeds.size()]);
        lib.commit_batch();
    }

    // Every answer of the semantic and the hybrid search, as JSON text.
    std::string answers() {
        // Held for the whole set, so all the answers come from one state of the tables.
        auto db = lib.state.lock();
        json out = json::array();
        auto put = [&](const util::Result<std::vector<rss::FeedItemWithScore>>& r) {
            // An error becomes text in the output as well, so both ways must also fail alike and
            // with the same message.
            out.push_back(r.ok() ? json::parse(to_json_array(r.value()).dump()) : json("error: " + r.error()));
        };
        // The zero vector has no direction and the last query is one float short, so odd queries
        // are compared as well as odd rows.
        const std::vector<std::vector<float>> queries{query, shared[0], std::vector<float>(kDim, 0.0f),
                                                      std::vector<float>(383, 0.1f)};
        // feeds[2] is not asked for, because one of the edits deletes it.
        const std::vector<std::pair<std::optional<int64_t>, bool>> scopes{
            {std::nullopt, false}, {feeds[0], false}, {feeds[1], true}, {std::nullopt, true}};
        // 4 queries, 4 scopes and 9 searches in each make 144 answers per call.
        for (const auto& q : queries)
            for (const auto& [feed, unread] : scopes) {
                // No minimum, one that no cosine can fall below, and one that cuts the list. The
                // limit of 1000 is above the 330 or so items, so these lists are not cut by it.
                for (std::optional<float> min :
                     {std::optional<float>(), std::optional<float>(-1.0f), std::optional<float>(0.6f)})
                    put(rss::vector_search_feed_items(*db, q, feed, unread, 1000, 0, min));
                // Pages of four at 0 and 3 overlap in the fourth hit, so a tie broken differently
                // between calls would show.
                for (int64_t offset : {0, 3, 40})
                    put(rss::vector_search_feed_items(*db, q, feed, unread, 4, offset, std::nullopt));
                // "zzz" is in no title, which leaves the hybrid search with its vector half alone.
                for (const char* words : {"robot", "ünï", "zzz"})
                    put(rss::search_feed_items_hybrid(*db, words, q,
                                                      rss::HybridSearchArgs{feed, std::nullopt, 6, 0, unread}));
            }
        return out.dump();
    }

    // The order of the calls is the test: the first answer after an edit has to notice the edit,
    // the second comes from the copy just brought up to date, and the plain statement gives the
    // reference. Acceleration is on again before the next edit, so that edit meets a filled copy.
    void expect_same(const std::string& after) {
        set_accelerated_for_tests(true);
        const std::string fast = answers();
        const std::string again = answers();
        set_accelerated_for_tests(false);
        const std::string plain = answers();
        set_accelerated_for_tests(true);
        EXPECT_EQ(fast, plain) << "after " << after;
        EXPECT_EQ(again, plain) << "after " << after << " (asked again)";
        // the kept vectors answered, and found something
        EXPECT_NE(fast.find("\"similarityScore\":0."), std::string::npos) << "after " << after;
        auto db = lib.state.lock();
        // Both the slot and what it points to must be there. If nothing were kept, the two ways
        // would agree without testing anything.
        auto* kept = clips::db::derived::slot(*db, clips::db::derived::Slot::FeedVectors);
        EXPECT_TRUE(kept && *kept) << "after " << after;
    }

    // Must stay the first of these members: query and shared are filled by unit(), which draws
    // from rng, and members are initialised in the order they are declared. The fixed seed makes
    // each run use the same data.
    std::mt19937_64 rng{11};
    std::vector<float> query = unit();
    std::vector<std::vector<float>> shared{query, unit(), unit()};
    feed_library::Library lib;
    std::vector<int64_t> feeds;
};

rss::ParsedFeed fetched_entries(int first, int count) {
    rss::ParsedFeed f;
    for (int i = first; i < first + count; ++i) {
        rss::FeedEntry e;
        e.id = "fetched-" + std::to_string(i);
        // Holds "robot", so the fetched items also turn up in the text half of the hybrid search.
        e.title = "robot fetched " + std::to_string(i);
        e.links.push_back({"https://fetched.example/" + std::to_string(i), std::nullopt, std::nullopt});
        e.published = 1'999'500'000 + i;
        f.entries.push_back(std::move(e));
    }
    return f;
}

TEST_F(KeptVectors, AnswersMatchTheStatementThroughEveryKindOfEdit) {
    seed(300);
    expect_same("seeding");
    auto with_db = [&](auto f) {
        auto db = lib.state.lock();
        f(*db);
    };
    // The lock is let go on return, so the caller can loop over the ids and call store() for each.
    auto ids_where = [&](const std::string& where) {
        auto db = lib.state.lock();
        return db
            ->query_all("SELECT id FROM feed_items WHERE " + where,
                        [](const clips::db::Statement& st) { return st.column_int64(0); })
            .value();
    };
    // The edits run in this order and build on one another; the last one needs the vectors left
    // without an item by the one before it.
    const std::vector<std::pair<std::string, std::function<void()>>> edits{
        {"a refresh's new items and their vectors",
         [&] {
             with_db([&](clips::db::Connection& c) {
                 ASSERT_TRUE(
                     rss::write_fetched_feed_to_db(c, feeds[0], fetched_entries(0, 30), "", 1'999'600'000, 0).ok());
             });
             // The refresh writes items only, so their vectors are added in a second step, as with
             // items embedded later.
             for (int64_t id : ids_where("url LIKE 'https://fetched.example/%'")) store(id, stored_bytes());
         }},
        {"vectors replaced, one of them by a shared vector",
         [&] {
             const auto some = ids_where("id % 9 = 1");
             // The first of them gets the query itself and so moves to the top of the results with
             // a similarity of 1.
             for (int64_t id : some) store(id, embeddings::serialize_f32_le(id == some.front() ? shared[0] : unit()));
         }},
        {"items deleted by retention",
         [&] {
             with_db([&](clips::db::Connection& c) {
                 ASSERT_TRUE(rss::cleanup_read_feed_items_internal(c, 2'000'000'000, 30, 40).ok());
             });
         }},
        {"a feed removed with its items",
         [&] {
             with_db([&](clips::db::Connection& c) {
                 // The items go before the feed row they refer to.
                 ASSERT_TRUE(rss::delete_feed_items_internal(c, feeds[2]).ok());
                 ASSERT_TRUE(c.execute("DELETE FROM feeds WHERE id = ?1", feeds[2]).ok());
             });
         }},
        {"read state changed", [&] { lib.exec("UPDATE feed_items SET is_read = 1 - is_read WHERE id % 3 = 0"); }},
        {"a vector changed in place",
         [&] {
             const std::string bytes = embeddings::serialize_f32_le(query);
             with_db([&](clips::db::Connection& c) {
                 // Row, rowid and item stay the same and only the bytes differ, so looking for new
                 // or missing rows would not reveal this edit.
                 auto st = c.prepare(
                     "UPDATE feed_item_embeddings SET vector = ?1 WHERE feed_item_id = (SELECT min(feed_item_id) FROM "
                     "feed_item_embeddings)");
                 ASSERT_TRUE(st.ok());
                 ASSERT_TRUE(st->bind_blob(1, bytes.data(), bytes.size()).ok());
                 ASSERT_TRUE(st->run().ok());
             });
         }},
        {"a vector moved to an item without one",
         [&] {
             // Here the bytes stay and the owner changes. The length test picks a vector of full
             // size, 1536 bytes, so the row moved is not one of the wrong length.
             lib.exec(
                 "UPDATE feed_item_embeddings SET feed_item_id = (SELECT min(id) FROM feed_items WHERE id NOT IN "
                 "(SELECT feed_item_id FROM feed_item_embeddings)) WHERE rowid = (SELECT max(rowid) FROM "
                 "feed_item_embeddings "
                 "WHERE length(vector) = 1536)");
         }},
        {"a write rolled back",
         [&] {
             // The table ends as it began. A copy that took over the deletes or the zeroed vectors
             // while they were pending would now differ from it.
             lib.exec(
                 "BEGIN; DELETE FROM feed_item_embeddings WHERE feed_item_id % 4 = 0; "
                 "UPDATE feed_item_embeddings SET vector = zeroblob(1536) WHERE feed_item_id % 4 = 1; ROLLBACK");
         }},
        {"the last row dropped and its rowid taken again by the same item",
         [&] {
             const int64_t item =
                 lib.scalar<int64_t>("SELECT feed_item_id FROM feed_item_embeddings ORDER BY rowid DESC LIMIT 1");
             // SQLite normally gives a new row the highest rowid plus one. If the top rows are 329
             // and 330, dropping 330 and storing again gives 330 once more, with the same item but
             // other bytes.
             lib.exec("DELETE FROM feed_item_embeddings WHERE rowid = (SELECT max(rowid) FROM feed_item_embeddings)");
             store(item, embeddings::serialize_f32_le(query));
         }},
        {"every vector embedded again, in another order",
         [&] {
             auto ids = ids_where("id IN (SELECT feed_item_id FROM feed_item_embeddings)");
             // After this, rowid order no longer follows item order, and many vectors have changed
             // kind.
             std::shuffle(ids.begin(), ids.end(), rng);
             lib.begin_batch();
             for (int64_t id : ids) store(id, stored_bytes());
             lib.commit_batch();
         }},
        {"an outside writer's commit (foreign keys off, as in the sqlite3 shell)",
         [&] {
             // A second connection, so its commit does not pass through the library's own. With
             // foreign keys off, deleting items leaves their vectors behind.
             sqlite3* other = nullptr;
             ASSERT_EQ(sqlite3_open(lib.path().c_str(), &other), SQLITE_OK);
             EXPECT_EQ(
                 sqlite3_exec(other,
                              "DELETE FROM feed_items WHERE id % 7 = 0; "
                              "UPDATE feed_item_embeddings SET vector = (SELECT vector FROM feed_item_embeddings WHERE "
                              "length(vector) = 1536 ORDER BY rowid LIMIT 1) WHERE feed_item_id % 5 = 0",
                              nullptr, nullptr, nullptr),
                 SQLITE_OK);
             sqlite3_close(other);
         }},
        {"a new item under the id of an item the outside writer deleted",
         [&] {
             const int64_t id = lib.scalar<int64_t>(
                 "SELECT min(feed_item_id) FROM feed_item_embeddings WHERE feed_item_id NOT IN (SELECT id FROM "
                 "feed_items)");
             // Takes over the id of a deleted item whose vector is still stored. The vector gets
             // an item again although its own table was not touched.
             lib.item({.feed_id = feeds[0], .title = "robot again", .fetched_at = 1'999'000'000, .id = id});
         }},
    };
    for (const auto& [what, edit] : edits) {
        edit();
        expect_same(what);
    }
}

// A writer that waits while the vectors are read goes first between two
// slices, and the answer is the table's after its writes: the vector it
// replaced in the slice read already is not found, the one it added is.
TEST_F(KeptVectors, AWaitingWriterGoesBetweenTwoSlicesOfTheFirstRead) {
    std::vector<float> q(kDim, 0.0f), other(kDim, 0.0f);
    // The two vectors are at right angles: an item with q scores 1 against the query and an item
    // with other scores 0.
    q[0] = 1.0f;
    other[1] = 1.0f;
    lib.begin_batch();
    const int64_t feed = lib.feed("F");
    int64_t first = 0;
    // Only the first item starts with q, and the writer later takes that away.
    for (int i = 0; i < 10'000; ++i) {
        const int64_t id = lib.item({.feed_id = feed, .title = "t", .fetched_at = i});
        if (i == 0) first = id;
        store(id, embeddings::serialize_f32_le(i == 0 ? q : other));
    }
    lib.commit_batch();

    auto guard = lib.state.lock();
    // Not named again, but it has to live through the search: it lends the held guard, so that the
    // read can let a waiting thread in between slices.
    clips::db::LentLock lent(guard);
    std::atomic<int64_t> added{0};
    std::thread writer([&] {
        // Blocks here, since the test thread took the lock before this thread was started.
        auto db = lib.state.lock();
        auto put = [&](int64_t item, const std::vector<float>& v) {
            const std::string bytes = embeddings::serialize_f32_le(v);
            auto st = db->prepare(
                "INSERT OR REPLACE INTO feed_item_embeddings (feed_item_id, model, dim, vector, updated_at) "
                "VALUES (?1, ?2, 384, ?3, 1)");
            ASSERT_TRUE(st.ok());
            ASSERT_TRUE(st->bind_all(item, embeddings::FEATURE_MODEL_KEY).ok());
            ASSERT_TRUE(st->bind_blob(3, bytes.data(), bytes.size()).ok());
            ASSERT_TRUE(st->run().ok());
        };
        // Takes the match away from the first item, so finding it would mean that the answer used
        // bytes read before the write.
        put(first, other);
        ASSERT_TRUE(db->execute("INSERT INTO feed_items (feed_id, guid, url, title, fetched_at) VALUES (?1, 'w', "
                                "'https://w.example/', 'w', 1)",
                                feed)
                        .ok());
        // Read before put(), which inserts a row of its own and would change the value.
        const int64_t id = db->last_insert_rowid();
        put(id, q);
        // Set last, so a value other than 0 means that all the writes above succeeded.
        added = id;
    });
    while (lib.state.db->lock_waiting_for_tests() == 0) std::this_thread::yield();
    auto hits = rss::vector_search_feed_items(*guard, q, std::nullopt, false, 5, 0, std::nullopt);
    // the writer went while the search read; this thread holds the lock again
    EXPECT_NE(added.load(), 0);
    ASSERT_TRUE(hits.ok()) << hits.error();
    // Five hits were allowed, yet only one comes back: the 10,000 items at similarity 0 are left
    // out even without a given minimum.
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].id, added.load());
    // Exact equality holds because q is a single 1 among zeros, so nothing is rounded.
    EXPECT_EQ((*hits)[0].similarity_score, 1.0f);
    // Released before the join, since a writer still waiting for the lock could otherwise never
    // finish.
    guard.unlock();
    writer.join();
    // Takes the lock back, so lent and guard end in the same state they were made in.
    guard.relock();
}

}  // namespace
