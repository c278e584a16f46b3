#pragma once
// The cluster structure cache (table cluster_structure_cache) and the
// user-signals profile read from it. User-signals rows are keyed
// "user_signals_" + the weighted fingerprint, Read Later rows by the bare
// fingerprint. A row is a cache hit for a day; an older one is only a miss:
// the newest row of each kind is never deleted, since it is the profile that
// scores are read from until the next run stores one. Run on a connection
// the caller has locked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clips/db/connection.h"
#include "clustering/types.h"
#include "util/result.h"

namespace clustering {

inline constexpr std::string_view kUserSignalsKeyPrefix = "user_signals_";
inline constexpr int64_t kStructureCacheTtlSecs = 86'400;

// A row's created_at as RFC 3339 UTC; outside the years 0001-9999, now.
std::string structure_created_at_text(int64_t secs);
// A stored noise list: a JSON array of clip ids.
util::Result<std::vector<int64_t>> read_clip_ids_text(std::string_view text);

// The result stored under `key` (clusters, others, createdAt) when it is at
// most a day old; an older row is a miss, and is deleted unless it is the
// newest of its kind; an unreadable row is a miss with a warning.
util::Result<std::optional<ClusteringResult>> check_structure_cache(clips::db::Connection& conn, std::string_view key);
// The newest user-signals row, whatever its age.
util::Result<std::optional<ClusteringResult>> get_latest_user_signals_cache(clips::db::Connection& conn);
// The newest Read Later row, whatever its age.
util::Result<std::optional<ClusteringResult>> get_latest_read_later_cache(clips::db::Connection& conn);
// INSERT OR REPLACE of the result's clusters and others with the persona,
// the tagline and now.
util::Status save_structure_cache(clips::db::Connection& conn, std::string_view key, const ClusteringResult& result,
                                  const std::optional<std::string>& persona, const std::optional<std::string>& tagline);

// The user-signals profile as segments: the row of the current signals'
// key, else the newest user-signals row; nothing when none is stored. One
// segment per top-level cluster with a centroid, in stored order, then
// "orphan_{id}" for each of the row's others that has a usable embedding.
util::Result<std::optional<std::vector<UserSignalsSegment>>> get_user_signals_centroids(clips::db::Connection& conn);

}  // namespace clustering
