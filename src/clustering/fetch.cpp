/*
 * Reads clip scopes from SQLite and splits each into the ids it holds and those whose stored
 * vector can be used. The scope functions build a SELECT of the clip id and either the vector or a
 * 0/1 flag, bind the model key, and hand the statement to one shared row loop. The user-signal
 * functions first ask whether archived clips join, and share one condition text, so ids, vectors
 * and weights follow the same rule. That answer is read afresh on each call, so results match
 * across calls only while the library stays unchanged between them.
 */
#include "clustering/fetch.h"

#include <string>
#include <string_view>

#include "clips/helpers.h"
#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"

namespace clustering {
namespace {

using clips::db::Connection;
using clips::db::Statement;

// NULL is tested before decoding because the LEFT JOINs below yield it for a clip with no
// embedding row under the bound model. Such a clip stays in the scope, just without a vector.
std::optional<std::vector<float>> usable_vector(const Statement& st, int col) {
    if (st.column_is_null(col)) return std::nullopt;
    return embeddings::decode_usable_vector(st.column_blob_view(col), embeddings::EMBEDDING_DIM);
}

// The SQL form of decode_usable_vector over `ce.vector`.
std::string usable_sql() {
    // Four bytes per float: 384 dimensions make the literal 1536, so a blob of 383 floats (1532
    // bytes) yields 0.
    const std::string bytes = std::to_string(embeddings::EMBEDDING_DIM * 4);
    // The leading NULL test makes the flag 0, not NULL, for a clip without an embedding row.
    return "(ce.vector IS NOT NULL AND length(ce.vector) = " + bytes + " AND ce.vector <> zeroblob(" + bytes + "))";
}

// Reads a scope query whose columns are (id, vector or flag).
util::Result<FetchedClipEmbeddings> read_scope(Statement& st, bool with_vectors) {
    FetchedClipEmbeddings out;
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        const int64_t id = st.column_int64(0);
        // Recorded before the vector is looked at, so a clip without a usable one still counts.
        // The embeddings therefore follow the same order as this list, with gaps.
        out.all_clip_ids.push_back(id);
        if (with_vectors) {
            if (auto v = usable_vector(st, 1)) out.embeddings.emplace_back(id, std::move(*v));
        } else if (st.column_int64(1) != 0) {
            // An empty vector as placeholder: in this mode only the id of the pair carries
            // meaning.
            out.embeddings.emplace_back(id, std::vector<float>());
        }
    }
    return out;
}

util::Result<FetchedClipEmbeddings> fetch_user_signals(Connection& conn, bool with_vectors) {
    TRY_ASSIGN(bool include_archived, resolve_user_signal_profile_scope(conn));
    // The second column must suit the flag later passed to read_scope, which reads it as a blob or
    // as an integer accordingly.
    const std::string column = with_vectors ? "ce.vector" : usable_sql();
    // The model test sits in the ON clause; in the WHERE it would drop clips that have no
    // embedding. COALESCE is needed because SQLite's multi-argument MAX is NULL as soon as one
    // argument is. The sort time is the latest of the three marks, whichever mark set the group: a
    // clip starred at 100 and archived at 300 sorts among the starred ones at 300. The id breaks
    // ties, so the cut at 800 is repeatable.
    TRY_ASSIGN(Statement st,
               conn.prepare("SELECT c.id, " + column +
                            " FROM clips c LEFT JOIN clip_embeddings ce ON ce.clip_id = c.id AND ce.model = ?1 WHERE " +
                            signal_scope_condition(include_archived) +
                            " ORDER BY CASE WHEN c.starred_at IS NOT NULL THEN 0 WHEN c.read_later_at IS NOT NULL THEN 1 "
                            "ELSE 2 END, MAX(COALESCE(c.starred_at, 0), COALESCE(c.read_later_at, 0), "
                            "COALESCE(c.archived_at, 0)) DESC, c.id DESC LIMIT 800"));
    TRY_STATUS(st.bind(1, embeddings::FEATURE_MODEL_KEY));
    return read_scope(st, with_vectors);
}

}  // namespace

// The parentheses matter: AND binds tighter than OR, so without them the pending-deletion test
// would apply to the last mark only.
std::string signal_scope_condition(bool include_archived) {
    return "(c.starred_at IS NOT NULL OR c.read_later_at IS NOT NULL" +
           std::string(include_archived ? " OR c.archived_at IS NOT NULL" : "") + ") AND " +
           clips::helpers::not_pending_deletion("c");
}

std::string read_later_scope_condition() {
    return "c.read_later_at IS NOT NULL AND c.archived_at IS NULL AND " + clips::helpers::not_pending_deletion("c");
}

// Reads just the ids, so it works on results fetched with or without vectors, and keeps the
// scope's order.
std::vector<int64_t> FetchedClipEmbeddings::embedded_clip_ids() const {
    std::vector<int64_t> ids;
    ids.reserve(embeddings.size());
    for (const auto& e : embeddings) ids.push_back(e.first);
    return ids;
}

