// The structure cache and the user-signals profile read from it over a real
// library file: which row serves the profile, the segments it gives
// (orphans, stored contexts out of range), expiry without losing the
// profile, and the persona snippets.
#include "clustering/cache.h"

#include <gtest/gtest.h>

#include "clips/db/clips_state.h"
#include "clustering/fetch.h"
#include "clustering/fingerprint.h"
#include "recommendation/persona.h"
#include "score_persistence/profile_fixture.h"

namespace {

using namespace clustering;
using profile_test::at_similarity;
using profile_test::axis;
using profile_test::cluster;
using profile_test::put_vector;

// The helpers take the library lock themselves, so a test that holds its own lock ends that scope
// before calling them.
class ProfileCache : public ::testing::Test {
protected:
    ProfileCache() {
        // Clips 1, 2 starred, 3 Read Later, 4 archived only (outside the
        // scope while others are signals), 5 starred but pending deletion.
        for (int64_t id = 1; id <= 5; ++id) lib.insert_clip(id, "https://c.example/" + std::to_string(id));
        // Clips 1 and 2 share one starred time. The expiry of clip 5's deletion lies far ahead, so
        // it still counts as pending under the fixed clock used below.
        lib.exec("UPDATE clips SET starred_at = 10 WHERE id IN (1, 2, 5); UPDATE clips SET read_later_at = 20 WHERE id = 3;"
                 "UPDATE clips SET archived_at = 30 WHERE id = 4;"
                 "INSERT INTO pending_clip_deletions (clip_id, requested_at, expires_at) VALUES (5, 1, 9999999999)");
        // Clip 5 gets no vector. The orphan test repeats this call for id 3 to check the centroid
        // it reads back.
        for (int64_t id = 1; id <= 4; ++id) put_vector(lib, "clip_embeddings", id, at_similarity(0.9f, id));
    }
    // Builds the key from the scope, the embedded ids and the weights as they stand now. A change
    // to a star or a Read Later mark can give another key, so call it after the clips are in their
    // final state.
    std::string current_key() {
        auto db = lib.state.lock();
        auto scope = fetch_user_signals_embeddings(*db).value();
        auto weights = fetch_signal_weights_for_clips(*db).value();
        return "user_signals_" +
               compute_weighted_clip_embedding_state_fingerprint(scope.all_clip_ids, scope.embedded_clip_ids(), weights);
    }
    // An empty result means that no row serves the profile; a failed read also comes back empty
    // but has already been reported by the expectation. The lock is a temporary that ends with the
    // first statement, so calls can follow one another.
    std::optional<std::vector<UserSignalsSegment>> segments() {
        auto r = get_user_signals_centroids(*lib.state.lock());
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? *r : std::nullopt;
    }

