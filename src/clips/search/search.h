#pragma once
// The library search: keyword search (one statement over the clip view),
// semantic search (the query's search vector against every stored search
// vector in scope, calibrated per search), hybrid search (the two lists fused
// by reciprocal rank), the unified entry point of the timeline, and the
// result orders with their search-time interest scores. Every function runs
// synchronously on the caller's thread on the library connection, whose lock
// the caller holds for the whole call; none embeds a query (callers embed
// with the index's embed_search_query_async before taking the lock) and none
// keeps state between calls.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "clips/db/connection.h"
#include "clips/mod.h"
#include "clips/tags.h"
#include "clips/types.h"
#include "util/result.h"

namespace clips::search {

// The limit of a search that wants every candidate.
inline constexpr int32_t kAllResults = 2147483647;
// Raw similarities below this never reach a result, whatever the calibration.
inline constexpr float kRawSimilarityFloor = 0.84f;
inline constexpr float kDefaultMinScore = 0.8f;
// The reciprocal-rank fusion constant of hybrid search.
inline constexpr float kRrfK = 60.0f;

// ---- result orders -----------------------------------------------------

// A result with the score that orders it (raw similarity or fused score);
// the score never reaches the caller.
struct ScoredResult {
    float score = 0.0f;
    ClipWithAccessTime item;
};

// Higher score first by IEEE total order (+NaN above every number, +0.0
// above -0.0), then the smaller clip id.
std::weak_ordering compare_relevance_then_clip_id(const ScoredResult& a, const ScoredResult& b);
// The same over a raw score and a clip id.
std::weak_ordering compare_relevance(float a_score, int64_t a_id, float b_score, int64_t b_id);
// Higher search-time interest score first; absent and NaN count as 0.0, so
// the order stays total; equal scores are equivalent (input order decides).
std::weak_ordering compare_by_interest_score(const ClipWithAccessTime& a, const ClipWithAccessTime& b);
// Further read first, then further position, newer update, larger id.
std::weak_ordering compare_by_progress(const ClipWithAccessTime& a, const ClipWithAccessTime& b);

// Sets each result's interest_score from the clip's feature vector scored
// against the current user-signal centroids (absent where the clip has no
// vector). Leaves every score as it was when there are no results, no
// centroids (or their lookup fails) or no feature vectors. Never fails.
void apply_interest_scores(db::Connection& conn, std::vector<ClipWithAccessTime>& results);

// ---- keyword search ----------------------------------------------------

// Clips whose body, title, address or a tag name contains every word of the
// query (LIKE, ASCII case folded, wildcards escaped), inside the targets'
// scope, optionally carrying the tag, not pending deletion; ordered, limited
// and offset by the statement (a negative limit is no limit, a negative
// offset counts as 0). More than 64 words are refused.
util::Result<std::vector<ClipWithAccessTime>> keyword_search(db::Connection& conn, std::string_view query,
                                                             const std::vector<std::string>& targets,
                                                             std::optional<int64_t> tag_id, int32_t limit,
                                                             int32_t offset, SearchSortOrder sort_order,
                                                             SortDirection direction);

// The ids of every clip keyword_search finds for the query and targets (no
// tag, no page), in no particular order: what the counts need of it,
// without building a record per hit.
util::Result<std::vector<int64_t>> keyword_match_ids(db::Connection& conn, std::string_view query,
                                                     const std::vector<std::string>& targets);

// Without a tag: no set (no restriction). With one: the ids of its clips.
util::Result<std::optional<std::unordered_set<int64_t>>> load_tag_clip_ids(db::Connection& conn,
                                                                           std::optional<int64_t> tag_id);
// Removes the results whose clip is not in the set, keeping the order.
void retain_results_for_tag(std::vector<ClipWithAccessTime>& results, const std::unordered_set<int64_t>& clip_ids);

// ---- semantic search ---------------------------------------------------

struct VectorSearchOptions {
    std::optional<int64_t> tag_id;
    // The minimum calibrated similarity; absent: kDefaultMinScore.
    std::optional<float> min_score;
    std::span<const std::string> targets;
    int32_t limit = kAllResults;
    int32_t offset = 0;
    SortDirection sort_direction = SortDirection::Desc;
    SearchSortOrder sort_order = SearchSortOrder::Relevance;
};

// The scope over the clip alias "c" ("1=1" for "all"), or nothing when no
// target selects anything.
std::optional<std::string> build_vector_scope_condition(std::span<const std::string> targets);

// One page of the clips in scope whose stored search vector is similar
// enough to the query vector: raw similarity at least kRawSimilarityFloor
// and calibrated similarity at least the minimum. Fails with the index's
// not-ready text while any searchable clip lacks its vector.
util::Result<std::vector<ClipWithAccessTime>> vector_search(db::Connection& conn, std::span<const float> query,
                                                            const VectorSearchOptions& options);

// ---- hybrid and unified search -----------------------------------------

struct SearchOptions {
    SearchMode mode = SearchMode::Hybrid;
    SearchSortOrder sort_order = SearchSortOrder::Relevance;
    SortDirection sort_direction = SortDirection::Desc;
    std::optional<float> min_score;
};

// One clip's accumulator during fusion.
struct RrfEntry {
    ClipWithAccessTime item;
    std::optional<float> similarity_score;
    std::optional<uint32_t> keyword_rank;
    float score = 0.0f;
    bool is_keyword = false;
    bool is_semantic = false;
};

// Each clip once, scored 1/(k + rank) per list it is in (ranks from 1),
// keeping its keyword record when it is in both; ordered by fused score,
// equal scores by the smaller clip id.
std::vector<ClipWithAccessTime> rrf_merge(const std::vector<ClipWithAccessTime>& keyword,
                                          const std::vector<ClipWithAccessTime>& semantic, float k);

// Every keyword and semantic hit in scope fused, restricted to the tag after
// fusion and sorted; no paging.
util::Result<std::vector<ClipWithAccessTime>> search_hybrid_matches(
    db::Connection& conn, std::string_view query, std::span<const float> query_vector,
    const std::vector<std::string>& targets, std::optional<int64_t> tag_id, std::optional<float> min_score,
    SearchSortOrder sort_order, SortDirection direction);

// The ids of every hit search_hybrid_matches finds without a tag, in the
// relevance order: what the counts need of it.
util::Result<std::vector<int64_t>> hybrid_match_ids(db::Connection& conn, std::string_view query,
                                                    std::span<const float> query_vector,
                                                    const std::vector<std::string>& targets,
                                                    std::optional<float> min_score);

// One page of the search in the requested mode (keyword for a query search
// by meaning cannot serve), each result with its tags and, except for the
// score order, its search-time interest score. Semantic and hybrid need the
// query vector: without one they fail with "Failed to generate embedding for
// semantic search" / "... for hybrid search".
util::Result<std::vector<ClipWithAccessTime>> search_unified_with_options(
    db::Connection& conn, std::string_view query, const std::optional<std::vector<float>>& query_vector,
    const std::vector<std::string>& targets, std::optional<int64_t> tag_id, int32_t limit, int32_t offset,
    const SearchOptions& options);

// Attaches every result's tags (by name under NOCASE; an empty list for a
// clip without any) with one statement whatever the number of results.
util::Status populate_result_tags(db::Connection& conn, std::vector<ClipWithAccessTime>& results);

// The library search as the tag counting, the filter counts and the
// timeline use it: these searches and the index's query side.
tags::LibrarySearch library_search_operations();

}  // namespace clips::search
