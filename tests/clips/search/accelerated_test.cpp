// The library's fast paths (the search vectors kept in memory, the index
// readiness kept per state of its tables, the counts in one pass, the read
// indexes) against the plain statements they stand in for: on seeded random
// libraries, edited between calls, every answer must be the same to the
// byte with the fast paths on and off.
#include <gtest/gtest.h>

#include <random>

#include <sqlite3.h>

#include "clips/db/derived.h"
#include "util/atomic_file.h"
#include "clips/helpers.h"
#include "clips/mod.h"
#include "clips/search/keys.h"
#include "clips/search/keyword_index.h"
#include "clips/search/search.h"
#include "clips/search_index.h"
#include "clips/tags.h"
#include "clips/timeline.h"
#include "search_fixture.h"

namespace {

using clips::db::derived::set_accelerated_for_tests;
using nlohmann::json;
using nlohmann::ordered_json;

// Words that exercise the LIKE rules: wildcards and the escape character,
// one- and two-letter words, non-ASCII text and ASCII-only case folding.
const std::vector<std::string> kWords{"solar", "Solar", "SOLAR", "wind", "tide", "a", "ab", "%", "_", "\\", "50%",
                                      "a_b", "café", "CAFÉ", "Ünïcode", "東京", "moon", "z"};

class Accelerated : public ::testing::Test {
protected:
    ~Accelerated() override {
        set_accelerated_for_tests(true);
        clips::tags::set_library_search(std::move(installed));
    }

    std::string text(size_t n) {
        std::string out;
        std::uniform_int_distribution<size_t> pick(0, kWords.size() - 1);
        for (size_t i = 0; i < n; ++i) out += (i ? " " : "") + kWords[pick(rng)];
        return out;
    }
    std::vector<float> unit() {
        std::normal_distribution<float> n(0.0f, 1.0f);
        std::vector<float> v(search_test::kDim);
        for (auto& x : v) x = n(rng);
        float norm = 0;
        for (float x : v) norm += x * x;
        for (auto& x : v) x /= std::sqrt(norm);
        return v;
    }
    // A clip near the query now and then, so some pass the minimum.
    std::vector<float> vector_for_search() {
        std::vector<float> v = unit();
        if (std::uniform_real_distribution<double>(0, 1)(rng) < 0.3) {
            for (size_t i = 0; i < v.size(); ++i) v[i] = 0.2f * v[i] + query[i];
            float norm = 0;
            for (float x : v) norm += x * x;
            for (auto& x : v) x /= std::sqrt(norm);
        }
        return v;
    }

    void seed(int clips) {
        std::uniform_real_distribution<double> u(0, 1);
        for (int64_t id = 1; id <= clips; ++id) {
            std::string extra;
            const double f = u(rng);
            if (f < 0.4) extra = "read_later_at = " + std::to_string(200 + id);
            else if (f < 0.95) extra = "archived_at = " + std::to_string(300 + id % 7);
            else extra = "archived_at = NULL";
            if (u(rng) < 0.2) extra += ", starred_at = " + std::to_string(400 + id);
            if (u(rng) < 0.5) extra += ", interest_score = " + std::to_string(u(rng) * 100);
            lib.add_clip(id, u(rng) < 0.05 ? "  " : text(3), text(12), 1000 + id % 13, extra);
            // every clip has a row of the current model, or the index is not ready
            const double v = u(rng);
            if (v < 0.9) lib.set_vector(id, vector_for_search());
            else if (v < 0.95) lib.set_blob(id, std::string(12, '\0'));  // another length: raw 0
            else lib.set_blob(id, std::string(7, '\1'));                 // no whole floats: no candidate
            if (u(rng) < 0.05) lib.set_vector(id, unit(), "older-model");
            if (u(rng) < 0.3) lib.tag(id, u(rng) < 0.5 ? "space" : "énergie");
            if (u(rng) < 0.1) lib.exec("INSERT INTO highlights (clip_id, text, start_offset, end_offset, created_at) VALUES (" +
                                       std::to_string(id) + ", 'x', 0, 1, " + std::to_string(500 + id) + ")");
            if (u(rng) < 0.03) lib.mark_pending(id);
        }
    }

