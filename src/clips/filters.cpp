/*
 * Flips the status times of clips, archives clips in batches and lists the flagged ones. The three
 * toggles share one routine and differ only in the SQL they hand it, and each reads the current
 * time, writes the opposite state and reads all three times back. Those steps are separate
 * statements without a transaction of their own, so the caller has to hold the connection
 * throughout. The batch archive opens its own transaction, and the lists share one query builder
 * and one row loop.
 */
#include "clips/filters.h"

#include <string>

#include "clips/crud.h"
#include "clips/db/clips_state.h"
#include "clips/db/row.h"
#include "clips/helpers.h"

namespace clips::filters {
namespace {

using db::Connection;
using db::Statement;

// The three statements of one toggle. The "off" update takes the id alone
// when `off_takes_now` is false, else (now, id); the "on" update always
// takes (now, id).
struct ToggleSql {
    const char* test;
    const char* turn_off;
    bool off_takes_now;
    const char* turn_on;
};

constexpr ToggleSql kStarred{"SELECT starred_at FROM clips WHERE id = ?1",
                             "UPDATE clips SET starred_at = NULL WHERE id = ?1", false,
                             "UPDATE clips SET starred_at = ?1 WHERE id = ?2"};
// Both updates write both columns, so turning one flag on clears the other in the same statement.
// The placeholder order (time, then id) must match the arguments toggle passes.
constexpr ToggleSql kReadLater{"SELECT read_later_at FROM clips WHERE id = ?1",
                               "UPDATE clips SET read_later_at = NULL, archived_at = ?1 WHERE id = ?2", true,
                               "UPDATE clips SET read_later_at = ?1, archived_at = NULL WHERE id = ?2"};
constexpr ToggleSql kArchived{"SELECT archived_at FROM clips WHERE id = ?1",
                              "UPDATE clips SET archived_at = NULL, read_later_at = ?1 WHERE id = ?2", true,
                              "UPDATE clips SET archived_at = ?1, read_later_at = NULL WHERE id = ?2"};

// For example, a clip starred at 1700000000 is read as on, gets starred_at = NULL, and the result
// has state false with an empty starred_at.
util::Result<ToggleResult> toggle(Connection& conn, int64_t clip_id, const ToggleSql& sql) {
    TRY_ASSIGN(auto found, conn.query_row(sql.test, [](const Statement& st) { return st.column_opt_int64(0); }, clip_id));
    // Two optionals are nested here: the outer one is empty when no clip has this id, the inner
    // one when the column is NULL, which means the flag is off.
    if (!found) return util::err(Connection::no_rows_text());
    const bool was_on = found->has_value();
    if (was_on) {
        if (sql.off_takes_now) TRY_STATUS(conn.execute(sql.turn_off, db::now_unix_secs(), clip_id));
        else TRY_STATUS(conn.execute(sql.turn_off, clip_id));
    } else {
        TRY_STATUS(conn.execute(sql.turn_on, db::now_unix_secs(), clip_id));
    }
    // Read back in full because a toggle can change two columns, and callers get all three times.
    TRY_ASSIGN(ClipStatusTimestamps times, get_clip_status_timestamps(conn, clip_id));
    return ToggleResult{!was_on, times};
}

// The SQL must take the limit as ?1 and the offset as ?2 and select the columns build_clip reads.
// A row that cannot be built fails the whole list instead of being skipped. SQLite treats a
// negative limit as no limit.
util::Result<std::vector<Clip>> list_clips(Connection& conn, const std::string& sql, int64_t limit, int64_t offset) {
    TRY_ASSIGN(Statement st, conn.prepare(sql));
    TRY_STATUS(st.bind_all(limit, offset));
    std::vector<Clip> out;
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        TRY_ASSIGN(Clip c, crud::build_clip(st));
        out.push_back(std::move(c));
    }
    return out;
}

// Offset paging needs a total order: ties of the flag time go by id.
std::string flagged_list_sql(const char* condition, const char* order_column) {
    // Condition and column are pasted in as SQL text, so they must be literals from this code, not
    // outside input.
    return std::string("SELECT ") + crud::kClipViewColumns + " FROM clips_view WHERE " + condition +
           " AND archived_at IS NULL AND " + helpers::not_pending_deletion("clips_view") + " ORDER BY " + order_column +
           " DESC, id DESC LIMIT ?1 OFFSET ?2";
}

}  // namespace

util::Result<ClipStatusTimestamps> get_clip_status_timestamps(Connection& conn, int64_t clip_id) {
    TRY_ASSIGN(Statement st, conn.prepare("SELECT starred_at, read_later_at, archived_at FROM clips WHERE id = ?1"));
    TRY_STATUS(st.bind(1, clip_id));
    TRY_ASSIGN(bool row, st.step());
    if (!row) return util::err(Connection::no_rows_text());
    db::Row r(st);
    ClipStatusTimestamps t;
    TRY_ASSIGN(t.starred_at, r.opt_int("starred_at"));
    TRY_ASSIGN(t.read_later_at, r.opt_int("read_later_at"));
    TRY_ASSIGN(t.archived_at, r.opt_int("archived_at"));
    return t;
}

util::Result<ToggleResult> toggle_starred_internal(Connection& conn, int64_t clip_id) { return toggle(conn, clip_id, kStarred); }
util::Result<ToggleResult> toggle_read_later_internal(Connection& conn, int64_t clip_id) {
    return toggle(conn, clip_id, kReadLater);
}
util::Result<ToggleResult> toggle_archived_internal(Connection& conn, int64_t clip_id) {
    return toggle(conn, clip_id, kArchived);
}

util::Result<std::vector<ClipStatusUpdate>> archive_clips_internal(Connection& conn, std::span<const int64_t> clip_ids) {
    std::vector<ClipStatusUpdate> changed;
    if (clip_ids.empty()) return changed;
    TRY_ASSIGN(auto tx, db::Transaction::begin(conn));
    const int64_t now = db::now_unix_secs();
    // The condition also makes repeats harmless: for the ids 5, 5 the first run archives the clip,
    // and the second finds it archived and out of Read Later, changes nothing and reports nothing.
    TRY_ASSIGN(Statement st, conn.prepare("UPDATE clips SET archived_at = ?1, read_later_at = NULL "
                                          "WHERE id = ?2 AND (archived_at IS NULL OR read_later_at IS NOT NULL)"));
    for (int64_t id : clip_ids) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        TRY_STATUS(st.reset());
        TRY_STATUS(st.bind_all(now, id));
        TRY_STATUS(st.run());
        // Also the path for an id without a clip: it is skipped and does not fail the batch.
        if (conn.changes() == 0) continue;
        TRY_ASSIGN(ClipStatusTimestamps times, get_clip_status_timestamps(conn, id));
        changed.push_back(ClipStatusUpdate{id, times});
    }
    // Drops the prepared update before the commit, since SQLite will not commit while a write
    // statement is still pending.
    st = Statement();
    TRY_STATUS(tx.commit());
    return changed;
}

util::Result<std::vector<Clip>> get_starred_clips_internal(Connection& conn, int64_t limit, int64_t offset) {
    // Built on the first call and reused; C++ makes this initialization thread-safe.
    static const std::string sql = flagged_list_sql("starred_at IS NOT NULL", "starred_at");
    return list_clips(conn, sql, limit, offset);
}

util::Result<std::vector<Clip>> get_read_later_clips_internal(Connection& conn, int64_t limit, int64_t offset) {
    static const std::string sql = flagged_list_sql("read_later_at IS NOT NULL", "read_later_at");
    return list_clips(conn, sql, limit, offset);
}

}  // namespace clips::filters
