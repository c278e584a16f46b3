#pragma once
// Item lists: one page of feed items of one feed, of one folder's feeds or
// of all feeds, newest or most interesting first in either direction, flat
// (paged by a keyset cursor, or by offset) or grouped by feed or by folder
// (paged by offset). The argument records are the ones the list commands
// take. The cores run on a connection whose lock the caller holds; the
// builders return the statement and its parameters without running them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/db/connection.h"
#include "clips/types.h"
#include "rss/clauses.h"
#include "rss/types.h"
#include "util/result.h"

namespace rss {

// The library's sort vocabulary. "score" selects score order; "time" and
// "progress" list feed items by time.
using clips::types::SortDirection;
using clips::types::TimelineSortOrder;
enum class FeedGroupingMode { None, Feed, Category };

// The fields the three list records share, in their order.
struct FeedItemPageArgs {
    std::optional<bool> unread_only;
    std::optional<int32_t> limit;
    std::optional<int32_t> offset;
    std::optional<int64_t> cursor_ts;
    std::optional<int64_t> cursor_id;
    std::optional<float> cursor_score;
    std::optional<std::string> query;
    std::optional<TimelineSortOrder> sort;
    std::optional<SortDirection> sort_direction;
    std::optional<bool> filters_enabled;
    std::optional<FeedGroupingMode> grouping;
};

struct GetFeedItemsArgs {
    int64_t feed_id = 0;
    FeedItemPageArgs page;  // grouping is read and not used
};

struct GetAllFeedItemsArgs {
    FeedItemPageArgs page;
    std::optional<std::vector<int64_t>> feed_order_ids;
};

struct GetFolderFeedItemsArgs {
    int64_t folder_id = 0;
    FeedItemPageArgs page;
    std::optional<std::vector<int64_t>> feed_order_ids;
};

void from_json(const nlohmann::json& j, GetFeedItemsArgs& a);
void from_json(const nlohmann::json& j, GetAllFeedItemsArgs& a);
void from_json(const nlohmann::json& j, GetFolderFeedItemsArgs& a);

struct FeedItemsQuery {
    std::string sql;
    SqlParams params;
};

// The statements of one page; mostly `page` alone. A flat page in score
// order after a cursor has two parts: `page` holds the rows that share the
// cursor's score and come after it, `past_cursor_key` (without its LIMIT and
// OFFSET, which follow from what `page` found) the rows past that score;
// together they are the rows after the cursor in the list's order, each
// seeking the order's index. `count_ties` counts `page`'s rows for an
// offset that skips all of them.
struct FeedItemsPlan {
    FeedItemsQuery page;
    std::optional<FeedItemsQuery> past_cursor_key;
    std::optional<FeedItemsQuery> count_ties;
    int64_t limit = 0;
    int64_t offset = 0;
};

// The statements of a page (reads the filter rules and, with a cursor, the
// cursor row).
FeedItemsPlan build_feed_items_query(clips::db::Connection& conn, const GetFeedItemsArgs& args);
FeedItemsPlan build_all_feed_items_query(clips::db::Connection& conn, const GetAllFeedItemsArgs& args);
FeedItemsPlan build_folder_feed_items_query(clips::db::Connection& conn, const GetFolderFeedItemsArgs& args);
// The statement with " LIMIT ?n OFFSET ?m" and the two values appended.
FeedItemsQuery with_page_bound(FeedItemsQuery q, int64_t limit, int64_t offset);

util::Result<std::vector<FeedItem>> execute_feed_items_query(clips::db::Connection& conn, const FeedItemsQuery& q);
util::Result<std::vector<FeedItem>> execute_feed_items_plan(clips::db::Connection& conn, const FeedItemsPlan& plan);

util::Result<std::vector<FeedItem>> get_feed_items_core(clips::db::Connection& conn, const GetFeedItemsArgs& args);
util::Result<std::vector<FeedItem>> get_all_feed_items_core(clips::db::Connection& conn, const GetAllFeedItemsArgs& args);
util::Result<std::vector<FeedItem>> get_folder_feed_items_core(clips::db::Connection& conn,
                                                               const GetFolderFeedItemsArgs& args);

// The ids of 1 and more, each at its first occurrence, in order.
std::vector<int64_t> normalized_feed_order_ids(const std::optional<std::vector<int64_t>>& ids);
std::vector<std::string> feed_order_rank_order_terms(bool rank_table);
std::string grouped_feed_items_order_clause_from_ids(FeedGroupingMode grouping, std::optional<TimelineSortOrder> sort,
                                                     std::string_view direction, bool rank_table);

}  // namespace rss
