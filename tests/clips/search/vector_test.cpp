// Semantic search over a real library file with crafted search vectors, and
// its dot product against an in-order float32 reference computed by numpy.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "clips/search/detail.h"
#include "clips/search/search.h"
#include "search_fixture.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace {

using clips::SearchSortOrder;
using clips::SortDirection;
using search_test::ids;
using search_test::query_axis;
using search_test::with_similarity;

// GoogleTest builds this fixture anew for each test. add_scored plants clips whose raw similarity
// to query_axis() is picked by the test, and found() runs search() and keeps the ids, so that a
// whole result can be compared as one list.
class VectorSearch : public ::testing::Test {
protected:
    // Clip i + 1 gets similarity scores[i] (each on its own spare axis).
    void add_scored(const std::vector<float>& scores, int64_t first_id = 1) {
        for (size_t i = 0; i < scores.size(); ++i) {
            const int64_t id = first_id + static_cast<int64_t>(i);
            lib().add_clip(id, "Clip " + std::to_string(id), "", 1000 + id);
            // The axis runs from 1 to 300 and then repeats: i = 299 uses axis 300, i = 300 uses
            // axis 1 again.
            lib().set_vector(id, with_similarity(scores[i], 1 + i % 300));
        }
    }
    util::Result<std::vector<clips::ClipWithAccessTime>> search(clips::search::VectorSearchOptions o,
                                                                const std::vector<float>& q = query_axis()) {
        // Empty targets stand for "all" here, so the case of no targets cannot be reached through
        // this helper or found(); a test must call vector_search itself.
        if (o.targets.empty()) o.targets = all;
        return clips::search::vector_search(*lib().state.lock(), q, o);
    }
    std::vector<int64_t> found(clips::search::VectorSearchOptions o = {}) {
        auto r = search(std::move(o));
        // A failed search is recorded here first, so the empty list returned for it cannot let a
        // test that expects no clips pass.
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? ids(r.value()) : std::vector<int64_t>{};
    }
    static clips::search::VectorSearchOptions min(float m, SearchSortOrder order = SearchSortOrder::Relevance,
                                                  SortDirection dir = SortDirection::Desc) {
        clips::search::VectorSearchOptions o;
        o.min_score = m;
        o.sort_order = order;
        o.sort_direction = dir;
        return o;
    }
    search_test::SearchLibrary& lib() { return *owner; }
    const std::vector<std::string> all{"all"};
    // Held by pointer so that a test can swap in an empty library halfway. lib() reads the pointer
    // on each call; a reference kept from before the swap would dangle.
    std::unique_ptr<search_test::SearchLibrary> owner = std::make_unique<search_test::SearchLibrary>();
};

// Two hurdles are pinned here. Raw 0.83 fails even alone while 0.85 alone passes, so the raw floor
// lies between them. Above the floor the other candidates decide: 0.90 drops out beside 0.95, and
// three clips at 0.9 all fail where three at 1.0 all pass.
TEST_F(VectorSearch, CalibrationDecidesWhatPassesTheDefaultMinimum) {
    const struct {
        const char* name;
        std::vector<float> scores;
        std::vector<int64_t> ids;
    } cases[] = {
        {"only the clear best", {0.86f, 0.88f, 0.90f, 0.95f}, {4}},
        {"three equal below a perfect match", {0.9f, 0.9f, 0.9f}, {}},
        {"three perfect matches", {1.0f, 1.0f, 1.0f}, {1, 2, 3}},
        {"best below the raw floor", {0.83f, 0.5f, 0.2f}, {}},
        {"a single candidate is flat", {0.85f}, {1}},
        {"a single candidate below the floor", {0.83f}, {}},
    };
    for (const auto& c : cases) {
        // Ids start at 1 again in each row, and clips left over from the row before would join the
        // statistics.
        owner = std::make_unique<search_test::SearchLibrary>();
        add_scored(c.scores);
        EXPECT_EQ(found(), c.ids) << c.name;
    }
}

