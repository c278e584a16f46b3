// The embedding and scoring pass on a real database file and the real
// runtime, with a fake model and a fake interest profile behind the pass's
// interfaces.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <set>

#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"
#include "feed_core.h"
#include "rss/embedding_pass.h"
#include "support/log_capture.h"

namespace {

using feed_core::FeedCore;
using nlohmann::json;
using namespace std::chrono_literals;

// A unit vector derived from the text's hash.
std::vector<float> hashed_vector(const std::string& text) {
    // Setting the lowest bit keeps the state from being zero. The shifts below would leave zero
    // unchanged, and each component would come out as -1. Equal texts hash alike within one run,
    // which is what the comparisons need.
    uint64_t x = std::hash<std::string>{}(text) | 1;
    std::vector<float> v(embeddings::EMBEDDING_DIM);
    double sum = 0;
    for (auto& f : v) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The remainder lies in 0 to 2000, so the component lies in -1 to 1: a remainder of 1500
        // gives 0.5.
        f = static_cast<float>(static_cast<int64_t>(x % 2001) - 1000) / 1000.0f;
        sum += static_cast<double>(f) * f;
    }
    // Dividing by the root of the summed squares gives the vector length 1.
    for (auto& f : v) f = static_cast<float>(f / std::sqrt(sum));
    return v;
}

class FakeEmbedder final : public rss::PassEmbedder {
public:
    // These switches are atomic because a pass may read them on a runtime thread while the test
    // thread holds the object.
    std::atomic<bool> loaded{true}, cached{true};
    std::atomic<bool> batch_fails{false}, singles_fail{false};
    // Number of vectors to leave off the end of a batch answer.
    std::atomic<int> short_by{0};
    // The two sets are plain containers, so a test fills them before it starts a pass, not while
    // one runs.
    std::set<std::string> failing;  // texts whose batch and single calls fail
    std::set<std::string> zero;     // texts the model answers with zeros
    std::chrono::milliseconds delay{0};
    // Called after the delay and outside the lock, so it may add items or request exit at a moment
    // when the pass has already chosen its batch.
    std::function<void()> during_batch;  // runs while the batch "computes"

    std::mutex mu;
    // What was asked for, including calls that then fail. mu guards both lists.
    std::vector<std::vector<std::string>> batches;
    std::vector<std::string> singles;

    bool model_is_loaded() override { return loaded; }
    bool model_is_cached() override { return cached; }

    runtime::Task<util::Result<std::vector<std::vector<float>>>> embed_batch(std::vector<std::string> texts) override {
        using R = util::Result<std::vector<std::vector<float>>>;
        {
            // The inner block releases the lock before the co_await below; a coroutine may resume
            // on another thread, and a mutex must be unlocked by the thread that locked it.
            std::lock_guard lk(mu);
            batches.push_back(texts);
        }
        if (delay.count() > 0) {
            auto pause = runtime::sleep_for(delay);
            co_await std::move(pause);
        }
        if (during_batch) during_batch();
        if (batch_fails) co_return R(util::err("model unavailable"));
        std::vector<std::vector<float>> out;
        for (const auto& t : texts) {
            // One bad text fails the whole batch, which pushes the pass to its calls for single
            // items.
            if (failing.count(t)) co_return R(util::err("cannot embed " + t));
            out.push_back(answer(t));
        }
        // std::min keeps the subtraction from wrapping below zero: eight vectors with short_by 1
        // leave seven, and a short_by of ten leaves none.
        out.resize(out.size() - std::min<size_t>(out.size(), static_cast<size_t>(short_by.load())));
        co_return out;
    }

    runtime::Task<util::Result<std::vector<float>>> embed_one(std::string text) override {
        using R = util::Result<std::vector<float>>;
        {
            std::lock_guard lk(mu);
            singles.push_back(text);
        }
        // Fails for all texts or just for the chosen ones, after the call has been recorded.
        if (singles_fail || failing.count(text)) co_return R(util::err("cannot embed " + text));
        co_return answer(text);
    }

