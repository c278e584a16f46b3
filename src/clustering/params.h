#pragma once
// What is kept about one cluster, derived from its members: the unit-length
// centroid (plain or weighted by signal strength), its scoring context (the
// sigmoid of the interest score, steep for a tight cluster), and the
// diversity-driven minimum cluster size of the diagnostic density run.
// Sums in element order, 32-bit floats. Pure; any thread.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "scoring/scoring.h"

namespace clustering {

using Vector = std::vector<float>;

std::optional<Vector> compute_centroid_from_slices(const std::vector<const Vector*>& vectors);
std::optional<Vector> compute_weighted_centroid_from_slices(const std::vector<std::pair<const Vector*, float>>& vectors);
std::optional<scoring::ScoringContext> compute_scoring_context(const Vector& centroid, const std::vector<const Vector*>& members);

struct DiversityResult {
    std::optional<float> diversity;
    std::optional<float> mean_cosine_to_centroid;
    uint64_t min_cluster_size = 0;
    float min_cluster_size_factor = 0.0f;
};
DiversityResult compute_min_cluster_size_from_diversity(uint64_t n, const std::vector<const Vector*>& vectors,
                                                        float factor_min, float factor_max);

}  // namespace clustering
