/*
 * Recomputes interest scores from stored embedding vectors and the profile's centroids, and writes
 * them back to the clips and feed_items tables. The two full passes differ in their SQL, log texts
 * and formula and share recalculate(), which loads the centroids once, pages through the vectors,
 * gathers the scores in memory and hands them to batch_update(). The connection lock is taken anew
 * for each of these database steps, so other users of it can get in while scores are computed. An
 * optional epoch is checked along the way, and a stale one becomes an error that ends the pass.
 */
#include "score_persistence/rescoring.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <string>

#include "clips/helpers.h"
#include "clustering/cache.h"
#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"
#include "logging/logging.h"
#include "score_persistence/score_persistence.h"

namespace score_persistence {
namespace {

using clips::db::Connection;
using clips::db::Statement;
using clips::db::Transaction;

constexpr std::string_view kTarget = "farrowlune::score_persistence";

std::mutex HOOKS_MU;
RescoringHooks& hooks_cell() {
    static RescoringHooks hooks;
    return hooks;
}
// Returns a copy made under the mutex, so a pass works from one snapshot and its callbacks run
// without HOOKS_MU held.
RescoringHooks hooks() {
    std::lock_guard lk(HOOKS_MU);
    return hooks_cell();
}

// The SQL side of embeddings::decode_usable_vector over `e.vector`.
std::string usable_vector_condition() {
    // For vectors of 384 floats this is 384 * 4 = 1536 bytes. recalculate() takes a short chunk
    // for the last page, so unusable rows have to be dropped in SQL, before LIMIT counts them.
    const std::string bytes = std::to_string(embeddings::EMBEDDING_DIM * 4);
    return "length(e.vector) = " + bytes + " AND " + std::string(embeddings::kUsableEmbeddingCondition);
}

// What batch_update() needs to know of a table. The SQL must take the score as ?1 and the id as
// ?2; the two phases name the checkpoints passed to cancel_recalc_if_stale().
struct Table {
    const char* update_sql;
    std::string_view during_phase;
    std::string_view before_commit_phase;
};
constexpr Table kClips{"UPDATE clips SET interest_score = ?1 WHERE id = ?2", "clip_scores_during_batch_update",
                       "clip_scores_before_batch_commit"};
constexpr Table kFeedItems{"UPDATE feed_items SET interest_score = ?1 WHERE id = ?2", "feed_scores_during_batch_update",
                           "feed_scores_before_batch_commit"};

// A stale epoch or a failed statement returns before commit(), so tx goes out of scope uncommitted
// and the rows updated so far are not kept.
util::Result<uint64_t> batch_update(Connection& conn, const Table& table, const ScoreList& scores,
                                    std::optional<uint64_t> epoch) {
    const RescoringHooks h = hooks();
    TRY_ASSIGN(Transaction tx, Transaction::begin(conn));
    TRY_ASSIGN(Statement st, conn.prepare(table.update_sql));
    uint64_t written = 0;
    for (size_t i = 0; i < scores.size(); ++i) {
        if (h.before_row) h.before_row(i);
        TRY_STATUS(cancel_recalc_if_stale(epoch, table.during_phase));
        const auto [id, score] = scores[i];
        // A NaN or infinite score leaves the row's stored value as it is and is not counted: for
        // the scores 0.4, NaN, 0.7 the result is 2.
        if (!std::isfinite(score)) continue;
        TRY_STATUS(st.bind(1, static_cast<double>(score)));
        TRY_STATUS(st.bind(2, id));
        TRY_STATUS(st.run());
        // One prepared statement serves all rows, and SQLite rejects new bindings on a stepped
        // statement until it is reset.
        TRY_STATUS(st.reset());
        // Counts the UPDATEs that ran, not the rows they matched: an id deleted since it was read
        // still adds one.
        ++written;
    }
    // The loop checks ahead of each row, so a signal that arrives during the last one is caught
    // here.
    TRY_STATUS(cancel_recalc_if_stale(epoch, table.before_commit_phase));
    TRY_STATUS(tx.commit());
    return written;
}

// One row of a read chunk: the chunks are read under the lock, scored after
// it is released.
struct Row {
    int64_t rowid = 0;  // the page key: the table's own order reads sequentially
    int64_t id = 0;
    std::vector<float> vector;
    std::optional<uint64_t> evidence;
};

// Runs `f` on the locked connection, reporting the hold to the hook.
template <class F>
auto with_lock(const clips::db::ClipsState& state, const RescoringHooks& h, F&& f) {
    // Taken before the lock is requested, so the reported time includes any wait for it.
    const auto started = std::chrono::steady_clock::now();
    // The inner lambda ends the lock's scope before the hook is called. Its result outlives the
    // lock, so `f` must return owned data, nothing that points into the connection.
    auto result = [&] {
        auto db = state.lock();
        return f(*db);
    }();
    if (h.lock_held) h.lock_held(std::chrono::steady_clock::now() - started);
    return result;
}

// Binds the model as ?1, the last rowid read as ?2 and the row limit as ?3, an order both
// full-pass queries must keep. `with_evidence` may be set only for SQL that also selects title and
// summary as columns 3 and 4.
util::Result<std::vector<Row>> read_chunk(Connection& conn, const std::string& sql, int64_t after, size_t limit,
                                          bool with_evidence) {
    std::vector<Row> rows;
    rows.reserve(limit);
    TRY_ASSIGN(Statement st, conn.prepare_cached(sql));
    TRY_STATUS(st.bind_all(embeddings::FEATURE_MODEL_KEY, after, static_cast<int64_t>(limit)));
    for (;;) {
        auto stepped = st.step();
        // A failed step ends the read; the rows so far are used.
        if (!stepped.ok() || !*stepped) break;
        Row& r = rows.emplace_back();
        r.rowid = st.column_int64(0);
        r.id = st.column_int64(1);
        r.vector.resize(embeddings::EMBEDDING_DIM);
        // SQLite's blob memory is good only until the next step, so the floats are copied out
        // here, into a vector already sized to the model's dimension.
        if (!embeddings::deserialize_f32_le_into(st.column_blob_view(2), r.vector)) {
            rows.pop_back();
            continue;
        }
        if (with_evidence) {
            const std::string title = st.column_text(3);
            // A NULL summary is passed on as absent, not as an empty text.
            const std::optional<std::string> summary = st.column_opt_text(4);
            r.evidence = scoring::text_evidence_chars(
                {std::string_view(title), summary ? std::optional<std::string_view>(*summary) : std::nullopt});
        }
    }
    return rows;
}

// The texts in which the clip and feed passes differ. They are views, so what they point to has to
// last as long as the pass; literals and static strings do.
struct Pass {
    std::string_view no_centroids;
    std::string_view no_embeddings;
    std::string_view after_centroids;
    std::string_view after_embeddings;
    std::string_view after_calculation;
    std::string_view done;  // "Recalculated {n} {done} in {elapsed}"
};

// Returns 0 and leaves the stored scores alone when there are no centroids or no usable vectors.
// All chunks are scored against the centroids loaded at the start, even if the stored profile
// changes meanwhile.
util::Result<uint64_t> recalculate(const clips::db::ClipsState& state, const Pass& pass, const Table& table,
                                   const std::string& sql, bool feed, std::optional<uint64_t> epoch) {
    const auto started = std::chrono::steady_clock::now();
    const RescoringHooks h = hooks();
    util::Result<std::vector<scoring::InterestCentroid>> loaded =
        with_lock(state, h, [](Connection& conn) { return load_interest_centroids(conn); });
    if (!loaded.ok()) {
        logging::warn(kTarget, "Failed to get centroids: " + loaded.error());
        return util::err(loaded.error());
    }
    const std::vector<scoring::InterestCentroid> centroids = std::move(loaded).value();
    if (centroids.empty()) {
        logging::info(kTarget, pass.no_centroids);
        return uint64_t{0};
    }
    TRY_STATUS(cancel_recalc_if_stale(epoch, pass.after_centroids));

    ScoreList scores;
    int64_t after = std::numeric_limits<int64_t>::min();
    // At least one row per chunk: with 0 the query would return nothing, the size test below would
    // never end the loop, and rows.back() would be called on an empty list.
    const size_t chunk = std::max<size_t>(h.chunk_rows, 1);
    for (bool first = true;; first = false) {
        if (!first && h.between_chunks) h.between_chunks();
        TRY_ASSIGN(std::vector<Row> rows,
                   with_lock(state, h, [&](Connection& conn) { return read_chunk(conn, sql, after, chunk, feed); }));
        for (const Row& r : rows)
            scores.emplace_back(r.id, feed ? scoring::calculate_feed_interest_score(r.vector, centroids, r.evidence)
                                           : scoring::calculate_interest_score(r.vector, centroids));
        // A chunk that is not full is the last. At 4096 rows per chunk, 10000 rows come as 4096,
        // 4096 and 1808; exactly 8192 rows take a third, empty read.
        if (rows.size() < chunk) break;
        after = rows.back().rowid;
        TRY_STATUS(cancel_recalc_if_stale(epoch, pass.after_embeddings));
    }
    if (scores.empty()) {
        logging::info(kTarget, pass.no_embeddings);
        return uint64_t{0};
    }
    TRY_STATUS(cancel_recalc_if_stale(epoch, pass.after_embeddings));
    TRY_STATUS(cancel_recalc_if_stale(epoch, pass.after_calculation));
    // The epoch goes along because a newer signal can still arrive while this waits for the lock
    // or writes; batch_update() then fails and its error is returned unchanged.
    util::Result<uint64_t> written =
        with_lock(state, h, [&](Connection& conn) { return batch_update(conn, table, scores, epoch); });
    if (!written.ok()) return written;
    logging::info(kTarget, "Recalculated " + std::to_string(*written) + " " + std::string(pass.done) + " in " +
                               logging::elapsed_text(std::chrono::steady_clock::now() - started));
    return written;
}

}  // namespace

void set_rescoring_hooks_for_tests(RescoringHooks h) {
    std::lock_guard lk(HOOKS_MU);
    hooks_cell() = std::move(h);
}

util::Result<std::vector<scoring::InterestCentroid>> load_interest_centroids(Connection& conn) {
    TRY_ASSIGN(auto segments, clustering::get_user_signals_centroids(conn));
    std::vector<scoring::InterestCentroid> out;
    // Having no segments is a normal state, not an error: recalculate() and score_new_feed_items()
    // both stop early on the empty list.
    if (!segments) return out;
    out.reserve(segments->size());
    for (const auto& s : *segments) out.push_back(scoring::InterestCentroid::from(s));
    return out;
}

util::Result<uint64_t> recalculate_all_clip_scores_internal(const clips::db::ClipsState& state,
                                                            std::optional<uint64_t> session_epoch) {
    // Keyset pages: the usable rows after the last row read, in the table's
    // rowid order (the primary-key index would cost one seek per row).
    static const std::string sql =
        "SELECT e.rowid, e.clip_id, e.vector FROM clip_embeddings e WHERE e.rowid > ?2 AND e.model = ?1 AND " +
        usable_vector_condition() + " ORDER BY e.rowid LIMIT ?3";
    static constexpr Pass pass{"No centroids available, skipping score recalculation", "No clip embeddings found",
                               "clip_scores_after_centroids", "clip_scores_after_embeddings",
                               "clip_scores_after_calculation", "clip scores"};
    return recalculate(state, pass, kClips, sql, false, session_epoch);
}

util::Result<uint64_t> recalculate_all_feed_item_scores_internal(const clips::db::ClipsState& state, bool include_read,
                                                                 std::optional<uint64_t> session_epoch) {
    // In SQLite a CROSS JOIN fixes the join order, here with the embeddings as the outer loop, so
    // rows can be read in rowid order without a sort. An embedding whose feed item is gone yields
    // no row.
    static const std::string base =
        "SELECT e.rowid, e.feed_item_id, e.vector, fi.title, fi.summary FROM feed_item_embeddings e CROSS JOIN feed_items fi ON "
        "fi.id = e.feed_item_id WHERE e.rowid > ?2 AND e.model = ?1 AND " +
        usable_vector_condition();
    static const std::string all_sql = base + " ORDER BY e.rowid LIMIT ?3";
    // The unread test belongs in the query, ahead of LIMIT: filtering afterwards would shorten a
    // page and end the pass early.
    static const std::string unread_sql = base + " AND fi.is_read = 0 ORDER BY e.rowid LIMIT ?3";
    static const std::string no_embeddings_all = "No feed item embeddings found (include_read: true)";
    static const std::string no_embeddings_unread = "No feed item embeddings found (include_read: false)";
    const Pass pass{"No centroids available, skipping feed item score recalculation",
                    include_read ? no_embeddings_all : no_embeddings_unread,
                    "feed_scores_after_centroids",
                    "feed_scores_after_embeddings",
                    "feed_scores_after_calculation",
                    "feed item scores"};
    return recalculate(state, pass, kFeedItems, include_read ? all_sql : unread_sql, true, session_epoch);
}

util::Result<uint64_t> batch_update_clip_scores(Connection& conn, const ScoreList& scores,
                                                std::optional<uint64_t> session_epoch) {
    return batch_update(conn, kClips, scores, session_epoch);
}

util::Result<uint64_t> batch_update_feed_item_scores(Connection& conn, const ScoreList& scores,
                                                     std::optional<uint64_t> session_epoch) {
    return batch_update(conn, kFeedItems, scores, session_epoch);
}

util::Result<std::unordered_map<int64_t, std::optional<uint64_t>>> fetch_feed_item_evidence_chars_by_ids(
    Connection& conn, const std::vector<int64_t>& ids) {
    std::unordered_map<int64_t, std::optional<uint64_t>> out;
    if (ids.empty()) return out;
    // The ids travel as one JSON array in a single parameter, so the statement text is the same
    // for any number of them. A repeated id gives one map entry.
    TRY_ASSIGN(Statement st,
               conn.prepare("SELECT id, title, summary FROM feed_items WHERE id IN (SELECT value FROM json_each(?1))"));
    TRY_STATUS(st.bind(1, clips::helpers::ids_json(ids)));
    for (;;) {
        auto stepped = st.step();
        if (!stepped.ok() || !*stepped) break;
        const std::string title = st.column_text(1);
        const std::optional<std::string> summary = st.column_opt_text(2);
        out[st.column_int64(0)] = scoring::text_evidence_chars(
            {std::string_view(title), summary ? std::optional<std::string_view>(*summary) : std::nullopt});
    }
    return out;
}

util::Result<ScoreList> score_new_feed_items(Connection& conn, const std::vector<int64_t>& ids,
                                             const std::vector<scoring::InterestCentroid>& centroids) {
    ScoreList out;
    // Without a profile nothing is scored: the items stay unscored (NULL)
    // until one exists, rather than a 0 that reads as "not interesting".
    if (ids.empty() || centroids.empty()) return out;
    TRY_ASSIGN(Statement st, conn.prepare("SELECT e.feed_item_id, e.vector FROM feed_item_embeddings e WHERE e.model = ?1 "
                                          "AND e.feed_item_id IN (SELECT value FROM json_each(?2))"));
    TRY_STATUS(st.bind_all(embeddings::FEATURE_MODEL_KEY, clips::helpers::ids_json(ids)));
    std::unordered_map<int64_t, std::vector<float>> vectors;
    for (;;) {
        auto stepped = st.step();
        if (!stepped.ok() || !*stepped) break;
        auto v = embeddings::decode_usable_vector(st.column_blob_view(1), embeddings::EMBEDDING_DIM);
        if (v) vectors[st.column_int64(0)] = std::move(*v);
    }
    if (vectors.empty()) return out;
    TRY_ASSIGN(auto evidence, fetch_feed_item_evidence_chars_by_ids(conn, ids));
    // Walking `ids` rather than the map keeps the caller's order. For ids 7, 9, 7 with a usable
    // vector only for 7, the result holds 7 twice and 9 not at all.
    for (int64_t id : ids) {
        auto v = vectors.find(id);
        if (v == vectors.end()) continue;
        auto e = evidence.find(id);
        out.emplace_back(id, scoring::calculate_feed_interest_score(v->second, centroids,
                                                                    e == evidence.end() ? std::nullopt : e->second));
    }
    return out;
}

}  // namespace score_persistence