    // Shared by both calls, so a text gets the same vector whether it was embedded in a batch or
    // alone.
    std::vector<float> answer(const std::string& t) const {
        return zero.count(t) ? std::vector<float>(embeddings::EMBEDDING_DIM, 0.0f) : hashed_vector(t);
    }
    // Takes the lock, so it can be polled during a pass; tests read the lists directly only once
    // the pass is over.
    size_t batch_count() {
        std::lock_guard lk(mu);
        return batches.size();
    }
    size_t single_count(const std::string& text) {
        std::lock_guard lk(mu);
        return static_cast<size_t>(std::count(singles.begin(), singles.end(), text));
    }
};

// Carries only a count. FakeScorer ignores the centroids it is given.
struct FakeCentroids final : rss::PassCentroids {
    explicit FakeCentroids(size_t n) : n(n) {}
    size_t size() const override { return n; }
    size_t n;
};

// Scores an item 20 + its id, NaN for the chosen ids; only ids with a
// stored vector get a score, as the real scorer does.
class FakeScorer final : public rss::FeedItemScorer {
public:
    // Zero stands for a user without an interest profile.
    size_t centroids = 2;
    std::set<int64_t> nan;
    bool fails = false;
    std::mutex mu;
    // Ids in the order they were requested, kept across passes, so times_asked() counts over the
    // whole test.
    std::vector<int64_t> asked;

    util::Result<std::shared_ptr<const rss::PassCentroids>> load_centroids(clips::db::Connection&) override {
        // No profile is a success holding a null pointer, not an error.
        if (centroids == 0) return std::shared_ptr<const rss::PassCentroids>();
        return std::shared_ptr<const rss::PassCentroids>(std::make_shared<FakeCentroids>(centroids));
    }
    util::Result<std::vector<rss::ItemScore>> score(clips::db::Connection& conn, const std::vector<int64_t>& ids,
                                                    const rss::PassCentroids&) override {
        {
            std::lock_guard lk(mu);
            // Recorded before the failure switch, so a failing call counts as asked too.
            asked.insert(asked.end(), ids.begin(), ids.end());
        }
        if (fails) return util::err("scorer broke");
        std::vector<rss::ItemScore> out;
        for (int64_t id : ids) {
            auto has = conn.query_scalar<int64_t>("SELECT COUNT(*) FROM feed_item_embeddings WHERE feed_item_id = ?1", id);
            // An item without a row is left out of the answer, so the result may be shorter than
            // the list of ids.
            if (!has.ok() || *has == 0) continue;
            // Item 7 scores 27, which lets a test tell from the value alone whose score was
            // written.
            out.push_back({id, nan.count(id) ? std::nanf("") : static_cast<float>(20 + id)});
        }
        return out;
    }
    size_t times_asked(int64_t id) {
        std::lock_guard lk(mu);
        return static_cast<size_t>(std::count(asked.begin(), asked.end(), id));
    }
};

class EmbeddingPass : public ::testing::Test {
protected:
    // The members are already built when this body runs, so the fakes can be installed here. The
    // feed row with id 1 is the parent of each item that add_items() creates.
    EmbeddingPass() {
        m_old_embedder = rss::set_pass_embedder(embedder);
        m_old_scorer = rss::set_feed_item_scorer(scorer);
        core.exec("INSERT INTO feeds (id, url, created_at) VALUES (1, 'https://pass.example/feed', 0)");
    }
    ~EmbeddingPass() override {
        // The embedder and scorer slots are global; the previous ones go back in before the fakes
        // are released.
        rss::set_pass_embedder(m_old_embedder);
        rss::set_feed_item_scorer(m_old_scorer);
    }

    static std::string title(int i) { return "title " + std::to_string(i); }
    // The text the pass is expected to send for item i: "title 4\nsummary 4" for 4, and "title
    // 3\n" for 3, which has no summary.
    static std::string text(int i) { return title(i) + "\n" + (i % 3 == 0 ? "" : "summary " + std::to_string(i)); }

