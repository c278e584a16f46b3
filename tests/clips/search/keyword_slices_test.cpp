// A keyword search that returns every hit reads them in slices: a writer
// waiting for the library's lock gets in between two (a refresh's write
// waits one slice, not the whole search), and when that write changed the
// library the search starts again, so its answer is that of one state of
// the library.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "clips/db/lock_slices.h"
#include "clips/search/keyword_index.h"
#include "clips/search/search.h"
#include "search_fixture.h"

namespace {

namespace ki = clips::search::keyword_index;

class KeywordSlices : public ::testing::Test {
protected:
    void SetUp() override {
        lib.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1600) "
                 "INSERT INTO clips (id, url, title, content, created_at, updated_at) "
                 "SELECT i, 'https://tides.example/' || i, 'tide ' || i, 'the tide turns', 1, i FROM n;"
                 "INSERT INTO feeds (id, url, title, created_at) VALUES (1, 'https://f.example/', 'f', 1)");
        {
            auto db = lib.state.lock();
            ki::open(*db, lib.path());
        }
        auto builder = ki::Builder::start(lib.state);
        ASSERT_TRUE(builder.ok() && *builder);
        while (!(*builder)->step().value().done) {
        }
    }

    // Every hit of "tide", with `write` run by a thread that waits for the
    // lock from before the search starts; whether it got in before the
    // search ended.
    std::pair<size_t, bool> search_while(const std::string& write) {
        std::atomic<bool> wrote{false};
        auto guard = lib.state.lock();
        std::thread writer([&] {
            auto db = lib.state.lock();
            EXPECT_TRUE(db->execute_batch(write).ok());
            wrote = true;
        });
        while (lib.state.db->lock_waiting_for_tests() == 0) std::this_thread::yield();
        size_t hits = 0;
        bool in_time = false;
        {
            clips::db::LentLock lent(guard);
            auto found = clips::search::keyword_search(*guard, "tide", {"all"}, std::nullopt, clips::search::kAllResults,
                                                       0, clips::SearchSortOrder::Recency, clips::SortDirection::Desc);
            EXPECT_TRUE(found.ok()) << found.error();
            if (found.ok()) hits = found->size();
            in_time = wrote.load();
        }
        guard.unlock();
        writer.join();
        guard.relock();
        return {hits, in_time};
    }

    search_test::SearchLibrary lib;
};

TEST_F(KeywordSlices, AWaitingWriterGetsInBetweenTwoSlices) {
    const auto [hits, in_time] =
        search_while("INSERT INTO feed_items (feed_id, guid, title, url, fetched_at) VALUES (1, 'g', 't', 'https://f.example/1', 1)");
    EXPECT_EQ(hits, 1600u);
    EXPECT_TRUE(in_time) << "the writer waited for the whole search";
}

TEST_F(KeywordSlices, AWriteToTheLibraryMeanwhileStartsTheSearchAgain) {
    // the new clip is in the answer: the search read the library after it
    const auto [hits, in_time] =
        search_while("INSERT INTO clips (id, url, title, content, created_at, updated_at) VALUES "
                     "(5000, 'https://tides.example/new', 'high tide', '', 1, 9999)");
    EXPECT_TRUE(in_time);
    EXPECT_EQ(hits, 1601u);
}

}  // namespace
