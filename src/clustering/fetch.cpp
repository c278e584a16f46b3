#include "clustering/fetch.h"

#include "clips/helpers.h"
#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"

namespace clustering {

std::vector<int64_t> FetchedClipEmbeddings::embedded_clip_ids() const {
    std::vector<int64_t> ids;
    ids.reserve(embeddings.size());
    for (const auto& e : embeddings) ids.push_back(e.first);
    return ids;
}

util::Result<FetchedClipEmbeddings> fetch_read_later_embeddings(clips::db::Connection& conn) {
    TRY_ASSIGN(clips::db::Statement st,
               conn.prepare("SELECT c.id, ce.vector FROM clips c LEFT JOIN clip_embeddings ce ON ce.clip_id = c.id AND ce.model = ?1 "
                            "WHERE c.read_later_at IS NOT NULL AND c.archived_at IS NULL AND " +
                            clips::helpers::not_pending_deletion("c") + " ORDER BY c.read_later_at DESC, c.id DESC"));
    TRY_STATUS(st.bind(1, embeddings::FEATURE_MODEL_KEY));
    FetchedClipEmbeddings out;
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        const int64_t id = st.column_int64(0);
        out.all_clip_ids.push_back(id);
        if (st.column_is_null(1)) continue;
        const std::vector<uint8_t> blob = st.column_blob(1);
        auto v = embeddings::deserialize_f32_le(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
        if (v) out.embeddings.emplace_back(id, std::move(*v));
    }
    return out;
}

}  // namespace clustering
