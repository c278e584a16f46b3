#pragma once
// The pure operations that finish a clustering run's result: item scores
// against the user-signals profile, cluster weights (by score or by signal
// weight), the single-cluster fallback, child clustering, and the
// representative text a cluster is named from. No database, no events.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clips/db/clips_state.h"
#include "clustering/types.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace clustering {

using IdVector = std::pair<int64_t, std::vector<float>>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Every vector scored with scoring::calculate_interest_score against the
// segments; no segments, no scores.
std::map<int64_t, float> calculate_item_scores(const std::map<int64_t, std::vector<float>>& vectors,
                                               const std::vector<UserSignalsSegment>& segments);

// Each cluster's weight becomes the mean score of its items (a missing one
// counts 0.0; no items, 0.0); the list is sorted by weight, highest first,
// stably, a NaN weight ordering as 0.0.
void sort_clusters_by_score(std::vector<Cluster>& clusters, const std::map<int64_t, float>& scores);

// Each cluster's weight, and each child's, becomes the mean signal weight
// of its items (a clip missing from the map counts 1.0; no items, 0.0).
void apply_weights_to_clusters(std::vector<Cluster>& clusters, const std::map<int64_t, float>& weights);

// One cluster "Your Interests" of every item not already among `others`
// (its centroid weighted when weights are given, a missing weight counting
// 1.0, with its scoring context), or, with fewer than 3 of them, no cluster
// and those items appended to the others. createdAt from `now`.
ClusteringResult build_fallback_result(const std::vector<IdVector>& items, const std::string& cluster_id,
                                       std::vector<int64_t> others, const std::optional<std::map<int64_t, float>>& weights,
                                       const Clock& now = std::chrono::system_clock::now);

struct ChildClusters {
    std::vector<std::pair<uint32_t, std::vector<int64_t>>> clusters;  // (label, members)
    std::vector<int64_t> noise;
};
// The k-means search (no weights, at most 15) over at least 30 pairs; fewer
// give nothing. CPU-bound: call it on the blocking pool.
util::Result<ChildClusters> perform_child_clustering(const std::vector<IdVector>& pairs);

// What the representative texts are built from, read once per run.
struct ClusteringSnapshot {
    std::vector<IdVector> items;
    std::map<int64_t, std::string> texts;  // title, or "{title}\n💡 {core}"
    std::map<int64_t, std::vector<float>> embeddings_by_id;

    // Reads the items' titles and summaries, 200 ids per hold of the lock
    // with a yield between (clustering/hierarchy.cpp).
    static runtime::Task<util::Result<ClusteringSnapshot>> fetch_async(std::vector<IdVector> items,
                                                                       clips::db::ClipsState state);
};

// The texts of the (up to) three members nearest to the members' centroid
// that have a text, each as "- {text}", joined by line breaks; nearer
// first, member order on ties; empty when no member has a vector.
std::string build_representative_text_from_snapshot(const ClusteringSnapshot& snapshot,
                                                    const std::vector<int64_t>& member_ids);

}  // namespace clustering
