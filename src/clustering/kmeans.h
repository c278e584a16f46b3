#pragma once
// The k-means engine of topic clustering: every cluster count k in a small
// range is tried (each on a worker of its own), each run a cosine k-means
// with deterministic farthest-point seeding, rated by a sampled silhouette;
// the best k wins and clusters of one or two members become noise. The
// same input in the same order gives the same clusters and noise set on
// every machine and thread count. Pure; call it on the blocking pool.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "util/result.h"

namespace clustering::kmeans {

struct Item {
    int64_t id = 0;
    std::vector<float> vector;
};

struct Cluster {
    uint32_t label = 0;
    std::vector<int64_t> members;  // input order
};

struct SearchResult {
    std::vector<Cluster> clusters;  // by label
    std::vector<int64_t> noise;
};

using Weights = std::optional<std::map<int64_t, float>>;

// 1 - cos in 32-bit floats; distance 1 for empty or mismatched vectors and
// norms whose product is below 1e-9.
float cosine_distance(const std::vector<float>& a, const std::vector<float>& b);

std::vector<uint32_t> run_kmeans_for_k(const std::vector<Item>& items, uint32_t k, const Weights& weights);
float calculate_silhouette_score(const std::vector<Item>& items, const std::vector<uint32_t>& labels, uint32_t k);
// Refuses vectors not of the first item's length (a longer member would
// not fit the centroid): "Embedding dimension mismatch at index {i}:
// expected {d}, got {len}".
util::Result<SearchResult> find_optimal_k_and_cluster_with_max_k(const std::vector<Item>& items, const Weights& weights,
                                                                 uint32_t max_k);

}  // namespace clustering::kmeans
