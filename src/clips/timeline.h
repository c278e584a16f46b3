#pragma once
// The library's list pane and its filter counts: one page of a library view
// (Read Later, starred, archive, highlighted, one tag or everything) in the
// order the user picked, or one page of the library search; and how many
// clips each view holds, following the search. Functions taking a
// Connection run while the caller holds its lock and never suspend. Clips
// pending deletion are in no list and no count.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/db/connection.h"
#include "clips/mod.h"
#include "clips/tags.h"
#include "clips/types.h"
#include "util/result.h"

namespace clips::timeline {

// The argument record of get_clips_timeline ("args"), every key optional.
struct GetClipsTimelineArgs {
    // "read_later"/"inbox", "starred", "archived", "highlighted"; anything
    // else, or nothing, is the whole library.
    std::optional<std::string> filter;
    std::optional<int64_t> tag_id;
    std::optional<std::string> search_query;
    std::optional<std::vector<std::string>> search_targets;
    std::optional<double> semantic_search_threshold;
    // Read leniently (read_search_mode).
    std::optional<std::string> search_mode;
    std::optional<SearchSortOrder> search_sort_order;
    std::optional<TimelineSortOrder> sort_order;
    std::optional<SortDirection> sort_direction;
    std::optional<int32_t> limit;
    std::optional<int32_t> offset;
};

// The argument record of get_filter_counts ("config").
struct FilterCountsConfig {
    std::optional<std::string> search_query;
    std::optional<int64_t> tag_id;
    std::optional<double> semantic_search_threshold;
    std::optional<std::string> search_mode;
    std::optional<SearchSortOrder> search_sort_order;
    std::optional<std::vector<std::string>> search_targets;
};

// Strict readers: an object only ("invalid type: {kind}, expected struct
// {Name}" otherwise), lowerCamelCase keys, unknown keys ignored, null as
// absent, the sort words exactly as written. A refusal throws
// json::other_error with the reader's text (never the value).
void from_json(const nlohmann::json& j, GetClipsTimelineArgs& a);
void from_json(const nlohmann::json& j, FilterCountsConfig& c);

// The five numbers beside the views; snake_case keys in this order.
struct FilterCounts {
    int64_t all = 0;
    int64_t starred = 0;
    int64_t read_later = 0;
    int64_t highlighted = 0;
    int64_t archived = 0;
};
nlohmann::ordered_json to_json(const FilterCounts& c);

// The text a library view replies with when the database is malformed.
inline constexpr const char* kDatabaseMalformed =
    "Database is corrupted (disk image malformed). Please restart the app; it will auto-recover by recreating the "
    "DB file.";

// One page of a library view (no search): statement and tags under the
// caller's lock, two statements whatever the page size. A tag decides alone
// (the filter and the sort order are then ignored); the whole library is
// always newest first. Every order ends with the clip id so offset paging
// neither repeats nor loses a clip. A negative limit returns every row.
util::Result<std::vector<ClipWithAccessTime>> list_library_view(db::Connection& conn, const GetClipsTimelineArgs& a);
// The statement list_library_view runs for a request (its plan is tested).
std::string library_view_statement(db::Connection& conn, const GetClipsTimelineArgs& a);

// The plain counts (no search, or a keyword search): five COUNT statements;
// only "all" takes the requested targets (missing: "all"); an empty target
// list gives zeros without touching the database.
util::Result<FilterCounts> get_filter_counts_internal(db::Connection& conn, const std::optional<std::string>& query,
                                                      std::optional<int64_t> tag_id,
                                                      const std::optional<std::vector<std::string>>& targets);

// The counts by meaning: the request's unpaged semantic or hybrid search,
// its hits tallied by their flags (every number inside the targets), with
// the tag restriction applied to the hits.
util::Result<FilterCounts> get_filter_counts_for_search(db::Connection& conn, const tags::SearchRequest& request,
                                                        std::optional<int64_t> tag_id,
                                                        const tags::LibrarySearch& search);

// The stored feature vectors (the current model's, of the full dimension)
// of the listed clips, one statement; never fails (problems are logged and
// give an empty or partial map).
std::map<int64_t, std::vector<float>> fetch_clip_embeddings_for_scoring(db::Connection& conn,
                                                                        std::span<const int64_t> clip_ids);

}  // namespace clips::timeline