    // Every answer of the touched reads, as JSON text.
    using Answers = std::vector<std::string>;
    Answers answers() {
        std::optional<int64_t> some_tag;
        if (lib.scalar<int64_t>("SELECT count(*) FROM tags") > 0) some_tag = lib.scalar<int64_t>("SELECT min(id) FROM tags");
        std::vector<int64_t> tag_ids;
        {
            auto db = lib.state.lock();
            auto all = db->query_all("SELECT id FROM tags ORDER BY id", [](const clips::db::Statement& st) { return st.column_int64(0); });
            if (all.ok()) tag_ids = *all;
        }
        auto db = lib.state.lock();
        Answers out;
        // one line an answer, each as its JSON
        auto put = [&](const std::string& what, const auto& r) {
            std::string line = what + " ";
            if (!r.ok()) {
                line += "error: " + r.error();
            } else if constexpr (requires { r.value().begin(); } &&
                                 !std::is_same_v<std::decay_t<decltype(r.value())>, std::string>) {
                ordered_json list = ordered_json::array();
                for (const auto& x : r.value()) list.push_back(to_json(x));
                line += list.dump(-1, ' ', false, json::error_handler_t::replace);
            } else if constexpr (std::is_same_v<std::decay_t<decltype(r.value())>, std::string>) {
                line += r.value();
            } else {
                line += to_json(r.value()).dump(-1, ' ', false, json::error_handler_t::replace);
            }
            out.push_back(std::move(line));
        };
        const std::vector<std::vector<std::string>> scopes{{"all"}, {"read_later", "starred", "archived"}, {"highlighted"}, {"starred"}};
        for (const auto& targets : scopes) {
            for (auto order : {clips::SearchSortOrder::Relevance, clips::SearchSortOrder::Recency, clips::SearchSortOrder::Score,
                               clips::SearchSortOrder::Progress}) {
                for (auto dir : {clips::SortDirection::Desc, clips::SortDirection::Asc}) {
                    clips::search::VectorSearchOptions o;
                    o.targets = targets;
                    o.sort_order = order;
                    o.sort_direction = dir;
                    o.min_score = order == clips::SearchSortOrder::Recency ? std::optional<float>(0.1f) : std::nullopt;
                    put("vector", clips::search::vector_search(*db, query, o));
                    for (int32_t offset : {0, 2, 7}) {
                        o.offset = offset;
                        o.limit = 3;
                        put("vector page", clips::search::vector_search(*db, query, o));
                    }
                }
            }
            for (const std::string q : {"solar", "a", "%", "_", "\\", "café", "CAFÉ", "東京", "sol wind", "zzz", "50%"}) {
                put("counts " + q, clips::timeline::get_filter_counts_internal(*db, q, std::nullopt, targets));
                clips::tags::SearchRequest r;
                r.query = q;
                r.mode = clips::SearchMode::Keyword;
                r.targets = targets;
                put("tags " + q, clips::tags::get_all_tags_for_search(*db, r, clips::tags::library_search()));
            }
        }
        // keyword searches: words the index serves, proves or only narrows
        // (wildcards, non-ASCII, case), short words beside long ones, absent
        // ones; every order for the first few, the first page for the rest
        const std::vector<std::string> keyword_queries{"solar", "SOLAR tide", "a solar", "café", "CAFÉ", "Ünïcode",
                                                       "東京 moon", "50%", "a_b wind", "\\ solar", "zzz", "moo",
                                                       "solar wind moon"};
        for (const auto& targets : std::vector<std::vector<std::string>>{{"all"}, {"starred", "highlighted"}}) {
            for (size_t i = 0; i < keyword_queries.size(); ++i) {
                const std::string& q = keyword_queries[i];
                if (targets[0] != "all" && i >= 3 && i % 3 != 0) continue;
                for (auto order : {clips::SearchSortOrder::Relevance, clips::SearchSortOrder::Recency,
                                   clips::SearchSortOrder::Score, clips::SearchSortOrder::Progress}) {
                    for (auto dir : {clips::SortDirection::Desc, clips::SortDirection::Asc}) {
                        if (i >= 3 && (order != clips::SearchSortOrder::Relevance || dir != clips::SortDirection::Desc))
                            continue;
                        // every hit once per query; pages (a negative limit is no limit) in every order
                        if (order == clips::SearchSortOrder::Relevance && dir == clips::SortDirection::Desc)
                            put("keyword " + q, clips::search::keyword_search(*db, q, targets, std::nullopt,
                                                                              clips::search::kAllResults, 0, order, dir));
                        for (auto [offset, limit] : std::vector<std::pair<int32_t, int32_t>>{{2, 4}, {300, -1}, {-3, 2}})
                            put("keyword page " + q, clips::search::keyword_search(*db, q, targets, std::nullopt, limit,
                                                                                   offset, order, dir));
                    }
                }
                if (some_tag)
                    put("keyword tag " + q, clips::search::keyword_search(*db, q, targets, some_tag, 5, 0,
                                                                          clips::SearchSortOrder::Relevance,
                                                                          clips::SortDirection::Desc));
                put("keyword ids " + q, [&]() -> util::Result<std::string> {
                    auto found = clips::search::keyword_match_ids(*db, q, targets);
                    if (!found.ok()) return util::err(found.error());
                    std::sort(found->begin(), found->end());
                    return json(*found).dump();
                }());
            }
        }
        // hybrid: the keyword half off the index, fused with the kept vectors
        for (const std::string q : {"solar", "café wind", "a", "zzz"}) {
            for (auto [order, dir] : std::vector<std::pair<clips::SearchSortOrder, clips::SortDirection>>{
                     {clips::SearchSortOrder::Relevance, clips::SortDirection::Desc},
                     {clips::SearchSortOrder::Relevance, clips::SortDirection::Asc},
                     {clips::SearchSortOrder::Recency, clips::SortDirection::Desc},
                     {clips::SearchSortOrder::Score, clips::SortDirection::Asc},
                     {clips::SearchSortOrder::Progress, clips::SortDirection::Desc}}) {
                put("hybrid " + q, clips::search::search_hybrid_matches(*db, q, query, {"all"}, std::nullopt, 0.1f, order, dir));
                clips::search::SearchOptions o{clips::SearchMode::Hybrid, order, dir, 0.1f};
                for (auto [offset, limit] : std::vector<std::pair<int32_t, int32_t>>{{0, 4}, {3, 5}, {-2, 6}})
                    put("hybrid page " + q, clips::search::search_unified_with_options(*db, q, query, {"read_later", "starred"},
                                                                                     some_tag, limit, offset, o));
            }
            clips::tags::SearchRequest r;
            r.query = q;
            r.mode = clips::SearchMode::Hybrid;
            r.embedding = query;
            r.min_score = 0.1f;
            put("hybrid counts " + q, clips::timeline::get_filter_counts_for_search(*db, r, some_tag, clips::tags::library_search()));
            put("hybrid tags " + q, clips::tags::get_all_tags_for_search(*db, r, clips::tags::library_search()));
        }
        put("counts", clips::timeline::get_filter_counts_internal(*db, std::nullopt, std::nullopt, std::nullopt));
        for (const auto& targets : scopes)
            put("counts without words", clips::timeline::get_filter_counts_internal(*db, std::nullopt, std::nullopt, targets));
        put("counts of a tag", clips::timeline::get_filter_counts_internal(*db, std::nullopt, some_tag, std::nullopt));
        put("counts tag", clips::timeline::get_filter_counts_internal(*db, "a", some_tag, std::nullopt));
        put("tags", clips::tags::get_all_tags_internal(*db));
        for (int64_t tag : tag_ids)
            for (const char* dir : {"desc", "asc"})
                for (int offset : {0, 3, 250, 1000}) {
                    json a = {{"tagId", tag}, {"sortDirection", dir}, {"limit", 4}, {"offset", offset}};
                    put("tag page", clips::timeline::list_library_view(*db, a.get<clips::timeline::GetClipsTimelineArgs>()));
                }
        put("index", clips::search_index::library_search_index_status(*db));
        put("ready", [&]() -> util::Result<std::string> {
            auto s = clips::search_index::assert_library_search_index_ready(*db);
            return s.ok() ? std::string("ready") : s.error();
        }());
        for (const char* filter : {"read_later", "starred", "archived", "highlighted", "all"})
            for (const char* order : {"time", "score", "progress"})
                for (const char* dir : {"desc", "asc"})
                    for (int offset : {0, 7, 1000}) {
                        json a = {{"filter", filter}, {"sortOrder", order}, {"sortDirection", dir}, {"limit", 5}, {"offset", offset}};
                        put(std::string("page ") + filter, clips::timeline::list_library_view(*db, a.get<clips::timeline::GetClipsTimelineArgs>()));
                    }
        return out;
    }

