#pragma once
// Retention of feed items: the clean-up of old read items that were never
// clipped (run by the refresh of all feeds and by the manual command) and
// the clearing of every item. Both run synchronously on a connection whose
// lock the caller holds.

#include <cstdint>

#include "clips/db/connection.h"
#include "util/result.h"

namespace rss {

// The policy both callers pass: 30 days, and 1000 read items kept per feed.
inline constexpr int64_t kRetentionDays = 30;
inline constexpr int64_t kMaxReadItemsPerFeed = 1000;

// Deletes the read, unclipped, dated items fetched before now − days × 86400
// (negative days count as 0; the cut-off saturates instead of wrapping), then,
// when the maximum is at least 1, those beyond the newest `max_per_feed` of
// such items in each feed. Each statement commits on its own. The number
// deleted.
[[nodiscard]] util::Result<uint64_t> cleanup_read_feed_items_internal(clips::db::Connection& conn, int64_t now,
                                                                      int64_t retention_days, int64_t max_per_feed);

// Deletes every item and forgets every feed's last fetch time, in one
// transaction: the fetch times must not survive without the items, or the
// writer's watermark would hide the feeds' current entries. The number
// deleted.
[[nodiscard]] util::Result<uint64_t> clear_all_feed_items_internal(clips::db::Connection& conn);

// now − max(days, 0) × 86400, clamped to the range of int64.
int64_t retention_cutoff(int64_t now, int64_t retention_days);

}  // namespace rss
