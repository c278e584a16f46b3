// The result orders, the calibration statistics, the page cut and the
// search-time interest scores.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "clips/search/detail.h"
#include "embeddings/search_calibration.h"
#include "search_fixture.h"

namespace {

using clips::ClipWithAccessTime;
using clips::search::ScoredResult;
using embeddings::E5SearchCalibration;
using search_test::ids;

// Checks what happens to results after matching: ordering, score calibration, paging and interest
// scores. The ordering tests build records in memory with record(), set just the fields a
// comparator reads, and pass them through sorted_ids() to get a plain id list. The calibration
// tests compare against worked numbers and against a fully sorted copy of the same scores. Only
// the interest score tests need a library, since feature vectors are read from its tables, and
// they swap the global item scorer loader for the length of a scope.
ClipWithAccessTime record(int64_t id, int64_t updated_at = 0) {
    ClipWithAccessTime r;
    r.clip.id = id;
    r.clip.updated_at = updated_at;
    r.accessed_at = updated_at;
    return r;
}

// Takes the items by value, so the caller's list keeps its order and can be sorted again.
// Comparators describe the descending order; the direction is applied by sort_then_direct.
template <class T, class Compare>
std::vector<int64_t> sorted_ids(std::vector<T> items, Compare compare,
                                clips::SortDirection direction = clips::SortDirection::Desc) {
    clips::search::detail::sort_then_direct(items, compare, direction);
    std::vector<int64_t> out;
    for (const auto& i : items) {
        // A ScoredResult holds the record one level deeper, in item. The branch has to be decided
        // at compile time, because neither member path exists in the other type.
        if constexpr (std::is_same_v<T, ScoredResult>) out.push_back(i.item.clip.id);
        else out.push_back(i.clip.id);
    }
    return out;
}

// With a plain float comparison the two zeros would tie and clip 1 would win by its smaller id,
// and NaN would have no place at all. The expected lists need an order in which the sign of a zero
// or a NaN counts.
TEST(SearchOrdering, RelevanceIsTotalOrderThenSmallerId) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<std::pair<float, int64_t>> input;
        std::vector<int64_t> desc;
    };
    const Case cases[] = {
        {"equal scores by smaller id", {{0.9f, 7}, {0.9f, 3}}, {3, 7}},
        {"+0.0 above -0.0", {{-0.0f, 1}, {0.0f, 2}}, {2, 1}},
        {"+NaN above every number", {{inf, 1}, {nan, 2}, {1.0f, 3}}, {2, 1, 3}},
        {"-NaN below -inf", {{-nan, 1}, {-inf, 2}}, {2, 1}},
    };
    for (const Case& c : cases) {
        std::vector<ScoredResult> in;
        for (auto [score, id] : c.input) in.push_back(ScoredResult{score, record(id)});
        EXPECT_EQ(sorted_ids(in, clips::search::compare_relevance_then_clip_id), c.desc) << c.name;
    }
    // asc reverses the sorted list, ties included: larger id first.
    std::vector<ScoredResult> tie{{0.5f, record(3)}, {0.9f, record(1)}, {0.5f, record(7)}};
    // Descending, the list is 1, 3, 7. Reversing it whole gives 7, 3, 1; sorting upwards with the
    // id rule kept would give 3, 7, 1.
    EXPECT_EQ(sorted_ids(tie, clips::search::compare_relevance_then_clip_id, clips::SortDirection::Asc),
              (std::vector<int64_t>{7, 3, 1}));
}

