// Recalculation sessions over a real library file and the real AI queue:
// one session clusters the signals, stores the profile and rewrites the
// scores; a newer signal at any checkpoint ends it as superseded with no
// stale structure and no placeholder left; the scheduler starts sessions on
// time on a fake clock; the forced recalculation keeps the dirty state.
#include "score_persistence/scheduler.h"

#include <gtest/gtest.h>

#include <future>
#include <random>

#include "clustering/cache.h"
#include "config/app_config.h"
#include "clustering/runs.h"
#include "lib/tasks.h"
#include "llm_queue/llm_queue.h"
#include "score_persistence/profile_fixture.h"
#include "score_persistence/rescoring.h"

namespace {

using namespace score_persistence;
using nlohmann::json;
using profile_test::put_vector;

// 30 starred clips in three tight topics (axes 0, 1 and 2), feed items 1-4.
void seed_topics(clip_test::Library& lib, int per_topic = 10) {
    // A fixed seed gives the generator the same sequence on each run, so the clusters and counts
    // the tests pin do not vary between runs.
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    int64_t id = 1;
    // Ids run on across topics: with 10 per topic, clips 1-10 are topic 0, 11-20 topic 1 and 21-30
    // topic 2. Tests that pick clips by id range rely on this layout.
    for (size_t topic = 0; topic < 3; ++topic)
        for (int i = 0; i < per_topic; ++i, ++id) {
            lib.insert_clip(id, "https://c.example/" + std::to_string(id), ", starred_at", ", " + std::to_string(100 + id));
            std::vector<float> v = profile_test::axis(topic);
            // Noise goes into dimensions 3 to 9 and leaves the topic axes 0 to 2 alone, so two
            // topics stay nearly orthogonal while the clips of one topic differ slightly from each
            // other.
            for (size_t d = 3; d < 10; ++d) v[d] = noise(rng);
            float n = 0;
            for (float x : v) n += x * x;
            // Scaled back to unit length after the noise; the embedding stats test expects a norm
            // of 1 within 1e-5.
            for (float& x : v) x /= std::sqrt(n);
            put_vector(lib, "clip_embeddings", id, v);
        }
    for (int64_t f = 1; f <= 4; ++f) {
        // Item 4 alone gets the flag 1 that marks it as read. A session therefore scores three
        // items, while the forced recalculation scores all four.
        lib.insert_feed_item(f, "https://f.example/" + std::to_string(f), "NULL", f == 4 ? 1 : 0);
        put_vector(lib, "feed_item_embeddings", f, profile_test::at_similarity(0.9f, 4));
    }
}

// The queue's snapshot also reports jobs in other states, so the filter keeps those still planned,
// queued or running. An empty result means that a run left no work or placeholder behind.
std::vector<llm_queue::AiQueueJobSnapshot> live_jobs() {
    std::vector<llm_queue::AiQueueJobSnapshot> out;
    for (const auto& j : llm_queue::current_snapshot())
        if (j.status == llm_queue::AiJobStatus::Planned || j.status == llm_queue::AiJobStatus::Queued ||
            j.status == llm_queue::AiJobStatus::Running)
            out.push_back(j);
    return out;
}

// Members are built before the constructor body runs and destroyed after the destructor body. The
// queue is thus reset with the temporary home already in place, and the checkpoint hook, which may
// refer to `commands`, is cleared while `commands` still exists.
class Session : public ::testing::Test {
protected:
    Session() { llm_queue::reset_queue_for_tests(); }
    ~Session() override {
        set_checkpoint_hook_for_tests({});
        llm_queue::reset_queue_for_tests();
    }
    // Plays the scheduler's part for one session: marks the profile dirty, claims the
    // recalculation and runs it to its end on the calling thread. Each call advances the profile
    // epoch by its own mark, which matters to tests that compare epochs.
    SessionOutcome run_one() {
        mark_profile_dirty(commands.app());
        const auto epoch = start_recalculation();
        EXPECT_TRUE(epoch);
        // The guard lives until the outcome has been built, so the recalculation stays claimed for
        // the whole run and is given up on return. A later run_one or forced recalculation can
        // then start.
        RecalcSessionGuard guard(commands.app(), *epoch);
        return runtime::block_on(run_recalc_session(commands.app(), lib.state, *epoch));
    }
    int64_t rows(const std::string& sql) { return lib.scalar<int64_t>(sql); }

