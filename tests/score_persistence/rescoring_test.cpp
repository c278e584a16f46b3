// Stored scores over a real library file: a full rescoring writes what the
// explanation and the on-demand scoring recompute, bit for bit; a newer
// signal rolls the write back; the lock is free between read chunks; rows
// that are not a usable feature vector count as no embedding everywhere.
#include "score_persistence/rescoring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include "clips/feature_embedding.h"
#include "clips/interest.h"
#include "rss/embedding_pass.h"
#include "rss/seams.h"
#include "score_explanation/score_explanation.h"
#include "score_persistence/profile_fixture.h"

namespace {

using namespace score_persistence;
using nlohmann::json;
using profile_test::at_similarity;
using profile_test::put_vector;

// Comparing bit patterns is stricter than comparing floats, where 0.0 equals -0.0. Copying the
// bytes with memcpy avoids the undefined behavior of reading a float through an integer pointer.
uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// Each test gets its own library with 40 scorable clips, 30 feed items and a two-cluster profile.
// Clip scores start as NULL and feed scores as 42.0, so a test can tell a written row from an
// untouched one.
class Rescoring : public ::testing::Test {
protected:
    Rescoring() {
        // Clips 1..40 at similarities spread over [0.5, 0.99]; feed items
        // 1..30, the odd ones read, with titles of growing length.
        for (int64_t id = 1; id <= 40; ++id) {
            lib.insert_clip(id, "https://c.example/" + std::to_string(id));
            // Clip 40 reaches 0.5 + 0.49 = 0.99, and clip 20 sits at 0.745.
            put_vector(lib, "clip_embeddings", id, at_similarity(0.5f + 0.49f * static_cast<float>(id) / 40.0f));
        }
        for (int64_t id = 1; id <= 30; ++id) {
            lib.insert_feed_item(id, "https://f.example/" + std::to_string(id), "NULL", static_cast<int>(id % 2));
            // Title length and summary feed the evidence count checked later: item 2 has 14
            // characters plus a padded summary, item 3 has 21 and no summary.
            lib.exec("UPDATE feed_items SET title = '" + std::string(static_cast<size_t>(id * 7), 'x') +
                     "', summary = CASE WHEN " + std::to_string(id) + " % 3 = 0 THEN NULL ELSE ' s ' END, "
                     "interest_score = 42.0 WHERE id = " + std::to_string(id));
            // The rest of the vector lies on axis 2 here and on axis 1 for clips. Both are zero on
            // axis 5, so cluster c2 has similarity 0 to all the vectors made here, and c1 gets the
            // value chosen for the row.
            put_vector(lib, "feed_item_embeddings", id, at_similarity(0.6f + 0.013f * static_cast<float>(id), 2));
        }
        profile_test::store_profile(lib, "user_signals_x",
                                    {profile_test::cluster("c1", {1, 2, 3}, profile_test::axis(0)),
                                     profile_test::cluster("c2", {4}, profile_test::axis(5), scoring::ScoringContext{0.7f, 25.0f})});
    }
    // The hooks are global and capture locals of the test body by reference, so they must be gone
    // before another test rescores.
    ~Rescoring() override { set_rescoring_hooks_for_tests({}); }

    // A NULL score comes back as nullopt, which keeps "not scored" apart from a score of 0.
    std::optional<double> stored(const std::string& table, int64_t id) {
        return lib.scalar<std::optional<double>>("SELECT interest_score FROM " + table + " WHERE id = ?1", id);
    }