// NaN is treated differently here than in the relevance order: it ranks with 0.0 instead of above
// every number. Ties have no id rule, so they rely on a stable sort.
TEST(SearchOrdering, InterestScoreKeepsInputOrderAmongEqualsAndCountsNaNAsZero) {
    auto scored = [](int64_t id, std::optional<float> s) {
        ClipWithAccessTime r = record(id);
        r.interest_score = s;
        return r;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<ClipWithAccessTime> in{scored(1, std::nullopt), scored(2, 0.0f), scored(3, -1.0f),
                                       scored(4, nan),          scored(5, 2.0f), scored(6, -nan)};
    // 5 first; 1, 2, 4 and 6 all rank as 0.0 in input order; the negative last.
    EXPECT_EQ(sorted_ids(in, clips::search::compare_by_interest_score), (std::vector<int64_t>{5, 1, 2, 4, 6, 3}));

    // Many NaNs among numbers: under the sanitizers a comparator that is not
    // a strict weak order can make the sort read out of bounds; here the
    // order is fixed whatever the sort's algorithm.
    std::vector<ClipWithAccessTime> big;
    // Every third score is NaN and the others are whole numbers from -3 to 3, for example 13 % 7 -
    // 3 = 3 for id 13.
    for (int64_t i = 0; i < 200; ++i) big.push_back(scored(i, i % 3 == 0 ? nan : static_cast<float>(i % 7) - 3.0f));
    std::vector<int64_t> expected;
    // Walks the whole input once per level, so equal scores keep their input order without any
    // sort being used. NaN is collected at level 0.0, and the exact comparison holds because all
    // levels are small whole numbers.
    for (float level : {3.0f, 2.0f, 1.0f, 0.0f, -1.0f, -2.0f, -3.0f})
        for (const auto& r : big) {
            const float v = std::isnan(*r.interest_score) ? 0.0f : *r.interest_score;
            if (v == level) expected.push_back(r.clip.id);
        }
    EXPECT_EQ(sorted_ids(big, clips::search::compare_by_interest_score), expected);
}

TEST(SearchOrdering, ProgressByReadShareThenPositionThenUpdateThenId) {
    // Total, furthest index and current position come in that order. The share is the furthest
    // index over the total less one, since indexes start at 0.
    auto progress = [](int64_t id, std::optional<int64_t> total, std::optional<int64_t> max_index,
                       std::optional<int64_t> position, int64_t updated = 0) {
        ClipWithAccessTime r = record(id, updated);
        r.clip.total_paragraphs = total;
        r.clip.reading_max_index = max_index;
        r.clip.reading_paragraph_index = position;
        return r;
    };
    struct Case {
        const char* name;
        std::vector<ClipWithAccessTime> input;
        std::vector<int64_t> desc;
    };
    const Case cases[] = {
        // 5 / (11 - 1) = 0.5 sits between a quarter and the whole.
        {"read share", {progress(1, 11, 5, 0), progress(2, 5, 1, 0), progress(3, 3, 2, 0)}, {3, 1, 2}},
        {"one paragraph", {progress(1, 1, 0, 0), progress(2, std::nullopt, 7, 7), progress(3, 1, 1, 0)}, {3, 2, 1}},
        {"position breaks a read tie", {progress(1, 5, 4, 1), progress(2, 5, 4, 3)}, {2, 1}},
        {"then newer update, then larger id",
         {progress(1, 0, 0, 0, 50), progress(2, 0, 0, 0, 90), progress(3, 0, 0, 0, 90)},
         {3, 2, 1}},
        {"no clamping above 1.0", {progress(1, 3, 2, 0), progress(2, 3, 9, 0)}, {2, 1}},
    };
    // Clip 2 of the second case has an index of 7 but no total, and that does not lift it above
    // clip 3, whose single paragraph has been passed. In the last case 9 / (3 - 1) = 4.5 beats
    // 1.0. Note that the final tie goes to the larger id, where relevance takes the smaller.
    for (const Case& c : cases)
        EXPECT_EQ(sorted_ids(c.input, clips::search::compare_by_progress), c.desc) << c.name;
}

TEST(SearchCalibration, StatisticsAndCurve) {
    // The four-candidate case: p50 0.89, p90 0.935, max 0.95.
    const std::vector<float> raw{0.88f, 0.95f, 0.86f, 0.90f};
    // Sorted, the scores are 0.86, 0.88, 0.90, 0.95, at places 0 to 3. The median sits at place
    // 1.5, halfway between 0.88 and 0.90; p90 sits at 2.7, so it is 0.3 * 0.90 + 0.7 * 0.95 =
    // 0.935.
    const auto c = E5SearchCalibration::from_raw_scores(raw);
    EXPECT_EQ(c.count, 4u);
    EXPECT_NEAR(c.p50, 0.89f, 1e-6);
    EXPECT_NEAR(c.p90, 0.935f, 1e-6);
    EXPECT_EQ(c.max, 0.95f);
    EXPECT_FALSE(c.flat);
    // Two points are exact: the best score gives 1.0 and p90 gives 0.5. Below that the curve drops
    // quickly, from 0.237 to 0.138 for a step of 0.02, which spreads out raw scores that lie close
    // together.
    EXPECT_EQ(c.calibrate(0.95f), 1.0f);
    EXPECT_NEAR(c.calibrate(0.90f), 0.237f, 1e-3);
    EXPECT_NEAR(c.calibrate(0.88f), 0.138f, 1e-3);
    EXPECT_NEAR(c.calibrate(0.86f), 0.076f, 1e-3);
    EXPECT_EQ(c.calibrate(c.p90), 0.5f);
    EXPECT_TRUE(std::isnan(c.calibrate(std::numeric_limits<float>::quiet_NaN())));

    const auto empty = E5SearchCalibration::from_raw_scores({});
    EXPECT_EQ(empty.count, 0u);
    EXPECT_TRUE(empty.flat);
    EXPECT_EQ(empty.max, 0.0f);

    const std::vector<float> equal{0.9f, 0.9f, 0.9f};
    EXPECT_TRUE(E5SearchCalibration::from_raw_scores(equal).flat);
    // A flat set has no spread to scale by, so even 0.1, which is not among the scores, comes out
    // as 1.0.
    EXPECT_EQ(E5SearchCalibration::from_raw_scores(equal).calibrate(0.1f), 1.0f);
    // A NaN spread is not flat.
    const std::vector<float> with_nan{0.9f, std::numeric_limits<float>::quiet_NaN()};
    EXPECT_FALSE(E5SearchCalibration::from_raw_scores(with_nan).flat);
}

// The statistics are the sorted list's values at their places, bit for
// bit, whatever the scores hold: repeats, signed zeros, infinities, NaNs.
TEST(SearchCalibration, StatisticsAreTheSortedListsValues) {
    // Sorting NaNs with a plain less-than breaks the ordering rules of std::sort; comparing the
    // keys gives every bit pattern a place.
    const auto key_less = [](float a, float b) {
        return embeddings::total_order_key(a) < embeddings::total_order_key(b);
    };
    // Interpolates between the two neighbours of a fractional place. At a whole place both terms
    // read the same element with f = 0, and 0 times infinity is NaN, so an infinity there yields
    // NaN. The calibration has to do this arithmetic too in order to match.
    const auto at = [](const std::vector<float>& sorted, float position) {
        const float lower = std::floor(position);
        const float f = position - lower;
        return (1.0f - f) * sorted[static_cast<size_t>(lower)] + f * sorted[static_cast<size_t>(std::ceil(position))];
    };
    // Comparing with == would accept -0.0 for 0.0 and reject a NaN equal to itself, so the raw
    // bits are compared.
    const auto bits = [](float v) {
        uint32_t b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    };
    const float specials[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                              -std::numeric_limits<float>::quiet_NaN(), 0.5f};
    std::mt19937 rng(5);
    // The fixed seed makes a failure repeatable. Size 1 puts all places on the only element; size
    // 10 puts the median between two elements, at 4.5; size 11 puts it on place 5.
    for (size_t n : {1u, 2u, 3u, 10u, 11u, 101u, 1000u}) {
        for (int round = 0; round < 20; ++round) {
            std::vector<float> raw(n);
            for (float& v : raw) {
                const unsigned pick = rng() % 10;
                // About a fifth of the values are specials. The rest come from 50 steps between
                // -0.2 and 0.8, so the long lists are full of repeats.
                v = pick < 2 ? specials[rng() % std::size(specials)] : static_cast<float>(rng() % 50) / 49.0f - 0.2f;
            }
            std::vector<float> sorted = raw;
            std::sort(sorted.begin(), sorted.end(), key_less);
            const float last = static_cast<float>(n - 1);
            const auto c = E5SearchCalibration::from_raw_scores(raw);
            EXPECT_EQ(bits(c.p50), bits(at(sorted, last * 0.5f))) << n << " " << round;
            EXPECT_EQ(bits(c.p90), bits(at(sorted, last * 0.9f))) << n << " " << round;
            EXPECT_EQ(bits(c.max), bits(sorted.back())) << n << " " << round;
            // A list that begins and ends with the same infinity has a NaN spread, which fails the
            // comparison and so is not flat, even for a single score.
            EXPECT_EQ(c.flat, sorted.back() - sorted.front() <= 1.1920929e-7f) << n << " " << round;
        }
    }
}

// The page is a half-open range, and an empty one is always {0, 0}, even at the end of the list. A
// negative offset is not raised to 0 but uses up part of the limit: -5 with 20 covers -5 to 15,
// leaving {0, 15}. A negative limit gives an empty page, unlike in the keyword statement. The kMax
// pair would overflow a 32-bit sum.
TEST(SearchPaging, OffsetAndLimitCutTheList) {
    using clips::search::detail::page_bounds;
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    struct Case {
        size_t size;
        int32_t offset, limit;
        std::pair<size_t, size_t> page;
    };
    const Case cases[] = {
        {25, 0, 20, {0, 20}},      {25, 20, 20, {20, 25}},      {25, 25, 20, {0, 0}},
        {25, -5, 20, {0, 15}},     {25, 0, -1, {0, 0}},         {45, 40, 20, {40, 45}},
        {45, -10, 50, {0, 40}},    {45, 45, 1, {0, 0}},         {10, kMax, kMax, {0, 0}},
        {10, 3, kMax, {3, 10}},    {10, kMin, kMin, {0, 0}},    {10, -1, kMax, {0, 10}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(page_bounds(c.size, c.offset, c.limit), c.page)
            << c.size << " " << c.offset << " " << c.limit;
}

class InterestScores : public ::testing::Test {
protected:
    void SetUp() override {
        for (int64_t id : {1, 2, 3}) lib.add_clip(id, "Clip");
        lib.set_feature_vector(1, search_test::with_similarity(0.5f));
        lib.set_feature_vector(2, search_test::with_similarity(0.25f));
    }
    // The preset marks a value from earlier, which lets a test tell a score left alone from one
    // cleared or replaced.
    std::vector<ClipWithAccessTime> results(std::optional<float> preset) {
        std::vector<ClipWithAccessTime> out;
        for (int64_t id : {1, 2, 3}) {
            ClipWithAccessTime r = record(id);
            r.interest_score = preset;
            out.push_back(r);
        }
        return out;
    }
    search_test::SearchLibrary lib;
};

TEST_F(InterestScores, ScoredFromFeatureVectorsAndClearedWithoutOne) {
    search_test::ScopedItemScorer scorer;
    auto r = results(7.0f);
    clips::search::apply_interest_scores(*lib.state.lock(), r);
    EXPECT_EQ(r[0].interest_score, 50.0f);
    EXPECT_EQ(r[1].interest_score, 25.0f);
    // Clip 3 has no feature vector: its earlier value goes.
    EXPECT_EQ(r[2].interest_score, std::nullopt);
}

TEST_F(InterestScores, LeftAsTheyWereWithoutCentroidsOrVectors) {
    {
        search_test::ScopedItemScorer no_centroids(false);
        auto r = results(std::nullopt);
        clips::search::apply_interest_scores(*lib.state.lock(), r);
        for (const auto& e : r) EXPECT_EQ(e.interest_score, std::nullopt);
    }
    {
        // A failing centroid lookup is dropped.
        auto old = clips::interest::set_item_scorer_loader(
            [](clips::db::Connection&) -> util::Result<std::optional<clips::interest::ItemScorer>> {
                // ScopedItemScorer can only offer a scorer or none, so the failing loader is
                // installed by hand.
                return util::err("cache unreadable");
            });
        auto r = results(7.0f);
        clips::search::apply_interest_scores(*lib.state.lock(), r);
        for (const auto& e : r) EXPECT_EQ(e.interest_score, 7.0f);
        // The loader is global and would reach later tests if it stayed. Only EXPECT checks stand
        // before this line, so a failed check cannot skip the restore.
        clips::interest::set_item_scorer_loader(std::move(old));
    }
    {
        search_test::ScopedItemScorer scorer;
        // The library has vectors for clips 1 and 2, but the result list holds only clip 3. With
        // no vector for any result the old score stays, whereas beside scored clips it was
        // cleared.
        std::vector<ClipWithAccessTime> r{record(3)};
        r[0].interest_score = 7.0f;
        clips::search::apply_interest_scores(*lib.state.lock(), r);
        EXPECT_EQ(r[0].interest_score, 7.0f);  // no vector among the results at all
    }
}

}  // namespace
