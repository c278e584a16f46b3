// Hybrid fusion, the unified entry point and the results' tags and interest
// scores, over a real library file.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "clips/search/search.h"
#include "search_fixture.h"

namespace {

using clips::ClipWithAccessTime;
using clips::MatchSource;
using clips::SearchMode;
using clips::SearchSortOrder;
using clips::SortDirection;
using search_test::ids;
using search_test::query_axis;
using search_test::with_similarity;

// Only the id, similarity and snippet are filled in; the rest of the record keeps its defaults, so
// a fused result's source and rank must come from the merge itself.
ClipWithAccessTime hit(int64_t id, std::optional<float> similarity = std::nullopt,
                       std::optional<std::string> snippet = std::nullopt) {
    ClipWithAccessTime r;
    r.clip.id = id;
    r.similarity_score = similarity;
    r.snippet = snippet;
    return r;
}

TEST(RrfMerge, FusesRanksAndKeepsTheKeywordRecord) {
    // 1: keyword 1st + semantic 3rd = 1/61 + 1/63, just above 3: 1/62 + 1/62.
    const std::vector<ClipWithAccessTime> keyword{hit(1, std::nullopt, "kw"), hit(3), hit(4)};
    // Clip 2 gets 1/61 from first place here and clip 4 gets 1/63 from third place in the keyword
    // list, so both fall below the two clips that collect a share from each list.
    const std::vector<ClipWithAccessTime> semantic{hit(2, 0.9f), hit(3, 0.8f), hit(1, 0.7f, "sem")};
    const auto fused = clips::search::rrf_merge(keyword, semantic, 60.0f);
    ASSERT_EQ(ids(fused), (std::vector<int64_t>{1, 3, 2, 4}));
    // Rows follow the fused order 1, 3, 2, 4. Keyword ranks count from 1, and a hit found only by
    // meaning has none, just as a keyword-only hit has no similarity.
    const struct {
        MatchSource source;
        std::optional<uint32_t> rank;
        std::optional<float> similarity;
    } expected[] = {{MatchSource::Both, 1, 0.7f},
                    {MatchSource::Both, 2, 0.8f},
                    {MatchSource::Semantic, std::nullopt, 0.9f},
                    {MatchSource::Keyword, 3, std::nullopt}};
    // The ASSERT on the ids above ends the test unless exactly four results came back, which keeps
    // this index inside `expected`.
    for (size_t i = 0; i < fused.size(); ++i) {
        EXPECT_EQ(fused[i].match_source, expected[i].source) << i;
        EXPECT_EQ(fused[i].keyword_rank, expected[i].rank) << i;
        EXPECT_EQ(fused[i].similarity_score, expected[i].similarity) << i;
    }
    // Clip 1 carried a snippet in both lists. The keyword one survives, while its similarity of
    // 0.7 was taken over from the semantic record.
    EXPECT_EQ(fused[0].snippet, "kw");

    // Equal fused scores: the smaller id first, whatever list it came from.
    EXPECT_EQ(ids(clips::search::rrf_merge({hit(5)}, {hit(2, 1.0f)}, 60.0f)), (std::vector<int64_t>{2, 5}));
}

class HybridSearch : public ::testing::Test {
protected:
    // Clips whose titles hold "alpha" match the keyword query; similarity
    // 1.0 makes a semantic hit, 0.1 none.
    void add(int64_t id, const std::string& title, float similarity, int64_t updated = 1000) {
        lib.add_clip(id, title, "", updated);
        // The second argument runs from 1 to 300 and repeats for ids 300 apart: 1 and 301 both
        // give 2.
        lib.set_vector(id, with_similarity(similarity, 1 + static_cast<size_t>(id) % 300));
    }
    util::Result<std::vector<ClipWithAccessTime>> hybrid(SortDirection dir = SortDirection::Desc,
                                                         std::optional<int64_t> tag = std::nullopt,
                                                         SearchSortOrder order = SearchSortOrder::Relevance) {
        // The temporary lock guard lives until the end of the full expression, so the library
        // stays locked for the whole search and is released once the result has been built.
        return clips::search::search_hybrid_matches(*lib.state.lock(), "alpha", query_axis(), {"all"}, tag,
                                                    std::nullopt, order, dir);
    }
    // A test that passes `std::nullopt` as the vector plays a caller that could not supply an
    // embedding; otherwise the query axis is used. No tag filter is set, and the sort direction
    // stays at the default of `SearchOptions`.
    util::Result<std::vector<ClipWithAccessTime>> unified(SearchMode mode, const std::string& query = "alpha",
                                                          int32_t limit = 50, int32_t offset = 0,
                                                          SearchSortOrder order = SearchSortOrder::Relevance,
                                                          std::optional<std::vector<float>> vector = query_axis()) {
        clips::search::SearchOptions o;
        o.mode = mode;
        o.sort_order = order;
        return clips::search::search_unified_with_options(*lib.state.lock(), query, vector, {"all"}, std::nullopt,
                                                          limit, offset, o);
    }
    search_test::SearchLibrary lib;
};

// Clips 5 and 2 each stand first in one list and are missing from the other, so their fused scores
// tie. Descending order puts the smaller id first; ascending reverses the complete order, ties
// included, and gives 5 before 2.
TEST_F(HybridSearch, EqualFusedScoresByIdReversedUnderAsc) {
    add(5, "alpha", 0.1f);  // keyword only
    add(2, "beta", 1.0f);   // semantic only
    add(3, "gamma", 0.1f);  // neither
    auto desc = hybrid();
    ASSERT_TRUE(desc.ok()) << desc.error();
    EXPECT_EQ(ids(desc.value()), (std::vector<int64_t>{2, 5}));
    auto asc = hybrid(SortDirection::Asc);
    ASSERT_TRUE(asc.ok());
    EXPECT_EQ(ids(asc.value()), (std::vector<int64_t>{5, 2}));
}

TEST_F(HybridSearch, TagFilterRunsAfterFusion) {
    add(1, "alpha", 1.0f, 2000);  // both: the best fused score
    add(2, "alpha", 0.1f);
    add(3, "other", 1.0f);
    lib.tag(2, "t");
    lib.tag(3, "t");
    auto all = hybrid();
    ASSERT_TRUE(all.ok());
    // Clip 1 is in both lists. Clips 2 and 3 are each second in a single list, so they tie and the
    // smaller id leads.
    EXPECT_EQ(ids(all.value()), (std::vector<int64_t>{1, 2, 3}));
    auto tagged = hybrid(SortDirection::Desc, lib.tag_id("t"));
    ASSERT_TRUE(tagged.ok());
    EXPECT_EQ(ids(tagged.value()), (std::vector<int64_t>{2, 3}));
    // Ranks are those of the untagged lists: clip 2 was the second keyword hit.
    EXPECT_EQ(tagged.value()[0].keyword_rank, 2u);
}

// Clip 2 is newest at 30 and comes first although its fused score is lower than clip 1's. Clips 1
// and 3 share time 10, and there clip 1 leads because it scores from both lists.
TEST_F(HybridSearch, RecencyKeepsTheFusedOrderAmongEqualTimes) {
    add(1, "alpha", 1.0f, 10);
    add(2, "alpha", 0.1f, 30);
    add(3, "x", 1.0f, 10);
    auto r = hybrid(SortDirection::Desc, std::nullopt, SearchSortOrder::Recency);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(ids(r.value()), (std::vector<int64_t>{2, 1, 3}));
}

TEST_F(HybridSearch, UnifiedPagesTheFusedList) {
    for (int64_t id = 1; id <= 45; ++id) add(id, "alpha " + std::to_string(id), 1.0f, 1000 + id);
    // The unpaged answer is the reference for the slices below, so this test pins how pages are
    // cut, not which order the clips come in.
    auto whole = unified(SearchMode::Hybrid, "alpha", clips::search::kAllResults, 0);
    ASSERT_TRUE(whole.ok()) << whole.error();
    const std::vector<int64_t> all = ids(whole.value());
    ASSERT_EQ(all.size(), 45u);
    // Expected pages are the half-open range `from` to `to` of the full list. A negative offset
    // uses up part of the limit: -10 with 50 covers -10 to 40, leaving the first 40 clips. A limit
    // of -1 gives an empty page, unlike `kAllResults`.
    const struct {
        int32_t offset, limit;
        size_t from, to;
    } cases[] = {{40, 20, 40, 45}, {45, 20, 0, 0}, {50, 5, 0, 0}, {-10, 50, 0, 40}, {0, -1, 0, 0}, {3, 2, 3, 5}};
    for (const auto& c : cases) {
        auto page = unified(SearchMode::Hybrid, "alpha", c.limit, c.offset);
        ASSERT_TRUE(page.ok());
        EXPECT_EQ(ids(page.value()), std::vector<int64_t>(all.begin() + c.from, all.begin() + c.to))
            << c.offset << " " << c.limit;
    }
}

TEST_F(HybridSearch, UnifiedNeedsTheCallersVectorAndFallsBackToKeyword) {
    add(1, "alpha", 1.0f);
    add(2, "https://alpha.example", 1.0f);
    auto hybrid_missing = unified(SearchMode::Hybrid, "alpha", 50, 0, SearchSortOrder::Relevance, std::nullopt);
    ASSERT_FALSE(hybrid_missing.ok());
    // The exact message is compared, so rewording it in the search code breaks this test.
    EXPECT_EQ(hybrid_missing.error(), "Failed to generate embedding for hybrid search");
    auto semantic_missing = unified(SearchMode::Semantic, "alpha", 50, 0, SearchSortOrder::Relevance, std::nullopt);
    ASSERT_FALSE(semantic_missing.ok());
    EXPECT_EQ(semantic_missing.error(), "Failed to generate embedding for semantic search");

    // A query search by meaning cannot serve runs the keyword search, with
    // or without a vector; so does a blank one.
    for (const std::string q : {"https://alpha.example", " "}) {
        // With no vector, the same call for "alpha" failed above; success here shows that the
        // fallback is chosen before the vector is required.
        auto r = unified(SearchMode::Semantic, q, 50, 0, SearchSortOrder::Relevance, std::nullopt);
        ASSERT_TRUE(r.ok()) << r.error();
        for (const auto& e : r.value()) EXPECT_EQ(e.match_source, MatchSource::Keyword) << q;
    }
    auto semantic = unified(SearchMode::Semantic);
    ASSERT_TRUE(semantic.ok()) << semantic.error();
    EXPECT_EQ(ids(semantic.value()), (std::vector<int64_t>{1, 2}));
    for (const auto& e : semantic.value()) EXPECT_EQ(e.match_source, MatchSource::Semantic);
}

TEST_F(HybridSearch, InterestScoresEverywhereButKeywordScoreOrder) {
    search_test::ScopedItemScorer scorer;
    add(1, "alpha", 1.0f);
    add(2, "alpha", 0.1f);
    // This vector is separate from the one `add` stores: that one decides semantic hits, this one
    // the interest score. Similarity 0.5 becomes 50 and 0.25 becomes 25.
    lib.set_feature_vector(1, with_similarity(0.5f));
    lib.set_feature_vector(2, with_similarity(0.25f));
    // A stored value that matches neither expected score: getting 50 and 25 back proves they were
    // computed for the search and not read from this column.
    lib.exec("UPDATE clips SET interest_score = 99");
    const struct {
        SearchMode mode;
        SearchSortOrder order;
        bool scored;
    } cases[] = {
        {SearchMode::Keyword, SearchSortOrder::Score, false},  {SearchMode::Keyword, SearchSortOrder::Relevance, true},
        {SearchMode::Semantic, SearchSortOrder::Score, true},  {SearchMode::Semantic, SearchSortOrder::Recency, true},
        {SearchMode::Hybrid, SearchSortOrder::Score, true},    {SearchMode::Hybrid, SearchSortOrder::Progress, true},
    };
    for (const auto& c : cases) {
        auto r = unified(c.mode, "alpha", 50, 0, c.order);
        ASSERT_TRUE(r.ok()) << r.error();
        // Without a result the loop below would check nothing and still pass.
        ASSERT_FALSE(r->empty());
        for (const auto& e : r.value()) {
            EXPECT_EQ(e.interest_score.has_value(), c.scored)
                << clips::debug_name(c.mode) << " " << clips::types::to_word(c.order);
            if (e.interest_score) {
                EXPECT_EQ(*e.interest_score, e.clip.id == 1 ? 50.0f : 25.0f);
            }
            // One "interestScore" key: the record's own.
            const std::string bytes = clips::to_json(e).dump();
            // First and last occurrence coincide when the key appears once. They also agree when
            // it is absent, since both calls then return `npos`, so the check holds for unscored
            // results too.
            EXPECT_EQ(bytes.find("\"interestScore\""), bytes.rfind("\"interestScore\""));
        }
    }
}

// Past SQLite's variable limit the id lists still bind: every result of a
// large page gets all of its tags and its interest score.
TEST_F(HybridSearch, LargeResultListsKeepTagsAndInterestScores) {
    search_test::ScopedItemScorer scorer;
    // Each clip gets "beta", even ids also "Alpha", and ids above 4000 also "gamma".
    lib.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
        "INSERT INTO clips (id, url, title, content, created_at, updated_at) "
        "SELECT i, 'https://news.example/' || i, 'alpha ' || i, '', 1, i FROM n;"
        "INSERT INTO tags (id, name, created_at) VALUES (1, 'beta', 1), (2, 'Alpha', 1), (3, 'gamma', 1);"
        "INSERT INTO clip_tags (clip_id, tag_id, created_at) SELECT id, 1, 1 FROM clips;"
        "INSERT INTO clip_tags (clip_id, tag_id, created_at) SELECT id, 2, 1 FROM clips WHERE id % 2 = 0;"
        "INSERT INTO clip_tags (clip_id, tag_id, created_at) SELECT id, 3, 1 FROM clips WHERE id > 4000;");
    const std::string feature = embeddings::serialize_f32_le(with_similarity(0.5f));
    {
        // The inner scope releases the lock before `unified` takes it again. `st` is declared
        // after `db`, so the statement is destroyed while the lock is still held.
        auto db = lib.state.lock();
        auto st = db->prepare(
            "INSERT INTO clip_embeddings (clip_id, model, dim, vector, updated_at) SELECT id, ?1, 384, ?2, 1 FROM clips");
        ASSERT_TRUE(st.ok());
        ASSERT_TRUE(st->bind(1, embeddings::FEATURE_MODEL_KEY).ok());
        ASSERT_TRUE(st->bind_blob(2, feature.data(), feature.size()).ok());
        ASSERT_TRUE(st->run().ok());
        // The limit belongs to this connection and is lowered to 1000, so 5000 result ids cannot
        // each take a variable in one statement.
        sqlite3_limit(db->raw(), SQLITE_LIMIT_VARIABLE_NUMBER, 1000);
    }
    auto r = unified(SearchMode::Keyword, "alpha", clips::search::kAllResults, 0, SearchSortOrder::Recency);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 5000u);
    for (const auto& e : r.value()) {
        std::vector<std::string> names;
        for (const auto& t : e.tags) names.push_back(t.name);
        // Tags are expected by name, not by id: "Alpha" has id 2 yet precedes "beta" with id 1.
        // Clip 4002 has all three, 4001 has beta and gamma, and 3 has beta alone.
        std::vector<std::string> expected;
        if (e.clip.id % 2 == 0) expected.push_back("Alpha");
        expected.push_back("beta");
        if (e.clip.id > 4000) expected.push_back("gamma");
        ASSERT_EQ(names, expected) << e.clip.id;
        // An empty optional never equals a number, so a missing score fails here as well as a
        // wrong one.
        ASSERT_EQ(e.interest_score, 50.0f) << e.clip.id;
    }
}

}  // namespace
