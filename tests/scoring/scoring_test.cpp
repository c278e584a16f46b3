// The interest score formula: the reference table, its edge cases, the
// feed variant and the stored context's JSON.
#include "scoring/scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using scoring::InterestCentroid;

// A unit embedding whose dot with the unit centroid (1, 0) is `s`.
std::vector<float> at_similarity(float s) { return {s, std::sqrt(std::max(0.0f, 1.0f - s * s))}; }

// The embedding is the unit vector (1, 0), so the first component of a test vector is its
// similarity. Without a context the defaults apply: x0 0.85 and k 30.
std::vector<InterestCentroid> one_centroid(std::optional<scoring::ScoringContext> ctx = std::nullopt) {
    return {InterestCentroid{std::string("c1"), {1.0f, 0.0f}, 3, 0.5f, ctx}};
}

TEST(InterestScore, ReferenceTable) {
    struct Row {
        float s, clip, none, c500, c2000;
    };
    // The clip column is 20 + 80 / (1 + exp(-k * (s - x0))). At s = 0.85 the exponent is 0, which
    // gives 60; at 0.90 it is -1.5, which gives 85.406. Missing evidence lowers x0 by up to 0.01:
    // with none, s = 0.85 gives 20 + 80 / (1 + exp(-0.3)) = 65.955, and 500 characters halve the
    // shift.
    for (const auto& r : std::vector<Row>{{0.0f, 20.000f, 20.000f, 20.000f, 20.000f},
                                          {0.80f, 34.594f, 38.518f, 36.470f, 34.594f},
                                          {0.85f, 60.000f, 65.955f, 62.994f, 60.000f},
                                          {0.90f, 85.406f, 88.652f, 87.111f, 85.406f},
                                          {0.95f, 96.206f, 97.154f, 96.713f, 96.206f},
                                          {1.00f, 99.121f, 99.347f, 99.242f, 99.121f}}) {
        auto e = at_similarity(r.s);
        auto c = one_centroid();
        EXPECT_NEAR(scoring::calculate_interest_score(e, c), r.clip, 5e-4) << r.s;
        EXPECT_NEAR(scoring::calculate_feed_interest_score(e, c, std::nullopt), r.none, 5e-4) << r.s;
        EXPECT_NEAR(scoring::calculate_feed_interest_score(e, c, 500), r.c500, 5e-4) << r.s;
        EXPECT_NEAR(scoring::calculate_feed_interest_score(e, c, 2000), r.c2000, 5e-4) << r.s;
        // With enough evidence the feed score is the clip score, to the last ulp.
        float clip = scoring::calculate_interest_score(e, c);
        // 1000 characters are enough to remove the shift entirely, and the 2000 column shows that
        // more text changes nothing further.
        float feed = scoring::calculate_feed_interest_score(e, c, 1000);
        // nextafter towards 200 yields the gap to the next larger float, which is one ulp at this
        // score, as scores stay below 100.
        EXPECT_LE(std::fabs(clip - feed), std::nextafter(clip, 200.0f) - clip) << r.s;
    }
}