    testing_support::ScopedHome home;  // no provider: fallback labels
    profile_test::ProfileStateReset reset;
    // Declared before `commands`, which is initialised from `lib.state`; swapping the two would
    // hand over a member that has not been built yet.
    clip_test::Library lib;
    clip_test::Commands commands{lib.state};
};

TEST_F(Session, OneSessionStoresTheProfileAndRewritesTheScores) {
    seed_topics(lib);
    SessionOutcome o = run_one();
    ASSERT_EQ(o.kind, SessionOutcome::Kind::Fresh) << o.error;
    EXPECT_EQ(o.updated_clips, 30u);
    EXPECT_EQ(o.updated_feeds, 3u) << "unread only";
    EXPECT_EQ(rows("SELECT COUNT(*) FROM clips WHERE interest_score IS NOT NULL"), 30);
    // The one item without a score is item 4, the read one.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM feed_items WHERE interest_score IS NULL"), 1);

    auto stored = clustering::get_latest_user_signals_cache(*lib.state.lock()).value();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->clusters.size(), 3u);
    for (const auto& c : stored->clusters) {
        EXPECT_EQ(c.item_ids.size(), 10u);
        EXPECT_EQ(c.weight, 5.0f);
        EXPECT_TRUE(c.centroid && c.scoring_context);
    }
    EXPECT_TRUE(stored->others.empty());
    // The state reset puts the epoch at 0 and the mark in run_one raises it to 1. Exactly one
    // event is expected, although the session handles more than one scope.
    EXPECT_EQ(commands.events("user-profile-centroids-updated"), (std::vector<json>{{{"epoch", 1}}}));
    EXPECT_TRUE(live_jobs().empty());

    // Unchanged signals: the next run is a cache hit with only the first
    // and the last progress message.
    commands.clear_events();
    auto again = runtime::block_on(clustering::cluster_user_signals_internal(commands.app(), lib.state, false, true,
                                                                             std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->clusters.size(), 3u);
    EXPECT_EQ(commands.events("user-profile-progress"),
              (std::vector<json>{{{"message", "Preparing article embeddings..."}, {"phase", "embeddings"}},
                                 {{"message", "Analysis complete!"}, {"phase", "complete"}}}));
    EXPECT_TRUE(commands.events("user-profile-centroids-updated").empty());
    EXPECT_TRUE(live_jobs().empty());
}

TEST_F(Session, ColdStartsAndAnEmptyScope) {
    // A number of starred clips with the clusters and unclustered clips expected from it.
    struct Case {
        int clips;
        size_t clusters;
        size_t others;
    };
    // Two clips are too few for a cluster and both land in `others`; four form a single cold-start
    // cluster with nothing left over.
    for (const Case c : {Case{0, 0, 0}, Case{2, 0, 2}, Case{4, 1, 0}}) {
        SCOPED_TRACE(c.clips);
        // Both the clips and the cached structures of the previous case go, so that neither its
        // signals nor its row count carries over.
        lib.exec("DELETE FROM clips; DELETE FROM cluster_structure_cache");
        for (int64_t id = 1; id <= c.clips; ++id) {
            lib.insert_clip(id, "https://c.example/" + std::to_string(id), ", starred_at", ", 5");
            put_vector(lib, "clip_embeddings", id, profile_test::at_similarity(0.9f, static_cast<size_t>(id)));
        }
        auto r = runtime::block_on(clustering::cluster_user_signals_internal(commands.app(), lib.state, false, true,
                                                                             std::nullopt, std::nullopt, std::nullopt));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->clusters.size(), c.clusters);
        EXPECT_EQ(r->others.size(), c.others);
        // The size check above does not stop the test, so this condition also keeps the
        // zero-cluster cases from indexing an empty vector.
        if (c.clusters) {
            EXPECT_EQ(r->clusters[0].id, "cluster_cold_start");
        }
        // A scope without clips stores no row at all, whereas two clips that form no cluster still
        // store their result.
        EXPECT_EQ(rows("SELECT COUNT(*) FROM cluster_structure_cache"), c.clips ? 1 : 0);
        EXPECT_TRUE(live_jobs().empty());
    }
}

