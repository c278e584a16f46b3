// The item search over a real library file with stored vectors: the three
// modes through the command (a fake query embedder and scorer plugged into
// their seams), the fusion order, the threshold and the paging bounds; the
// keyword mode and the blank query through farrowlune-driver.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "rss/feed_library.h"
#include "rss/search.h"
#include "rss/seams.h"
#include "support/test_env.h"

namespace {

using feed_library::ids_of;
using nlohmann::json;

// Builds sparse vectors, 384 long unless told otherwise, whose few non-zero entries make each
// expected dot product easy to read off. The fixture swaps a fake embedder and a null scorer into
// the search's global seams, then drives the command against items stored in its own library. The
// fake returns a shared query vector, normally 1 at index 0, so an item's similarity is simply its
// entry at index 0. That vector outlives each test and the fixture does not reset it, so a test
// that changes it must put it back. The last test uses neither fake and runs the driver on a
// library file it has filled beforehand.
std::vector<float> basis(std::initializer_list<std::pair<size_t, float>> parts, size_t dim = 384) {
    std::vector<float> v(dim, 0.0f);
    for (auto [i, x] : parts) v[i] = x;
    return v;
}

// What the fake embedder hands back and saw.
std::vector<float> g_query_vector = basis({{0, 1.0f}});
std::vector<std::string> g_embedded;
// Probe run from inside the embedder when set; the fixture's destructor clears it so that it
// cannot run in a later test.
std::function<bool()> g_lock_is_free;
std::atomic<int> g_lock_free_checks{0};

// Records the text before the blank check, so refused queries are logged too, exactly as received
// and untrimmed. The error text matches the one the driver test expects from the real embedding
// path.
runtime::Task<util::Result<std::vector<float>>> fake_embedder(std::string text) {
    g_embedded.push_back(text);
    if (g_lock_is_free && g_lock_is_free()) ++g_lock_free_checks;
    if (text.find_first_not_of(" \t") == std::string::npos) co_return util::err("Text is empty");
    co_return g_query_vector;
}

class ItemSearch : public ::testing::Test {
protected:
    // Each setter hands back what was plugged in before; the destructor needs both values to
    // restore the process-wide seams for other tests.
    ItemSearch() {
        m_embedder = rss::set_query_embedder(fake_embedder);
        m_scorer = rss::set_feed_item_scores_fn(nullptr);
        g_embedded.clear();
        feed = lib.feed("F");
        other = lib.feed("G");
    }
    ~ItemSearch() override {
        rss::set_query_embedder(m_embedder);
        rss::set_feed_item_scores_fn(m_scorer);
        g_lock_is_free = nullptr;
    }

    // An in_feed of 0 means the fixture's main feed, and an empty v leaves the item without a
    // stored vector. Every item gets a stored interest score of 0.25, which lets the scorer test
    // tell a kept score from a replaced one.
    int64_t add(const std::string& title, int64_t t, std::optional<std::vector<float>> v, bool read = false,
                int64_t in_feed = 0) {
        int64_t id = lib.item({.feed_id = in_feed ? in_feed : feed, .title = title, .summary = "s", .published_at = t,
                               .fetched_at = t, .is_read = read, .interest_score = 0.25});
        if (v) lib.vector(id, *v);
        return id;
    }

    json search(json args) { return cmd.ok("search_feed_items", std::move(args)); }

