/*
 * Builds the text of a clip, has a model turn it into a vector, and keeps the result only if the
 * clip still reads the same. complete_embedding_request_with drives this: it awaits the embedding
 * function, then runs one blocking job that upserts the vector and scores the clip on the same
 * connection. The request's title and content serve twice, first as model input and later as the
 * condition of the write, so an edit made in between yields a stale result. Scoring reads the
 * vector back from the table, so it has to follow the upsert.
 */
#include "clips/feature_embedding.h"

#include <cmath>

#include "clips/db/retry.h"
#include "clips/interest.h"
#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"
#include "logging/logging.h"
#include "util/text.h"

namespace clips {
namespace {

constexpr std::string_view kTarget = "farrowlune::clips";

// The SELECT gives one row when the clip's text still matches and none otherwise, so check and
// write cannot be separated by another edit. ON CONFLICT needs a unique key on (clip_id, model).
// With an upsert fed by a SELECT, SQLite also needs the WHERE clause to parse ON CONFLICT as
// intended.
constexpr const char* kUpsertIfCurrent =
    "INSERT INTO clip_embeddings (clip_id, model, dim, vector, updated_at)\n"
    "         SELECT id, ?2, ?3, ?4, ?5\n"
    "           FROM clips\n"
    "          WHERE id = ?1\n"
    "            AND title = ?6\n"
    "            AND COALESCE(content, '') = ?7\n"
    "         ON CONFLICT(clip_id, model) DO UPDATE SET\n"
    "           dim = excluded.dim,\n"
    "           vector = excluded.vector,\n"
    "           updated_at = excluded.updated_at";

}  // namespace

std::string feature_text(const EmbeddingRequest& request) {
    if (util::trim_white_space(request.content).empty()) return request.title;
    return request.title + "\n\n" + request.content;
}

// Not a coroutine itself: it passes on the model's task, and its signature fits EmbedFunction so
// that complete_embedding_request can hand it over as the default.
runtime::Task<util::Result<std::vector<float>>> generate_feature_embedding(std::string text) {
    return embeddings::embed_text_async(std::move(text));
}

util::Result<bool> save_feature_embedding_if_source_is_current(db::Connection& conn, const EmbeddingRequest& request,
                                                               std::span<const float> vector) {
    // Declared before the statement and therefore destroyed after it, so the pointer given to
    // bind_blob stays valid while the statement runs.
    const std::string bytes = embeddings::serialize_f32_le(vector);
    TRY_ASSIGN(db::Statement st, conn.prepare(kUpsertIfCurrent));
    TRY_STATUS(st.bind(1, request.clip_id));
    TRY_STATUS(st.bind(2, embeddings::FEATURE_MODEL_KEY));
    TRY_STATUS(st.bind(3, static_cast<int64_t>(vector.size())));
    TRY_STATUS(st.bind_blob(4, bytes.data(), bytes.size()));
    TRY_STATUS(st.bind(5, db::now_unix_secs()));
    TRY_STATUS(st.bind(6, request.title));
    TRY_STATUS(st.bind(7, request.content));
    TRY_STATUS(st.run());
    // An insert and an update both count as one row; zero means the SELECT matched no clip. The
    // count belongs to the latest write on the connection, so read it before running another.
    return conn.changes() == 1;
}

}  // namespace clips

