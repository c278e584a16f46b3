#pragma once
// The feed-item writer: turns one fetched and parsed feed into new rows of
// feed_items and refreshes the feed's own row, all in one transaction (a
// write lands completely or not at all). Synchronous; the caller holds the
// database lock (it runs inside run_db_op_retry as "fetch_feed_db_write").

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "clips/db/connection.h"
#include "rss/feed_parser.h"
#include "util/result.h"

namespace rss {

// Entries are skipped by the watermark only when they are older than the
// previous fetch by more than this margin; inside it the uniqueness keys
// decide, so entries published late with an earlier date are not lost.
inline constexpr int64_t kWatermarkMarginSecs = 72 * 3600;

struct WriteOutcome {
    uint64_t inserted = 0;
    bool truncated = false;
};

[[nodiscard]] util::Result<WriteOutcome> write_fetched_feed_to_db(clips::db::Connection& conn, int64_t feed_id,
                                                                  const ParsedFeed& feed, std::string_view raw_body,
                                                                  int64_t now, int32_t max_items_per_refresh);

// Link -> publisher host, from the <item>s of a news-aggregator feed's raw XML
// (at most 1000 items, addresses up to 2048 bytes).
std::map<std::string, std::string> extract_source_domains_from_xml(std::string_view raw_body);

}  // namespace rss
