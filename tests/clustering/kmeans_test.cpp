// The k-means engine on small fixtures built here: blobs, identical
// vectors, tiny inputs, weights, and the refusal of mixed dimensions.
#include "clustering/kmeans.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

namespace km = clustering::kmeans;

// Unit vectors near one of three axes of R^3, `per` each, a small fixed wobble.
std::vector<km::Item> blobs(int per) {
    // Items are laid out axis by axis in each round, so ids 1, 2, 3 point along axes 0, 1, 2, then
    // 4, 5, 6 again; the axis of an item is (id - 1) % 3. The cluster check and the silhouette
    // labels both depend on this order.
    std::vector<km::Item> items;
    int64_t id = 1;
    for (int i = 0; i < per; ++i)
        for (int axis = 0; axis < 3; ++axis) {
            // The wobble cycles through 0, 0.02, 0.04, 0.06 and 0.08, so with per = 10 each vector
            // occurs twice. It stays small beside the 1.0 on the main axis, which keeps the three
            // groups apart.
            std::vector<float> v(3, 0.02f * static_cast<float>(i % 5));
            v[axis] = 1.0f;
            float n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            for (float& x : v) x /= n;
            items.push_back({id++, v});
        }
    return items;
}

TEST(KMeans, FindsSeparatedBlobs) {
    auto items = blobs(10);
    auto r = km::find_optimal_k_and_cluster_with_max_k(items, std::nullopt, 5);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->clusters.size(), 3u);
    EXPECT_TRUE(r->noise.empty());
    for (const auto& c : r->clusters) {
        ASSERT_EQ(c.members.size(), 10u);
        for (int64_t id : c.members) EXPECT_EQ((id - 1) % 3, (c.members[0] - 1) % 3);  // one axis each
    }
    // The same input gives the same clusters.
    auto again = km::find_optimal_k_and_cluster_with_max_k(items, std::nullopt, 5);
    ASSERT_EQ(again->clusters.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(again->clusters[i].members, r->clusters[i].members);
}

TEST(KMeans, TinyInputsIdenticalVectorsAndEmptyOnes) {
    EXPECT_TRUE(km::find_optimal_k_and_cluster_with_max_k({}, std::nullopt, 5)->clusters.empty());
    auto one = km::find_optimal_k_and_cluster_with_max_k({{7, {1.0f, 0.0f}}}, std::nullopt, 5);
    EXPECT_TRUE(one->clusters.empty());
    EXPECT_EQ(one->noise, std::vector<int64_t>{7});
    std::vector<km::Item> four = {{1, {1.0f, 0.0f}}, {2, {0.0f, 1.0f}}, {3, {1.0f, 1.0f}}, {4, {-1.0f, 0.0f}}};
    auto r4 = km::find_optimal_k_and_cluster_with_max_k(four, std::nullopt, 5);
    EXPECT_TRUE(r4->clusters.empty());  // k = 3 cannot give three groups of three
    EXPECT_EQ(r4->noise.size(), 4u);
    std::vector<km::Item> same(6, km::Item{0, {0.6f, 0.8f}});
    for (int i = 0; i < 6; ++i) same[i].id = i;
    // Three clusters are asked for, but the six vectors share one direction, so each item must get
    // label 0.
    EXPECT_EQ(km::run_kmeans_for_k(same, 3, std::nullopt), std::vector<uint32_t>(6, 0));
    std::vector<km::Item> with_empty = {{1, {}}, {2, {}}, {3, {}}};
    EXPECT_EQ(km::run_kmeans_for_k(with_empty, 2, std::nullopt), (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(km::cosine_distance({}, {1.0f}), 1.0f);
    auto mixed = km::find_optimal_k_and_cluster_with_max_k({{1, {1.0f, 0.0f}}, {2, {1.0f, 0.0f, 0.0f}}}, std::nullopt, 5);
    ASSERT_FALSE(mixed.ok());
    // The index is the position in the input, counted from 0: the item with id 2 sits at index 1,
    // and the expected 2 is the length of the first vector.
    EXPECT_EQ(mixed.error(), "Embedding dimension mismatch at index 1: expected 2, got 3");
}

TEST(KMeans, SilhouetteBounds) {
    auto items = blobs(4);
    std::vector<uint32_t> labels;
    // Position i holds axis i % 3, so these labels are the true grouping of the 12 vectors.
    for (size_t i = 0; i < items.size(); ++i) labels.push_back(static_cast<uint32_t>(i % 3));
    float good = km::calculate_silhouette_score(items, labels, 3);
    EXPECT_GT(good, 0.5f);
    EXPECT_LE(good, 1.0f);
    // A single cluster has no neighbour to compare with, and one label cannot cover 12 items; both
    // give a score of 0 instead of an error.
    EXPECT_EQ(km::calculate_silhouette_score(items, labels, 1), 0.0f);
    EXPECT_EQ(km::calculate_silhouette_score(items, {0}, 3), 0.0f);
}

}  // namespace