    // Must stay declared before cmd, which is initialised from it.
    feed_library::Library lib;
    feed_library::Commands cmd{lib};
    int64_t feed = 0, other = 0;

private:
    rss::QueryEmbedder m_embedder;
    rss::FeedItemScoresFn m_scorer;
};

// With the query at 1 on index 0, the 0.9 on index 1 adds nothing: the first item scores exactly
// 0.35 and is kept, the second 0.3499 and is dropped. Vectors of the wrong length, all zero or
// holding a NaN are left out rather than failing the search.
TEST_F(ItemSearch, ThresholdAndVectorShapes) {
    int64_t at = add("at threshold", 1, basis({{0, 0.35f}, {1, 0.9f}}));
    add("below", 2, basis({{0, 0.3499f}, {1, 0.9f}}));
    add("short", 3, basis({{0, 1.0f}}, 383));
    add("long", 4, basis({{0, 1.0f}}, 768));
    add("zero", 5, basis({}));
    add("nan", 6, basis({{0, 1.0f}, {5, std::nanf("")}}));
    add("no vector", 7, std::nullopt);
    int64_t top = add("top", 8, basis({{0, 0.9f}}));
    // A second vector under another model name, pointing the opposite way. Had it been used, top
    // would score -1 and vanish from the hits.
    lib.vector(top, basis({{0, -1.0f}}), "another:model");

    json hits = search({{"query", "anything"}, {"searchMode", "semantic"}});
    EXPECT_EQ(ids_of(hits), (std::vector<int64_t>{top, at}));
    // Holds only if the float is written in its shortest decimal form; 0.35f simply widened to
    // double is about 0.34999999404 and would not compare equal.
    EXPECT_EQ(hits[1]["similarityScore"], 0.35);
    std::string wire = cmd.call("search_feed_items", {{"query", "anything"}, {"searchMode", "semantic"}}).value.dump();
    EXPECT_NE(wire.find(R"("similarityScore":0.35,"matchSource":"semantic","keywordRank":null)"), std::string::npos)
        << wire;
    EXPECT_EQ(g_embedded, (std::vector<std::string>{"anything", "anything"}));
    // A query vector that is all zero or of another size finds nothing.
    for (auto q : {basis({}), basis({{0, 1.0f}}, 383)}) {
        // The fake returns this global, so assigning it changes what the next search compares
        // against.
        g_query_vector = q;
        EXPECT_EQ(search({{"query", "x"}, {"searchMode", "semantic"}}), json::array());
    }
    g_query_vector = basis({{0, 1.0f}});
}

// Similarities are the 32-bit dot product summed in index order, whatever
// the number of stored vectors.
TEST_F(ItemSearch, SimilaritiesAreTheInOrderDotProduct) {
    // The fixed seed keeps the vectors the same on each run with the same standard library.
    std::mt19937 rng(5);
    std::normal_distribution<float> n(0.0f, 1.0f);
    auto unit = [&](std::vector<float> v) {
        float norm = 0;
        for (float x : v) norm += x * x;
        for (float& x : v) x /= std::sqrt(norm);
        return v;
    };
    std::vector<float> q(384);
    for (float& x : q) x = n(rng);
    q = unit(q);
    g_query_vector = q;
    std::map<int64_t, float> want;
    for (int k = 0; k < 21; ++k) {
        std::vector<float> v(384);
        // Since q has length 1, the dot product lands near 1 + 0.05k, from about 1 up to about 2,
        // with small noise. All 21 items therefore clear the threshold, and values above 1 must
        // come back unclamped.
        for (size_t i = 0; i < v.size(); ++i) v[i] = q[i] * (1.0f + 0.05f * k) + 0.02f * n(rng);
        int64_t id = add("v" + std::to_string(k), k, v);
        want[id] = rss::feature_dot(q.data(), v.data());
    }
    json hits = search({{"query", "x"}, {"searchMode", "semantic"}});
    ASSERT_EQ(hits.size(), want.size());
    float last = std::numeric_limits<float>::infinity();
    for (const auto& h : hits) {
        float sim = h["similarityScore"].get<float>();
        // Exact equality is intended: adding the same products in another order can change the
        // last bits of a float. The decimal in the JSON must also read back to the same float.
        EXPECT_EQ(sim, want[h["id"].get<int64_t>()]) << h["id"];
        EXPECT_LE(sim, last);
        last = sim;
    }
    g_query_vector = basis({{0, 1.0f}});
}

TEST_F(ItemSearch, HybridFusionOrderAndSources) {
    int64_t k1 = add("robot one", 100, basis({{0, 0.7f}}));  // keyword 1, meaning 3
    int64_t k2 = add("robot two", 90, std::nullopt);         // keyword 2
    int64_t k3 = add("robot three", 80, basis({{0, 0.1f}}));  // keyword 3, below the threshold
    int64_t s1 = add("meaning one", 70, basis({{0, 0.9f}}));  // meaning 1
    int64_t s2 = add("meaning two", 60, basis({{0, 0.8f}}));  // meaning 2
    json first;
    for (int run = 0; run < 5; ++run) {
        json hits = search({{"query", " robot "}});
        if (run == 0) first = hits;
        EXPECT_EQ(hits, first);  // equal fused scores come out alike every time
    }
    // k1 leads because both lists contain it. The others follow by their place in their single
    // list: s1 is first by meaning, k2 and s2 are each second in theirs, k3 is third by keyword.
    // k3's similarity of 0.1 is under the threshold, so it earns no place by meaning.
    EXPECT_EQ(ids_of(first), (std::vector<int64_t>{k1, s1, k2, s2, k3}));
    EXPECT_EQ(first[0]["matchSource"], "both");
    EXPECT_EQ(first[0]["keywordRank"], 1);
    EXPECT_EQ(first[0]["similarityScore"], 0.7);  // the float's shortest form
    EXPECT_EQ(first[1]["matchSource"], "semantic");
    EXPECT_TRUE(first[1]["keywordRank"].is_null());
    EXPECT_EQ(first[2]["matchSource"], "keyword");
    EXPECT_EQ(first[2]["keywordRank"], 2);
    EXPECT_TRUE(first[2]["similarityScore"].is_null());
    for (const auto& h : first) {
        EXPECT_TRUE(h["hasChat"].is_null());
        EXPECT_TRUE(h["hasHighlight"].is_null());
        // The key is absent although add() stored 0.25, because the fixture plugged in a null
        // scorer.
        EXPECT_FALSE(h.contains("interestScore"));  // no profile yet
    }
    // The embedder gets the query with its spaces, yet the direct call below with the trimmed word
    // gives the same order.
    EXPECT_EQ(g_embedded, std::vector<std::string>(5, " robot "));

    // The fused scores themselves, summed in 32 bits.
    auto db = lib.state.lock();
    auto fused = rss::search_feed_items_hybrid(*db, "robot", g_query_vector, {});
    ASSERT_TRUE(fused.ok());
    EXPECT_EQ(ids_of(nlohmann::json::parse(to_json_array(*fused).dump())), ids_of(first));
}

// Every item has the same similarity of 0.5, so these checks rest on counts, filters and bounds
// rather than on ranking by meaning. The read item and the one in the other feed are the newest,
// which makes them candidates for the first page unless the filters remove them.
TEST_F(ItemSearch, ModesScopeAndPaging) {
    std::vector<int64_t> robots;
    lib.begin_batch();
    for (int i = 0; i < 250; ++i) robots.push_back(add("robot " + std::to_string(i), 1000 - i, basis({{0, 0.5f}})));
    int64_t read = add("robot read", 2000, basis({{0, 0.5f}}), true);
    int64_t elsewhere = add("robot elsewhere", 3000, basis({{0, 0.5f}}), false, other);
    lib.commit_batch();
    for (const char* mode : {"keyword", "semantic", "hybrid"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(search({{"query", "robot"}, {"searchMode", mode}, {"limit", 0}}), json::array());
        EXPECT_EQ(search({{"query", "robot"}, {"searchMode", mode}, {"limit", -1}}), json::array());
        // Limit plus offset is 4294967294 here, beyond a signed 32-bit integer, as is four times
        // the limit in hybrid mode. The result must be an empty page, not a wrapped bound.
        EXPECT_EQ(search({{"query", "robot"}, {"searchMode", mode}, {"limit", 2147483647}, {"offset", 2147483647}}),
                  json::array());
        // A negative offset counts as 0, so the page still comes back full.
        json page = search({{"query", "robot"}, {"searchMode", mode}, {"limit", 3}, {"offset", -5}, {"feedId", feed},
                            {"unreadOnly", true}});
        ASSERT_EQ(page.size(), 3u);
        for (const auto& h : page) {
            EXPECT_EQ(h["feedId"], feed);
            EXPECT_EQ(h["isRead"], false);
        }
        json everything = search({{"query", "robot"}, {"searchMode", mode}, {"limit", 1000}});
        std::set<int64_t> found;
        for (int64_t id : ids_of(everything)) found.insert(id);
        EXPECT_TRUE(found.count(read) && found.count(elsewhere));
    }
    // Keyword ranks count within the page.
    json second = search({{"query", "robot"}, {"searchMode", "keyword"}, {"limit", 2}, {"offset", 1}});
    EXPECT_EQ(second[0]["keywordRank"], 1);
    EXPECT_EQ(second[1]["keywordRank"], 2);
    // Hybrid pages are cut from at most four times the page: offset 200 of
    // pages of 50 is past the end, whatever matches.
    EXPECT_EQ(search({{"query", "robot"}, {"limit", 50}, {"offset", 200}}), json::array());
    // Four times 50 gives 200 candidates out of 252 matches; skipping 50 leaves 150, enough for a
    // full page.
    EXPECT_EQ(search({{"query", "robot"}, {"limit", 50}, {"offset", 50}}).size(), 50u);
}

TEST_F(ItemSearch, ScoresComeFromTheScorer) {
    int64_t a = add("robot a", 2, basis({{0, 0.9f}}));
    int64_t b = add("robot b", 1, basis({{0, 0.8f}}));
    // Maps a missing interestScore key to null, so the checks below treat an absent key and an
    // explicit null alike.
    auto scores = [&](json hits) {
        std::map<int64_t, json> out;
        for (const auto& h : hits) out[h["id"].get<int64_t>()] = h.contains("interestScore") ? h["interestScore"] : json();
        return out;
    };
    // The scorer succeeds but knows only a. An item missing from a successful answer loses its
    // stored 0.25 and reads as null.
    rss::set_feed_item_scores_fn([a](clips::db::Connection&, const std::vector<int64_t>&) -> util::Result<rss::FeedItemScores> {
        return rss::FeedItemScores{{a, 0.35f}};
    });
    auto got = scores(search({{"query", "robot"}, {"searchMode", "keyword"}}));
    EXPECT_EQ(got[a], 0.35);
    EXPECT_TRUE(got[b].is_null());
    EXPECT_NE(cmd.ok("search_feed_items", {{"query", "robot a"}, {"searchMode", "keyword"}}).dump().find(R"("interestScore":0.35)"),
              std::string::npos);
    // A failing scorer neither fails the search nor clears anything, unlike the empty but
    // successful answer further down, which blanks both scores.
    rss::set_feed_item_scores_fn([](clips::db::Connection&, const std::vector<int64_t>&) -> util::Result<rss::FeedItemScores> {
        return util::err("profile unreadable");
    });
    got = scores(search({{"query", "robot"}, {"searchMode", "semantic"}}));
    EXPECT_EQ(got[a], 0.25);  // the stored scores stay
    EXPECT_EQ(got[b], 0.25);
    rss::set_feed_item_scores_fn([](clips::db::Connection&, const std::vector<int64_t>&) -> util::Result<rss::FeedItemScores> {
        return rss::FeedItemScores{};
    });
    got = scores(search({{"query", "robot"}}));
    EXPECT_TRUE(got[a].is_null() && got[b].is_null());
}

TEST_F(ItemSearch, TheQueryIsEmbeddedBeforeTheLockIsTaken) {
    add("robot", 1, basis({{0, 0.9f}}));
    auto state = lib.state;
    // Tries the lock from another thread, because a thread already holding it could not test it on
    // itself. If the command held the lock while embedding, the helper would block and the flag
    // stay false after the wait of about one second. The helper is detached so that a blocked one
    // cannot hang the test; it may outlive this call, hence the shared flag and the state captured
    // by value.
    g_lock_is_free = [state] {
        auto free = std::make_shared<std::atomic<bool>>(false);
        std::thread([state, free] {
            auto g = state.lock();
            *free = true;
        }).detach();
        for (int i = 0; i < 200 && !*free; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return free->load();
    };
    search({{"query", "robot"}, {"searchMode", "semantic"}});
    search({{"query", "robot"}});
    // One successful probe for each search, semantic and hybrid.
    EXPECT_EQ(g_lock_free_checks.load(), 2);
}

// The item's score of 0.125 and the clip's 0.5 differ so that a mix-up between the two would show.
TEST_F(ItemSearch, LinkedClipTravelsInsideTheHit) {
    int64_t clip = lib.clip("https://clips.example/c", 0.5);
    int64_t id = lib.item({.feed_id = feed, .title = "clipped robot", .published_at = 1, .fetched_at = 1,
                           .interest_score = 0.125, .clip_id = clip});
    json hits = search({{"query", "clipped"}, {"searchMode", "keyword"}});
    ASSERT_EQ(hits.size(), 1u);
    std::vector<std::string> keys;
    for (auto it = hits[0].begin(); it != hits[0].end(); ++it) keys.push_back(it.key());
    // Field order can only be checked in the raw text, since nlohmann::json keeps object keys
    // sorted once parsed.
    std::string dumped = cmd.call("search_feed_items", {{"query", "clipped"}, {"searchMode", "keyword"}}).value.dump();
    // Position 1 is right after the opening bracket of the array, so id must be the first field of
    // the first hit.
    EXPECT_EQ(dumped.find(R"({"id":)" + std::to_string(id) + R"(,"feedId":)"), 1u);
    size_t clip_at = dumped.find(R"("clipId":)" + std::to_string(clip) + R"(,"clip":{"id":)");
    // The leading brace closes the clip object, which pins the search fields directly after it.
    size_t after = dumped.find(R"(},"similarityScore":null,"matchSource":"keyword","keywordRank":1,"hasChat":null,"hasHighlight":null)");
    EXPECT_NE(clip_at, std::string::npos) << dumped;
    EXPECT_NE(after, std::string::npos) << dumped;
    EXPECT_EQ(hits[0]["clip"]["interestScore"], 0.5);
}

// Blank queries: an empty page by keyword; the embedding refuses them in
// the other modes (the real embedding path, no model needed to say so).
TEST(ItemSearchCommand, BlankQueriesAndKeywordModeThroughTheDriver) {
    testing_support::ScopedHome home;
    {
        feed_library::Library lib(home.data_dir() / "farrowlune.db");
        int64_t f = lib.feed("F");
        // Both titles contain 50, but only this one contains "50%". If the percent sign acted as
        // an SQL LIKE wildcard, the query would match both.
        lib.item({.feed_id = f, .title = "Half 50% off", .fetched_at = 2});
        lib.item({.feed_id = f, .title = "Full 50 percent", .fetched_at = 1});
        lib.exec("INSERT INTO feed_filter_rules (rule_type, pattern, created_at) VALUES ('exclude', 'off', 1)");
    }
    auto r = testing_support::run_driver(
        {
            testing_support::call("search_feed_items", {{"query", "   "}, {"searchMode", "keyword"}}),
            testing_support::call("search_feed_items", {{"query", "   "}, {"searchMode", "semantic"}}),
            testing_support::call("search_feed_items", {{"query", "   "}}),
            testing_support::call("search_feed_items", {{"query", "   "}, {"searchMode", "Keyword"}}),
            testing_support::call("search_feed_items", {{"query", "50%"}, {"searchMode", "keyword"}}),
            testing_support::call("search_feed_items", {{"searchMode", "keyword"}}),
        },
        home.env());
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 6u) << r.err;
    EXPECT_EQ(replies[0]["ok"], json::array());
    EXPECT_EQ(replies[1]["err"], "Failed to embed query: Text is empty");
    EXPECT_EQ(replies[2]["err"], "Failed to embed query: Text is empty");
    EXPECT_EQ(replies[3]["err"], "Failed to embed query: Text is empty");
    ASSERT_EQ(replies[4]["ok"].size(), 1u);  // the rules do not apply to searches
    EXPECT_EQ(replies[4]["ok"][0]["title"], "Half 50% off");
    EXPECT_EQ(replies[5]["err"],
              "invalid args `query` for command `search_feed_items`: command search_feed_items missing required key query");
    EXPECT_TRUE(r.events().empty());
}

}  // namespace
