#pragma once
// The highlight store: adding and deleting a highlight, the highlights of
// one or many clips, all highlights newest first, their count and the
// article text around one highlight. Highlights of clips pending deletion
// stay visible to all of these. Functions taking a Connection run while the
// caller holds the lock (inside run_db_op_retry for the commands); those
// taking ClipsState run their one named operation through run_db_op_retry
// themselves, so must not be called while the lock is held.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clips/db/clips_state.h"
#include "clips/types.h"
#include "util/result.h"

namespace clips::highlights {

// The most ids one statement of the many-clip listing binds.
inline constexpr size_t kIdsPerStatement = 900;

// Stores the text exactly as given and the offsets unchecked; the text is
// tested for emptiness by the caller. A clip id without a clip fails with the
// foreign-key error.
util::Result<Highlight> add_highlight_core(db::Connection& conn, int64_t clip_id, std::string_view text,
                                           int64_t start_offset, int64_t end_offset, int64_t now_secs);

// What a deletion leaves: the highlight's clip and whether it still has one.
struct DeletedHighlight {
    int64_t clip_id = 0;
    bool clip_has_highlight = false;
};
// "Query returned no rows" when there is no such highlight.
util::Result<DeletedHighlight> delete_highlight_core(db::Connection& conn, int64_t highlight_id);

// The highlights of the clips, ids taken once each in ascending order and
// read in statements of at most kIdsPerStatement ids: ordered by clip id,
// then start offset, then id. No ids: no statement, no highlights.
util::Result<std::vector<Highlight>> query_highlights_for_clips(db::Connection& conn,
                                                                std::span<const int64_t> clip_ids);
// query_highlights_for_clips as the operation "get_highlights_for_clips".
util::Result<std::vector<Highlight>> get_highlights_for_clips(const db::ClipsState& state,
                                                              std::span<const int64_t> clip_ids);

// Newest first; ties in the creation second by id, newest first, so offset
// paging neither repeats nor skips. SQLite's LIMIT/OFFSET rules apply.
util::Result<std::vector<HighlightWithSource>> get_highlights_timeline_core(db::Connection& conn, int64_t limit,
                                                                            int64_t offset);
util::Result<int64_t> get_highlights_count_core(db::Connection& conn);
// "Query returned no rows" when there is no such highlight.
util::Result<HighlightContext> get_highlight_context_core(db::Connection& conn, int64_t highlight_id);

// Runs of Unicode White_Space become one space; none at either end.
std::string normalize_whitespace(std::string_view text);
// Up to 200 characters of the normalised article before and after the first
// occurrence of the normalised passage (exact, case-sensitive); two empty
// texts when it does not occur. Cuts fall between characters, never inside
// one's UTF-8 encoding.
std::pair<std::string, std::string> extract_context(std::string_view article, std::string_view passage);

}  // namespace clips::highlights
