#pragma once
// Interest scores computed on request and stored nowhere: the two scoring
// commands, the feed item search's scores, and the loaders that give the
// clip library, the library search and the feed embedding pass their
// scores. All read the user-signals profile from the clustering cache and
// only feature-model vectors of 384 floats (an all-zero failure sentinel is
// no vector), so they agree bit for bit with the stored scores. They run on
// a connection the caller has locked.

#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/db/connection.h"
#include "scoring/scoring.h"
#include "util/result.h"

namespace recommendation {

inline constexpr size_t kScoreChunkIds = 500;

struct ScoredClip {
    int64_t clip_id = 0;
    float score = 0.0f;
};
struct ScoredFeedItem {
    int64_t feed_item_id = 0;
    float score = 0.0f;
};
nlohmann::ordered_json to_json(const ScoredClip& s);
nlohmann::ordered_json to_json(const ScoredFeedItem& s);

// The profile's segments as centroids; empty (with a log line) when the
// cache has none or cannot be read.
std::vector<scoring::InterestCentroid> calculate_user_profile_segments(clips::db::Connection& conn);

enum class EmbeddingTable { Clips, FeedItems };
// (id, score) of the ids (at most kScoreChunkIds) that have a usable vector,
// in row order; feed items with the feed formula and their evidence.
util::Result<std::vector<std::pair<int64_t, float>>> score_embeddings_chunk(
    clips::db::Connection& conn, std::span<const int64_t> ids, const std::vector<scoring::InterestCentroid>& centroids,
    EmbeddingTable table);

// Unsorted, in the order produced.
util::Result<std::vector<ScoredClip>> score_clips(clips::db::Connection& conn, const std::vector<int64_t>& ids);
// Highest first; equal (or incomparable) scores put the higher id first.
util::Result<std::vector<ScoredFeedItem>> score_feed_items(clips::db::Connection& conn, const std::vector<int64_t>& ids);
// id -> score of the ids with a usable vector; empty without a profile.
util::Result<std::unordered_map<int64_t, float>> compute_feed_item_scores(clips::db::Connection& conn,
                                                                          const std::vector<int64_t>& ids);

}  // namespace recommendation
