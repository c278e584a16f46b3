#pragma once
// Subscriptions and the per-feed fetch: fetch_feed_internal downloads one
// feed with the shared HTTP client, parses it and hands it to the item
// writer under run_db_op_retry; mock feeds (addresses under the application's
// own scheme) are never downloaded, their queued items are injected instead.
// Runs on the shared runtime; the database lock is taken only for short
// synchronous sections on the blocking pool, never across a network wait.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "clips/db/clips_state.h"
#include "http/client.h"
#include "lib/app.h"
#include "runtime/runtime.h"
#include "util/recoverable_mutex.h"
#include "util/result.h"

namespace rss {

inline constexpr std::string_view kAppSchemePrefix = "farrowlune://";
inline constexpr std::string_view kMockPrefix = "farrowlune://mock/";
// Host of the generated mock item addresses; .invalid never resolves.
inline constexpr std::string_view kMockArticleHost = "mock-articles.farrowlune.invalid";
// add_mock_items_to_feed inserts at most this many items per call.
inline constexpr int32_t kMaxMockItemsPerCall = 1000;

struct FetchOutcome {
    uint64_t inserted = 0;
    bool truncated = false;
};

// Downloads (or, for a mock feed, injects) and stores one feed's new items.
// Emits "feed-fetched" after a successful download.
runtime::Task<util::Result<FetchOutcome>> fetch_feed_internal(lib::App& app, clips::db::ClipsState state,
                                                              http::Client client, int64_t feed_id,
                                                              int32_t max_items_per_refresh);

// Feed id -> number of mock items waiting for that feed's next fetch.
using MockPendingQueues = util::RecoverableMutex<std::map<int64_t, uint64_t>>;
MockPendingQueues& mock_pending_queues();

// Success when the feed exists and its address is a mock address.
[[nodiscard]] util::Status verify_is_mock_feed(clips::db::Connection& conn, int64_t feed_id);
// Deletes one feed's items (their embeddings go with them); the count.
[[nodiscard]] util::Result<uint64_t> delete_feed_items_internal(clips::db::Connection& conn, int64_t feed_id);
// Backslash, "%" and "_" escaped with a backslash for LIKE ... ESCAPE '\'.
std::string escape_like_pattern(std::string_view text);

}  // namespace rss