// A newer signal at each named checkpoint: the session ends superseded
// naming that phase, the stale key is not stored once the save has not
// happened, and no placeholder job is left.
TEST_F(Session, ANewerSignalAtAnyCheckpointSupersedesTheSession) {
    seed_topics(lib);
    // This clip gives the read-later half of the session a scope of its own. Its structure is the
    // second row expected from `before_centroids_event` on; up to there at most the user-signals
    // row exists.
    lib.insert_clip(100, "https://rl.example/", ", read_later_at", ", 500");
    // The phase, and the structure rows stored before it.
    const std::vector<std::pair<std::string, int64_t>> phases = {
        {"user_signals_after_embeddings", 0},   {"user_signals_after_weights", 0},
        {"user_signals_after_analysis_lock", 0}, {"after_snapshot", 0},
        {"after_kmeans", 0},                     {"before_labeling", 0},
        {"user_signals_after_structure", 0},     {"user_signals_before_persona", 0},
        {"user_signals_before_structure_cache_save", 0},
        {"user_signals_inside_structure_cache_save", 0},
        {"user_signals_before_centroid_side_effects", 1},
        {"after_user_signals", 1},               {"read_later_after_embeddings", 1},
        {"read_later_after_analysis_lock", 1},   {"read_later_before_scores", 1},
        {"read_later_inside_structure_cache_save", 1},
        {"before_centroids_event", 2},           {"before_clip_score_recalc", 2},
        {"clip_scores_after_centroids", 2},      {"clip_scores_during_batch_update", 2},
        {"before_feed_score_recalc", 2},         {"feed_scores_before_batch_commit", 2},
    };
    for (const auto& [phase, stored] : phases) {
        SCOPED_TRACE(phase);
        // Each phase starts without a cached structure, since a cache hit would skip the
        // clustering checkpoints. Clearing the scores lets the batch-update check below count what
        // this pass alone has written.
        lib.exec("DELETE FROM cluster_structure_cache; UPDATE clips SET interest_score = NULL");
        bool fired = false;
        // `phase` is a structured binding, so it is captured through an initialiser, which also
        // gives the hook its own copy. `fired` limits the hook to one mark even if the session
        // passes the same checkpoint repeatedly, as a batch loop may.
        set_checkpoint_hook_for_tests([&, phase = phase](std::string_view p) {
            if (p == phase && !fired) {
                fired = true;
                mark_profile_dirty(commands.app());
            }
        });
        SessionOutcome o = run_one();
        // Cleared within the iteration because the hook refers to `fired`, which ends with it.
        set_checkpoint_hook_for_tests({});
        // Tells a checkpoint that was never reached, for example after a rename, from one that was
        // reached but did not end the session.
        EXPECT_TRUE(fired);
        EXPECT_EQ(o.kind, SessionOutcome::Kind::Superseded) << o.error;
        // Superseded inside the save only skips the write; the next
        // checkpoint ends the run.
        const std::string reported =
            phase == "user_signals_inside_structure_cache_save" ? "user_signals_before_centroid_side_effects" : phase;
        // rfind with position 0 is a starts-with test, so what follows the phase is not pinned.
        // The colon after the name keeps a phase from matching a longer one that begins with the
        // same words.
        EXPECT_EQ(o.error.rfind("profile_recalc_superseded:" + reported + ":", 0), 0u) << o.error;
        EXPECT_EQ(rows("SELECT COUNT(*) FROM cluster_structure_cache"), stored);
        EXPECT_TRUE(live_jobs().empty()) << live_jobs().size();
        EXPECT_TRUE(PROFILE_DIRTY.load()) << "a next session follows";
        if (phase == "clip_scores_during_batch_update") {
            // Stopping in the middle of the batch must leave no clip scored: a mix of new scores
            // and empty ones would show here as a count above 0.
            EXPECT_EQ(rows("SELECT COUNT(*) FROM clips WHERE interest_score IS NOT NULL"), 0);
        }
    }
    // Then a fresh one.
    SessionOutcome o = run_one();
    EXPECT_EQ(o.kind, SessionOutcome::Kind::Fresh) << o.error;
    EXPECT_TRUE(live_jobs().empty());
}

