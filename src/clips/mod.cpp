/*
 * Reads database figures, stores and reads back reading positions, tracks running summaries and
 * turns the related records into JSON. The diagnostics lock the connection themselves, while the
 * reading-progress functions work on a connection their caller has already locked. A progress
 * report should pass `validate_reading_progress` before `save_reading_progress_core`, which relies
 * on those ranges without checking them. The summary marks live in one process-wide set behind its
 * own mutex, apart from the database.
 */
#include "clips/mod.h"

#include <unordered_set>

#include "clips/db/row.h"
#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"
#include "util/json_util.h"
#include "util/recoverable_mutex.h"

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
        // A failed read counts as 0 and does not stop the others, so a missing table looks the
        // same as an empty one.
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
    // Taken after the block has released the connection's lock; only the figures above need it.
    s.db_path = state.path().string();
    return s;
}

// Comparing an empty optional with a string is simply false, so an absent mode falls through to
// Hybrid without a check of its own.
SearchMode read_search_mode(const std::optional<std::string>& requested) {
    if (requested == "keyword") return SearchMode::Keyword;
    if (requested == "semantic") return SearchMode::Semantic;
    return SearchMode::Hybrid;
}

// Both conditions must hold for the request to survive: Hybrid with an ineligible query runs as
// Keyword, and so does Semantic when the setting is off.
SearchMode effective_search_mode(SearchMode requested, bool semantic_search_enabled, bool query_is_eligible) {
    if (!semantic_search_enabled || !query_is_eligible) return SearchMode::Keyword;
    return requested;
}

std::string_view to_word(MatchSource m) {
    switch (m) {
        case MatchSource::Semantic: return "semantic";
        case MatchSource::Both: return "both";
        // Leaves the switch for the shared return below. Without a `default`, compilers can warn
        // when a new enumerator is not handled here.
        case MatchSource::Keyword: break;
    }
    return "keyword";
}

nlohmann::ordered_json to_json(const ClipWithAccessTime& c) {
    nlohmann::ordered_json clip = nlohmann::ordered_json::object();
    types::write_clip_fields(clip, c.clip);
    // One "interestScore" key, the record's own, written last.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // Assigning to an existing key of an ordered object keeps its old position, so the clip's own
    // score is left out here to let the record's score come last. The values are moved because
    // `clip` is only a scratch object.
    for (auto& [key, value] : clip.items())
        if (key != "interestScore") j[key] = std::move(value);
    j["accessedAt"] = c.accessed_at;
    j["tags"] = util::to_json_array(c.tags);
    j["snippet"] = util::json_or_null(c.snippet);
    j["similarityScore"] = util::json_f32(c.similarity_score);
    j["matchSource"] = c.match_source ? nlohmann::ordered_json(to_word(*c.match_source)) : nlohmann::ordered_json();
    j["keywordRank"] = util::json_or_null(c.keyword_rank);
    j["interestScore"] = util::json_f32(c.interest_score);
    return j;
}

std::string_view debug_name(SearchMode mode) {
    switch (mode) {
        case SearchMode::Keyword: return "Keyword";
        case SearchMode::Semantic: return "Semantic";
        case SearchMode::Hybrid: break;
    }
    return "Hybrid";
}


namespace {

// Built on first use, which C++ makes safe when several threads arrive at once. Both mark
// functions go through this one set.
util::RecoverableMutex<std::unordered_set<int64_t>>& summary_in_progress() {
    static util::RecoverableMutex<std::unordered_set<int64_t>> SUMMARY_IN_PROGRESS{std::unordered_set<int64_t>{}};
    return SUMMARY_IN_PROGRESS;
}

}  // namespace

nlohmann::ordered_json to_json(const ReadingProgress& p) {
    nlohmann::ordered_json j;
    j["currentIndex"] = util::json_or_null(p.current_index);
    j["maxIndex"] = util::json_or_null(p.max_index);
    j["total"] = util::json_or_null(p.total);
    return j;
}

nlohmann::ordered_json to_json(const ReadingProgressUpdatedPayload& p) {
    nlohmann::ordered_json j;
    j["clipId"] = p.clip_id;
    j["currentIndex"] = p.current_index;
    j["maxIndex"] = p.max_index;
    j["total"] = p.total;
    return j;
}

// `total` is checked first, so the range in the second message is never empty. With a total of 5,
// indexes 0 to 4 pass and 5 is refused.
util::Status validate_reading_progress(int64_t current_index, int64_t total) {
    if (total < 1) return util::err("total must be > 0");
    if (current_index < 0 || current_index >= total) {
        return util::err("currentIndex must be within [0, " + std::to_string(total) + "), got " +
                         std::to_string(current_index));
    }
    return {};
}

// With a stored deepest position of 7, a report of 3 out of 10 stores 3 and keeps 7. If the clip
// then shrinks to 6 paragraphs, a report of 2 gives MIN(MAX(7, 2), 5) = 5. COALESCE is needed
// because SQLite's MAX of several arguments is NULL when one of them is. `total` must be at least
// 1, or the cap falls below 0.
util::Result<int64_t> save_reading_progress_core(db::Connection& conn, int64_t current_index, int64_t total,
                                                 int64_t clip_id) {
    // One statement: the deepest position is computed from the stored one,
    // so no read-modify-write spans two statements.
    return conn.query_scalar<int64_t>(
        "UPDATE clips SET reading_paragraph_index = ?1, "
        "reading_max_index = MIN( MAX(COALESCE(reading_max_index, 0), ?1), ?2 - 1 ), "
        "total_paragraphs = ?2 WHERE id = ?3 RETURNING reading_max_index",
        current_index, total, clip_id);
}

// NULL rather than 0 keeps "nothing recorded" distinct from "at the first paragraph"; the next
// save then counts the deepest position from 0.
util::Status reset_reading_progress_core(db::Connection& conn, int64_t clip_id) {
    TRY_STATUS(conn.execute("UPDATE clips SET reading_paragraph_index = NULL, reading_max_index = NULL, "
                            "total_paragraphs = NULL WHERE id = ?1",
                            clip_id));
    return {};
}

util::Result<ReadingProgress> get_reading_progress_core(db::Connection& conn, int64_t clip_id) {
    TRY_ASSIGN(db::Statement st, conn.prepare("SELECT reading_paragraph_index, reading_max_index, total_paragraphs "
                                              "FROM clips WHERE id = ?1"));
    TRY_STATUS(st.bind(1, clip_id));
    TRY_ASSIGN(bool row, st.step());
    ReadingProgress p;
    // No row is a success with empty values, so a caller cannot tell an unknown clip from one
    // never read.
    if (!row) return p;
    db::Row r(st);
    TRY_ASSIGN(p.current_index, r.opt_int("reading_paragraph_index"));
    TRY_ASSIGN(p.max_index, r.opt_int("reading_max_index"));
    TRY_ASSIGN(p.total, r.opt_int("total_paragraphs"));
    return p;
}

// Test and insertion are one step under one lock, so of two threads starting the same clip exactly
// one gets true.
bool mark_summary_start(int64_t clip_id) { return summary_in_progress().lock()->insert(clip_id).second; }

// Only the caller that got true should call this, and on failure paths too: a mark left behind
// blocks that clip until the process ends, and an early erase lets a second summary start. Erasing
// an unmarked id does nothing.
void mark_summary_end(int64_t clip_id) { summary_in_progress().lock()->erase(clip_id); }

}  // namespace clips
