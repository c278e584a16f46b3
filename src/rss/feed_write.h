#pragma once
// The store step of a feed fetch: the item writer run through
// run_db_op_retry "fetch_feed_db_write" on the blocking pool. Writes that
// arrive while another is being stored wait and are then stored together,
// one after another under one hold of the database lock and one commit, each
// in its own savepoint: a feed whose write fails stores nothing and leaves
// the others' alone. A refresh of all feeds ends up with a few commits
// instead of one per feed, which on a disk with slow syncs is what bounds it.
// Any task may call it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "clips/db/clips_state.h"
#include "rss/feed_parser.h"
#include "rss/writer.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace rss {

// Feeds stored under one hold of the lock at most, and the time after which
// a hold begins no further feed.
inline constexpr size_t kMaxFeedsPerWrite = 16;
inline constexpr std::chrono::milliseconds kWriteHoldBudget{50};

struct FetchedFeed {
    int64_t feed_id = 0;
    ParsedFeed feed;
    std::string body;
    int64_t now = 0;
    int32_t max_items_per_refresh = 0;
};

// The item writer's outcome for this feed.
runtime::Task<util::Result<WriteOutcome>> store_fetched_feed(clips::db::ClipsState state,
                                                             std::shared_ptr<const FetchedFeed> fetched);

// Lock holds of the store step since start, for diagnostics and benchmarks.
struct FeedWriteStats {
    uint64_t holds = 0;
    uint64_t feeds = 0;
    std::chrono::nanoseconds longest_hold{0};        // one hold of the lock, commit included
    std::chrono::nanoseconds total_hold{0};
    std::chrono::nanoseconds longest_feed_write{0};  // one feed's writer call
};
FeedWriteStats feed_write_stats();

}  // namespace rss