TEST_F(Session, TheBackfillStoresNothingForAFailedEmbeddingAndRetriesLater) {
    for (int64_t id = 1; id <= 3; ++id)
        lib.insert_clip(id, "https://c.example/" + std::to_string(id), ", starred_at", ", 5");
    put_vector(lib, "clip_embeddings", 3, std::vector<float>(profile_test::kDim, 0.0f));  // a failure sentinel
    // Clips 1 and 2 have no vector and clip 3 has an all-zero one. Three calls therefore show that
    // a zero vector counts as missing.
    int calls = 0;
    bool failing = true;
    clustering::set_backfill_embedder_for_tests([&](std::string) -> runtime::Task<util::Result<std::vector<float>>> {
        ++calls;
        if (failing) co_return util::err("model unavailable");
        co_return profile_test::at_similarity(0.8f, 7);
    });
    auto first = runtime::block_on(clustering::ensure_user_signals_embeddings_async(lib.state));
    EXPECT_EQ(first.value(), 0u);
    EXPECT_EQ(calls, 3) << "each clip tried once, then the run stops";
    // The one row is the zero vector put in for clip 3; the failed attempts added nothing for
    // clips 1 and 2.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM clip_embeddings"), 1);
    failing = false;
    auto second = runtime::block_on(clustering::ensure_user_signals_embeddings_async(lib.state));
    EXPECT_EQ(second.value(), 3u);
    // Comparing with a zero blob of the same length leaves out sentinel rows, so a count of 3 also
    // proves that clip 3's zero vector was replaced.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM clip_embeddings e WHERE e.vector <> zeroblob(length(e.vector))"), 3);
    // The embedder refers to the locals `calls` and `failing`, so it is removed before they go out
    // of scope.
    clustering::set_backfill_embedder_for_tests({});
}

TEST_F(Session, TheForcedRecalculationKeepsTheDirtyStateAndRefusesASecondOne) {
    seed_topics(lib);
    // No profile yet: nothing is scored.
    auto none = runtime::block_on(force_recalculate_scores(commands.app(), lib.state));
    ASSERT_TRUE(none.ok()) << none.error();
    // A library without a profile is a success with zero updates, not an error, and the scores
    // stay NULL.
    EXPECT_EQ(none->updated_clips, 0u);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM clips WHERE interest_score IS NOT NULL"), 0);

    ASSERT_EQ(run_one().kind, SessionOutcome::Kind::Fresh);
    mark_profile_dirty(commands.app());
    ASSERT_TRUE(start_recalculation());  // as a session would hold it
    auto refused = runtime::block_on(force_recalculate_scores(commands.app(), lib.state));
    EXPECT_EQ(refused.error(), "Recalculation is already in progress");
    // No guard was created for the claim above, so it is given up by hand; otherwise the command
    // below would be refused as well.
    end_recalculation();
    // Marked again so that the dirty flag is set just before the forced run, whatever the claim
    // did to it. The check after the call then shows that the forced run left it alone.
    mark_profile_dirty(commands.app());
    json reply = commands.call("force_recalculate_scores");
    // Four feed items rather than the session's three: the forced run also scores the read one.
    EXPECT_EQ(reply, (json{{"ok", {{"updatedClips", 30}, {"updatedFeeds", 4}}}}));
    EXPECT_TRUE(PROFILE_DIRTY.load()) << "the signals still want their session";
    EXPECT_FALSE(RECALCULATING.load());
    EXPECT_TRUE(commands.events("profile-recalc-complete").size() == 1u) << "only the session's";
}

