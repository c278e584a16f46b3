// Cluster parameters: centroids, the scoring context and the minimum
// cluster size, from the examples of their rules.
#include "clustering/params.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using clustering::Vector;

// A unit vector at cosine `s` to (1, 0).
Vector at(float s) { return {s, std::sqrt(std::max(0.0f, 1.0f - s * s))}; }

// The pointers refer to the elements of vs, so the vector must be a named one that outlives the
// result and is not resized meanwhile; a temporary would leave them dangling.
std::vector<const Vector*> ptrs(const std::vector<Vector>& vs) {
    std::vector<const Vector*> out;
    for (const auto& v : vs) out.push_back(&v);
    return out;
}

TEST(ClusterParams, Centroids) {
    std::vector<Vector> mixed = {Vector(384, 0.1f), Vector(383, 0.1f)};
    // One vector that is a single component short voids the whole centroid, and an empty list has
    // none either.
    EXPECT_FALSE(clustering::compute_centroid_from_slices(ptrs(mixed)));
    EXPECT_FALSE(clustering::compute_centroid_from_slices({}));
    std::vector<Vector> opposite = {{1.0f, 0.0f}, {-1.0f, 0.0f}};
    // The two vectors cancel out, so there is no length to divide by; the result must be the zero
    // vector and not NaN.
    EXPECT_EQ(*clustering::compute_centroid_from_slices(ptrs(opposite)), (Vector{0.0f, 0.0f}));
    std::vector<Vector> three = {{1.0f, 0.0f}, {0.0f, 1.0f}, {1.0f, 1.0f}};
    auto w = clustering::compute_weighted_centroid_from_slices({{&three[0], 5.0f}, {&three[1], 3.0f}, {&three[2], 1.0f}});
    ASSERT_TRUE(w);
    // By hand: x = (5 + 0 + 1) / 9 and y = (0 + 3 + 1) / 9, then both are divided by the length,
    // giving about 0.832 and 0.555.
    float x = 6.0f / 9.0f, y = 4.0f / 9.0f, n = std::sqrt(x * x + y * y);
    EXPECT_NEAR((*w)[0], x / n, 1e-6);
    EXPECT_NEAR((*w)[1], y / n, 1e-6);
    EXPECT_FALSE(clustering::compute_weighted_centroid_from_slices({{&three[0], 0.0f}, {&three[1], 0.0f}}));
}

TEST(ClusterParams, ScoringContextExamples) {
    Vector c = {1.0f, 0.0f};
    struct Case {
        std::vector<float> sims;
        float x0, k;
    };
    // The expected x0 is the mean similarity when that is usable: 0.7001 is kept, while 0.7, 0.99
    // and 1.0 give 0.85. A wide spread flattens the curve: 0.95 and 0.75 give k = 15, the closer
    // groups 50.
    for (const auto& t : std::vector<Case>{{{0.90f, 0.86f, 0.88f}, 0.88f, 50.0f},
                                           {{0.95f, 0.75f}, 0.85f, 15.0f},
                                           {{0.99f}, 0.85f, 50.0f},
                                           {{1.0f, 1.0f}, 0.85f, 50.0f},
                                           {{0.7f}, 0.85f, 50.0f},
                                           {{0.7001f}, 0.7001f, 50.0f}}) {
        std::vector<Vector> members;
        for (float s : t.sims) members.push_back(at(s));
        auto ctx = clustering::compute_scoring_context(c, ptrs(members));
        ASSERT_TRUE(ctx);
        EXPECT_NEAR(ctx->x0, t.x0, 1e-4) << t.sims.size();
        EXPECT_NEAR(ctx->k, t.k, 1e-3) << t.sims.size();
    }
    std::vector<Vector> other = {Vector(3, 0.5f)};
    EXPECT_FALSE(clustering::compute_scoring_context(c, ptrs(other)));  // every member of another dimension
}

TEST(ClusterParams, MinimumClusterSize) {
    std::vector<Vector> tight(100, at(1.0f));
    std::vector<Vector> diverse;
    // Half the vectors are orthogonal to the other half, in contrast to the 100 equal ones above.
    for (int i = 0; i < 100; ++i) diverse.push_back(at(i % 2 ? 0.0f : 1.0f));
    EXPECT_EQ(clustering::compute_min_cluster_size_from_diversity(2, ptrs(tight), 0.02f, 0.12f).min_cluster_size, 2u);
    // For equal vectors the upper ratio applies: 100 * 0.12 = 12. The diverse set of the same size
    // gets 3, and 1000 equal vectors get 32 instead of 120, so large inputs are held back.
    EXPECT_EQ(clustering::compute_min_cluster_size_from_diversity(100, ptrs(tight), 0.02f, 0.12f).min_cluster_size, 12u);
    EXPECT_EQ(clustering::compute_min_cluster_size_from_diversity(100, ptrs(diverse), 0.02f, 0.12f).min_cluster_size, 3u);
    std::vector<Vector> many(1000, at(1.0f));
    EXPECT_EQ(clustering::compute_min_cluster_size_from_diversity(1000, ptrs(many), 0.02f, 0.12f).min_cluster_size, 32u);
    auto empty = clustering::compute_min_cluster_size_from_diversity(0, {}, 0.02f, 0.12f);
    EXPECT_EQ(empty.min_cluster_size, 0u);
    EXPECT_FALSE(empty.diversity);
}

}  // namespace
