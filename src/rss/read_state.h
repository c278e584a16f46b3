#pragma once
// Read state of feed items: one item read or unread, a list of items read,
// and every unread item of a scope (a feed, a folder or all feeds, narrowed
// like the list it labels) read at once. Only feed_items.is_read changes; a
// read mark is no user signal. The bulk markings run through
// run_db_op_retry; the cores take a connection whose lock the caller holds.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/db/connection.h"
#include "util/result.h"

namespace rss {

struct MarkAllReadArgs {
    std::optional<int64_t> feed_id;
    std::optional<int64_t> folder_id;
    std::optional<std::string> query;
    std::optional<bool> filters_enabled;
    std::optional<int64_t> older_than_secs;
};

void from_json(const nlohmann::json& j, MarkAllReadArgs& a);
// The "feed-all-read" payload: all five keys, absent values as null.
nlohmann::ordered_json to_json(const MarkAllReadArgs& a);
// "MarkAllReadArgs { feed_id: Some(3), folder_id: None, ... }" for the log.
std::string debug_form(const MarkAllReadArgs& a);

// The ids travel as one JSON text, so any number of them fits one statement.
util::Status mark_feed_items_read_internal(clips::db::Connection& conn, const std::vector<int64_t>& ids);
// `now` is the current Unix time; the age bound saturates instead of wrapping.
util::Status mark_all_feed_items_read_internal(clips::db::Connection& conn, const MarkAllReadArgs& args, int64_t now);

}  // namespace rss