    profile_test::ProfileStateReset reset;
    clip_test::Library lib;
    clip_test::Commands commands{lib.state};
};

TEST_F(Rescoring, StoredScoresEqualWhatIsRecomputedBitForBit) {
    RescoringHooks small;
    // Seven rows a chunk splits 40 clips into five full chunks and one of 5, so a row lost or
    // repeated at a chunk border would show in the count or the scores.
    small.chunk_rows = 7;
    set_rescoring_hooks_for_tests(small);
    auto clips = recalculate_all_clip_scores_internal(lib.state, std::nullopt);
    ASSERT_TRUE(clips.ok()) << clips.error();
    EXPECT_EQ(*clips, 40u);
    auto feeds = recalculate_all_feed_item_scores_internal(lib.state, false, std::nullopt);
    ASSERT_TRUE(feeds.ok()) << feeds.error();
    // Without the force flag read items are skipped, which leaves the 15 even ids.
    EXPECT_EQ(*feeds, 15u);

    std::vector<int64_t> ids;
    for (int64_t id = 1; id <= 40; ++id) ids.push_back(id);
    json scored = commands.call("score_clips", {{"clipIds", ids}});
    ASSERT_EQ(scored["ok"].size(), 40u) << scored;
    // Keyed by id, so the comparison does not depend on the order of the reply.
    std::map<int64_t, float> on_demand;
    for (const auto& s : scored["ok"]) on_demand[s["clip_id"]] = s["score"].get<float>();

    for (int64_t id = 1; id <= 40; ++id) {
        SCOPED_TRACE(id);
        json e = commands.call("explain_clip_interest_score", {{"clipId", id}})["ok"];
        ASSERT_TRUE(e.is_object());
        EXPECT_EQ(e["scoreDelta"], 0.0);
        EXPECT_EQ(bits(e["storedScore"].get<float>()), bits(e["computedScore"].get<float>()));
        // The column is read as a double. Widening a float to double is exact, so narrowing it
        // again gives back the same bits.
        EXPECT_EQ(bits(static_cast<float>(*stored("clips", id))), bits(on_demand[id]));
        EXPECT_EQ(e["centroidCount"], 2);
    }
    for (int64_t id = 1; id <= 30; ++id) {
        SCOPED_TRACE(id);
        if (id % 2) {
            EXPECT_EQ(stored("feed_items", id), 42.0) << "read items keep their score";
            continue;
        }
        json e = commands.call("explain_feed_item_interest_score", {{"feedItemId", id}})["ok"];
        EXPECT_EQ(e["scoreDelta"], 0.0);
        EXPECT_EQ(e["breakdown"]["formulaVersion"], "v2_feed_x0_relaxed_light");
        // The summary is counted without its surrounding spaces: item 2 gives 14 + 1 = 15, while
        // item 6 has a NULL summary and gives 42.
        EXPECT_EQ(e["breakdown"]["evidenceChars"], id * 7 + (id % 3 == 0 ? 0 : 1));
    }
    // The forced form rescores the read items too.
    auto all = recalculate_all_feed_item_scores_internal(lib.state, true, std::nullopt);
    EXPECT_EQ(all.value(), 30u);
    EXPECT_NE(stored("feed_items", 1), 42.0);
}

TEST_F(Rescoring, ANewerSignalRollsTheWriteBackAndIsReportedUnchanged) {
    // A recognizable old score in each row, so a single row kept from the abandoned write would
    // bring the count below 40.
    lib.exec("UPDATE clips SET interest_score = 33.0");
    mark_profile_dirty(commands.app());
    const auto epoch = start_recalculation();
    ASSERT_TRUE(epoch);
    RescoringHooks bump;
    // The new mark arrives in the middle of the write, when row 5 comes up. It raises the epoch
    // from 1 to 2, so a check made just once before the batch would miss it; the stage in the
    // error shows that it was noticed during the update.
    bump.before_row = [&](size_t row) {
        if (row == 5) mark_profile_dirty(commands.app());
    };
    set_rescoring_hooks_for_tests(bump);
    auto r = recalculate_all_clip_scores_internal(lib.state, epoch);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "profile_recalc_superseded:clip_scores_during_batch_update:started=1:current=2");
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM clips WHERE interest_score = 33.0"), 40);
    EXPECT_TRUE(lib.state.lock()->autocommit()) << "no transaction left open";
    // Stale before it starts: nothing read.
    auto stale = recalculate_all_feed_item_scores_internal(lib.state, false, epoch);
    // The session still holds epoch 1 while the current one is 2, so this pass ends at its first
    // reported stage, before any feed score is written.
    EXPECT_EQ(stale.error(), "profile_recalc_superseded:feed_scores_after_centroids:started=1:current=2");
    end_recalculation();
}

