#pragma once
// Item counts: how many items a list's conditions select (in all, per feed,
// unread per feed after the filter rules), how many were stored after a
// given time, and the newest storage time. Each is one aggregate statement
// with the same narrowing as the lists (clauses.h), run on a connection
// whose lock the caller holds.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/db/connection.h"
#include "util/result.h"

namespace rss {

struct FeedItemCountByFeed {
    int64_t feed_id = 0;
    int64_t count = 0;
};

struct FilteredFeedCount {
    int64_t feed_id = 0;
    int64_t count = 0;
};

// {"feedId", "count"}.
nlohmann::ordered_json to_json(const FeedItemCountByFeed& c);
nlohmann::ordered_json to_json(const FilteredFeedCount& c);

// A folder wins over a feed; a feed id below 1 means all feeds.
util::Result<int64_t> get_feed_item_count_internal(clips::db::Connection& conn, std::optional<int64_t> feed_id,
                                                   std::optional<int64_t> folder_id, bool unread_only,
                                                   const std::optional<std::string>& query, bool filters_enabled);
// Ids below 1 are dropped; none left gives an empty list without a statement.
util::Result<std::vector<FeedItemCountByFeed>> get_feed_item_counts_by_feed_internal(
    clips::db::Connection& conn, const std::optional<std::vector<int64_t>>& feed_ids, bool unread_only,
    const std::optional<std::string>& query, bool filters_enabled);
util::Result<std::vector<FilteredFeedCount>> get_filtered_feed_counts_internal(clips::db::Connection& conn);
// Items stored strictly after `since_ts`; any feed id given restricts to it.
util::Result<int64_t> get_new_feed_items_count_internal(clips::db::Connection& conn, int64_t since_ts,
                                                        std::optional<int64_t> feed_id, bool unread_only,
                                                        const std::optional<std::string>& query, bool filters_enabled);
// The newest fetched_at, 0 when no item qualifies.
util::Result<int64_t> get_latest_feed_item_timestamp_internal(clips::db::Connection& conn,
                                                              std::optional<int64_t> feed_id, bool unread_only,
                                                              const std::optional<std::string>& query,
                                                              bool filters_enabled);

}  // namespace rss