    // The first answer that differs, fast and plain side by side; empty
    // when all are equal.
    static std::string first_difference(const Answers& fast, const Answers& plain) {
        if (fast == plain) return "";
        for (size_t i = 0; i < std::min(fast.size(), plain.size()); ++i)
            if (fast[i] != plain[i]) return "answer " + std::to_string(i) + ":\nfast:  " + fast[i] + "\nplain: " + plain[i];
        return "answers: " + std::to_string(fast.size()) + " fast, " + std::to_string(plain.size()) + " plain";
    }

    // The keyword index opened on the connection and built to its end, in
    // steps of `batch` clips.
    void build_keyword_index(int batch = 0) {
        {
            auto db = lib.state.lock();
            clips::search::keyword_index::open(*db, lib.path());
        }
        auto builder = clips::search::keyword_index::Builder::start(lib.state, batch);
        ASSERT_TRUE(builder.ok()) << builder.error();
        ASSERT_TRUE(*builder) << "no build wanted";
        for (;;) {
            auto step = (*builder)->step();
            ASSERT_TRUE(step.ok()) << step.error();
            if (step->done) break;
        }
    }
    bool keyword_index_serves() {
        auto db = lib.state.lock();
        auto reader = clips::search::keyword_index::Reader::open(*db);
        return reader.ok() && reader->has_value();
    }

    // The first seeding with its keyword index built.
    void seed_and_index() {
        rng.seed(1);
        seed(120);
        build_keyword_index();
    }
    // A large tag, its clips' update times shared by many.
    void add_large_tag() {
        lib.exec("WITH RECURSIVE n(i) AS (SELECT 10000 UNION ALL SELECT i + 1 FROM n WHERE i < 10299) "
                 "INSERT INTO clips (id, url, title, content, created_at, updated_at) SELECT i, 'https://big.example/' || i, "
                 "'big ' || (i % 7), 'solar', 1, 1000 + i % 50 FROM n;"
                 "INSERT INTO library_search_embeddings (clip_id, model, dim, vector, updated_at) SELECT c.id, '" +
                 std::string(embeddings::LIBRARY_SEARCH_MODEL_KEY) + "', 384, (SELECT vector FROM library_search_embeddings "
                 "WHERE length(vector) = 1536 ORDER BY clip_id LIMIT 1), 1 FROM clips c WHERE c.id >= 10000;"
                 "INSERT INTO tags (name, created_at) VALUES ('big', 1);"
                 "INSERT INTO clip_tags (clip_id, tag_id, created_at) SELECT c.id, t.id, 1 FROM clips c, tags t "
                 "WHERE t.name = 'big' AND (c.id >= 10000 OR c.id % 2 = 0)");
    }

