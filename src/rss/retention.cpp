/*
 * Deletes feed items from the database, either by a policy of age and number per feed or all at
 * once. The command handlers lock the connection, call the matching internal function, log the
 * count and tell the front end through an event. The internal functions neither lock nor emit,
 * which lets the refresh of all feeds run the clean-up under its own lock and send its own event.
 */
#include "rss/retention.h"

#include <algorithm>
#include <limits>

#include "clips/db/clips_state.h"
#include "lib/commands.h"
#include "logging/logging.h"

namespace rss {

namespace {

constexpr std::string_view kTarget = "farrowlune::rss";

void emit_quietly(lib::App& app, std::string_view event) {
    try {
        app.emit(event);
    } catch (...) {
        // A failed emission never fails the command.
    }
}

}  // namespace

// For 30 days the span is 2592000 seconds, so now = 1700000000 gives 1697408000. An overflow gives
// the smallest int64, and as no fetch time lies below that, nothing counts as aged.
int64_t retention_cutoff(int64_t now, int64_t retention_days) {
    int64_t span = 0;
    if (__builtin_mul_overflow(std::max<int64_t>(retention_days, 0), int64_t{86400}, &span))
        return std::numeric_limits<int64_t>::min();
    int64_t cutoff = 0;
    if (__builtin_sub_overflow(now, span, &cutoff)) return std::numeric_limits<int64_t>::min();
    return cutoff;
}

util::Result<uint64_t> cleanup_read_feed_items_internal(clips::db::Connection& conn, int64_t now,
                                                        int64_t retention_days, int64_t max_per_feed) {
    // The comparison is strict: an item fetched exactly at the cut-off stays. This runs before the
    // cap, so aged items no longer take up places in the ranking.
    TRY_ASSIGN(int64_t aged,
               conn.execute("DELETE FROM feed_items WHERE is_read = 1 AND clip_id IS NULL AND published_at IS NOT NULL "
                            "AND fetched_at < ?1",
                            retention_cutoff(now, retention_days)));
    // A maximum below 1 means no cap, not that no items are kept.
    if (max_per_feed < 1) return static_cast<uint64_t>(aged);
    // Ranks each feed's eligible items from newest to oldest; with a maximum of 1000 and 1003 such
    // items, ranks 1001 to 1003 go. Unread, clipped and undated items are neither counted nor
    // deleted. The id as last sort key makes the choice definite when both times are equal.
    TRY_ASSIGN(int64_t capped,
               conn.execute("DELETE FROM feed_items WHERE id IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER ("
                            "PARTITION BY feed_id "
                            "ORDER BY published_at DESC, fetched_at DESC, id DESC"
                            ") AS row_number FROM feed_items WHERE is_read = 1 AND clip_id IS NULL "
                            "AND published_at IS NOT NULL) WHERE row_number > ?1)",
                            max_per_feed));
    return static_cast<uint64_t>(aged + capped);
}

util::Result<uint64_t> clear_all_feed_items_internal(clips::db::Connection& conn) {
    TRY_ASSIGN(auto tx, clips::db::Transaction::begin(conn));
    TRY_ASSIGN(int64_t deleted, conn.execute("DELETE FROM feed_items"));
    TRY_STATUS(conn.execute("UPDATE feeds SET last_fetched_at = NULL"));
    TRY_STATUS(tx.commit());
    return static_cast<uint64_t>(deleted);
}

namespace {

using clips::db::ClipsState;

lib::Reply delete_old_read_feed_items(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    auto db = state->lock();
    auto deleted = cleanup_read_feed_items_internal(*db, clips::db::now_unix_secs(), kRetentionDays, kMaxReadItemsPerFeed);
    if (!deleted.ok()) return lib::err_reply(deleted.error());
    logging::info(kTarget, "Cleaned up read feed items (legacy manual command)", {logging::num("deleted", *deleted)});
    // No event when nothing was deleted, as there is nothing to reload.
    if (*deleted > 0) emit_quietly(inv.app(), "feed-items-cleared");
    return lib::ok_reply(*deleted);
}

lib::Reply clear_all_feed_items(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    auto db = state->lock();
    auto deleted = clear_all_feed_items_internal(*db);
    if (!deleted.ok()) return lib::err_reply(deleted.error());
    logging::info(kTarget, "Cleared all feed items", {logging::num("deleted_items", *deleted)});
    // Sent even when no item was deleted, since the feeds' fetch times have been reset in any
    // case.
    emit_quietly(inv.app(), "feed-items-cleared");
    return lib::ok_reply();
}

}  // namespace

FARROWLUNE_COMMANDS(register_feed_retention_commands) {
    table.attach_blocking("delete_old_read_feed_items", delete_old_read_feed_items);
    table.attach_blocking("clear_all_feed_items", clear_all_feed_items);
}

}  // namespace rss