// The scheduler on a fake clock: each sleep advances the wall clock by its
// length; marks at the given times; the session's start time.
class Scheduler : public Session {
protected:
    // Both hooks work on the same `now`: the scheduler reads it as the time and each of its sleeps
    // moves it on. A minute of waiting thus takes one real millisecond per sleep.
    Scheduler() {
        set_wall_clock_for_tests([this] { return now.load(); });
        set_scheduler_sleep_for_tests([this](std::chrono::milliseconds d) -> runtime::Task<void> {
            now += d.count();
            // Called after the clock has moved, so a mark made in the callback carries the time at
            // which this sleep ends.
            if (on_tick) on_tick(now.load() - start);
            // A short real sleep makes the coroutine suspend, which gives the session and the
            // polling test thread a chance to run between ticks.
            auto yield = runtime::sleep_for(std::chrono::milliseconds(1));
            co_await std::move(yield);
        });
    }
    // Both hooks capture `this`, so they are removed before `now` and `on_tick` are destroyed.
    ~Scheduler() override {
        set_scheduler_sleep_for_tests({});
        set_wall_clock_for_tests({});
    }
    // Runs the scheduler until the first session has started; the fake
    // time of that start, since `start`.
    int64_t first_session_at() {
        // The scheduler is handed nothing but the app, so the library has to be registered there
        // before it starts.
        commands.app().state().manage(std::make_shared<clips::db::ClipsState>(lib.state));
        start_debounce_scheduler(commands.app());
        // This limit is in real time, unlike the fake milliseconds that the tests compare.
        EXPECT_TRUE(testing_support::eventually([&] { return !commands.events("profile-recalc-started").empty(); },
                                                std::chrono::seconds(30)));
        const int64_t at = started_at.load();
        commands.app().begin_exit();
        // Waits for the running session to let go before returning, so that it does not work on
        // the library while the fixture is torn down.
        EXPECT_TRUE(testing_support::eventually([&] { return !RECALCULATING.load(); }, std::chrono::seconds(10)));
        return at;
    }
    // Declared before `now`, which is initialised from it.
    const int64_t start = 1'700'000'000'000;
    std::atomic<int64_t> now{start};
    // Stays at -1 until a listener records the start of a session, and a negative value is how the
    // tick callback knows that none has started.
    std::atomic<int64_t> started_at{-1};
    // May stay empty, in which case a sleep just advances the clock. Set it before
    // first_session_at, since the scheduler calls it from its own task.
    std::function<void(int64_t)> on_tick;
};

TEST_F(Scheduler, OneMarkStartsASessionAfterTheDebounce) {
    seed_topics(lib, 2);
    // Registered before the scheduler runs, so the first start event is not missed. It stores the
    // fake time since `start`.
    auto id = platform::listen("profile-recalc-started", [&](const json&) { started_at = now.load() - start; });
    mark_profile_dirty(commands.app());
    const int64_t at = first_session_at();
    platform::unlisten(id);
    // Not before the 5 s debounce is over. The extra second leaves room for fake time that passes
    // between the due moment and the listener reading the clock.
    EXPECT_GE(at, 5000);
    EXPECT_LE(at, 6000);
}