    // Items first..last (their id is i); every third without a summary.
    void add_items(int first, int last) {
        // One transaction means a pass that runs meanwhile sees all the new items or none of them.
        std::string sql = "BEGIN;";
        for (int i = first; i <= last; ++i) {
            // fetched_at is 0 in each row, so the expected newest-first order shows as descending
            // ids.
            sql += "INSERT INTO feed_items (id, feed_id, guid, url, title, summary, fetched_at) VALUES (" +
                   std::to_string(i) + ", 1, 'g" + std::to_string(i) + "', 'https://pass.example/" + std::to_string(i) +
                   "', '" + title(i) + "', " + (i % 3 == 0 ? std::string("NULL") : "'summary " + std::to_string(i) + "'") +
                   ", 0);";
        }
        core.exec(sql + "COMMIT;");
    }
    void run_pass() {
        // Blocks until the pass has ended, so the checks that follow see its final state.
        runtime::block_on(rss::process_all_pending_embeddings_and_scores_internal(core.app, core.state));
    }
    int64_t rows() { return core.scalar("SELECT COUNT(*) FROM feed_item_embeddings"); }
    // Leaves out rows of zeros, which rows() does count.
    int64_t usable_rows() {
        return core.scalar("SELECT COUNT(*) FROM feed_item_embeddings e WHERE " + std::string(embeddings::kUsableEmbeddingCondition));
    }
    int64_t scored() { return core.scalar("SELECT COUNT(*) FROM feed_items WHERE interest_score IS NOT NULL"); }
    std::optional<std::string> stored_vector(int id) {
        auto db = core.state.lock();
        auto r = db->query_row(
            "SELECT vector, dim, model FROM feed_item_embeddings WHERE feed_item_id = ?1",
            [](const clips::db::Statement& st) {
                // The bytes are copied into a string because the column's memory belongs to the
                // statement and does not outlive it.
                auto blob = st.column_blob(0);
                EXPECT_EQ(st.column_int64(1), 384);
                EXPECT_EQ(st.column_text(2), embeddings::FEATURE_MODEL_KEY);
                return std::string(blob.begin(), blob.end());
            },
            id);
        // A missing row and a failed query both come back as nullopt.
        return r.ok() ? *r : std::nullopt;
    }
    std::string expected_bytes(int i) { return embeddings::serialize_f32_le(hashed_vector(text(i))); }

    FeedCore core;
    std::shared_ptr<FakeEmbedder> embedder = std::make_shared<FakeEmbedder>();
    std::shared_ptr<FakeScorer> scorer = std::make_shared<FakeScorer>();
    testing_support::LogCapture logs;

private:
    std::shared_ptr<rss::PassEmbedder> m_old_embedder;
    std::shared_ptr<rss::FeedItemScorer> m_old_scorer;
};

// 120 items make batches of 50, 50 and 20, holding ids 120 to 71, 70 to 21 and 20 to 1.
TEST_F(EmbeddingPass, EmbedsAndScoresInBatchesOfFiftyNewestFirst) {
    add_items(1, 120);
    run_pass();
    ASSERT_EQ(embedder->batches.size(), 3u);
    EXPECT_EQ(embedder->batches[0].size(), 50u);
    EXPECT_EQ(embedder->batches[1].size(), 50u);
    EXPECT_EQ(embedder->batches[2].size(), 20u);
    EXPECT_EQ(embedder->batches[0].front(), text(120));
    EXPECT_EQ(embedder->batches[0].back(), text(71));
    EXPECT_EQ(embedder->batches[2].back(), text(1));
    EXPECT_EQ(embedder->batches[2].front(), "title 20\nsummary 20");
    EXPECT_EQ(text(3), "title 3\n");  // a missing summary leaves the line feed
    // A mix of first, last and middle ids, with and without a summary, shows that each vector
    // landed on its own item.
    for (int i : {1, 3, 60, 120}) EXPECT_EQ(stored_vector(i), expected_bytes(i)) << i;
    EXPECT_EQ(rows(), 120);
    EXPECT_EQ(scored(), 120);
    EXPECT_EQ(core.scalar("SELECT interest_score FROM feed_items WHERE id = 7"), 27);
    // One event announces the total before any work, then one follows each batch with the running
    // count.
    EXPECT_EQ(core.events_named("feed-items-scored"),
              (std::vector<json>{{{"processed", 0}, {"total", 120}},
                                 {{"processed", 50}, {"total", 120}},
                                 {{"processed", 100}, {"total", 120}},
                                 {{"processed", 120}, {"total", 120}}}));
    EXPECT_FALSE(rss::embedding_pass_in_progress());

    // Nothing left: the next pass announces nothing.
    core.clear_events();
    logs.clear();
    run_pass();
    // The batch count is unchanged from the first pass, yet the closing log line is still written.
    EXPECT_EQ(embedder->batches.size(), 3u);
    EXPECT_TRUE(core.events_named("feed-items-scored").empty());
    EXPECT_TRUE(logs.contains("Global embedding generation and scoring finished or suspended."));
}

