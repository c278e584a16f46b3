#pragma once
// The diagnostic density clustering: HDBSCAN over cosine distances, then a
// pass that moves noise points into a clear nearest cluster. Read-only and
// CPU-bound (O(n^2) distances, O(n) memory): call it on the blocking pool.
//
// Choices the definition leaves open, fixed here so that reruns agree:
// - distance: 1 - cos in 32-bit floats over in-order sums (distance 1 for a
//   zero vector); every vector must hold exactly 384 floats;
// - core distance: the distance to the min_samples-th nearest other point;
//   mutual reachability: max(core a, core b, d(a, b) / alpha);
// - the minimum spanning tree by Prim's method, distances computed on the
//   fly (no n x n matrix); equal edge weights keep the order Prim found them;
// - the condensed tree with the derived minimum cluster size, lambda =
//   1 / distance (a distance of 0 counts as 1e-12), stabilities in doubles;
// - excess-of-mass selection, never the single cluster of all points;
// - labels numbered 0, 1, ... by each cluster's smallest member index;
// - min_samples: minSamplesSmall below 100 items, minSamplesLarge from 100.
// - noise assignment against each cluster's unit mean (its centroid): the
//   most similar cluster takes the point when the similarity reaches the
//   threshold and, with two clusters or more, beats the runner-up by the gap.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace clustering::hdbscan {

using IdVector = std::pair<int64_t, std::vector<float>>;

inline constexpr size_t kDimension = 384;

struct ClusteringDebugOverrides {
    std::optional<float> min_cluster_size_factor_small;
    std::optional<float> min_cluster_size_factor_large;
    std::optional<uint64_t> min_samples_small;
    std::optional<uint64_t> min_samples_large;
    std::optional<double> alpha;
    std::optional<float> noise_assign_threshold;
    std::optional<float> noise_assign_gap;
};
// For Invocation::record: unknown keys ignored, camelCase keys.
void from_json(const nlohmann::json& j, ClusteringDebugOverrides& o);

struct ClusteringDebugParams {
    uint64_t n = 0;
    uint64_t min_cluster_size = 0;
    uint64_t min_samples = 0;
    double alpha = 1.0;
    float noise_assign_threshold = 0.85f;
    float noise_assign_gap = 0.002f;
    std::optional<float> diversity;
    std::optional<float> mean_cosine_to_centroid;
    std::optional<float> min_cluster_size_factor;
    std::optional<float> min_cluster_size_factor_min;
    std::optional<float> min_cluster_size_factor_max;
};
nlohmann::ordered_json to_json(const ClusteringDebugParams& p);

struct DebugOutcome {
    std::vector<std::pair<uint32_t, std::vector<int64_t>>> clusters;  // ascending label
    std::vector<int64_t> noise;
    ClusteringDebugParams params;
};

// Refuses overrides outside their range (factors finite in (0, 1],
// minSamples in [1, n - 1], alpha finite and > 0), naming the key.
util::Result<DebugOutcome> debug_cluster_embeddings_with_noise_assignment(const std::vector<IdVector>& items,
                                                                          const std::optional<ClusteringDebugOverrides>& overrides);

// The bare HDBSCAN labels (-1 noise) of unit-free vectors, for tests.
std::vector<int32_t> hdbscan_labels(const std::vector<std::vector<float>>& vectors, size_t min_cluster_size, size_t min_samples,
                                    double alpha);

}  // namespace clustering::hdbscan
