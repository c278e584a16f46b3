#pragma once
// Fixtures of the interest-profile tests: unit vectors with exact
// similarities to the first axis, embedding rows of any model and length,
// and a stored user-signals profile.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clips/clip_fixture.h"
#include "clustering/cache.h"
#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"
#include "score_persistence/score_persistence.h"

namespace profile_test {

constexpr size_t kDim = embeddings::EMBEDDING_DIM;

// s·e₁ + √(1−s²)·e₂: similarity exactly s to e₁ (up to float rounding).
inline std::vector<float> at_similarity(float s, size_t second_axis = 1) {
    std::vector<float> v(kDim, 0.0f);
    v[0] = s;
    v[second_axis] = std::sqrt(1.0f - s * s);
    return v;
}

inline std::vector<float> axis(size_t i) {
    std::vector<float> v(kDim, 0.0f);
    v[i] = 1.0f;
    return v;
}

// An embedding row for a clip ("clip_embeddings") or a feed item
// ("feed_item_embeddings"), of the feature model unless told otherwise.
inline void put_vector(clip_test::Library& lib, const std::string& table, int64_t id, const std::vector<float>& v,
                       const std::string& model = embeddings::FEATURE_MODEL_KEY) {
    const std::string bytes = embeddings::serialize_f32_le(v);
    const std::string id_col = table == "clip_embeddings" ? "clip_id" : "feed_item_id";
    auto db = lib.state.lock();
    auto st = db->prepare("INSERT OR REPLACE INTO " + table + " (" + id_col +
                          ", model, dim, vector, updated_at) VALUES (?1, ?2, ?3, ?4, 1)");
    ASSERT_TRUE(st.ok()) << st.error();
    ASSERT_TRUE(st->bind(1, id).ok());
    ASSERT_TRUE(st->bind(2, model).ok());
    ASSERT_TRUE(st->bind(3, static_cast<int64_t>(v.size())).ok());
    ASSERT_TRUE(st->bind_blob(4, bytes.data(), bytes.size()).ok());
    auto ran = st->run();
    ASSERT_TRUE(ran.ok()) << ran.error();
}

inline clustering::Cluster cluster(const std::string& id, std::vector<int64_t> items, std::vector<float> centroid,
                                   std::optional<scoring::ScoringContext> ctx = scoring::ScoringContext{0.8f, 20.0f},
                                   std::optional<float> weight = 5.0f) {
    clustering::Cluster c;
    c.id = id;
    c.label = "Topic " + id;
    c.emoji = "Sparkles";
    c.item_ids = std::move(items);
    c.centroid = std::move(centroid);
    c.scoring_context = ctx;
    c.weight = weight;
    return c;
}

// Stores a user-signals row under `key` with the given created_at.
inline void store_profile(clip_test::Library& lib, const std::string& key, std::vector<clustering::Cluster> clusters,
                          std::vector<int64_t> others = {}, std::optional<int64_t> created_at = std::nullopt,
                          std::optional<std::string> persona = std::nullopt,
                          std::optional<std::string> tagline = std::nullopt) {
    clustering::ClusteringResult r;
    r.clusters = std::move(clusters);
    r.others = std::move(others);
    auto db = lib.state.lock();
    auto saved = clustering::save_structure_cache(*db, key, r, persona, tagline);
    ASSERT_TRUE(saved.ok()) << saved.error();
    if (created_at) {
        auto set = db->execute("UPDATE cluster_structure_cache SET created_at = ?1 WHERE fingerprint = ?2", *created_at, key);
        ASSERT_TRUE(set.ok()) << set.error();
    }
}

// A clean profile state and the wall clock back, before and after a test.
class ProfileStateReset {
public:
    ProfileStateReset() { score_persistence::reset_for_tests(); }
    ~ProfileStateReset() {
        score_persistence::reset_for_tests();
        score_persistence::set_wall_clock_for_tests({});
    }
};

}  // namespace profile_test