TEST_F(EmbeddingPass, WithoutAProfileNothingIsScored) {
    scorer->centroids = 0;
    add_items(1, 5);
    // An item embedded earlier and never scored is no work without a profile.
    {
        auto db = core.state.lock();
        std::string bytes = embeddings::serialize_f32_le(hashed_vector("old"));
        // The surrounding block drops the database lock before run_pass() needs it, and bytes
        // stays alive until the statement has run.
        auto st = db->prepare("INSERT INTO feed_item_embeddings VALUES (5, ?1, 384, ?2, 0)");
        ASSERT_TRUE(st.ok());
        ASSERT_TRUE(st->bind(1, embeddings::FEATURE_MODEL_KEY).ok());
        ASSERT_TRUE(st->bind_blob(2, bytes.data(), bytes.size()).ok());
        ASSERT_TRUE(st->run().ok());
    }
    run_pass();
    EXPECT_EQ(rows(), 5);
    EXPECT_EQ(scored(), 0);
    EXPECT_TRUE(scorer->asked.empty());
    // Five items minus the one that already has a vector leaves a total of four.
    EXPECT_EQ(core.events_named("feed-items-scored").front(), json({{"processed", 0}, {"total", 4}}));
}

TEST_F(EmbeddingPass, EmbeddingFailures) {
    struct Case {
        const char* name;
        std::function<void(FakeEmbedder&)> setup;
        // How many of the eight items have a row once the first pass, with its failures, is over.
        int64_t rows_after_first_pass;
        size_t batches_in_first_pass;
    };
    // When a batch fails or comes back short, the pass falls back to one call per item. Rows are
    // missing only where that call fails too: item 6 alone in the second case, all eight in the
    // outage.
    const std::vector<Case> cases = {
        {"batch fails, single calls work", [](FakeEmbedder& e) { e.batch_fails = true; }, 8, 1},
        {"one item fails in batch and alone", [](FakeEmbedder& e) { e.failing = {text(6)}; }, 7, 1},
        {"model outage", [](FakeEmbedder& e) { e.batch_fails = e.singles_fail = true; }, 0, 1},
        {"short batch answer, single calls fail",
         [](FakeEmbedder& e) {
             e.short_by = 1;
             e.singles_fail = true;
         },
         0, 1},
        {"short batch answer, single calls work", [](FakeEmbedder& e) { e.short_by = 1; }, 8, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The ids are used again in each case, so the counts below depend on the embedding rows
        // going away together with their items.
        core.exec("DELETE FROM feed_items");
        add_items(1, 8);
        // A new fake starts with empty call lists and all failure switches off.
        embedder = std::make_shared<FakeEmbedder>();
        rss::set_pass_embedder(embedder);
        c.setup(*embedder);

        run_pass();
        EXPECT_EQ(rows(), c.rows_after_first_pass);
        // Still one batch in the outage: items that failed are not selected again in the same
        // pass, which would otherwise never end.
        EXPECT_EQ(embedder->batch_count(), c.batches_in_first_pass);
        // Whatever is stored is the model's vector of that very item.
        for (int i = 1; i <= 8; ++i) {
            if (auto v = stored_vector(i)) {
                EXPECT_EQ(*v, expected_bytes(i)) << i;
            }
        }
        // No item is tried twice by one pass.
        for (int i = 1; i <= 8; ++i) EXPECT_LE(embedder->single_count(text(i)), 1u) << i;
        // An item whose embedding failed must not get a score, and one that succeeded must not
        // miss it.
        EXPECT_EQ(scored(), rows());
        EXPECT_FALSE(rss::embedding_pass_in_progress());

        // The next pass, with the model well again, embeds what is left.
        auto healthy = std::make_shared<FakeEmbedder>();
        rss::set_pass_embedder(healthy);
        run_pass();
        EXPECT_EQ(rows(), 8);
        EXPECT_EQ(scored(), 8);
        // After the single failure one item is left for the healthy model, and after an outage all
        // eight; with nothing left the model is not called.
        if (c.rows_after_first_pass < 8) {
            ASSERT_EQ(healthy->batches.size(), 1u);
            EXPECT_EQ(healthy->batches[0].size(), static_cast<size_t>(8 - c.rows_after_first_pass));
        } else {
            EXPECT_TRUE(healthy->batches.empty());
        }
    }
}

// A vector of zeros marks an item that has no meaningful embedding. It is stored, but it counts
// neither as usable nor as work done for later passes.
TEST_F(EmbeddingPass, ZeroVectorsAreStoredAsNoEmbedding) {
    add_items(1, 4);
    embedder->zero = {text(2)};
    // An old database's failure sentinel for item 4, scored against its zeros.
    core.exec("INSERT INTO feed_item_embeddings VALUES (4, '" + embeddings::FEATURE_MODEL_KEY +
              "', 384, zeroblob(1536), 0)");
    // This score came from the zeros, so it has to be replaced once the item has a real vector.
    core.exec("UPDATE feed_items SET interest_score = 0.0 WHERE id = 4");

    run_pass();
    ASSERT_EQ(embedder->batches.size(), 1u);
    EXPECT_EQ(embedder->batches[0].size(), 4u);  // the sentinel item is embedded again
    // The length is given explicitly: 384 floats of four zero bytes make 1536.
    EXPECT_EQ(stored_vector(2), std::string(1536, '\0'));
    EXPECT_EQ(stored_vector(4), expected_bytes(4));
    // The old 0.0 has given way to the fake's 20 + 4.
    EXPECT_EQ(core.scalar("SELECT interest_score FROM feed_items WHERE id = 4"), 24);
    // Items 1, 3 and 4; the row of item 2 holds zeros.
    EXPECT_EQ(usable_rows(), 3);
    EXPECT_EQ(scorer->times_asked(2), 0u);  // a zero row is never scored
    EXPECT_EQ(core.scalar("SELECT COUNT(*) FROM feed_items WHERE id = 2 AND interest_score IS NULL"), 1);
    EXPECT_EQ(scored(), 3);

    // A later pass tries the zero item again (and only it).
    embedder->zero.clear();
    // This pass gets a real vector for item 2, replaces the zeros and then scores the item.
    run_pass();
    ASSERT_EQ(embedder->batches.size(), 2u);
    EXPECT_EQ(embedder->batches[1], std::vector<std::string>{text(2)});
    EXPECT_EQ(stored_vector(2), expected_bytes(2));
    EXPECT_EQ(scored(), 4);
}

TEST_F(EmbeddingPass, BadScoresAreNeverWrittenAndEndThePass) {
    add_items(1, 3);
    run_pass();
    // The vectors stay in place, so the next pass has only scoring to do.
    core.exec("UPDATE feed_items SET interest_score = NULL");

    // One NaN among finite scores: the others are written, the NaN item stays
    // unscored and is asked for once.
    scorer->nan = {2};
    run_pass();
    EXPECT_EQ(core.scalar("SELECT COUNT(*) FROM feed_items WHERE interest_score IS NULL"), 1);
    EXPECT_EQ(core.scalar("SELECT COUNT(*) FROM feed_items WHERE id = 2 AND interest_score IS NULL"), 1);
    // The first count is from the opening pass, where item 2 still had a finite score.
    EXPECT_EQ(scorer->times_asked(2), 2u);  // once per pass

    // Nothing but NaN: nothing written, and the pass stops instead of asking again.
    scorer->nan = {1, 2, 3};
    core.exec("UPDATE feed_items SET interest_score = NULL");
    logs.clear();
    run_pass();
    EXPECT_EQ(scored(), 0);
    // Three passes so far and one request in each; a pass that kept asking for unscored items
    // would show more here, or not end.
    EXPECT_EQ(scorer->times_asked(1), 3u);
    EXPECT_TRUE(logs.contains("Global embedding generation and scoring finished or suspended."));

    // A failing scorer keeps the embeddings and the NULL scores.
    scorer->nan.clear();
    scorer->fails = true;
    add_items(4, 5);
    run_pass();
    // Items 4 and 5 were embedded and stored although scoring then failed, so a later pass need
    // not call the model for them again.
    EXPECT_EQ(rows(), 5);
    EXPECT_EQ(scored(), 0);
    EXPECT_TRUE(logs.contains("Failed to batch score feed items"));
}

TEST_F(EmbeddingPass, OnePassAtATimeAndItTakesWhatArrives) {
    add_items(1, 10);
    // Holds the first batch open long enough for a second caller to arrive while the pass is
    // running.
    embedder->delay = 300ms;
    int added = 0;
    embedder->during_batch = [&] {
        // Stored by someone else while the first batch computes.
        if (added++ == 0) add_items(11, 13);
    };
    auto first = runtime::spawn(rss::process_all_pending_embeddings_and_scores_internal(core.app, core.state));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (embedder->batch_count() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // The wait above ends when the batch is recorded, which happens before the delay, so the pass
    // is still busy here.
    EXPECT_TRUE(rss::embedding_pass_in_progress());
    // A second caller returns at once, without waiting for the running pass.
    auto second = runtime::spawn(rss::process_all_pending_embeddings_and_scores_internal(core.app, core.state));
    // 200 ms is shorter than the batch delay, so a second caller that waited for the first would
    // miss this limit.
    ASSERT_TRUE(second.wait_for(200ms));
    EXPECT_FALSE(first.finished());
    ASSERT_TRUE(first.wait_for(10s));

    ASSERT_EQ(embedder->batches.size(), 2u);
    // The late items are picked up by the running pass, again newest first.
    EXPECT_EQ(embedder->batches[1], (std::vector<std::string>{text(13), text(12), text(11)}));
    EXPECT_EQ(rows(), 13);
    auto progress = core.events_named("feed-items-scored");
    ASSERT_FALSE(progress.empty());
    // The total is fixed when the pass starts, so with three later arrivals the processed count
    // passes it: 13 of 10.
    EXPECT_EQ(progress.back(), json({{"processed", 13}, {"total", 10}}));
    EXPECT_FALSE(rss::embedding_pass_in_progress());
}

// A caller that stores items and meets the pass after its last selection
// (here: while it logs its end, before it clears the flag) returns at once;
// the pass must then run again for those items.
struct LateCaller {
    FeedCore* core = nullptr;
    std::function<void()> arrive;
    bool arrived = false;
    bool returned_at_once = false;

    // The log capture takes a plain function and a context pointer, so the object is passed as ctx
    // and cast back.
    static void sink(const std::string& line, void* ctx) {
        auto* self = static_cast<LateCaller*>(ctx);
        // The rerun logs the same line again, so arrived makes the sink act once. It is set before
        // the late pass starts, since that pass may log as well.
        if (self->arrived || line.find("Global embedding generation and scoring finished or suspended.") == std::string::npos)
            return;
        self->arrived = true;
        self->arrive();
        auto late = runtime::spawn(rss::process_all_pending_embeddings_and_scores_internal(self->core->app, self->core->state));
        // Waiting inside the sink holds the running pass at its log call, so its in-progress flag
        // is still set when the late caller looks at it.
        self->returned_at_once = late.wait_for(5s);
    }
};

TEST_F(EmbeddingPass, ACallerAfterTheLastSelectionIsNotLeftBehind) {
    add_items(1, 3);
    LateCaller late;
    late.core = &core;
    late.arrive = [&] { add_items(4, 5); };
    // ctx points to a local, so the capture is removed after the pass and before late goes out of
    // scope.
    logging::set_capture(&LateCaller::sink, &late);
    run_pass();
    logging::set_capture(nullptr, nullptr);

    ASSERT_TRUE(late.arrived);
    EXPECT_TRUE(late.returned_at_once);
    // The second batch belongs to the same run_pass() call: the pass noticed the late caller and
    // went round again.
    ASSERT_EQ(embedder->batches.size(), 2u);
    EXPECT_EQ(embedder->batches[1], (std::vector<std::string>{text(5), text(4)}));
    EXPECT_EQ(rows(), 5);
    EXPECT_FALSE(rss::embedding_pass_in_progress());
}

// Sixty items would need two batches. The exit flag goes up inside the first, so there is no
// second one, and the fifty vectors already computed are dropped.
TEST_F(EmbeddingPass, ExitStopsThePass) {
    add_items(1, 60);
    // Exit requested while the first batch computes: nothing of it is stored.
    embedder->during_batch = [&] { core.exiting->set(); };
    run_pass();
    EXPECT_EQ(embedder->batches.size(), 1u);
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(logs.contains("Stopping embedding/scoring processing after embedding batch because app is exiting"));
    EXPECT_TRUE(logs.contains("Global embedding generation and scoring finished or suspended."));
    EXPECT_FALSE(rss::embedding_pass_in_progress());

    // Already exiting: no pass at all.
    run_pass();
    // The count is still one, so the second run did not reach the model.
    EXPECT_EQ(embedder->batches.size(), 1u);
    EXPECT_TRUE(logs.contains("Skipping embedding/scoring processing because app is exiting"));
}

TEST_F(EmbeddingPass, RunsOnlyWithTheModelLoadedOrCached) {
    add_items(1, 2);
    embedder->loaded = false;
    embedder->cached = false;
    run_pass();
    EXPECT_EQ(embedder->batch_count(), 0u);
    EXPECT_TRUE(logs.contains("Skipping embedding/scoring processing because embedding model is not cached"));
    EXPECT_TRUE(core.events_named("feed-items-scored").empty());

    // loaded is still false here: a model in the cache is enough for the pass to run.
    embedder->cached = true;
    run_pass();
    EXPECT_EQ(rows(), 2);
}

TEST_F(EmbeddingPass, TriggerRepliesAtOnceAndRunsInTheBackground) {
    add_items(1, 3);
    embedder->delay = 300ms;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(core.call("trigger_embedding_generation"), json({{"ok", nullptr}}));
    // The limit lies below the 300 ms batch delay, so a command that waited for the pass would
    // exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (rows() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rows(), 3);
    // Waits for the flag as well as the rows, because the background pass uses core, which is
    // destroyed when the test ends.
    while (rss::embedding_pass_in_progress() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
}

// The batch call of the model itself: a short answer is an error, never
// zeros in the missing places; blank texts get the model's zeros.
TEST(EmbeddingBatchPlacement, ShortAnswersFailBlankTextsGetZeros) {
    // Two vectors for positions 0 and 2 of three texts; position 1 is the blank text that was not
    // sent to the model.
    auto ok = embeddings::detail::place_batch_vectors(3, {0, 2}, {std::vector<float>(384, 2.0f), std::vector<float>(384, 3.0f)});
    ASSERT_TRUE(ok.ok());
    ASSERT_EQ(ok->size(), 3u);
    // The vectors are scaled to length 1: 384 components of 2.0 have length 2 times the root of
    // 384, so each becomes 1 / sqrt(384), about 0.051.
    EXPECT_NEAR((*ok)[0][0], 1.0f / std::sqrt(384.0f), 1e-6);
    EXPECT_EQ((*ok)[1], std::vector<float>(384, 0.0f));
    // Three positions but one vector. The call must fail as a whole instead of guessing which text
    // the vector belongs to.
    auto short_answer = embeddings::detail::place_batch_vectors(3, {0, 1, 2}, {std::vector<float>(384, 1.0f)});
    ASSERT_FALSE(short_answer.ok());
    EXPECT_EQ(short_answer.error(), "FarrowEmbed batch embedding returned 1 vectors for 3 texts");
}

}  // namespace