TEST_F(VectorSearch, AnotherLengthScoresZeroAndLowersTheMedian) {
    add_scored({0.86f, 0.90f, 0.95f});
    // The middle of 0.86, 0.90 and 0.95 is clip 2's own 0.90, so clip 2 does not stand out and
    // misses the minimum.
    auto without = search(min(0.25f));
    ASSERT_TRUE(without.ok()) << without.error();
    EXPECT_EQ(ids(without.value()), (std::vector<int64_t>{3}));

    lib().add_clip(4, "Short vector", "", 2000);
    // 100 floats do not match the query's length. The clip scores 0.0 instead of being dropped, so
    // the sorted scores become 0.0, 0.86, 0.90, 0.95 and 0.90 now lies above the middle.
    lib().set_vector(4, std::vector<float>(100, 0.1f));
    auto with = search(min(0.25f));
    ASSERT_TRUE(with.ok()) << with.error();
    // Clip 2 rises above 0.25 once a 0.0 joins the statistics; clip 4 never shows.
    EXPECT_EQ(ids(with.value()), (std::vector<int64_t>{3, 2}));
    EXPECT_EQ(with.value()[0].similarity_score, 1.0f);
    EXPECT_NEAR(*with.value()[1].similarity_score, 0.278f, 1e-3);
}

TEST_F(VectorSearch, ResultRecordsCarryTheCalibratedSimilarity) {
    add_scored({0.95f});
    lib().exec("UPDATE clips SET interest_score = 42, starred_at = 7 WHERE id = 1;"
             "INSERT INTO highlights (clip_id, text, start_offset, end_offset, created_at) VALUES (1, 'x', 0, 1, 1)");
    auto r = search({});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 1u);
    const auto& e = r.value()[0];
    EXPECT_EQ(e.similarity_score, 1.0f);
    EXPECT_EQ(e.match_source, clips::MatchSource::Semantic);
    // add_scored passes 1000 + id as the clip's time, hence 1001 for clip 1.
    EXPECT_EQ(e.accessed_at, 1001);
    EXPECT_EQ(e.clip.starred_at, 7);
    EXPECT_EQ(e.clip.has_highlight, true);
    EXPECT_EQ(e.clip.interest_score, 42.0f);
    // Not the column checked just above: this field of the record stays empty under the default
    // order, and is filled at search time under Score order.
    EXPECT_EQ(e.interest_score, std::nullopt);
    EXPECT_EQ(e.snippet, std::nullopt);
    EXPECT_EQ(e.keyword_rank, std::nullopt);
}

TEST_F(VectorSearch, RefusesWhileTheIndexIsIncomplete) {
    add_scored({0.95f});
    // Clip 2 has no vector, so one clip of two is indexed. The search then answers with an error
    // and not with the part it could find.
    lib().add_clip(2, "Not yet embedded");
    auto r = search({});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "LIBRARY_SEARCH_INDEX_NOT_READY: 1/2");
}