TEST_F(Rescoring, TheLockIsFreeBetweenReadChunks) {
    int chunks = 0;
    std::vector<bool> completed;
    RescoringHooks hooks;
    hooks.chunk_rows = 16;
    hooks.between_chunks = [&] {
        ++chunks;
        // The second thread asks for scores, which needs the library lock. Were the lock held
        // across chunks, the call would not be ready in 5 seconds and false would be recorded.
        // std::launch::async matters: a deferred call would not start until wait(), and wait_for
        // could not report it ready.
        auto other = std::async(std::launch::async, [&] { return commands.call("score_clips", {{"clipIds", {1}}}); });
        completed.push_back(other.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
        other.wait();
    };
    set_rescoring_hooks_for_tests(hooks);
    ASSERT_TRUE(recalculate_all_clip_scores_internal(lib.state, std::nullopt).ok());
    // The hook runs between chunks, not after the last one, so three chunks give two calls.
    EXPECT_EQ(chunks, 2);  // 16 + 16 + 8
    EXPECT_EQ(completed, (std::vector<bool>{true, true}));
}

TEST_F(Rescoring, RowsThatAreNoUsableFeatureVectorCountAsNoEmbedding) {
    // Clips 101-105: another model only, 768 floats, all zeros, 0 bytes, good.
    for (int64_t id = 101; id <= 105; ++id) lib.insert_clip(id, "https://bad.example/" + std::to_string(id));
    put_vector(lib, "clip_embeddings", 101, at_similarity(0.9f), "other-model");
    put_vector(lib, "clip_embeddings", 102, std::vector<float>(768, 0.05f));
    put_vector(lib, "clip_embeddings", 103, std::vector<float>(profile_test::kDim, 0.0f));
    put_vector(lib, "clip_embeddings", 104, {});
    put_vector(lib, "clip_embeddings", 105, at_similarity(0.9f));
    // With the fixture's own clip vectors gone, the five rows above are all that is left to score,
    // and the count of 1 can come from clip 105 alone.
    lib.exec("DELETE FROM clip_embeddings WHERE clip_id <= 40");

    ASSERT_EQ(recalculate_all_clip_scores_internal(lib.state, std::nullopt).value(), 1u);
    struct Case {
        int64_t id;
        bool scored;
        const char* explained;  // rejection, or "" for a reply
    };
    // A nonempty vector of the wrong length is the one case reported as invalid. An empty blob,
    // all zeros or a row of another model reads the same as having no row.
    const Case cases[] = {{101, false, "Clip 101 has no embedding"},
                          {102, false, "Clip 102 has an invalid embedding"},
                          {103, false, "Clip 103 has no embedding"},
                          {104, false, "Clip 104 has no embedding"},
                          {105, true, ""}};
    // Clips that cannot be scored are left out of the reply instead of appearing with a null or a
    // zero.
    json on_demand = commands.call("score_clips", {{"clipIds", {101, 102, 103, 104, 105}}})["ok"];
    ASSERT_EQ(on_demand.size(), 1u);
    EXPECT_EQ(on_demand[0]["clip_id"], 105);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(stored("clips", c.id).has_value(), c.scored);
        json e = commands.call("explain_clip_interest_score", {{"clipId", c.id}});
        // The first character of an empty string is the terminator, so "" selects the branch that
        // expects a reply.
        if (*c.explained) EXPECT_EQ(e, (json{{"err", c.explained}}));
        else EXPECT_EQ(e["ok"]["scoreDelta"], 0.0);
    }
    EXPECT_EQ(commands.call("explain_clip_interest_score", {{"clipId", 999}}), (json{{"err", "Clip 999 was not found"}}));
    EXPECT_EQ(commands.call("explain_feed_item_interest_score", {{"feedItemId", 999}}),
              (json{{"err", "Feed item 999 was not found"}}));
}

TEST_F(Rescoring, WithoutAProfileNothingIsWrittenAndTheExplanationSaysSo) {
    lib.exec("DELETE FROM cluster_structure_cache; UPDATE feed_items SET interest_score = NULL WHERE id = 2");
    // No profile means no write at all: the scores stay NULL and do not become 0.
    EXPECT_EQ(recalculate_all_clip_scores_internal(lib.state, std::nullopt).value(), 0u);
    EXPECT_EQ(recalculate_all_feed_item_scores_internal(lib.state, true, std::nullopt).value(), 0u);
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM clips WHERE interest_score IS NOT NULL"), 0);

    // The embedding pass's scorer finds no centroids: new items stay NULL.
    auto scorer = rss::set_feed_item_scorer(nullptr);
    rss::set_feed_item_scorer(scorer);
    // The lock taken here is a temporary that is released at the end of the statement, so the
    // statements after it can lock again.
    auto centroids = scorer->load_centroids(*lib.state.lock());
    ASSERT_TRUE(centroids.ok());
    // The call succeeds and yields a null pointer, so a missing profile is not an error.
    EXPECT_EQ(*centroids, nullptr);
    EXPECT_TRUE(score_new_feed_items(*lib.state.lock(), {2}, {}).value().empty());
    EXPECT_EQ(stored("feed_items", 2), std::nullopt);

    // Every key present, in the record's order.
    auto explained = score_explanation::explain_clip_interest_score(*lib.state.lock(), 1);
    ASSERT_TRUE(explained.ok()) << explained.error();
    // The whole text is compared, which fixes the key order, the null fields and 0.0 as a float.
    // With no stored score there is nothing to subtract from, so scoreDelta is null too, not 0.
    EXPECT_EQ(score_explanation::to_json(*explained).dump(),
              R"({"itemId":1,"itemKind":"clip","storedScore":null,"computedScore":0.0,"scoreDelta":null,"centroidCount":0,)"
              R"("breakdown":{"finalScore":0.0,"positiveSimilarity":0.0,"scoringSimilarity":0.0,"calibratedAffinity01":0.0,)"
              R"("matchedClusterId":null,"matchedClusterSignalWeight":null,"matchedClusterSupportCount":null,)"
              R"("matchedScoringX0":null,"matchedScoringK":null,"signalPrior01":0.0,"embeddingConfidence01":1.0,)"
              R"("affinityAfterConfidence01":0.0,"surface":"library","evidenceChars":6,"formulaVersion":"v1_adaptive_sigmoid"}})");
    json item = commands.call("explain_feed_item_interest_score", {{"feedItemId", 2}})["ok"];
    EXPECT_EQ(item["breakdown"]["formulaVersion"], "v2_feed_x0_relaxed_light");
    EXPECT_EQ(item["breakdown"]["surface"], "feed");
    EXPECT_EQ(item["computedScore"], 0.0);
    EXPECT_EQ(commands.call("score_clips", {{"clipIds", {1, 2}}}), (json{{"ok", json::array()}}));
    EXPECT_EQ(commands.call("score_feed_items", {{"feedItemIds", {2}}}), (json{{"ok", json::array()}}));
}

