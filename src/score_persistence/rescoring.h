#pragma once
// Stored interest scores: the full rescoring of every clip and feed item
// against the user-signals profile, and the scores of freshly embedded feed
// items. Only feature-model rows of 384 floats count (an all-zero failure
// sentinel is no embedding), so a stored score always equals what the
// explanation recomputes; a non-finite score is never written.
//
// The full passes take the library state, not a locked connection: they
// read (id, vector) in id-ordered chunks, each under a short hold of the
// lock, score outside it, and write each table in one transaction, holding
// the lock only for that write. Inside a session (an epoch given) they stop
// at the first checkpoint after a newer signal, and the write in progress is
// rolled back, so a table keeps the scores it had.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clips/db/clips_state.h"
#include "scoring/scoring.h"
#include "util/result.h"

namespace score_persistence {

using ScoreList = std::vector<std::pair<int64_t, float>>;

// The profile's centroids: none (an empty list) while no profile is stored.
util::Result<std::vector<scoring::InterestCentroid>> load_interest_centroids(clips::db::Connection& conn);

// The number of clip scores written, or an error (a superseded text
// unchanged).
util::Result<uint64_t> recalculate_all_clip_scores_internal(const clips::db::ClipsState& state,
                                                            std::optional<uint64_t> session_epoch);
// The same over feed items; with include_read false only the unread ones.
util::Result<uint64_t> recalculate_all_feed_item_scores_internal(const clips::db::ClipsState& state, bool include_read,
                                                                 std::optional<uint64_t> session_epoch);

// One transaction of per-row UPDATEs with a checkpoint before every row and
// before the commit; all or nothing. The number of scores written.
util::Result<uint64_t> batch_update_clip_scores(clips::db::Connection& conn, const ScoreList& scores,
                                                std::optional<uint64_t> session_epoch);
util::Result<uint64_t> batch_update_feed_item_scores(clips::db::Connection& conn, const ScoreList& scores,
                                                     std::optional<uint64_t> session_epoch);

// Feed item id -> its evidence (trimmed title and summary characters;
// nothing for 0), for the ids that exist.
util::Result<std::unordered_map<int64_t, std::optional<uint64_t>>> fetch_feed_item_evidence_chars_by_ids(
    clips::db::Connection& conn, const std::vector<int64_t>& ids);

// The feed-formula scores of the given items that have a usable vector, in
// the given order; nothing is written (the embedding pass writes them).
util::Result<ScoreList> score_new_feed_items(clips::db::Connection& conn, const std::vector<int64_t>& ids,
                                             const std::vector<scoring::InterestCentroid>& centroids);

// Test and benchmark hooks: called before the row of index k of a batch
// write (under the lock), between two read chunks (without it), and with
// the length of each hold of the lock once released; the rows per chunk.
struct RescoringHooks {
    std::function<void(size_t row)> before_row;
    std::function<void()> between_chunks;
    std::function<void(std::chrono::nanoseconds)> lock_held;
    size_t chunk_rows = 4096;
};
void set_rescoring_hooks_for_tests(RescoringHooks hooks);

}  // namespace score_persistence
