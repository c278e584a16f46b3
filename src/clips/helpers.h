#pragma once
// Small routines shared by the clip library and its neighbours: the clip row
// mapper, the condition that hides clips pending deletion, and the path
// check of the vault sync. The clock and the disk-error test live with the
// database (clips/db/clips_state.h: now_unix_secs, is_disk_io_error_string).
// Pure functions; the mapper reads the statement's current row on the
// statement's thread.

#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The condition over a clips row (no alias) under which row_to_clip cannot
// map it: a column of another type than the record's, which only an outside
// program writes. Constant text (a partial index's condition).
extern const char* const kUnreadableClipCondition;

// "NOT EXISTS (SELECT 1 FROM pending_clip_deletions pcd WHERE pcd.clip_id =
// {alias}.id)": every listing and count of clips leaves out the clips
// waiting for deletion with it. `alias` is a fixed table name or alias of
// the query, never outside text.
std::string not_pending_deletion(std::string_view alias);

// One JSON array text of the ids, bound as a single value and read back with
// json_each, so no id list meets SQLite's variable limit.
std::string ids_json(std::span<const int64_t> ids);

// The most words (pieces between runs of Unicode White_Space) a library
// query may have; the keyword search builds four LIKE tests per word.
inline constexpr size_t kMaxSearchWords = 64;
// Fails with "Search query has too many words (at most 64)" past the limit.
util::Status check_search_word_count(std::string_view query);

// "%" + the text with backslash, "%" and "_" escaped + "%": a LIKE pattern
// (for `LIKE ? ESCAPE '\'`) that matches the text literally anywhere.
std::string like_contains_pattern(std::string_view text);

// Scope and search conditions over a clips row source aliased `alias` (a
// fixed alias of the caller's statement, never outside text). The texts
// they return are built from constant pieces only; query terms travel as
// bound values.
//
// "({a}.read_later_at IS NOT NULL)", "({a}.starred_at IS NOT NULL)" and the
// archive, the complement of the Read Later list, "({a}.read_later_at IS
// NULL)"; with an empty alias the bare column.
std::string clip_cond_inbox(std::string_view alias);
std::string clip_cond_starred(std::string_view alias);
std::string clip_cond_archived(std::string_view alias);

// Each target trimmed of White_Space and lower-cased; empty ones dropped,
// "read_later" made "inbox", repeats dropped (the first keeps its place).
// Unknown words stay (they select nothing).
std::vector<std::string> normalize_search_targets(std::vector<std::string> targets);

// "1=1" when "all" is among the (normalised) targets; otherwise the starred,
// archived, inbox and highlighted conditions present, in that order, joined
// by " OR " inside parentheses; "1=0" when none is.
std::string build_scope_where_clause(std::string_view alias, const std::vector<std::string>& targets);

// A condition text and the values of its "?" placeholders, in order.
struct SearchCondition {
    std::string sql;
    std::vector<std::string> values;
};

// Every word of the query must occur (LIKE, ASCII case folded) in the
// clip's body, title or address or in one of its tags' names, inside the
// targets' scope. LIKE wildcards and the backslash in a word are escaped,
// so "50%" matches "50%" only. No words: the scope alone ("1=1" with no
// values for a blank query over "all"). Past kMaxSearchWords words it fails
// with check_search_word_count's text.
util::Result<SearchCondition> build_search_where_clause(std::string_view query, std::string_view alias,
                                                        const std::vector<std::string>& targets);

// The vault folder check before a manual export or import: a ".." component
// anywhere fails with "Invalid path: traversal detected (..) is not allowed";
// a parent folder that does not exist with "Directory does not exist:
// {parent}". The path itself need not exist.
util::Status validate_file_path(std::string_view path);

}  // namespace clips::helpers