    clip_test::Library lib;
};

TEST_F(ProfileCache, TheScopeAndItsWeights) {
    auto db = lib.state.lock();
    // Clip 4 is left out because starred and Read Later clips exist, and clip 5 because its
    // deletion is pending. Clip 3 comes last although it was marked later than the others were
    // starred.
    EXPECT_EQ(fetch_user_signals_embeddings(*db)->all_clip_ids, (std::vector<int64_t>{2, 1, 3}));
    EXPECT_EQ(fetch_signal_weights_for_clips(*db).value(), (std::map<int64_t, float>{{1, 5.0f}, {2, 5.0f}, {3, 3.0f}}));
    // Both fetches must list the same embedded clips in the same order, since that list goes into
    // the fingerprint.
    EXPECT_EQ(fetch_user_signals_ids(*db)->embedded_clip_ids(), fetch_user_signals_embeddings(*db)->embedded_clip_ids());
    EXPECT_TRUE(has_read_later_items(*db).value());
    // Only archived clips left: they become the scope, weight 1.0.
    ASSERT_TRUE(db->execute_batch("UPDATE clips SET starred_at = NULL, read_later_at = NULL").ok());
    // Clearing the marks removes clip 5's star as well, so clip 4 is the only one left to weigh.
    EXPECT_TRUE(resolve_user_signal_profile_scope(*db).value());
    EXPECT_EQ(fetch_signal_weights_for_clips(*db).value(), (std::map<int64_t, float>{{4, 1.0f}}));
    EXPECT_FALSE(has_read_later_items(*db).value());
}

// The row is looked for in two steps: first the key of the current signals, then the newest row
// whose key starts with user_signals_.
TEST_F(ProfileCache, WhichRowServesTheProfile) {
    EXPECT_EQ(segments(), std::nullopt) << "nothing stored";

    profile_test::store_profile(lib, "user_signals_older", {cluster("stale", {1}, axis(0))}, {}, 100);
    auto stale = segments();
    ASSERT_TRUE(stale);
    ASSERT_EQ(stale->size(), 1u);
    EXPECT_EQ((*stale)[0].id, "stale") << "no exact row: the newest one";

    // The current signals' row wins over a newer one, whatever its age.
    profile_test::store_profile(lib, current_key(), {cluster("exact", {1, 2}, axis(0))}, {}, 200);
    // Stored at 300 against 200 for the exact row, so picking by age alone would return "newer".
    profile_test::store_profile(lib, "user_signals_newer", {cluster("newer", {1}, axis(0))}, {}, 300);
    auto exact = segments();
    ASSERT_TRUE(exact);
    EXPECT_EQ((*exact)[0].id, "exact");
    EXPECT_EQ((*exact)[0].support_count, 2u);
    // A Read Later row is never the profile.
    lib.exec("DELETE FROM cluster_structure_cache");
    // A key of 64 letters without the user_signals_ prefix. It is the only row in the table, and
    // still no profile is found.
    profile_test::store_profile(lib, std::string(64, 'a'), {cluster("rl", {3}, axis(0))});
    EXPECT_EQ(segments(), std::nullopt);
}

TEST_F(ProfileCache, SegmentsOrphansAndStoredContextsOutOfRange) {
    // Stored by hand: a context of 1e39, one of -5, one written as NaN
    // (null), a cluster without a centroid, and others 3 (with a vector),
    // 4 (with a vector, outside the scope), 7 (no vector).
    const std::string centroid = nlohmann::json(axis(0)).dump();
    // 1e39 is a valid double but lies above the largest float, about 3.4e38, so it parses as JSON
    // and fails only when narrowed or checked. Clusters a, c and d carry no weight, and only b
    // does.
    const std::string clusters =
        R"([{"id":"a","label":"A","emoji":"Sparkles","description":"","itemIds":[1,2],"centroid":)" + centroid +
        R"(,"scoringContext":{"x0":1e39,"k":20}},)"
        R"({"id":"b","label":"B","emoji":"Sparkles","description":"","itemIds":[2],"centroid":)" + centroid +
        R"(,"weight":2.5,"scoringContext":{"x0":0.8,"k":-5}},)"
        R"({"id":"c","label":"C","emoji":"Sparkles","description":"","itemIds":[],"centroid":)" + centroid +
        R"(,"scoringContext":{"x0":0.8,"k":20}},)"
        R"({"id":"d","label":"D","emoji":"Sparkles","description":"","itemIds":[1]}])";
    // This key does not match the current signals, so the row is served as the newest one.
    lib.exec("INSERT INTO cluster_structure_cache (fingerprint, clusters_json, noise_json, created_at) VALUES "
             "('user_signals_hand', '" + clusters + "', '[3, 4, 7]', 1)");
    auto s = segments();
    ASSERT_TRUE(s);
    std::vector<std::string> ids;
    for (const auto& seg : *s) ids.push_back(seg.id);
    // Stored clusters come first in their own order, then one segment for each other clip that has
    // a vector. Cluster d drops out for want of a centroid and clip 7 for want of a vector, while
    // c stays although it has no items.
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "orphan_3", "orphan_4"}));
    const scoring::ScoringContext defaults{};
    EXPECT_EQ((*s)[0].scoring_context, defaults) << "1e39 is out of range";
    // One bad number discards the whole context: b's x0 of 0.8 is not kept beside a default slope.
    // Its weight of 2.5 is unaffected.
    EXPECT_EQ((*s)[1].scoring_context, defaults) << "a negative slope is out of range";
    EXPECT_EQ((*s)[1].weight, 2.5f);
    EXPECT_EQ((*s)[0].weight, 1.0f) << "no stored weight";
    EXPECT_EQ((*s)[2].support_count, 0u);
    EXPECT_EQ((*s)[3].support_count, 1u);
    // An orphan takes the weight of its clip's present signal, so clip 3 gets 3.0 and the archived
    // clip 4 falls back to 1.0.
    EXPECT_EQ((*s)[3].weight, 3.0f) << "Read Later";
    EXPECT_EQ((*s)[4].weight, 1.0f) << "not a signal now";
    EXPECT_EQ((*s)[3].centroid, at_similarity(0.9f, 3));

    // The searched text occurs only in cluster c, because b has the same x0 but a slope of -5. The
    // change therefore shows at index 2.
    lib.exec("UPDATE cluster_structure_cache SET clusters_json = replace(clusters_json, '\"x0\":0.8,\"k\":20', "
             "'\"x0\":null,\"k\":20')");
    auto with_nan = segments();
    ASSERT_TRUE(with_nan);
    EXPECT_EQ((*with_nan)[2].scoring_context, defaults) << "NaN is out of range";
}

