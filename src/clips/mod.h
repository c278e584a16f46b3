#pragma once
// Clip-side state beside the records: the database diagnostics
// (`get_db_debug_stats`: reads only, under the connection's lock taken
// directly, never fails), the reading progress of a clip (the `*_core`
// functions run on a connection whose lock the caller holds), and the
// process-wide marks of clips whose summary is being generated (any thread;
// their lock is never taken together with the database lock), and the
// search-mode rule the library views and the tag counting share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/db/clips_state.h"
#include "clips/types.h"
#include "util/result.h"

namespace clips {

// For DB debugging: Which DB is used & major table counts. A figure that
// cannot be read is "unknown" or 0.
struct DbDebugStats {
    std::string db_path;
    std::string journal_mode;
    int64_t clips_count = 0;
    int64_t clips_fts_count = 0;  // always 0: the library has no full-text table
    int64_t clip_embeddings_count = 0;
    int64_t feed_item_embeddings_count = 0;
    int64_t unread_feed_items_count = 0;
    // Unread feed items without a vector under the feature-model key.
    int64_t pending_feed_embeddings_count = 0;
};

// snake_case keys in declaration order.
nlohmann::ordered_json to_json(const DbDebugStats& s);

DbDebugStats get_db_debug_stats(const db::ClipsState& state);

// Which search found a hit: "keyword", "semantic", or "both" (hybrid only).
enum class MatchSource { Keyword, Semantic, Both };
std::string_view to_word(MatchSource m);

// Clip with access time (for timeline view): one clip as a library view or
// the library search lists it.
struct ClipWithAccessTime {
    Clip clip;
    // The time that places the clip in its view (Unix seconds).
    int64_t accessed_at = 0;
    // Always written as an array, empty when the producer fills none.
    std::vector<Tag> tags;
    std::optional<std::string> snippet;
    std::optional<float> similarity_score;
    std::optional<MatchSource> match_source;
    std::optional<uint32_t> keyword_rank;
    // The score the view shows: the stored one in a library view, a freshly
    // computed one where a search sorts by score. Written in place of the
    // clip's own "interestScore".
    std::optional<float> interest_score;
};
// The clip's keys other than "interestScore", then "accessedAt", "tags",
// "snippet", "similarityScore", "matchSource", "keywordRank",
// "interestScore"; absent values null, floats shortest, non-finite null.
nlohmann::ordered_json to_json(const ClipWithAccessTime& c);

// How a library query is matched. Hybrid is the default.
enum class SearchMode { Keyword, Semantic, Hybrid };

// A mode given as a command argument: exactly "keyword" or "semantic" name
// those; anything else (nothing, "hybrid", "Semantic", "") is hybrid.
SearchMode read_search_mode(const std::optional<std::string>& requested);
// The mode a search runs in: keyword when search by meaning is switched off
// (`enableSemanticSearch`) or the query is not one it can serve, otherwise
// the requested one.
SearchMode effective_search_mode(SearchMode requested, bool semantic_search_enabled, bool query_is_eligible);
// "Keyword", "Semantic", "Hybrid", for log lines.
std::string_view debug_name(SearchMode mode);

// Progress data by paragraph. `current_index` is the current position and
// follows the user when they scroll back; `max_index` is the deepest
// position ever reached; `total` is the number of paragraphs, used to
// compute the progress ratio. Absent values: nothing recorded.
struct ReadingProgress {
    std::optional<int64_t> current_index;
    std::optional<int64_t> max_index;
    std::optional<int64_t> total;
};
// {"currentIndex", "maxIndex", "total"}, null where absent.
nlohmann::ordered_json to_json(const ReadingProgress& p);

// The payload of "reading-progress-updated"; never null.
struct ReadingProgressUpdatedPayload {
    int64_t clip_id = 0;
    int64_t current_index = 0;
    int64_t max_index = 0;
    int64_t total = 0;
};
// {"clipId", "currentIndex", "maxIndex", "total"}.
nlohmann::ordered_json to_json(const ReadingProgressUpdatedPayload& p);

// The checks of a progress report, before anything is touched: "total must
// be > 0", "currentIndex must be within [0, {total}), got {currentIndex}".
util::Status validate_reading_progress(int64_t current_index, int64_t total);
// Stores the position; the deepest position becomes the larger of the stored
// one (0 when none) and the current one, cut to total - 1. One statement.
// Returns the stored deepest position; an id without a clip fails with
// "Query returned no rows".
util::Result<int64_t> save_reading_progress_core(db::Connection& conn, int64_t current_index, int64_t total,
                                                 int64_t clip_id);
// Clears the three values; an id without a clip is no error.
util::Status reset_reading_progress_core(db::Connection& conn, int64_t clip_id);
// The stored values; all absent for an id without a clip.
util::Result<ReadingProgress> get_reading_progress_core(db::Connection& conn, int64_t clip_id);

// SUMMARY_IN_PROGRESS: true when the clip was not marked and is now, false
// when it already was (its summary is being generated: do not start a
// second). In memory only.
bool mark_summary_start(int64_t clip_id);
void mark_summary_end(int64_t clip_id);

}  // namespace clips