TEST_F(Rescoring, NewFeedItemsAreScoredInTheGivenOrderAndFeedRepliesSortByScore) {
    auto centroids = load_interest_centroids(*lib.state.lock()).value();
    // 2 has a vector, 999 does not exist, 4 has a vector.
    auto scored = score_new_feed_items(*lib.state.lock(), {4, 999, 2}, centroids).value();
    ASSERT_EQ(scored.size(), 2u);
    EXPECT_EQ(scored[0].first, 4);
    EXPECT_EQ(scored[1].first, 2);
    // Equal scores: the higher id first.
    put_vector(lib, "feed_item_embeddings", 3, at_similarity(0.6f + 0.013f * 4.0f, 2));
    lib.exec("UPDATE feed_items SET title = (SELECT title FROM feed_items WHERE id = 4), summary = ' s ' WHERE id = 3");
    json sorted = commands.call("score_feed_items", {{"feedItemIds", {2, 3, 4}}})["ok"];
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0]["feed_item_id"], 4);
    EXPECT_EQ(sorted[1]["feed_item_id"], 3);
    EXPECT_EQ(sorted[0]["score"], sorted[1]["score"]);
    EXPECT_EQ(sorted[2]["feed_item_id"], 2);
}

}  // namespace

namespace {

// The four places other modules take scores from agree with the explanation.
TEST_F(Rescoring, TheSeamsScoreThroughTheProfile) {
    // The lock is held to the end of the test, so everything below takes the connection directly;
    // score commands take this lock themselves and do not belong here.
    auto db = lib.state.lock();
    ASSERT_TRUE(clips::crud::calculate_and_save_clip_score(*db, 7).ok());
    const auto stored_clip = db->query_scalar<double>("SELECT interest_score FROM clips WHERE id = 7").value();
    const float explained = score_explanation::explain_clip_interest_score(*db, 7)->computed_score;
    EXPECT_EQ(bits(static_cast<float>(stored_clip)), bits(explained));

    auto item_scorer = clips::interest::load_item_scorer(*db).value();
    ASSERT_TRUE(item_scorer);
    // This caller hands over the vector itself. It is built with the fixture's expression for clip
    // 7, since any other rounding could change the last bits.
    auto search_scores = (*item_scorer)({{7, at_similarity(0.5f + 0.49f * 7.0f / 40.0f)}});
    EXPECT_EQ(bits(search_scores.at(7)), bits(explained));

    auto feed_scores = rss::compute_feed_item_scores(*db, {2, 4, 999}).value();
    // The unknown id 999 has no entry in the result.
    ASSERT_EQ(feed_scores.size(), 2u);
    EXPECT_EQ(bits(feed_scores.at(4)), bits(score_explanation::explain_feed_item_interest_score(*db, 4)->computed_score));

    auto scorer = rss::set_feed_item_scorer(nullptr);
    rss::set_feed_item_scorer(scorer);
    auto centroids = scorer->load_centroids(*db).value();
    ASSERT_TRUE(centroids);
    EXPECT_EQ(centroids->size(), 2u);
    // The centroids are loaded once and passed in, and the result must still match the call above
    // that loads the profile itself.
    auto pass = scorer->score(*db, {4}, *centroids).value();
    ASSERT_EQ(pass.size(), 1u);
    EXPECT_EQ(bits(pass[0].score), bits(feed_scores.at(4)));
}

}  // namespace