TEST_F(Scheduler, MarksEveryTwoSecondsStartASessionAtTheMaximumWait) {
    seed_topics(lib, 2);
    auto id = platform::listen("profile-recalc-started", [&](const json&) { started_at = now.load() - start; });
    mark_profile_dirty(commands.app());
    on_tick = [&](int64_t elapsed) {
        // A mark every 2 s keeps renewing the 5 s debounce, so the maximum wait alone can start a
        // session. The marks end before 90 s: without that limit the last one, at 88 s, would give
        // a start near 93 s, which the upper bound rejects. They also stop once a session has
        // started, so as not to supersede it.
        if (elapsed % 2000 == 0 && elapsed < 90'000 && started_at.load() < 0) mark_profile_dirty(commands.app());
    };
    const int64_t at = first_session_at();
    platform::unlisten(id);
    // The wait counts from the first mark at time 0, not from the latest one.
    EXPECT_GE(at, 60'000);
    EXPECT_LE(at, 61'000);
}

}  // namespace

namespace {

TEST_F(Session, TheReadLaterListIsClusteredScoredAndCached) {
    seed_topics(lib);
    // Clips 11-30 get both signals: 20 clips that cover topics 1 and 2 entirely.
    lib.exec("UPDATE clips SET read_later_at = 200 + id WHERE id > 10");
    lib.insert_clip(99, "https://c.example/99", ", read_later_at", ", 999");  // no embedding, nothing to embed it
    clustering::set_backfill_embedder_for_tests([](std::string) -> runtime::Task<util::Result<std::vector<float>>> {
        co_return util::err("no model");
    });
    // A session stores both profiles.
    SessionOutcome o = run_one();
    ASSERT_EQ(o.kind, SessionOutcome::Kind::Fresh) << o.error;
    EXPECT_TRUE(live_jobs().empty());
    // 'user_signals_' is 13 characters long and begins the fingerprints of the user profile, so
    // the rows counted here belong to Read Later.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM cluster_structure_cache WHERE substr(fingerprint, 1, 13) != 'user_signals_'"), 1);

    commands.clear_events();
    json r = commands.call("cluster_read_later_items", {{"force", false}});
    ASSERT_TRUE(r.contains("ok")) << r;
    const json& result = r["ok"];
    // The 20 embedded clips come from two well separated topics, so fewer than two clusters would
    // mean that topics were merged.
    ASSERT_GE(result["clusters"].size(), 2u);
    size_t members = 0;
    for (const auto& c : result["clusters"]) members += c["itemIds"].size();
    // 20 clips with a vector plus clip 99. A clip that was lost or listed twice would change the
    // sum.
    EXPECT_EQ(members + result["others"].size(), 21u) << "every Read Later clip once";
    EXPECT_EQ(result["others"].back(), 99) << "the clip without an embedding joins the noise";
    ASSERT_TRUE(result.contains("itemScores"));
    EXPECT_EQ(result["itemScores"].size(), 30u) << "every Inbox clip with a vector";
    for (const auto& c : result["clusters"]) {
        EXPECT_EQ(c["label"], "Unknown") << "no provider: the fallback names";
        EXPECT_TRUE(c.contains("weight"));
    }
    EXPECT_TRUE(commands.events("user-profile-progress").empty()) << "a cache hit computes nothing";

    // Forced: computed again, same shape.
    json forced = commands.call("cluster_read_later_items", {{"force", true}});
    EXPECT_EQ(forced["ok"]["clusters"].size(), result["clusters"].size());
    // The events were last cleared before the unforced call, and the check after that call found
    // none, so whatever is here comes from the forced run.
    EXPECT_FALSE(commands.events("user-profile-progress").empty());

    config::AppConfig off;
    off.enable_cluster_view = false;
    ASSERT_TRUE(config::save_app_config(off).ok());
    // The setting is checked even though a cached result could have answered this call.
    EXPECT_EQ(commands.call("cluster_read_later_items", {{"force", false}}),
              (json{{"err", "AI Clustering is disabled in settings."}}));
    clustering::set_backfill_embedder_for_tests({});
}

// Runs of both kinds and star toggles at once: every call answers, and
// nothing is left running or planned.
TEST_F(Session, ConcurrentRunsAndSignalsAllAnswer) {
    seed_topics(lib);
    lib.exec("UPDATE clips SET read_later_at = 200 + id WHERE id > 15");
    std::vector<std::future<json>> calls;
    for (int i = 0; i < 6; ++i) {
        // `i` is captured by value because the loop changes it while the threads run. Odd values
        // cluster the Read Later list and even ones the user signals; `force` is set for 0 and 3,
        // so each kind is forced once. The async policy also matters, because a deferred call
        // would never report ready to wait_for.
        calls.push_back(std::async(std::launch::async, [&, i] {
            return commands.call(i % 2 ? "cluster_read_later_items" : "cluster_user_signals", {{"force", i % 3 == 0}});
        }));
        calls.push_back(std::async(std::launch::async, [&, i] {
            // Each call toggles a different starred clip, 1 to 6, so no toggle undoes another and
            // each one changes the signals under the runs in progress.
            return commands.call("toggle_starred", {{"clipId", 1 + i}});
        }));
    }
    for (auto& c : calls) {
        ASSERT_EQ(c.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const json r = c.get();
        // A run overtaken by a toggle must still answer with a value; an error reply fails here.
        EXPECT_TRUE(r.contains("ok")) << r;
    }
    EXPECT_TRUE(live_jobs().empty());
}

}  // namespace

namespace {

TEST_F(Session, CacheUpkeepKeepsTheProfileAndScoringWorks) {
    seed_topics(lib);
    lib.exec("UPDATE clips SET read_later_at = 200 + id WHERE id > 20");
    ASSERT_EQ(run_one().kind, SessionOutcome::Kind::Fresh);
    // Older rows of both kinds, a day and more old, and label rows.
    lib.exec("UPDATE cluster_structure_cache SET created_at = created_at - 200000;"
             "INSERT INTO cluster_structure_cache (fingerprint, clusters_json, noise_json, created_at) VALUES "
             "('user_signals_old', '[]', '[]', 5), ('feedbeef', '[]', '[]', 5);"
             "INSERT INTO cluster_labels_cache (text_hash, label, emoji, description, prompt_tokens, completion_tokens, "
             "total_tokens, created_at, expires_at) VALUES ('a', 'A', 'Book', '', 0, 0, 0, 1, 2), ('b', 'B', 'Book', '', 0, 0, 0, 1, 99999999999)");
    // Three rows go: the two structures inserted with created_at 5 and label 'a', which expired at
    // 2. Label 'b' expires far in the future and stays.
    EXPECT_EQ(commands.call("cleanup_expired_cache"), (json{{"ok", 3}}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM cluster_structure_cache"), 2) << "the newest of each kind stay";
    EXPECT_EQ(commands.call("score_clips", {{"clipIds", {1}}})["ok"].size(), 1u);

    const uint64_t epoch = profile_epoch();
    EXPECT_EQ(commands.call("clear_ai_cache"), (json{{"ok", 3}}));  // one label row, two expired structures
    // Clearing does not delete the newest structures but sets their creation time to 0. They count
    // as expired and yet remain available for scoring.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM cluster_structure_cache WHERE created_at = 0"), 2);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM cluster_labels_cache"), 0);
    EXPECT_EQ(profile_epoch(), epoch + 1) << "the next session renames";
    EXPECT_EQ(commands.call("score_clips", {{"clipIds", {1}}})["ok"].size(), 1u) << "an expired profile still scores";

    json stats = commands.call("get_clip_embedding_stats", {{"clipId", 1}})["ok"];
    EXPECT_EQ(stats["has_embedding"], true);
    EXPECT_EQ(stats["dim"], 384);
    EXPECT_EQ(stats["is_zero"], false);
    EXPECT_NEAR(stats["norm"].get<double>(), 1.0, 1e-5);
    lib.insert_clip(500, "https://c.example/500");
    // A known clip without a vector is a normal answer with has_embedding false, while an unknown
    // id is an error.
    EXPECT_EQ(commands.call("get_clip_embedding_stats", {{"clipId", 500}})["ok"]["has_embedding"], false);
    EXPECT_EQ(commands.call("get_clip_embedding_stats", {{"clipId", 501}}), (json{{"err", "Clip 501 was not found"}}));
}

TEST_F(Session, RegenerationReplacesVectorsOnlyWithNewOnes) {
    seed_topics(lib, 30);  // 90 clips: two batches
    // Atomic because the embedder may run on a different thread from the test body.
    std::atomic<int> calls{0};
    std::atomic<bool> failing{false};
    clustering::set_backfill_embedder_for_tests([&](std::string) -> runtime::Task<util::Result<std::vector<float>>> {
        ++calls;
        // The seventh call fails once. Clips are embedded in id order, so that call belongs to
        // clip 7, whose old vector is compared below.
        if (failing || calls == 7) co_return util::err("model busy");
        co_return profile_test::axis(9);
    });
    const auto vec_of = [&](int64_t id) {
        return lib.scalar<std::vector<uint8_t>>("SELECT vector FROM clip_embeddings WHERE clip_id = ?1", id);
    };
    const auto before_7 = vec_of(7);
    EXPECT_EQ(commands.call("force_regenerate_all_embeddings"), (json{{"ok", nullptr}}));
    EXPECT_EQ(vec_of(7), before_7) << "its embedding failed: the old vector stays";
    // Clips 8 and 9 were seeded with different noise, so equal bytes show that both now hold the
    // embedder's vector.
    EXPECT_EQ(vec_of(8), lib.scalar<std::vector<uint8_t>>("SELECT vector FROM clip_embeddings WHERE clip_id = 9"));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM feed_item_embeddings"), 4);
    const auto progress = commands.events("embedding-regeneration-progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), "Initializing...");
    EXPECT_EQ(progress.back(), "Done");
    // Scores and centroids were computed from the old vectors, so regeneration has to ask for a
    // new session.
    EXPECT_TRUE(PROFILE_DIRTY.load());

    // A model that fails everything: stopped with an error, every row kept.
    failing = true;
    const int64_t stored = rows("SELECT COUNT(*) FROM clip_embeddings");
    auto r = commands.call("force_regenerate_all_embeddings");
    EXPECT_EQ(r["err"].get<std::string>().rfind("Embedding regeneration stopped: no vector of a batch could be stored", 0), 0u);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM clip_embeddings"), stored);
    clustering::set_backfill_embedder_for_tests({});
}

}  // namespace

namespace {

TEST_F(Session, TheStartUpCheckMarksOnlyAMissingOrExpiredProfile) {
    seed_topics(lib);
    // Gives the Read Later scope a clip, so that the session below stores a row for each scope and
    // the check has both to look at.
    lib.exec("UPDATE clips SET read_later_at = 300 WHERE id = 1");
    commands.app().state().manage(std::make_shared<clips::db::ClipsState>(lib.state));
    restore_dirty_from_cluster_cache_health(commands.app());
    EXPECT_EQ(profile_epoch(), 1u) << "nothing cached";
    ASSERT_EQ(run_one().kind, SessionOutcome::Kind::Fresh);
    const uint64_t after = profile_epoch();
    restore_dirty_from_cluster_cache_health(commands.app());
    EXPECT_EQ(profile_epoch(), after) << "both scopes current";
    lib.exec("UPDATE cluster_structure_cache SET created_at = 1");
    restore_dirty_from_cluster_cache_health(commands.app());
    // Both rows have expired, but the check marks the profile once, not once per scope.
    EXPECT_EQ(profile_epoch(), after + 1) << "expired rows";
}

TEST_F(Session, OneRegenerationAtATime) {
    seed_topics(lib, 2);
    runtime::Notify release;
    std::atomic<bool> entered{false}, released{false};
    clustering::set_backfill_embedder_for_tests([&](std::string) -> runtime::Task<util::Result<std::vector<float>>> {
        // Set before the wait, so that the test knows the first regeneration is under way when it
        // sends the second command.
        entered = true;
        if (!released) {
            auto wait = release.notified();
            co_await std::move(wait);
        }
        co_return profile_test::axis(3);
    });
    auto first = std::async(std::launch::async, [&] { return commands.call("force_regenerate_all_embeddings"); });
    ASSERT_TRUE(testing_support::eventually([&] { return entered.load(); }));
    EXPECT_EQ(commands.call("force_regenerate_all_embeddings"), (json{{"err", "Embedding regeneration is already running"}}));
    // Set before the notification: one notify_one wakes a single waiter, and the embedder calls
    // that follow must find the flag and skip the wait.
    released = true;
    release.notify_one();
    EXPECT_EQ(first.get(), (json{{"ok", nullptr}}));
    clustering::set_backfill_embedder_for_tests({});
}

}  // namespace