TEST_F(ProfileCache, ExpiryIsAMissThatNeverDeletesTheProfile) {
    // The fixed clock is not part of the fixture's library, so the last line of the test has to
    // clear it for the tests that follow.
    clips::db::testing::set_fixed_now(1'000'000);
    const std::string key = current_key();
    // One second more than a day old, the smallest age that counts as expired.
    profile_test::store_profile(lib, key, {cluster("old", {1}, axis(0))}, {}, 1'000'000 - 86'401);
    profile_test::store_profile(lib, "user_signals_older", {cluster("older", {1}, axis(0))}, {}, 10);
    {
        auto db = lib.state.lock();
        // Both lookups miss, with different effects: the first row is the newest and stays, the
        // second is older and is deleted during the lookup.
        EXPECT_EQ(check_structure_cache(*db, key).value(), std::nullopt);
        EXPECT_EQ(check_structure_cache(*db, "user_signals_older").value(), std::nullopt);
    }
    // The newest row stays and still serves scores; the replaced one went.
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM cluster_structure_cache"), 1);
    // Reading segments applies no age limit, so the row that just missed as a cache entry still
    // gives the profile.
    ASSERT_TRUE(segments());
    EXPECT_EQ((*segments())[0].id, "old");
    // Within a day: a hit with createdAt in RFC 3339.
    lib.exec("UPDATE cluster_structure_cache SET created_at = 1000000 - 86400");
    // An age of exactly 86400 seconds is still a hit. The stored time is 913600, which is ten days
    // plus 49600 seconds, or 13:46:40 on 11 January.
    auto hit = check_structure_cache(*lib.state.lock(), key).value();
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->created_at.value().substr(0, 19), "1970-01-11T13:46:40");
    // Unreadable: a miss, kept while it is the newest.
    lib.exec("UPDATE cluster_structure_cache SET clusters_json = 'not json'");
    EXPECT_EQ(check_structure_cache(*lib.state.lock(), key).value(), std::nullopt);
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM cluster_structure_cache"), 1);
    clips::db::testing::set_fixed_now(std::nullopt);
}

// A blank persona counts as none and hides its tagline as well, but a persona with text is printed
// with its spaces untouched.
TEST_F(ProfileCache, PersonaSnippets) {
    struct Case {
        const char* what;
        std::optional<std::string> persona, tagline;
        std::string inline_text, context_text, tagline_read;
    };
    const std::vector<Case> cases = {
        {"persona and tagline", "A curious cook.", "Salt first.", "(User Persona: A curious cook.)",
         "\nUser Persona Context:\nA curious cook.", "Salt first."},
        {"NULL tagline", " Spaced ", std::nullopt, "(User Persona:  Spaced )", "\nUser Persona Context:\n Spaced ", ""},
        {"blank persona", "   ", "t", "", "", ""},
        {"no persona", std::nullopt, "t", "", "", ""},
    };
    {
        auto db = lib.state.lock();
        EXPECT_EQ(recommendation::format_persona_inline(*db), "") << "no row";
        EXPECT_EQ(recommendation::get_cached_clustering_result_with_persona(*db), std::nullopt);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Leaves the row of this case as the only one, so it is the one read whatever its key.
        lib.exec("DELETE FROM cluster_structure_cache");
        profile_test::store_profile(lib, "user_signals_p", {cluster("a", {1}, axis(0))}, {9}, std::nullopt, c.persona,
                                    c.tagline);
        auto db = lib.state.lock();
        EXPECT_EQ(recommendation::format_persona_inline(*db), c.inline_text);
        EXPECT_EQ(recommendation::format_persona_context(*db), c.context_text);
        auto only = recommendation::get_cached_persona_only(*db);
        // A missing pair and an empty tagline both read as "" here; the snippets above tell the
        // two apart.
        EXPECT_EQ(only ? only->second : "", c.tagline_read);
        auto with = recommendation::get_cached_clustering_result_with_persona(*db);
        ASSERT_TRUE(with);
        // The full result returns the persona as stored, so blank text stays blank text and NULL
        // stays empty. Only the snippets filter it.
        EXPECT_EQ(with->persona, c.persona);
        // No clip 9 exists in the library. The ids come back as stored, unlike in the segments,
        // where a clip without a vector is skipped.
        EXPECT_EQ(with->result.others, (std::vector<int64_t>{9}));
        EXPECT_EQ(with->result.clusters.size(), 1u);
    }
    // A date outside the representable range is dated now.
    lib.exec("UPDATE cluster_structure_cache SET created_at = 9223372036854775807");
    // Reads the row left by the last case, now dated at the largest 64-bit number. The result must
    // still arrive, with a year that starts with 20.
    auto far = recommendation::get_cached_clustering_result_with_persona(*lib.state.lock());
    ASSERT_TRUE(far);
    EXPECT_EQ(far->result.created_at->substr(0, 2), "20");
}

}  // namespace
