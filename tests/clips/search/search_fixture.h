#pragma once
// Fixtures of the library search tests: a real library file with clips,
// tags and search vectors written straight into their tables, crafted unit
// vectors whose dot product with the query is a chosen similarity, and an
// interest scorer standing in for topic clustering.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../clip_fixture.h"
#include "clips/interest.h"
#include "clips/search/search.h"
#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"

namespace search_test {

using clips::ClipWithAccessTime;
using clips::db::Connection;

inline constexpr size_t kDim = 384;

// The query of the ranking tests: the first axis.
inline std::vector<float> query_axis() {
    std::vector<float> q(kDim, 0.0f);
    q[0] = 1.0f;
    return q;
}

// A unit vector whose dot product with query_axis() is exactly `similarity`
// (its other weight sits on an axis the query does not have). `axis` keeps
// vectors of equal similarity apart.
inline std::vector<float> with_similarity(float similarity, size_t axis = 1) {
    std::vector<float> v(kDim, 0.0f);
    v[0] = similarity;
    v[axis] = std::sqrt(std::max(0.0f, 1.0f - similarity * similarity));
    return v;
}

class SearchLibrary : public clip_test::Library {
public:
    // A clip with a title and body; `extra` sets further columns as
    // "col = value" pairs in SQL ("starred_at = 5").
    void add_clip(int64_t id, const std::string& title, const std::string& content = "",
                  int64_t updated_at = 1000, const std::string& extra = "") {
        exec("INSERT INTO clips (id, url, title, content, created_at, updated_at) VALUES (" + std::to_string(id) +
             ", 'https://news.example/" + std::to_string(id) + "', " + quote(title) + ", " + quote(content) +
             ", 100, " + std::to_string(updated_at) + ")");
        if (!extra.empty()) exec("UPDATE clips SET " + extra + " WHERE id = " + std::to_string(id));
    }
    void set_vector(int64_t id, const std::vector<float>& v,
                    const std::string& model = embeddings::LIBRARY_SEARCH_MODEL_KEY) {
        set_blob(id, embeddings::serialize_f32_le(v), model);
    }
    void set_blob(int64_t id, const std::string& bytes, const std::string& model = embeddings::LIBRARY_SEARCH_MODEL_KEY,
                  const std::string& table = "library_search_embeddings") {
        auto db = state.lock();
        auto st = db->prepare("INSERT OR REPLACE INTO " + table +
                              " (clip_id, model, dim, vector, updated_at) VALUES (?1, ?2, ?3, ?4, 1)");
        ASSERT_TRUE(st.ok()) << st.error();
        ASSERT_TRUE(st->bind_all(id, model, static_cast<int64_t>(bytes.size() / 4)).ok());
        ASSERT_TRUE(st->bind_blob(4, bytes.data(), bytes.size()).ok());
        auto ran = st->run();
        ASSERT_TRUE(ran.ok()) << ran.error();
    }
    void set_feature_vector(int64_t id, const std::vector<float>& v) {
        set_blob(id, embeddings::serialize_f32_le(v), embeddings::FEATURE_MODEL_KEY, "clip_embeddings");
    }
    // Creates the tag when needed and attaches it.
    void tag(int64_t clip_id, const std::string& name) {
        exec("INSERT OR IGNORE INTO tags (name, created_at) VALUES (" + quote(name) + ", 1)");
        exec("INSERT OR IGNORE INTO clip_tags (clip_id, tag_id, created_at) SELECT " + std::to_string(clip_id) +
             ", id, 1 FROM tags WHERE name = " + quote(name));
    }
    int64_t tag_id(const std::string& name) { return scalar<int64_t>("SELECT id FROM tags WHERE name = ?1", name); }
    void mark_pending(int64_t id) {
        exec("INSERT INTO pending_clip_deletions (clip_id, requested_at, expires_at) VALUES (" + std::to_string(id) +
             ", 1, 99999999999)");
    }

    static std::string quote(const std::string& s) {
        std::string out = "'";
        for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }
};

inline std::vector<int64_t> ids(const std::vector<ClipWithAccessTime>& results) {
    std::vector<int64_t> out;
    for (const auto& r : results) out.push_back(r.clip.id);
    return out;
}

// Stands in for topic clustering while it lives: the item scorer gives each
// clip 100 × the first float of its feature vector; `available` false is a
// cache with no centroids yet.
class ScopedItemScorer {
public:
    explicit ScopedItemScorer(bool available = true)
        : m_old(clips::interest::set_item_scorer_loader(
              [available](Connection&) -> util::Result<std::optional<clips::interest::ItemScorer>> {
                  if (!available) return std::optional<clips::interest::ItemScorer>();
                  return std::optional<clips::interest::ItemScorer>([](const clips::interest::FeatureVectors& vs) {
                      std::unordered_map<int64_t, float> out;
                      for (const auto& [id, v] : vs) out[id] = v.empty() ? 0.0f : 100.0f * v[0];
                      return out;
                  });
              })) {}
    ~ScopedItemScorer() { clips::interest::set_item_scorer_loader(std::move(m_old)); }
    ScopedItemScorer(const ScopedItemScorer&) = delete;

private:
    clips::interest::ItemScorerLoader m_old;
};

}  // namespace search_test