    // Equal with the fast paths on (asked twice, so a cache answers the
    // second time) and off; `indexed`: the keyword index answered.
    void expect_same(const std::string& after, bool indexed = false) {
        set_accelerated_for_tests(true);
        if (indexed) {
            EXPECT_TRUE(keyword_index_serves()) << "after " << after;
        }
        const Answers fast = answers();
        const Answers again = answers();
        set_accelerated_for_tests(false);
        const Answers plain = answers();
        set_accelerated_for_tests(true);
        EXPECT_EQ(first_difference(fast, plain), "") << "after " << after;
        if (std::find(fast.begin(), fast.end(), "ready ready") == fast.end()) return;
        // the semantic search found something, through the kept vectors
        EXPECT_TRUE(std::any_of(fast.begin(), fast.end(), [](const std::string& line) {
            return line.find("\"similarityScore\":0.") != std::string::npos;
        })) << "after " << after;
        auto db = lib.state.lock();
        auto* kept = clips::db::derived::slot(*db, clips::db::derived::Slot::SearchVectors);
        EXPECT_TRUE(kept && *kept) << "after " << after;
        EXPECT_EQ(first_difference(again, plain), "") << "after " << after << " (asked again)";
    }

    std::mt19937_64 rng{7};
    std::vector<float> query = unit();
    search_test::ScopedItemScorer scorer;
    search_test::SearchLibrary lib;
    clips::tags::LibrarySearch installed = clips::tags::set_library_search(clips::search::library_search_operations());
};

TEST_F(Accelerated, AnswersMatchThePlainStatementsThroughSeedingAndALargeTag) {
    for (uint64_t s : {1u, 2u, 3u}) {
        rng.seed(s);
        lib.exec("DELETE FROM pending_clip_deletions; DELETE FROM highlights; DELETE FROM clip_tags; DELETE FROM tags; "
                 "DELETE FROM clips;");
        seed(120);
        // built once; every later edit reaches it through the triggers' notes
        if (s == 1) build_keyword_index();
        expect_same("seeding with " + std::to_string(s), true);
    }
    add_large_tag();
    expect_same("a tag of 300 clips", true);
    // the tag counts read the attachments only
    {
        auto db = lib.state.lock();
        std::string p;
        auto st = db->prepare("EXPLAIN QUERY PLAN SELECT t.id, COUNT(*) FROM tags t JOIN clip_tags ct ON t.id = ct.tag_id "
                              "WHERE NOT EXISTS (SELECT 1 FROM pending_clip_deletions pcd WHERE pcd.clip_id = ct.clip_id) GROUP BY t.id");
        while (st.ok() && st->step().value_or(false)) p += st->column_text(3) + "\n";
        EXPECT_NE(p.find("COVERING INDEX idx_clip_tags_tag_clip"), std::string::npos) << p;
    }
}

TEST_F(Accelerated, AnswersMatchThePlainStatementsThroughEveryKindOfEdit) {
    seed_and_index();
    // each edit as the application's own paths make it, through the connection
    const std::vector<std::pair<std::string, std::string>> edits{
        {"a vector saved", "INSERT OR REPLACE INTO library_search_embeddings (clip_id, model, dim, vector, updated_at) "
                           "SELECT id, '" + std::string(embeddings::LIBRARY_SEARCH_MODEL_KEY) + "', 384, "
                           "(SELECT vector FROM library_search_embeddings WHERE length(vector) = 1536 AND model = '" +
                           embeddings::LIBRARY_SEARCH_MODEL_KEY + "' ORDER BY clip_id DESC LIMIT 1), 1 FROM clips WHERE id = 3"},
        {"a clip retitled (its vector dropped)", "UPDATE clips SET title = 'solar café' WHERE id = 7"},
        {"the retitled clip indexed again", "INSERT INTO library_search_embeddings (clip_id, model, dim, vector, updated_at) "
                                           "SELECT 7, model, dim, vector, 2 FROM library_search_embeddings WHERE clip_id = 3 AND model = '" +
                                               std::string(embeddings::LIBRARY_SEARCH_MODEL_KEY) + "'"},
        {"a clip deleted (its vector cascades)", "DELETE FROM clips WHERE id = 9"},
        {"a new clip", "INSERT INTO clips (id, url, title, content, created_at, updated_at) VALUES (500, 'https://n.example/500', 'new tide', 'moon', 1, 2000)"},
        {"the new clip indexed", "INSERT INTO library_search_embeddings (clip_id, model, dim, vector, updated_at) "
                                 "SELECT 500, model, dim, vector, 2 FROM library_search_embeddings WHERE clip_id = 3 AND model = '" +
                                     std::string(embeddings::LIBRARY_SEARCH_MODEL_KEY) + "'"},
        {"starred and archived", "UPDATE clips SET starred_at = 1, read_later_at = NULL, archived_at = 5 WHERE id IN (1, 2, 4)"},
        {"a deletion pending", "INSERT OR IGNORE INTO pending_clip_deletions (clip_id, requested_at, expires_at) VALUES (11, 1, 99999999999)"},
        {"the deletion undone", "DELETE FROM pending_clip_deletions WHERE clip_id = 11"},
        {"bulk tag", "INSERT OR IGNORE INTO tags (name, created_at) VALUES ('bulk', 1); INSERT OR IGNORE INTO clip_tags (clip_id, tag_id, created_at) "
                     "SELECT c.id, t.id, 1 FROM clips c, tags t WHERE t.name = 'bulk' AND c.id % 3 = 0"},
        {"the model changed", "UPDATE OR REPLACE library_search_embeddings SET model = 'older-model' WHERE clip_id % 4 = 0 AND model = '" +
                                  std::string(embeddings::LIBRARY_SEARCH_MODEL_KEY) + "'"},
        {"vectors dropped by the index's rebuild", "DELETE FROM library_search_embeddings WHERE clip_id % 5 = 0"},
    };
    for (const auto& [what, sql] : edits) {
        lib.exec(sql);
        expect_same(what, true);
    }
}

TEST_F(Accelerated, AnswersMatchThePlainStatementsThroughEveryChangeOfTheIndexedTexts) {
    seed_and_index();
    // the texts the index holds, changed in every way a save or an outside
    // tool can: a body with a NUL (LIKE stops there), a title emptied, an
    // address, a clip renumbered, a body as a BLOB
    const std::vector<std::pair<std::string, std::string>> texts{
        {"a body with a NUL", "UPDATE clips SET content = 'moon' || char(0) || 'solar' WHERE id = 12"},
        {"a title emptied", "UPDATE clips SET title = '' WHERE id = 13"},
        {"an address", "UPDATE clips SET url = 'https://solar.example/13' WHERE id = 13"},
        {"a clip renumbered",
         "DELETE FROM clip_tags WHERE clip_id = 14; DELETE FROM highlights WHERE clip_id = 14; DELETE FROM "
         "library_search_embeddings WHERE clip_id = 14; DELETE FROM pending_clip_deletions WHERE clip_id = 14; "
         "UPDATE clips SET id = 900 WHERE id = 14; INSERT INTO library_search_embeddings (clip_id, model, dim, vector, "
         "updated_at) SELECT 900, model, dim, vector, 1 FROM library_search_embeddings WHERE clip_id = 3"},
        {"a body as a blob", "UPDATE clips SET content = CAST('café solar' AS BLOB) WHERE id = 15"},
        {"a body of one word", "UPDATE clips SET content = 'SOLAR' WHERE id = 16"},
        {"titles as only another program writes them",
         "UPDATE clips SET title = 'solar' || char(0) || ' tide' WHERE id = 19; "
         "UPDATE clips SET title = CAST('solar tide' AS BLOB) WHERE id = 20; "
         "UPDATE clips SET title = CAST(x'c3' AS TEXT) || 'solar tide' || CAST(x'ff' AS TEXT) WHERE id = 21; "
         "UPDATE clips SET title = 42 WHERE id = 22"},
        {"clips deleted and their ids taken again",
         "DELETE FROM clips WHERE id IN (17, 18); INSERT INTO clips (id, url, title, content, created_at, updated_at) "
         "VALUES (17, 'https://again.example/17', 'tide', 'wind', 1, 3000)"},
    };
    for (const auto& [what, sql] : texts) {
        lib.exec(sql);
        expect_same(what, true);
    }
}

// The keyword index as it is built, edited under the build, made stale by
// another program and built again: the answers never change.
TEST_F(Accelerated, TheKeywordIndexAnswersAsThePlainStatementsInEveryState) {
    // the kept keys read in many slices, as a large library's are
    clips::search::keys::set_load_slice_for_tests(7);
    seed(150);
    {
        auto db = lib.state.lock();
        clips::search::keyword_index::open(*db, lib.path());
    }
    expect_same("opened, not built");
    auto builder = clips::search::keyword_index::Builder::start(lib.state, 40);
    ASSERT_TRUE(builder.ok() && *builder);
    EXPECT_FALSE(clips::search::keyword_index::Builder::start(lib.state, 40).value()) << "one build at a time";
    auto step = (*builder)->step();
    ASSERT_TRUE(step.ok()) << step.error();
    // edits behind and ahead of the build's place
    lib.exec("UPDATE clips SET title = 'solar tide' WHERE id = 3; UPDATE clips SET content = 'moon' WHERE id = 120;"
             "DELETE FROM clips WHERE id = 5; DELETE FROM clips WHERE id = 130;"
             "INSERT INTO clips (id, url, title, content, created_at, updated_at) VALUES (1000, 'https://n.example/1000', "
             "'café', 'solar', 1, 5000)");
    expect_same("half built, edited");
    for (;;) {
        auto s = (*builder)->step();
        ASSERT_TRUE(s.ok()) << s.error();
        if (s->done) break;
    }
    expect_same("built after edits", true);

    // as the sqlite3 shell would, beside the running application
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(lib.path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "UPDATE clips SET content = 'solar wind' WHERE id = 7", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    EXPECT_FALSE(keyword_index_serves()) << "an outside write leaves the index behind";
    expect_same("an outside writer's commit");
    build_keyword_index();
    expect_same("built again", true);
    clips::search::keys::set_load_slice_for_tests(0);
}

// What a start finds beside the library: the index recorded at a clean exit
// is used at once; one of another library, damaged, not recorded (a crash)
// or older than the library is built again.
TEST_F(Accelerated, TheKeywordCacheIsTrustedOnlyAsRecordedAtACleanExit) {
    namespace ki = clips::search::keyword_index;
    seed(40);
    // One run of the application on the library: a connection of its own
    // (the fixture's never opens the index), the index opened and, when
    // wanted, built; `edit` runs through it; it ends with a clean exit or not.
    // Returns whether the index was there at once.
    auto run = [&](const clips::db::ClipsState& on, const std::string& edit, bool clean_exit) -> bool {
        auto opened = clips::db::ClipsState::open_at(on.path());
        EXPECT_TRUE(std::holds_alternative<clips::db::ClipsState>(opened));
        auto state = std::get<clips::db::ClipsState>(std::move(opened));
        bool at_once = false;
        {
            auto db = state.lock();
            ki::open(*db, on.path());
            at_once = !ki::build_wanted(*db);
        }
        if (at_once) {
            // what the last run wrote at its exit is in the file
            auto db = state.lock();
            auto reader = ki::Reader::open(*db);
            EXPECT_TRUE(reader.ok() && *reader);
            const std::vector<std::string_view> noted{"noted"};
            auto found = (*reader)->lookup(noted, 1000);
            EXPECT_TRUE(found.ok() && *found && !(**found).proven.at(0).empty());
        } else {
            auto builder = ki::Builder::start(state);
            EXPECT_TRUE(builder.ok() && *builder);
            while (builder.ok() && *builder && !(*builder)->step().value().done) {
            }
        }
        auto db = state.lock();
        EXPECT_TRUE(db->execute_batch(edit).ok());
        if (clean_exit) {
            EXPECT_TRUE(ki::record_clean_exit(*db, on.path()).ok());
        }
        return at_once;
    };
    const auto cache = ki::cache_path(lib.path());
    EXPECT_EQ(cache.filename(), "farrowlune-search.db");
    const std::string note = "UPDATE clips SET title = 'noted at exit' WHERE id = 2";

    EXPECT_FALSE(run(lib.state, note, true)) << "nothing beside the library yet";
    ASSERT_TRUE(std::filesystem::exists(cache));
    EXPECT_TRUE(run(lib.state, "", false)) << "recorded at a clean exit, with the note written then";
    EXPECT_FALSE(run(lib.state, note, true)) << "the last run crashed: the record was taken at its start";
    {
        // edited while the application was closed
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(lib.path().c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "UPDATE clips SET title = 'x' WHERE id = 3", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
    }
    EXPECT_FALSE(run(lib.state, note, true)) << "the library changed since";
    for (const std::string damage : {"truncated", "garbage"}) {
        if (damage == "truncated") std::filesystem::resize_file(cache, 1024);
        else ASSERT_TRUE(util::write_file_atomically(cache, std::string(8192, 'x')).ok());
        EXPECT_FALSE(run(lib.state, note, true)) << damage;
    }
    EXPECT_TRUE(run(lib.state, "", true)) << "after the damage, built again";

    // the cache of another library laid beside this one
    search_test::SearchLibrary other_lib;
    other_lib.add_clip(1, "noted at exit");
    EXPECT_FALSE(run(other_lib.state, "", true));
    std::filesystem::copy_file(ki::cache_path(other_lib.path()), cache, std::filesystem::copy_options::overwrite_existing);
    EXPECT_FALSE(run(lib.state, note, true)) << "another library's index";
}

// The exit's clean-up ends the index's builds: none starts after it (the
// keeper may still be on its way to one) and one under way goes no further.
TEST_F(Accelerated, NoKeywordIndexBuildGoesOnAfterTheExitsCleanUp) {
    namespace ki = clips::search::keyword_index;
    seed(30);
    {
        auto db = lib.state.lock();
        ki::open(*db, lib.path());
    }
    auto under_way = ki::Builder::start(lib.state, 5);
    ASSERT_TRUE(under_way.ok() && *under_way);
    ASSERT_TRUE((*under_way)->step().ok());
    {
        auto db = lib.state.lock();
        clips::db::derived::run_clean_exit_steps(*db, lib.path());
        EXPECT_FALSE(ki::build_wanted(*db));
    }
    auto step = (*under_way)->step();
    EXPECT_FALSE(step.ok());
    under_way->reset();
    auto later = ki::Builder::start(lib.state, 5);
    ASSERT_TRUE(later.ok());
    EXPECT_FALSE(*later);
    EXPECT_FALSE(keyword_index_serves());
}

TEST_F(Accelerated, AnotherConnectionsCommitIsSeen) {
    seed(60);
    expect_same("seeding");
    // as the sqlite3 shell would, beside the running application
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(lib.path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, ("UPDATE library_search_embeddings SET vector = (SELECT vector FROM library_search_embeddings WHERE "
                                   "length(vector) = 1536 ORDER BY clip_id LIMIT 1) WHERE clip_id % 2 = 0; "
                                   "UPDATE clips SET title = '' WHERE id = 3"),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    expect_same("an outside writer's commit");
}

TEST_F(Accelerated, TheMarksMoveForEveryWayAVectorOrATagGoes) {
    seed(20);
    auto db = lib.state.lock();
    auto m0 = clips::db::derived::marks(*db);
    ASSERT_TRUE(m0.ok()) << m0.error();
    ASSERT_TRUE(db->execute_batch("DELETE FROM clips WHERE id = 2").ok());
    auto m1 = clips::db::derived::marks(*db);
    // the cascade to the clip's vector counts as a vector change
    EXPECT_GT(m1->vectors, m0->vectors);
    ASSERT_TRUE(db->execute_batch("UPDATE clips SET content = 'changed' WHERE id = 3").ok());
    auto m2 = clips::db::derived::marks(*db);
    EXPECT_GT(m2->vectors, m1->vectors);
    // a flag is no change to either, only to the library as a whole
    ASSERT_TRUE(db->execute_batch("UPDATE clips SET starred_at = 5 WHERE id = 4").ok());
    auto m3 = clips::db::derived::marks(*db);
    EXPECT_TRUE(m3->same_search_vectors(*m2));
    EXPECT_GT(m3->library, m2->library);
    // nor to the tags; an attachment is, and so is a clip's deletion that
    // takes its attachments along
    EXPECT_TRUE(m3->same_tags(*m2));
    ASSERT_TRUE(db->execute_batch("INSERT INTO tags (id, name, created_at) VALUES (900, 'kept', 1);"
                                  "INSERT INTO clip_tags (clip_id, tag_id, created_at) VALUES (5, 900, 1)").ok());
    auto tagged = clips::db::derived::marks(*db);
    EXPECT_GT(tagged->tags, m3->tags);
    ASSERT_TRUE(db->execute_batch("DELETE FROM clips WHERE id = 5").ok());
    m3 = clips::db::derived::marks(*db);
    EXPECT_GT(m3->tags, tagged->tags);
    // nor is a feed item's vector
    ASSERT_TRUE(db->execute_batch("INSERT INTO feeds (id, url, title, created_at) VALUES (1, 'https://f.example/', 'f', 1);"
                                  "INSERT INTO feed_items (id, feed_id, guid, title, url, fetched_at) VALUES "
                                  "(1, 1, 'g', 't', 'https://f.example/1', 1);"
                                  "INSERT INTO feed_item_embeddings (feed_item_id, model, dim, vector, updated_at) "
                                  "VALUES (1, 'm', 1, x'00000000', 1)")
                    .ok());
    auto m4 = clips::db::derived::marks(*db);
    EXPECT_TRUE(m4->same_library(*m3));
    EXPECT_GT(m4->feed_vectors, m3->feed_vectors);
}

// Each read index is what its statement's plan uses.
TEST_F(Accelerated, TheReadIndexesServeTheirStatements) {
    seed(30);
    auto db = lib.state.lock();
    auto plan = [&](const std::string& sql) {
        std::string out;
        auto st = db->prepare("EXPLAIN QUERY PLAN " + sql);
        EXPECT_TRUE(st.ok()) << st.error();
        while (st.ok() && st->step().value_or(false)) out += st->column_text(3) + "\n";
        return out;
    };
    const auto page = [&](const char* filter, const char* order = "time", const char* dir = "desc") {
        json a = {{"filter", filter}, {"sortOrder", order}, {"sortDirection", dir}, {"limit", 30}, {"offset", 0}};
        return clips::timeline::library_view_statement(*db, a.get<clips::timeline::GetClipsTimelineArgs>());
    };
    // a page read off its index in order: no sort of the whole view
    const auto expect_walk = [&](const std::string& sql, const std::string& index) {
        const std::string p = plan(sql);
        EXPECT_NE(p.find("INDEX " + index), std::string::npos) << sql << "\n" << p;
        EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos) << sql << "\n" << p;
    };
    expect_walk(page("all"), "idx_clips_library_time");
    // the kept keys read the titles and the unreadable rows off their indexes
    EXPECT_NE(plan("SELECT id, title FROM clips INDEXED BY idx_clips_id_title WHERE id > 0 ORDER BY id LIMIT 10")
                  .find("COVERING INDEX idx_clips_id_title"),
              std::string::npos);
    EXPECT_NE(plan(std::string("SELECT id FROM clips INDEXED BY idx_clips_unreadable WHERE ") +
                   clips::helpers::kUnreadableClipCondition)
                  .find("USING INDEX idx_clips_unreadable"),
              std::string::npos);
    for (const auto& [filter, name] : std::vector<std::pair<const char*, std::string>>{
             {"read_later", "read_later"}, {"starred", "starred"}, {"archived", "archive"}})
        for (const char* order : {"time", "score", "progress"})
            for (const char* dir : {"desc", "asc"}) expect_walk(page(filter, order, dir), "idx_clips_" + name + "_" + order);
    {
        // a tag's page is chosen off the keys index; only its clips are read
        ASSERT_TRUE(db->execute_batch("WITH RECURSIVE n(i) AS (SELECT 10000 UNION ALL SELECT i + 1 FROM n WHERE i < 12100) "
                                      "INSERT INTO clips (id, url, title, created_at, updated_at) SELECT i, 'https://t.example/' || i, 't', 1, i FROM n;"
                                      "INSERT INTO tags (name, created_at) VALUES ('wide', 1);"
                                      "INSERT INTO clip_tags (clip_id, tag_id, created_at) SELECT c.id, t.id, 1 FROM clips c, tags t WHERE t.name = 'wide' AND c.id >= 10000")
                        .ok());
        auto wide_id = db->query_scalar<int64_t>("SELECT id FROM tags WHERE name = 'wide'");
        ASSERT_TRUE(wide_id.ok());
        const int64_t wide = wide_id.value();
        json a = {{"tagId", wide}, {"sortDirection", "asc"}, {"limit", 30}, {"offset", 0}};
        const std::string p = plan(clips::timeline::library_view_statement(*db, a.get<clips::timeline::GetClipsTimelineArgs>()));
        EXPECT_NE(p.find("COVERING INDEX idx_clip_tags_tag_clip"), std::string::npos) << p;
        EXPECT_NE(p.find("COVERING INDEX idx_clips_id_keys"), std::string::npos) << p;
        EXPECT_NE(p.find("SEARCH c USING INTEGER PRIMARY KEY"), std::string::npos) << p;
        // the highlighted page is chosen off the keys index; only its clips are read
        for (const char* order : {"time", "score", "progress"}) {
            const std::string p = plan(page("highlighted", order));
            EXPECT_NE(p.find("COVERING INDEX idx_clips_id_keys"), std::string::npos) << p;
            EXPECT_NE(p.find("SEARCH c USING INTEGER PRIMARY KEY"), std::string::npos) << p;
        }
    }
    const std::string scope = *clips::search::build_vector_scope_condition(std::vector<std::string>{"read_later", "starred", "archived"});
    const std::string scan = plan("SELECT c.id, c.updated_at FROM clips c WHERE " + scope + " ORDER BY c.updated_at DESC, c.id DESC");
    EXPECT_NE(scan.find("COVERING INDEX idx_clips_search_scan"), std::string::npos) << scan;
    EXPECT_EQ(scan.find("TEMP B-TREE"), std::string::npos) << scan;
}

}  // namespace

namespace {

// The start-up check of every reference is skipped only for the file that
// passed it at the last clean exit; an outside writer's change is caught.
TEST(StartupReferenceCheck, ARecordedFileSkipsTheWalkAndAnyOutsideChangeBringsItBack) {
    search_test::SearchLibrary lib;
    lib.add_clip(1, "One");
    lib.tag(1, "space");
    const auto& path = lib.path();
    namespace derived = clips::db::derived;
    ASSERT_TRUE(derived::record_checked_file(path).ok());
    EXPECT_TRUE(derived::is_recorded_checked_file(path));
    {
        auto again = clips::db::ClipsState::open_at(path);
        ASSERT_TRUE(std::holds_alternative<clips::db::ClipsState>(again));
    }
    // opening takes the record away: a crash later must not vouch for the file
    EXPECT_FALSE(std::filesystem::exists(derived::checked_record_path(path)));

    ASSERT_TRUE(derived::record_checked_file(path).ok());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA foreign_keys = OFF; INSERT INTO clip_tags (clip_id, tag_id, created_at) VALUES (77, 1, 1)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    EXPECT_FALSE(derived::is_recorded_checked_file(path));
    auto broken = clips::db::ClipsState::open_at(path);
    ASSERT_TRUE(std::holds_alternative<clips::db::DatabaseInitializationError>(broken));
    EXPECT_NE(std::get<clips::db::DatabaseInitializationError>(broken).text().find(
                  "Database referential integrity check failed before migration: foreign key violation: table=clip_tags"),
              std::string::npos)
        << std::get<clips::db::DatabaseInitializationError>(broken).text();

    // a record of another file (an older library) vouches for nothing either
    ASSERT_TRUE(std::filesystem::exists(path));
    ASSERT_TRUE(util::write_file_atomically(derived::checked_record_path(path), R"({"changeCounter":1,"size":4096})").ok());
    EXPECT_FALSE(derived::is_recorded_checked_file(path));
}

}  // namespace