namespace clips::crud {

// Centroids are loaded first, so without them the call succeeds even for a clip that has no
// embedding. Once they exist, a missing or unusable vector is an error.
util::Status calculate_and_save_clip_score(db::Connection& conn, int64_t clip_id) {
    TRY_ASSIGN(std::optional<interest::ClipScorer> scorer, interest::load_clip_scorer(conn));
    if (!scorer) {
        logging::debug(kTarget, "No user signals centroids available, skipping score calculation",
                       {logging::num("clip_id", clip_id)});
        return {};
    }
    // The feature row only: other models' vectors have other sizes and
    // meanings.
    // The all-zero failure sentinel is no embedding either.
    TRY_ASSIGN(auto blob, conn.query_row("SELECT e.vector FROM clip_embeddings e WHERE e.clip_id = ?1 AND e.model = ?2 AND " +
                                             std::string(embeddings::kUsableEmbeddingCondition),
                                         [](const db::Statement& st) { return st.column_blob(0); }, clip_id,
                                         embeddings::FEATURE_MODEL_KEY));
    // Empty when the clip has no row under the feature key or when the usable-embedding condition
    // rejected the row it has.
    if (!blob) return util::err("No embedding found for clip");
    auto vector = embeddings::deserialize_f32_le(
        std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
    if (!vector) return util::err("Failed to deserialize embedding");
    // Checked before scoring, so the scorer only gets vectors of the expected length.
    if (vector->size() != embeddings::EMBEDDING_DIM)
        return util::err("Embedding has " + std::to_string(vector->size()) + " dimensions, expected " +
                         std::to_string(embeddings::EMBEDDING_DIM));
    const float score = (*scorer)(*vector);
    // SQLite stores a bound NaN as NULL, which would look like a clip without a score, while an
    // infinity would outrank every real score.
    if (!std::isfinite(score)) return util::err("Interest score is not finite");
    TRY_STATUS(conn.execute("UPDATE clips SET interest_score = ?1 WHERE id = ?2", static_cast<double>(score), clip_id));
    logging::debug(kTarget, "Clip score calculated and saved",
                   {logging::num("clip_id", clip_id), logging::num("score", static_cast<double>(score))});
    return {};
}

// g++ 12 pairs asio's recycled coroutine-frame allocation with the frame's
// sized delete once both are inlined here and warns falsely.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<EmbeddingOutcome> complete_embedding_request_with(db::ClipsState state, EmbeddingRequest request,
                                                               EmbedFunction embed) {
    // Copied out because request is moved into the store closure below, while the later log lines
    // still need the id.
    const int64_t clip_id = request.clip_id;
    auto embed_task = embed(feature_text(request));
    util::Result<std::vector<float>> vector = co_await std::move(embed_task);
    if (!vector.ok()) {
        logging::warn(kTarget, "Embedding generation failed (non-fatal)",
                      {logging::num("clip_id", clip_id), logging::str("error", vector.error())});
        co_return EmbeddingOutcome::Failed;
    }

    // The closure owns its data, so the blocking job does not depend on this coroutine's locals.
    // It is not mutable, so a retried attempt works from the same request and vector as the first.
    auto store = [state, request = std::move(request), vector = std::move(vector).value()] {
        return db::run_db_op_retry(state, "save_clip_feature_embedding",
                                   [&](db::Connection& conn) -> util::Result<bool> {
                                       TRY_ASSIGN(bool stored,
                                                  save_feature_embedding_if_source_is_current(conn, request, vector));
                                       // A stale result is a successful false, not an error, so it
                                       // ends the operation here and the clip is not scored from a
                                       // vector that was not stored.
                                       if (!stored) return false;
                                       auto scored = calculate_and_save_clip_score(conn, request.clip_id);
                                       if (!scored.ok()) {
                                           // SQLite may have rolled the stored vector back with it:
                                           // the runner's retry stores both again.
                                           if (db::is_disk_io_error_string(scored.error()))
                                               return std::move(scored).take_error();
                                           logging::warn(kTarget, "Score calculation failed (non-fatal)",
                                                         {logging::num("clip_id", request.clip_id),
                                                          logging::str("error", scored.error())});
                                       }
                                       // Also reached after a score error other than disk I/O: the
                                       // vector is kept and the outcome is Stored, although the
                                       // score was not updated.
                                       return true;
                                   });
    };
    auto store_task = runtime::spawn_blocking(store);
    util::Result<bool> stored = co_await std::move(store_task);
    // Two levels to tell apart: a failed Result means the database operation gave up, while a
    // false value inside a good one means the clip no longer matched.
    if (!stored.ok()) {
        logging::warn(kTarget, "Embedding generation failed (non-fatal)",
                      {logging::num("clip_id", clip_id), logging::str("error", stored.error())});
        co_return EmbeddingOutcome::Failed;
    }
    if (!*stored) {
        logging::debug(kTarget, "Discarded stale embedding result", {logging::num("clip_id", clip_id)});
        co_return EmbeddingOutcome::Stale;
    }
    logging::debug(kTarget, "Embedding generated and cached", {logging::num("clip_id", clip_id)});
    co_return EmbeddingOutcome::Stored;
}

runtime::Task<EmbeddingOutcome> complete_embedding_request(db::ClipsState state, EmbeddingRequest request) {
    auto task = complete_embedding_request_with(std::move(state), std::move(request), generate_feature_embedding);
    co_return co_await std::move(task);
}
#pragma GCC diagnostic pop

}  // namespace clips::crud
