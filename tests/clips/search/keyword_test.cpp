// Keyword search over a real library file.
#include <gtest/gtest.h>

#include "clips/search/search.h"
#include "search_fixture.h"
#include "support/log_capture.h"

namespace {

using clips::SearchSortOrder;
using clips::SortDirection;
using search_test::ids;

// Runs keyword_search against a real library and compares whole id lists, so each expectation
// checks which clips match and in what order. A test first writes rows through lib, then queries
// with search(), which hands back the raw result, or with found(), which reduces it to ids. Tests
// that need the error text, the record fields or a tag and page call search() themselves.
// Googletest builds a new fixture for each test, so the small ids can be reused from one test to
// the next.
class KeywordSearch : public ::testing::Test {
protected:
    // The wrapper puts order and direction ahead of targets, tag and page, because tests vary them
    // most; keyword_search takes them last. The lock is a temporary that lasts until the call has
    // returned, so it is not held between two searches.
    util::Result<std::vector<clips::ClipWithAccessTime>> search(const std::string& query,
                                                                SearchSortOrder order = SearchSortOrder::Recency,
                                                                SortDirection dir = SortDirection::Desc,
                                                                std::vector<std::string> targets = {"all"},
                                                                std::optional<int64_t> tag = std::nullopt,
                                                                int32_t limit = 100, int32_t offset = 0) {
        return clips::search::keyword_search(*lib.state.lock(), query, targets, tag, limit, offset, order, dir);
    }
    // A failed search returns an empty list, but the expectation has already marked the test as
    // failed, so an error cannot pass for an expected empty result.
    std::vector<int64_t> found(const std::string& query, SearchSortOrder order = SearchSortOrder::Recency,
                               SortDirection dir = SortDirection::Desc, std::vector<std::string> targets = {"all"}) {
        auto r = search(query, order, dir, std::move(targets));
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? ids(r.value()) : std::vector<int64_t>{};
    }
    search_test::SearchLibrary lib;
};

TEST_F(KeywordSearch, EveryWordMustMatchSomeFieldOrTag) {
    lib.add_clip(1, "Solar roofs", "cheap panels everywhere", 10);
    lib.add_clip(2, "Wind farms", "no sun here", 20);
    lib.add_clip(3, "Grid notes", "body", 30);
    lib.tag(3, "Solar");
    // add_clip writes a news.example address, so this update makes the address the one place where
    // clip 3 holds "panels".
    lib.exec("UPDATE clips SET url = 'https://panels.example/3' WHERE id = 3");
    lib.add_clip(4, "Solar only", "", 40);
    // Title + body, tag + address; clip 4 lacks the second word.
    EXPECT_EQ(found("solar PANELS"), (std::vector<int64_t>{3, 1}));
    EXPECT_EQ(found("  "), (std::vector<int64_t>{4, 3, 2, 1}));  // no words: everything in scope
}

// Read as LIKE patterns, "50%" would also find "500 reasons" and "a_c" would also find "abc
// notes". Lower-case "solar" finds "SOLAR", but "école" misses "ÉCOLE", because the accented
// letter is outside ASCII and must match exactly.
TEST_F(KeywordSearch, WildcardsAreLiteralAndCaseFoldsAsciiOnly) {
    lib.add_clip(1, "50% off", "", 10);
    lib.add_clip(2, "500 reasons", "", 20);
    lib.add_clip(3, "a_c notes", "", 30);
    lib.add_clip(4, "abc notes", "", 40);
    lib.add_clip(5, "back\\slash", "", 50);
    lib.add_clip(6, "ÉCOLE", "", 60);
    lib.add_clip(7, "SOLAR", "", 70);
    const struct {
        const char* query;
        std::vector<int64_t> ids;
    } cases[] = {
        {"50%", {1}}, {"a_c", {3}}, {"k\\s", {5}}, {"solar", {7}}, {"école", {}}, {"ÉCOLE", {6}},
    };
    for (const auto& c : cases) EXPECT_EQ(found(c.query), c.ids) << c.query;
}

TEST_F(KeywordSearch, RefusesMoreThan64Words) {
    lib.add_clip(1, "w", "", 10);
    std::string words;
    // The same word repeated still counts each time, and the trailing space adds no word: this
    // string holds exactly 64. Appending "w" after that space makes a 65th word instead of
    // lengthening the last one.
    for (int i = 0; i < 64; ++i) words += "w ";
    EXPECT_EQ(found(words), (std::vector<int64_t>{1}));
    auto refused = search(words + "w");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Search query has too many words (at most 64)");
}

TEST_F(KeywordSearch, SnippetIsTheFirst99CharactersOfTheBody) {
    std::string accents;
    // "é" takes two bytes in UTF-8, so 99 characters are 198 bytes. A cut by bytes would give a
    // shorter text and could split a letter.
    for (int i = 0; i < 150; ++i) accents += "é";
    lib.add_clip(1, "multi", accents, 10);
    lib.add_clip(2, "five", "abcde", 20);
    lib.add_clip(3, "empty", "", 30);
    lib.add_clip(4, "null", "", 40);
    // add_clip stores an empty string as a body, so a NULL body needs its own update. The two
    // differ below: the empty body gives "...", NULL gives no snippet.
    lib.exec("UPDATE clips SET content = NULL WHERE id = 4");
    auto r = search("");
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 4u);
    std::string first99;
    for (int i = 0; i < 99; ++i) first99 += "é";
    // Newest comes first, so index 3 is clip 1 and index 0 is clip 4. The dots are added even when
    // nothing was cut off, as "abcde..." shows.
    EXPECT_EQ(r.value()[3].snippet, first99 + "...");
    EXPECT_EQ(r.value()[2].snippet, "abcde...");
    EXPECT_EQ(r.value()[1].snippet, "...");
    EXPECT_EQ(r.value()[0].snippet, std::nullopt);
    for (const auto& e : r.value()) {
        EXPECT_EQ(e.match_source, clips::MatchSource::Keyword);
        EXPECT_EQ(e.accessed_at, e.clip.updated_at);
        EXPECT_EQ(e.interest_score, std::nullopt);  // the stored score stays on the clip
        EXPECT_TRUE(e.tags.empty());
    }
}