TEST(InterestScore, EdgeCases) {
    std::vector<float> e = {1.0f, 0.0f};
    // No profile: 0.0 from all three.
    EXPECT_EQ(scoring::calculate_interest_score(e, {}), 0.0f);
    EXPECT_EQ(scoring::calculate_feed_interest_score(e, {}, 5), 0.0f);
    auto none = scoring::calculate_interest_score_with_breakdown_for_diagnostics(e, {}, scoring::ScoreSurface::Library, 7);
    // Without centroids there is no curve to report, so x0 is empty, unlike the no-match cases
    // below, which report the defaults.
    EXPECT_FALSE(none.matched_scoring_x0);
    EXPECT_EQ(none.evidence_chars, 7u);
    // Other dimension, empty vector, opposite direction: 20 with the defaults reported.
    for (const auto& list : std::vector<std::vector<InterestCentroid>>{
             {InterestCentroid{std::nullopt, {1.0f, 0.0f, 0.0f}, {}, {}, {}}, InterestCentroid{std::nullopt, {}, {}, {}, {}}},
             {InterestCentroid{std::nullopt, {-1.0f, 0.0f}, {}, {}, {}}}}) {
        auto b = scoring::calculate_interest_score_with_breakdown_for_diagnostics(e, list, std::nullopt, std::nullopt);
        // Exact equality holds because a similarity of 0 adds about 80 * exp(-25.5), far less than
        // one float step at 20. The opposite direction is treated as 0 too, not as -1.
        EXPECT_EQ(b.final_score, 20.0f);
        EXPECT_FALSE(b.matched_cluster_id);
        EXPECT_EQ(b.matched_scoring_x0, 0.85f);
        EXPECT_EQ(b.matched_scoring_k, 30.0f);
    }
    // Ties go to the earlier centroid and its context.
    std::vector<InterestCentroid> tie = {InterestCentroid{std::string("a"), {1.0f, 0.0f}, {}, {}, scoring::ScoringContext{0.5f, 10.0f}},
                                         InterestCentroid{std::string("b"), {1.0f, 0.0f}, {}, {}, scoring::ScoringContext{0.9f, 40.0f}}};
    auto t = scoring::calculate_interest_score_with_breakdown_for_diagnostics(e, tie, std::nullopt, std::nullopt);
    EXPECT_EQ(t.matched_cluster_id, "a");
    EXPECT_EQ(t.matched_scoring_x0, 0.5f);
    // A NaN element: that centroid's similarity is 0, never NaN.
    std::vector<float> nan_e = {std::numeric_limits<float>::quiet_NaN(), 0.0f};
    EXPECT_EQ(scoring::calculate_interest_score(nan_e, one_centroid()), 20.0f);
    // x0 0.005 without evidence: x0' is 0.0, not -0.005 (s = 0 scores 20 + 80 * 0.5).
    EXPECT_NEAR(scoring::calculate_feed_interest_score({0.0f, 1.0f}, one_centroid(scoring::ScoringContext{0.005f, 30.0f}), std::nullopt), 20.0f, 1e-3);
    EXPECT_NEAR(scoring::calculate_feed_interest_score(at_similarity(0.0001f), one_centroid(scoring::ScoringContext{0.005f, 30.0f}), std::nullopt),
                20.0f + 80.0f / (1.0f + std::exp(-30.0f * 0.0001f)), 1e-3);
    // A corrupt context never gives a non-finite score.
    auto corrupt = one_centroid(scoring::ScoringContext{std::numeric_limits<float>::quiet_NaN(), 30.0f});
    // The defaults are not substituted while scoring: with them a similarity of 0.9 would give
    // 85.406, but a NaN midpoint falls back to the base score of 20.
    EXPECT_EQ(scoring::calculate_interest_score(at_similarity(0.9f), corrupt), 20.0f);
    EXPECT_TRUE(std::isfinite(scoring::calculate_feed_interest_score(at_similarity(0.9f), corrupt, std::nullopt)));
}

TEST(ScoringContextJson, ReadsWritesAndSanitizes) {
    using nlohmann::json;
    // Compared as text, so the key order and the short form of the numbers are pinned as well.
    // Widening 0.87f to double before printing would produce a longer number.
    EXPECT_EQ(scoring::to_json({0.87f, 24.5f}).dump(), R"({"x0":0.87,"k":24.5})");
    struct Case {
        json value;
        std::optional<scoring::ScoringContext> want;
    };
    // Extra keys are ignored and a two-element array is read as x0, then k. A missing key, a
    // number given as a string, a short array and null are refused rather than filled in with
    // defaults.
    for (const auto& c : std::vector<Case>{{json::parse(R"({"x0":0.8,"k":20,"extra":1})"), scoring::ScoringContext{0.8f, 20.0f}},
                                           {json::parse(R"([0.8, 20])"), scoring::ScoringContext{0.8f, 20.0f}},
                                           {json::parse(R"({"k":30})"), std::nullopt},
                                           {json::parse(R"({"x0":"0.8","k":30})"), std::nullopt},
                                           {json::parse(R"([0.8])"), std::nullopt},
                                           {json(nullptr), std::nullopt}}) {
        auto r = scoring::read_scoring_context(c.value);
        EXPECT_EQ(r.ok(), c.want.has_value()) << c.value.dump();
        if (r.ok() && c.want) EXPECT_EQ(*r, *c.want) << c.value.dump();
    }
    // One bad value discards the pair: the usable x0 of 0.8 is dropped along with a k of -1 or 0,
    // so a context never mixes stored and default halves.
    for (auto bad : {scoring::ScoringContext{1e30f, 30.0f}, scoring::ScoringContext{0.8f, -1.0f},
                     scoring::ScoringContext{std::numeric_limits<float>::quiet_NaN(), 30.0f}, scoring::ScoringContext{0.8f, 0.0f}})
        EXPECT_EQ(scoring::sanitized(bad), scoring::ScoringContext{});
    EXPECT_EQ(scoring::sanitized({0.8f, 20.0f}), (scoring::ScoringContext{0.8f, 20.0f}));
}

}  // namespace
