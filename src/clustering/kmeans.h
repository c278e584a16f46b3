#pragma once
// The k-means engine of topic clustering: every cluster count k in a small
// range is tried (each a task of the clustering pool), each run a cosine
// k-means with deterministic farthest-point seeding, rated by a sampled
// silhouette; the best k wins and clusters of one or two members become
// noise. The same input in the same order gives the same clusters and noise
// set on every machine and thread count. Pure; call it on the blocking pool.
//
// Every similarity is the in-order dot product over in-order norms, as the
// plain definition computes it; what makes it fast changes no bit: norms
// are computed once per vector, the items are packed side by side so that
// one pass sums several dot products, the seeding keeps a running minimum
// per item, and the silhouette's sample distances (the same for every k)
// are computed once per search.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "clustering/worker_pool.h"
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

// Both refuse nothing: vectors of another length than the first item's
// count as similarity 0 (the search below refuses them up front).
std::vector<uint32_t> run_kmeans_for_k(const std::vector<Item>& items, uint32_t k, const Weights& weights);
float calculate_silhouette_score(const std::vector<Item>& items, const std::vector<uint32_t>& labels, uint32_t k);

// What a search did, for the benchmarks: each k tried with the iterations
// its run took, in ascending k, and the k chosen.
struct SearchStats {
    std::vector<std::pair<uint32_t, int>> iterations;
    uint32_t chosen_k = 0;
};

// Refuses vectors not of the first item's length (a longer member would
// not fit the centroid): "Embedding dimension mismatch at index {i}:
// expected {d}, got {len}". Runs its candidates on `pool`.
util::Result<SearchResult> find_optimal_k_and_cluster_with_max_k(const std::vector<Item>& items, const Weights& weights,
                                                                 uint32_t max_k, WorkerPool& pool,
                                                                 SearchStats* stats = nullptr);
// The same on the process's pool.
util::Result<SearchResult> find_optimal_k_and_cluster_with_max_k(const std::vector<Item>& items, const Weights& weights,
                                                                 uint32_t max_k);

// The silhouette's sample: every index for n <= 100, else the i-th of 100 at
// floor(i * (n / 100)) computed in 32-bit floats (conversion saturated).
std::vector<size_t> silhouette_sample(size_t n);

}  // namespace clustering::kmeans