TEST_F(KeywordSearch, OrdersInTheStatement) {
    // Stored scores: 1 → 0.2, 2 → none, 3 → 0.9, 4 → none; updates grow with the id.
    lib.add_clip(1, "notes about solar power", "", 10, "interest_score = 0.2, total_paragraphs = 5, reading_max_index = 4");
    lib.add_clip(2, "wind", "solar power", 20, "total_paragraphs = 1, reading_max_index = 1");
    lib.add_clip(3, "Solar Power", "", 30, "interest_score = 0.9");
    lib.add_clip(4, "misc", "solar power", 40);
    const struct {
        SearchSortOrder order;
        SortDirection dir;
        std::vector<int64_t> ids;
    } cases[] = {
        // Titles holding the whole query first, in either direction.
        {SearchSortOrder::Relevance, SortDirection::Desc, {3, 1, 4, 2}},
        {SearchSortOrder::Relevance, SortDirection::Asc, {1, 3, 2, 4}},
        {SearchSortOrder::Recency, SortDirection::Asc, {1, 2, 3, 4}},
        // Clips without a stored score last both ways.
        {SearchSortOrder::Score, SortDirection::Desc, {3, 1, 4, 2}},
        {SearchSortOrder::Score, SortDirection::Asc, {1, 3, 2, 4}},
        {SearchSortOrder::Progress, SortDirection::Desc, {2, 1, 4, 3}},
    };
    // For Progress, clip 2 with its single paragraph goes ahead of clip 1, whose share is 4 / (5 -
    // 1) = 1.0; clips 4 and 3 have no paragraph counts and follow, newer first.
    for (const auto& c : cases)
        EXPECT_EQ(found("solar power", c.order, c.dir), c.ids)
            << clips::types::to_word(c.order) << " " << clips::types::to_word(c.dir);

    // The relevance title test matches the query literally too.
    lib.add_clip(5, "500 things", "50%", 50);
    // Clip 6 is far older (5 against 50), so it can lead only by its title. If "%" were a
    // wildcard, the title "500 things" would count too and the newer clip 5 would come first.
    lib.add_clip(6, "50% things", "", 5);
    EXPECT_EQ(found("50%", SearchSortOrder::Relevance), (std::vector<int64_t>{6, 5}));
}