util::Result<bool> resolve_user_signal_profile_scope(Connection& conn) {
    auto signals = conn.query_scalar<int64_t>(
        "SELECT EXISTS (SELECT 1 FROM clips c WHERE (c.starred_at IS NOT NULL OR c.read_later_at IS NOT NULL) AND " +
        clips::helpers::not_pending_deletion("c") + ")");
    if (!signals.ok()) return util::err("Failed to resolve user signal profile scope: " + signals.error());
    // EXISTS gives 1 or 0. The query tests the same marks as signal_scope_condition(false), so
    // true means that narrower scope would be empty; a single starred clip is enough to keep
    // archived ones out.
    return *signals == 0;
}

util::Result<std::map<int64_t, float>> fetch_signal_weights_for_clips(Connection& conn) {
    TRY_ASSIGN(bool include_archived, resolve_user_signal_profile_scope(conn));
    // CASE stops at the first match, so a clip both starred and in Read Later weighs 5.0, not 8.0.
    // There is no LIMIT here: the map can hold clips beyond the 800 that the scope queries return.
    auto prepared = conn.prepare(
        "SELECT c.id, CASE WHEN c.starred_at IS NOT NULL THEN 5.0 WHEN c.read_later_at IS NOT NULL THEN 3.0 ELSE 1.0 END "
        "FROM clips c WHERE " +
        signal_scope_condition(include_archived));
    if (!prepared.ok()) return util::err("Failed to prepare signal weight query: " + prepared.error());
    Statement st = std::move(prepared).value();
    std::map<int64_t, float> out;
    for (;;) {
        auto row = st.step();
        if (!row.ok()) return util::err("Failed to query signal weights: " + row.error());
        if (!*row) break;
        out[st.column_int64(0)] = static_cast<float>(st.column_double(1));
    }
    return out;
}

util::Result<FetchedClipEmbeddings> fetch_user_signals_embeddings(Connection& conn) {
    return fetch_user_signals(conn, true);
}

util::Result<FetchedClipEmbeddings> fetch_user_signals_ids(Connection& conn) { return fetch_user_signals(conn, false); }

util::Result<FetchedClipEmbeddings> fetch_read_later_embeddings(Connection& conn) {
    TRY_ASSIGN(Statement st,
               conn.prepare("SELECT c.id, ce.vector FROM clips c LEFT JOIN clip_embeddings ce ON ce.clip_id = c.id AND ce.model = ?1 "
                            "WHERE " + read_later_scope_condition() + " ORDER BY c.read_later_at DESC, c.id DESC"));
    TRY_STATUS(st.bind(1, embeddings::FEATURE_MODEL_KEY));
    return read_scope(st, true);
}

// The sort time is the starred time whenever there is one: starred at 100 and saved for later at
// 300 sorts at 100, whereas the user-signal scope would use 300.
util::Result<std::pair<std::vector<std::pair<int64_t, std::vector<float>>>, std::vector<int64_t>>>
fetch_all_inbox_embeddings(Connection& conn) {
    TRY_ASSIGN(Statement st,
               conn.prepare("SELECT c.id, ce.vector FROM clips c LEFT JOIN clip_embeddings ce ON ce.clip_id = c.id AND ce.model = ?1 "
                            "WHERE (c.starred_at IS NOT NULL OR c.read_later_at IS NOT NULL) AND c.archived_at IS NULL AND " +
                            clips::helpers::not_pending_deletion("c") +
                            " ORDER BY COALESCE(c.starred_at, c.read_later_at) DESC, c.id DESC"));
    TRY_STATUS(st.bind(1, embeddings::FEATURE_MODEL_KEY));
    TRY_ASSIGN(FetchedClipEmbeddings scope, read_scope(st, true));
    return std::make_pair(std::move(scope.embeddings), std::move(scope.all_clip_ids));
}

util::Result<bool> has_read_later_items(Connection& conn) {
    auto any = conn.query_scalar<int64_t>(
        "SELECT EXISTS (SELECT 1 FROM clips c WHERE " + read_later_scope_condition() + ")");
    if (!any.ok()) return util::err("Failed to count Read Later items: " + any.error());
    return *any != 0;
}

util::Result<std::map<int64_t, std::vector<float>>> fetch_feature_vectors(Connection& conn,
                                                                          const std::vector<int64_t>& clip_ids) {
    std::map<int64_t, std::vector<float>> out;
    // No ids means an empty map without touching the database.
    if (clip_ids.empty()) return out;
    TRY_ASSIGN(Statement st, conn.prepare("SELECT ce.clip_id, ce.vector FROM clip_embeddings ce WHERE ce.model = ?1 AND "
                                          "ce.clip_id IN (SELECT value FROM json_each(?2))"));
    // The ids travel as one JSON array in a single parameter, so the SQL text stays the same for
    // any number of them. A repeated id changes nothing, since IN tests membership.
    TRY_STATUS(st.bind_all(embeddings::FEATURE_MODEL_KEY, clips::helpers::ids_json(clip_ids)));
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        // Ids with a missing or unusable vector get no entry, so the map can be smaller than the
        // request.
        if (auto v = usable_vector(st, 1)) out[st.column_int64(0)] = std::move(*v);
    }
    return out;
}

}  // namespace clustering
