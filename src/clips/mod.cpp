#include "clips/mod.h"

#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"

namespace clips {

nlohmann::ordered_json to_json(const DbDebugStats& s) {
    nlohmann::ordered_json j;
    j["db_path"] = s.db_path;
    j["journal_mode"] = s.journal_mode;
    j["clips_count"] = s.clips_count;
    j["clips_fts_count"] = s.clips_fts_count;
    j["clip_embeddings_count"] = s.clip_embeddings_count;
    j["feed_item_embeddings_count"] = s.feed_item_embeddings_count;
    j["unread_feed_items_count"] = s.unread_feed_items_count;
    j["pending_feed_embeddings_count"] = s.pending_feed_embeddings_count;
    return j;
}

DbDebugStats get_db_debug_stats(const db::ClipsState& state) {
    DbDebugStats s;
    {
        // One lock for all six reads: the figures are one snapshot.
        auto db = state.lock();
        auto count = [&](std::string_view sql, const auto&... args) {
            return db->query_scalar<int64_t>(sql, args...).value_or(0);
        };
        s.journal_mode = db->query_scalar<std::string>("PRAGMA journal_mode").value_or("unknown");
        s.clips_count = count("SELECT COUNT(*) FROM clips");
        s.clip_embeddings_count = count("SELECT COUNT(*) FROM clip_embeddings");
        s.feed_item_embeddings_count = count("SELECT COUNT(*) FROM feed_item_embeddings");
        s.unread_feed_items_count = count("SELECT COUNT(*) FROM feed_items WHERE is_read = 0");
        // An all-zero row is a failure sentinel of an older database: still pending.
        s.pending_feed_embeddings_count = count(
            "SELECT COUNT(*) FROM feed_items f WHERE f.is_read = 0 "
            "AND NOT EXISTS (SELECT 1 FROM feed_item_embeddings e WHERE e.feed_item_id = f.id AND e.model = ?1 AND " +
                std::string(embeddings::kUsableEmbeddingCondition) + ")",
            embeddings::FEATURE_MODEL_KEY);
    }
    s.db_path = state.path().string();
    return s;
}

}  // namespace clips