TEST_F(KeywordSearch, ScopeTagPendingAndPage) {
    lib.add_clip(1, "a", "", 10, "read_later_at = 1");
    lib.add_clip(2, "a", "", 20, "starred_at = 1");
    lib.add_clip(3, "a", "", 30);
    lib.add_clip(4, "a", "", 40);
    lib.mark_pending(4);
    lib.tag(1, "t");
    lib.tag(3, "t");
    // Clip 4 is the newest and matches, but its pending deletion keeps it out. "all" beside a
    // narrower target still means everything, while an empty or unknown target list finds nothing.
    EXPECT_EQ(found("a", SearchSortOrder::Recency, SortDirection::Desc, {"all", "starred"}),
              (std::vector<int64_t>{3, 2, 1}));
    EXPECT_EQ(found("a", SearchSortOrder::Recency, SortDirection::Desc, {"read_later"}), (std::vector<int64_t>{1}));
    EXPECT_EQ(found("a", SearchSortOrder::Recency, SortDirection::Desc, {}), (std::vector<int64_t>{}));
    EXPECT_EQ(found("a", SearchSortOrder::Recency, SortDirection::Desc, {"unknown"}), (std::vector<int64_t>{}));

    auto tagged = search("a", SearchSortOrder::Recency, SortDirection::Desc, {"all"}, lib.tag_id("t"));
    ASSERT_TRUE(tagged.ok());
    EXPECT_EQ(ids(tagged.value()), (std::vector<int64_t>{3, 1}));

    // SQLite's LIMIT and OFFSET: a negative limit is none, a negative offset 0.
    const struct {
        int32_t limit, offset;
        std::vector<int64_t> ids;
    } pages[] = {{-1, 1, {2, 1}}, {1, -5, {3}}, {2, 1, {2, 1}}, {0, 0, {}}};
    // The pages are cut from 3, 2, 1. The pending clip 4 has to go before the cut: with limit 1,
    // removing it afterwards would leave an empty page instead of clip 3.
    for (const auto& p : pages) {
        auto r = search("a", SearchSortOrder::Recency, SortDirection::Desc, {"all"}, std::nullopt, p.limit, p.offset);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(ids(r.value()), p.ids) << p.limit << " " << p.offset;
    }
}

TEST_F(KeywordSearch, TagClipIds) {
    lib.add_clip(1, "a");
    lib.add_clip(2, "b");
    lib.tag(2, "t");
    // lib.tag() attaches each tag it creates, so a tag without clips is inserted directly.
    lib.exec("INSERT INTO tags (name, created_at) VALUES ('empty', 1)");
    const int64_t t_id = lib.tag_id("t"), empty_id = lib.tag_id("empty");
    auto conn = lib.state.lock();
    auto none = clips::search::load_tag_clip_ids(*conn, std::nullopt);
    ASSERT_TRUE(none.ok());
    // No tag gives an empty optional, meaning no filter. A tag without clips gives an empty set
    // instead, which removes every result at the end of this test.
    EXPECT_FALSE(none.value().has_value());
    auto t = clips::search::load_tag_clip_ids(*conn, t_id);
    ASSERT_TRUE(t.ok() && t.value());
    EXPECT_EQ(*t.value(), (std::unordered_set<int64_t>{2}));

    std::vector<clips::ClipWithAccessTime> results(3);
    // The ids run 3, 2, 1, so the kept 3, 1 also shows that filtering leaves the order alone.
    for (int i = 0; i < 3; ++i) results[i].clip.id = 3 - i;
    clips::search::retain_results_for_tag(results, {3, 1});
    EXPECT_EQ(ids(results), (std::vector<int64_t>{3, 1}));
    auto empty = clips::search::load_tag_clip_ids(*conn, empty_id);
    ASSERT_TRUE(empty.ok() && empty.value());
    clips::search::retain_results_for_tag(results, *empty.value());
    EXPECT_TRUE(results.empty());
}

TEST_F(KeywordSearch, RowThatFailsToMapIsSkippedWithAWarning) {
    lib.add_clip(1, "a", "", 10);
    lib.add_clip(2, "a", "", 20);
    // The blob goes into a column that is read when the row is mapped, not one holding the
    // searched word, so clip 2 still matches and fails only then. The search itself succeeds with
    // clip 1.
    lib.exec("UPDATE clips SET og_image = x'00ff' WHERE id = 2");
    testing_support::LogCapture logs;
    EXPECT_EQ(found("a"), (std::vector<int64_t>{1}));
    auto warned = logs.matching("keyword_search: row parse error");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("id=2"), std::string::npos) << warned[0];
}

}  // namespace
