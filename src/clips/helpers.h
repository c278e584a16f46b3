#pragma once
// Small routines shared by the clip library and its neighbours: the clip row
// mapper, the condition that hides clips pending deletion, and the path
// check of the vault sync. The clock and the disk-error test live with the
// database (clips/db/clips_state.h: now_unix_secs, is_disk_io_error_string).
// Pure functions; the mapper reads the statement's current row on the
// statement's thread.

#include <string>
#include <string_view>

#include "clips/db/connection.h"
#include "clips/types.h"
#include "util/result.h"

namespace clips::helpers {

// Maps one result row to a Clip by column name: the twenty Clip columns must
// be present (extra ones, such as `content`, are ignored). A missing column,
// a value of another storage class (a REAL in an integer column, NULL in a
// required column or in `has_highlight` / `has_chat`) fails the row with a
// database error text; nothing is defaulted. `interest_score` may be an
// integer or a real.
util::Result<types::Clip> row_to_clip(const db::Statement& row);

// "NOT EXISTS (SELECT 1 FROM pending_clip_deletions pcd WHERE pcd.clip_id =
// {alias}.id)": every listing and count of clips leaves out the clips
// waiting for deletion with it. `alias` is a fixed table name or alias of
// the query, never outside text.
std::string not_pending_deletion(std::string_view alias);

// The most words (pieces between runs of Unicode White_Space) a library
// query may have; the keyword search builds four LIKE tests per word.
inline constexpr size_t kMaxSearchWords = 64;
// Fails with "Search query has too many words (at most 64)" past the limit.
util::Status check_search_word_count(std::string_view query);

// The vault folder check before a manual export or import: a ".." component
// anywhere fails with "Invalid path: traversal detected (..) is not allowed";
// a parent folder that does not exist with "Directory does not exist:
// {parent}". The path itself need not exist.
util::Status validate_file_path(std::string_view path);

}  // namespace clips::helpers
