// The clustering records' JSON and the operations that finish a run's
// result: scores, weights, the fallback cluster, child clustering and the
// representative text.
#include "clustering/results.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "clustering/params.h"
#include "scoring/scoring.h"

namespace {

using clustering::Cluster;
using clustering::ClusteringResult;
using nlohmann::json;

// Fills the fields that are always written and leaves the optional ones, such as children,
// centroid and weight, empty, so a test sets just those it is about.
Cluster plain_cluster(std::string id, std::vector<int64_t> items) {
    Cluster c;
    c.id = std::move(id);
    c.label = "L";
    c.emoji = "Sparkles";
    c.description = "D";
    c.item_ids = std::move(items);
    return c;
}

TEST(ClusteringRecords, JsonWritesKeysInOrderAndLeavesAbsentOnesOut) {
    EXPECT_EQ(clustering::to_json(ClusteringResult{}).dump(), R"({"clusters":[],"others":[]})");
    Cluster c = plain_cluster("cluster_0", {3, 1});
    EXPECT_EQ(clustering::to_json(c).dump(), R"({"id":"cluster_0","label":"L","emoji":"Sparkles","description":"D","itemIds":[3,1]})");
    Cluster child = plain_cluster("cluster_0_sub_1", {3});
    c.children = std::vector<Cluster>{child};
    c.others = std::vector<int64_t>{1};
    // These values show that numbers are written with the shortest digits that identify the float.
    // Widened to double first, the weight 0.1f below would come out as 0.10000000149011612.
    c.centroid = std::vector<float>{0.35f, -1e-7f};
    c.weight = 0.1f;
    c.scoring_context = scoring::ScoringContext{0.87f, 24.5f};
    ClusteringResult r{{c}, {9}, llm::TokenUsage{1, 2, 3}, "2026-12-28T10:00:00.000000Z", std::map<int64_t, float>{{3, 61.5f}}};
    const std::string text = clustering::to_json(r).dump();
    EXPECT_EQ(text,
              R"({"clusters":[{"id":"cluster_0","label":"L","emoji":"Sparkles","description":"D","itemIds":[3,1],)"
              R"("children":[{"id":"cluster_0_sub_1","label":"L","emoji":"Sparkles","description":"D","itemIds":[3]}],)"
              R"("others":[1],"centroid":[0.35,-1e-07],"weight":0.1,"scoringContext":{"x0":0.87,"k":24.5}}],)"
              R"("others":[9],"usage":{"promptTokens":1,"completionTokens":2,"totalTokens":3},)"
              R"("createdAt":"2026-12-28T10:00:00.000000Z","itemScores":{"3":61.5}})");
    // Reading the text back must restore an equal record, including the score keys, which are
    // strings in JSON and integers in the map.
    auto back = clustering::read_clustering_result_text(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, r);
}

TEST(ClusteringRecords, ReadersRefuseBadRecordsAndReplaceCorruptContexts) {
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // The object is left open on purpose: each case appends its extra fields and the closing
    // brace.
    const std::string head = R"({"id":"a","label":"L","emoji":"E","description":"D","itemIds":[1])";
    // Unknown keys are accepted, and a context may be an object or a two-element array. Repeated
    // keys are refused at both levels, which a plain parse into a JSON value would hide by keeping
    // one of them. A missing required field names itself in the error.
    for (const auto& c : std::vector<Case>{
             {"[" + head + "}]", ""},
             {"[" + head + R"(,"extra":true,"scoringContext":[0.8,20]}])", ""},
             {"[" + head + R"(,"id":"b"}])", "duplicate field `id`"},
             {"[" + head + R"(,"scoringContext":{"x0":0.8,"x0":0.9,"k":1}}])", "duplicate field `x0`"},
             {"[" + head + R"(,"scoringContext":{"k":30}}])", "scoringContext: missing field `x0`"},
             {R"([{"id":"a","label":"L","emoji":"E","description":"D"}])", "missing field `itemIds`"},
             {"{}", "invalid type for `clusters`: map, expected a sequence"}}) {
        auto r = clustering::read_clusters_text(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << c.text << ": " << r.error();
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // Stored contexts the sigmoid must never see come back as the defaults.
    for (const char* ctx : {R"({"x0":1e39,"k":30})", R"({"x0":0.8,"k":-2})", R"({"x0":1.5,"k":30})", R"([0.8,0])",
                            R"({"x0":null,"k":30})"}) {
        // 1e39 is beyond the range of a float, and the others have a null or out-of-range x0 or a
        // k that is not positive. The record itself must survive; just its context is replaced,
        // whereas a context without x0 is refused above.
        auto r = clustering::read_clusters_text("[" + head + R"(,"scoringContext":)" + ctx + "}]");
        ASSERT_TRUE(r.ok()) << ctx << ": " << r.error();
        EXPECT_EQ((*r)[0].scoring_context, scoring::ScoringContext{}) << ctx;
    }
    EXPECT_FALSE(scoring::read_scoring_context_text(R"({"x0":0.8,"k":20,"k":21})").ok());
    // Key order does not matter in an object, but in the array form x0 comes first and k second.
    auto swapped = scoring::read_scoring_context_text(R"({"k":20,"x0":0.8})");
    EXPECT_EQ(*swapped, (scoring::ScoringContext{0.8f, 20.0f}));
    auto array = scoring::read_scoring_context_text(R"([0.1, 3.3])");
    EXPECT_EQ(scoring::to_json(*array).dump(), R"({"x0":0.1,"k":3.3})");
}

TEST(ClusteringResults, SortsAndWeightsWithMissingAndNaNScores) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<int64_t> ids = {3, 7, 5, 9, 11};
    // 5 and 3 tie at 50, and 5 comes first although 3 precedes it in the input, so equal scores go
    // by descending id. Negative zero, NaN and the missing score of 7 all rank as 0 and end as 11,
    // 9, 7 by the same rule.
    scoring::sort_items_by_score_desc(ids, {{3, 50.0f}, {5, 50.0f}, {9, nan}, {11, -0.0f}});
    EXPECT_EQ(ids, (std::vector<int64_t>{5, 3, 11, 9, 7}));

    std::vector<Cluster> cs = {plain_cluster("a", {1, 2}), plain_cluster("b", {3}), plain_cluster("c", {}), plain_cluster("d", {4})};
    // Clusters are ordered by the mean score of their items: b has 80, a has (40 + 0) / 2 = 20.
    // The empty cluster must get 0 instead of a division by zero.
    clustering::sort_clusters_by_score(cs, {{1, 40.0f}, {3, 80.0f}, {4, nan}});
    ASSERT_EQ(cs.size(), 4u);
    EXPECT_EQ(cs[0].id, "b");
    EXPECT_EQ(cs[1].id, "a");
    EXPECT_EQ(*cs[1].weight, 20.0f);  // 2 has no score: 0
    EXPECT_EQ(cs[2].id, "c");  // 0.0 and NaN tie: input order
    EXPECT_EQ(*cs[2].weight, 0.0f);
    EXPECT_EQ(cs[3].id, "d");

    std::vector<Cluster> ws = {plain_cluster("p", {1, 2, 3})};
    ws[0].children = std::vector<Cluster>{plain_cluster("p_sub", {1}), plain_cluster("p_empty", {})};
    // Here an item without an entry counts as 1, not as 0 as in the score sort. Children receive
    // weights of their own from their own items, and an empty child gets 0.
    clustering::apply_weights_to_clusters(ws, {{1, 5.0f}, {2, 3.0f}});
    EXPECT_EQ(*ws[0].weight, 3.0f);  // (5 + 3 + 1) / 3
    EXPECT_EQ(*(*ws[0].children)[0].weight, 5.0f);
    EXPECT_EQ(*(*ws[0].children)[1].weight, 0.0f);
}

TEST(ClusteringResults, ItemScoresAreTheFormulaOverTheSegments) {
    std::vector<clustering::UserSignalsSegment> segments = {
        {"cluster_0", {1.0f, 0.0f}, 4, scoring::ScoringContext{0.9f, 40.0f}, 5.0f},
        {"orphan_7", {0.0f, 1.0f}, 1, scoring::ScoringContext{}, 1.0f}};
    std::map<int64_t, std::vector<float>> vectors = {{1, {0.95f, 0.3122f}}, {2, {0.1f, 0.99f}}, {3, {}}};
    // Without segments there is nothing to score against, so the map is empty instead of holding a
    // default for each item.
    EXPECT_TRUE(clustering::calculate_item_scores(vectors, {}).empty());
    auto scores = clustering::calculate_item_scores(vectors, segments);
    std::vector<scoring::InterestCentroid> cs = {scoring::InterestCentroid::from(segments[0]),
                                                 scoring::InterestCentroid::from(segments[1])};
    EXPECT_EQ(cs[0].cluster_id, "cluster_0");
    EXPECT_EQ(cs[0].support_count, 4u);
    EXPECT_EQ(cs[0].signal_weight, 5.0f);
    // Exact equality is intended: the batch function must give the same float as scoring each
    // vector directly against the converted segments.
    for (const auto& [id, v] : vectors) EXPECT_EQ(scores.at(id), scoring::calculate_interest_score(v, cs)) << id;
    // An item with an empty vector still gets an entry, with the value 20.
    EXPECT_EQ(scores.at(3), 20.0f);
}

TEST(ClusteringResults, FallbackResult) {
    // The clock is passed in, so the timestamp in the result can be compared as exact text.
    auto fixed = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1798455600)); };
    std::vector<clustering::IdVector> items = {{1, {1.0f, 0.0f}}, {2, {0.8f, 0.6f}}, {3, {0.6f, 0.8f}}, {4, {0.0f, 1.0f}}};
    // Item 4 is named as noise, which leaves three items for the cluster. Only item 1 has a
    // weight; 2 and 3 count as 1 each, as the expected centroid below repeats.
    auto r = clustering::build_fallback_result(items, "cluster_cold_start", {4}, std::map<int64_t, float>{{1, 5.0f}}, fixed);
    ASSERT_EQ(r.clusters.size(), 1u);
    const Cluster& c = r.clusters[0];
    EXPECT_EQ(c.id, "cluster_cold_start");
    EXPECT_EQ(c.label, "Your Interests");
    EXPECT_EQ(c.emoji, "Sparkles");
    EXPECT_EQ(c.description, "Articles you've saved");
    EXPECT_EQ(c.item_ids, (std::vector<int64_t>{1, 2, 3}));
    ASSERT_TRUE(c.centroid);
    std::vector<float> a = items[0].second, b = items[1].second, d = items[2].second;
    auto want = clustering::compute_weighted_centroid_from_slices({{&a, 5.0f}, {&b, 1.0f}, {&d, 1.0f}});
    EXPECT_EQ(*c.centroid, *want);
    EXPECT_TRUE(c.scoring_context);
    // The cluster's weight is a fixed 1, not the mean of its item weights, which would be (5 + 1 +
    // 1) / 3, about 2.33.
    EXPECT_EQ(c.weight, 1.0f);
    EXPECT_FALSE(c.children);
    EXPECT_FALSE(c.others);
    EXPECT_EQ(r.others, std::vector<int64_t>{4});
    EXPECT_EQ(r.created_at, "2026-12-28T11:00:00.000000Z");
    EXPECT_FALSE(r.usage);
    EXPECT_FALSE(r.item_scores);

    // With 1 and 2 as noise just two items are left, too few for a cluster. All four ids must then
    // appear in others, so that no item drops out of the result.
    auto few = clustering::build_fallback_result(items, "cluster_fallback", {1, 2}, std::nullopt, fixed);
    EXPECT_TRUE(few.clusters.empty());
    EXPECT_EQ(few.others, (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST(ClusteringResults, ChildClusteringAndRepresentativeText) {
    std::vector<clustering::IdVector> pairs;
    // Odd numbers point along the first axis and even ones along the second. 29 items are one too
    // few: the result is empty, noise included, and that is not an error. The pair added below
    // makes 30, 15 on each axis.
    for (int i = 0; i < 29; ++i) pairs.push_back({i, {i % 2 ? 1.0f : 0.0f, i % 2 ? 0.0f : 1.0f}});
    auto none = clustering::perform_child_clustering(pairs);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->clusters.empty());
    EXPECT_TRUE(none->noise.empty());
    pairs.push_back({29, {1.0f, 0.0f}});
    auto two = clustering::perform_child_clustering(pairs);
    ASSERT_TRUE(two.ok());
    // Each item must end up either in a cluster or in the noise, so the two counts together have
    // to give 30.
    size_t members = two->noise.size();
    for (const auto& [label, ids] : two->clusters) members += ids.size();
    EXPECT_EQ(members, 30u);
    EXPECT_GE(two->clusters.size(), 2u);

    clustering::ClusteringSnapshot snap;
    snap.embeddings_by_id = {{1, {1.0f, 0.0f}}, {2, {0.9f, 0.1f}}, {3, {0.0f, 1.0f}}, {4, {0.95f, 0.05f}}, {5, {0.7f, 0.3f}}};
    // Item 4 has a vector but no text, and item 2 has a text of two lines, of which the first
    // alone gets the dash.
    snap.texts = {{1, "One"}, {2, "Two\n💡 core"}, {3, "Three"}, {5, "Five"}};
    // The centroid lies near (0.93, 0.38): 5 is nearest, then 4 (no text),
    // 2 and 1; 3 is the farthest; 99 has no vector.
    EXPECT_EQ(clustering::build_representative_text_from_snapshot(snap, {3, 1, 2, 4, 5, 99}), "- Five\n- Two\n💡 core\n- One");
    // With no usable vector there is no centroid to measure from, and the result is an empty
    // string.
    EXPECT_EQ(clustering::build_representative_text_from_snapshot(snap, {99}), "");
    EXPECT_EQ(clustering::build_representative_text_from_snapshot(snap, {3}), "- Three");
}

}  // namespace