TEST_F(VectorSearch, ScopeKeyAndPendingDeletion) {
    add_scored({1.0f, 1.0f, 1.0f, 0.2f});
    // Clip 3 is pending deletion and clip 4 scores 0.2, under the raw floor, so neither shows in
    // any row below; the lists tell what the targets do with clips 1 and 2.
    lib().exec("UPDATE clips SET read_later_at = 5 WHERE id = 1; UPDATE clips SET starred_at = 5 WHERE id = 2");
    lib().mark_pending(3);
    // An older key's row of clip 4 would match perfectly: it takes no part.
    lib().set_vector(4, with_similarity(1.0f), "older-model-key");
    // Several targets form a union, and " Read_Later " still finds clip 1, so case and outer
    // blanks do not count. An unknown word matches nothing and is no error, since found() would
    // record one.
    const struct {
        std::vector<std::string> targets;
        std::vector<int64_t> ids;
    } cases[] = {
        {{"all", "starred"}, {1, 2}},
        {{" Read_Later "}, {1}},
        {{"starred", "inbox"}, {1, 2}},
        {{"archived"}, {2}},
        {{"nothing-known"}, {}},
    };
    for (const auto& c : cases) {
        clips::search::VectorSearchOptions o;
        o.targets = c.targets;
        EXPECT_EQ(found(o), c.ids) << (c.targets.empty() ? "" : c.targets[0]);
    }
    // No targets at all: nothing, and no error.
    clips::search::VectorSearchOptions none;
    // Called directly because search() would fill in "all".
    auto r = clips::search::vector_search(*lib().state.lock(), query_axis(), none);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
    // An empty query vector scores every candidate 0.0.
    auto empty = search({}, {});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST_F(VectorSearch, OrdersThenDirectionThenPage) {
    // 5 stays below the raw floor; the minimum 0 lets every other one pass.
    add_scored({0.9f, 0.95f, 0.9f, 0.85f, 0.5f});
    // Time 50 puts clips 1 and 4 behind 3 and 2 under Recency, with 4 ahead of 1 on the tie. Clip
    // 3 is the one clip given reading progress, so Progress puts it first and leaves the others as
    // Recency has them.
    lib().exec("UPDATE clips SET updated_at = 50 WHERE id IN (1, 4);"
             "UPDATE clips SET total_paragraphs = 3, reading_max_index = 1 WHERE id = 3");
    const struct {
        SearchSortOrder order;
        SortDirection dir;
        std::vector<int64_t> ids;
    } cases[] = {
        {SearchSortOrder::Relevance, SortDirection::Desc, {2, 1, 3, 4}},
        // The weakest first; equal similarities by larger id.
        {SearchSortOrder::Relevance, SortDirection::Asc, {4, 3, 1, 2}},
        {SearchSortOrder::Recency, SortDirection::Desc, {3, 2, 4, 1}},
        {SearchSortOrder::Progress, SortDirection::Desc, {3, 2, 4, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(found(min(0.0f, c.order, c.dir)), c.ids)
            << clips::types::to_word(c.order) << " " << clips::types::to_word(c.dir);

    // Score order: the search-time scores, computed here; absent otherwise.
    search_test::ScopedItemScorer scorer;
    // Similarities 0.75 and 0.25 come out as scores 75 and 25. Clips 3 and 2 have no feature
    // vector, so they carry no score and follow the scored ones.
    lib().set_feature_vector(4, with_similarity(0.75f));
    lib().set_feature_vector(1, with_similarity(0.25f));
    auto scored = search(min(0.0f, SearchSortOrder::Score));
    ASSERT_TRUE(scored.ok());
    EXPECT_EQ(ids(scored.value()), (std::vector<int64_t>{4, 1, 3, 2}));
    EXPECT_EQ(scored.value()[0].interest_score, 75.0f);
    EXPECT_EQ(scored.value()[2].interest_score, std::nullopt);
    // The scorer is still in place here, so the empty scores come from the sort order and not from
    // a missing scorer.
    auto relevance = search(min(0.0f));
    ASSERT_TRUE(relevance.ok());
    for (const auto& e : relevance.value()) EXPECT_EQ(e.interest_score, std::nullopt);
}

TEST_F(VectorSearch, PagesOverThePassingCandidates) {
    // Equal scores rank by ascending id, so a page that starts at offset n begins with clip n + 1.
    std::vector<float> perfect(25, 1.0f);
    add_scored(perfect);
    // A negative offset uses up part of the limit: -5 with limit 20 spans positions -5 to 14, of
    // which 0 to 14 exist, giving 15 clips from id 1. A negative limit gives an empty page.
    const struct {
        int32_t offset, limit;
        size_t count;
        int64_t first;
    } cases[] = {{0, 20, 20, 1}, {20, 20, 5, 21}, {25, 20, 0, 0}, {-5, 20, 15, 1}, {0, -1, 0, 0}};
    for (const auto& c : cases) {
        clips::search::VectorSearchOptions o;
        o.offset = c.offset;
        o.limit = c.limit;
        auto got = found(o);
        EXPECT_EQ(got.size(), c.count) << c.offset << " " << c.limit;
        // The 0 in the rows that expect no clips is only a filler, and got[0] would read past the
        // end there.
        if (!got.empty()) {
            EXPECT_EQ(got[0], c.first);
        }
    }
}

TEST_F(VectorSearch, TagFilterKeepsTheStatisticsOfTheWholeScope) {
    add_scored({0.86f, 0.90f, 0.95f, 0.93f});
    lib().tag(2, "t");
    lib().tag(4, "t");
    lib().exec("INSERT INTO tags (name, created_at) VALUES ('empty', 1)");
    auto whole = search(min(0.0f));
    clips::search::VectorSearchOptions tagged = min(0.0f);
    tagged.tag_id = lib().tag_id("t");
    auto part = search(tagged);
    ASSERT_TRUE(whole.ok() && part.ok());
    EXPECT_EQ(ids(part.value()), (std::vector<int64_t>{4, 2}));
    // Were the statistics taken from the tagged clips alone, clip 4's 0.93 would be the best score
    // instead of clip 3's 0.95, and the scores of the same clip would differ between the two
    // searches.
    for (const auto& p : part.value())
        for (const auto& w : whole.value())
            if (w.clip.id == p.clip.id) {
                EXPECT_EQ(p.similarity_score, w.similarity_score);
            }
    // This tag exists but no clip carries it: an empty result, not an error.
    tagged.tag_id = lib().tag_id("empty");
    EXPECT_TRUE(found(tagged).empty());
}

TEST_F(VectorSearch, RowsThatFailToReadAreSkippedWithAWarning) {
    add_scored({1.0f, 1.0f, 1.0f});
    // Read only with the full record, after the statistics.
    lib().exec("UPDATE clips SET og_image = x'00ff' WHERE id = 2");
    // Bytes that are no whole number of floats are no vector (silently).
    lib().set_blob(3, std::string(5, '\0'));
    testing_support::LogCapture logs;
    EXPECT_EQ(found(), (std::vector<int64_t>{1}));
    auto warned = logs.matching("VECTOR_SEARCH: row parse error");
    // Exactly one warning, for clip 2: the five-byte vector of clip 3 must add none.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("id=2"), std::string::npos) << warned[0];
}

// The raw similarities of the real fetch, decode and dot phases, bit for
// bit, against numpy adding float32 products in index order.
TEST_F(VectorSearch, DotProductMatchesAnInOrderFloat32Reference) {
    constexpr size_t kDim = search_test::kDim;
    constexpr int kClips = 13;  // not a whole number of side-by-side blocks
    // The fixed seed gives each run of a build the same numbers, so a mismatch can be reproduced.
    std::mt19937 rng(20261228);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    std::vector<float> q(kDim);
    for (auto& x : q) x = uni(rng);
    std::vector<std::vector<float>> stored(kClips, std::vector<float>(kDim));
    for (auto& v : stored)
        for (auto& x : v) x = uni(rng);

    // The cases must tell the orders apart: a fused multiply-add, or sums
    // taken in another order, give other bits on most of them.
    int fma_differs = 0;
    for (const auto& v : stored) {
        float plain = 0.0f, fused = 0.0f;
        for (size_t i = 0; i < kDim; ++i) {
            const float product = q[i] * v[i];
            plain = plain + product;
            // std::fma rounds once per step, while the plain sum has its product rounded to float
            // before the addition.
            fused = std::fma(q[i], v[i], fused);
        }
        fma_differs += plain != fused;
    }
    // 13 / 2 is 6: at least six vectors must tell the two sums apart, or a match further down
    // would prove little.
    ASSERT_GE(fma_differs, kClips / 2);

    for (int c = 0; c < kClips; ++c) {
        lib().add_clip(c + 1, "Clip", "", 100 - c);  // fetched in id order
        lib().set_vector(c + 1, stored[c]);
    }
    auto conn = lib().state.lock();
    // The phases are called one by one because vector_search returns calibrated scores, which hide
    // the raw bits. "1=1" lets every row through.
    auto fetched = clips::search::detail::fetch_search_vectors(*conn, "1=1");
    ASSERT_TRUE(fetched.ok()) << fetched.error();
    const auto decoded = clips::search::detail::decode_search_vectors(fetched.value(), kDim);
    const std::vector<float> raw = clips::search::detail::dot_search_vectors(decoded, q);
    ASSERT_EQ(raw.size(), static_cast<size_t>(kClips));

    testing_support::TempDir dir;
    const auto input = dir.path() / "vectors.f32";
    {
        // The enclosing block closes the file, and so flushes it, before Python opens it. The
        // query goes first and the vectors follow in clip order, which is how the script splits
        // the data.
        std::ofstream out(input, std::ios::binary);
        out << embeddings::serialize_f32_le(q);
        for (const auto& v : stored) out << embeddings::serialize_f32_le(v);
    }
    // The product and the sum are each rounded to float32, and the result is printed as the
    // integer of its bits, so no digit is lost in decimal text.
    const std::string script =
        "import sys\n"
        "import numpy as np\n"
        "d = int(sys.argv[2])\n"
        "data = np.fromfile(sys.argv[1], dtype='<f4')\n"
        "q, vs = data[:d], data[d:].reshape(-1, d)\n"
        "for v in vs:\n"
        "    acc = np.float32(0)\n"
        "    for i in range(d):\n"
        "        acc = np.float32(acc + np.float32(q[i] * v[i]))\n"
        "    print(int(acc.view(np.uint32)))\n";
    auto ref = testing_support::run_process(
        {"/usr/bin/python3", "-c", script, input.string(), std::to_string(kDim)}, {}, "", 120);
    // Without Python or numpy the script exits with an error, and the test fails with its message
    // instead of being skipped.
    ASSERT_EQ(ref.exit_code, 0) << ref.err;
    std::istringstream lines(ref.out);
    // Output line c belongs to raw[c] only because the rows were fetched in id order.
    for (int c = 0; c < kClips; ++c) {
        uint32_t expected = 0;
        ASSERT_TRUE(lines >> expected);
        uint32_t got;
        // Bits are compared, since == on floats would take 0.0 and -0.0 as equal.
        std::memcpy(&got, &raw[c], 4);
        EXPECT_EQ(got, expected) << "clip " << c + 1 << ": " << raw[c];
    }
}

}  // namespace
