#pragma once
// Search over stored feed items: by keyword (a literal substring of title
// or summary, newest first), by meaning (the dot product of the query vector
// with each stored feature vector, most similar first) or both, fused by
// reciprocal rank. Folders and filter rules play no part. The cores run on a
// connection whose lock the caller holds and write nothing.
//
// Paging is computed in 64 bits: a negative limit gives an empty page, a
// limit above kMaxSearchLimit counts as that limit and a negative offset as
// 0, in every mode.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/db/connection.h"
#include "rss/types.h"
#include "util/result.h"

namespace rss {

inline constexpr int64_t kMaxSearchLimit = 10000;
inline constexpr float kDefaultMinSimilarity = 0.35f;
inline constexpr int kRrfK = 60;

enum class FeedMatchSource { Keyword, Semantic, Both };

// A feed item as a search found it.
struct FeedItemWithScore : FeedItem {
    std::optional<float> similarity_score;
    std::optional<FeedMatchSource> match_source;
    std::optional<uint32_t> keyword_rank;
};

// The item's fields but "hasChat" and "hasHighlight", which a hit leaves
// empty; the search fields empty.
FeedItemWithScore with_score(FeedItem item);
// The item's keys to "clip", then "similarityScore", "matchSource",
// "keywordRank", "hasChat" and "hasHighlight" (null when absent), then the
// item's optional keys.
nlohmann::ordered_json to_json(const FeedItemWithScore& s);

struct HybridSearchArgs {
    std::optional<int64_t> feed_id;
    std::optional<float> min_similarity;
    int64_t limit = 50;
    int64_t offset = 0;
    bool unread_only = false;
};

util::Result<std::vector<FeedItemWithScore>> keyword_search_feed_items(clips::db::Connection& conn,
                                                                        std::string_view query,
                                                                        std::optional<int64_t> feed_id,
                                                                        bool unread_only, int64_t limit,
                                                                        int64_t offset);

// Stored vectors of any other length than 384 floats, all zero or holding
// NaN are passed over; a query vector of another length or all zero scores
// 0 against everything. The vectors come from the connection's kept copy
// (item_vectors.h) whenever it can answer, else from the table; a caller
// that lent its lock lets waiting writers through while the copy is read.
util::Result<std::vector<FeedItemWithScore>> vector_search_feed_items(clips::db::Connection& conn,
                                                                       std::span<const float> query_vector,
                                                                       std::optional<int64_t> feed_id,
                                                                       bool unread_only, int64_t limit, int64_t offset,
                                                                       std::optional<float> min_similarity);

// Without a query vector the query is embedded here, on the calling thread
// (under the caller's lock); the command hands one in.
util::Result<std::vector<FeedItemWithScore>> search_feed_items_hybrid(clips::db::Connection& conn,
                                                                       std::string_view query,
                                                                       std::optional<std::vector<float>> query_vector,
                                                                       const HybridSearchArgs& args);

// The dot product over 384 floats, summed in index order in 32 bits.
float feature_dot(const float* a, const float* b);

}  // namespace rss
