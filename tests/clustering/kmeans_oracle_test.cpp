// The engine against the plain oracle (kmeans_oracle.h) on fixed-seed
// fixtures, on a pool of one thread and on one of every core: the chosen
// k, every k's labels and silhouette, clusters and noise equal bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "clustering/kmeans.h"
#include "clustering/kmeans_oracle.h"
#include "clustering/vectors.h"

namespace {

namespace km = clustering::kmeans;

using clustering_fixtures::normalize;
using clustering_fixtures::random_unit;
using clustering_fixtures::Rng;

// n points around `centres` random directions on the sphere.
std::vector<km::Item> blobs(size_t n, size_t d, size_t centres, float spread, uint32_t seed) {
    // Centres and points draw from the same generator, so changing the number or order of draws
    // changes every later value of the fixture.
    Rng r(seed);
    std::vector<std::vector<float>> c;
    for (size_t i = 0; i < centres; ++i) c.push_back(random_unit(r, d));
    std::vector<km::Item> items;
    for (size_t i = 0; i < n; ++i) {
        // Each point picks its centre at random, so the groups differ in size.
        std::vector<float> v = c[static_cast<size_t>(r.g() % centres)];
        for (float& x : v) x += spread * r.normal();
        normalize(v);
        items.push_back({static_cast<int64_t>(1000 + i), v});
    }
    return items;
}

// With no spread, each point is one of n random directions, drawn with replacement, so exact
// duplicates can occur.
std::vector<km::Item> uniform(size_t n, size_t d, uint32_t seed) { return blobs(n, d, n ? n : 1, 0.0f, seed); }

struct Fixture {
    std::string name;
    std::vector<km::Item> items;
    km::Weights weights;
    uint32_t max_k;
};

std::vector<Fixture> fixtures() {
    std::vector<Fixture> f;
    // The smallest sizes pin the edges of the search range: no items return early, one item tries
    // only k = 1, and four or five try only k = 3.
    f.push_back({"empty", {}, std::nullopt, 5});
    f.push_back({"one", blobs(1, 8, 1, 0.1f, 1), std::nullopt, 5});
    f.push_back({"four", blobs(4, 8, 2, 0.1f, 2), std::nullopt, 5});
    f.push_back({"five", blobs(5, 8, 2, 0.1f, 3), std::nullopt, 5});
    f.push_back({"thirty blobs", blobs(30, 16, 3, 0.2f, 4), std::nullopt, 5});
    f.push_back({"hundred blobs d384", blobs(100, 384, 15, 0.03f, 5), std::nullopt, 15});
    // More than 100 items, so the silhouette works on a sample; the fixture of 100 before it still
    // scores every item.
    f.push_back({"250 blobs", blobs(250, 48, 15, 0.05f, 6), std::nullopt, 15});
    f.push_back({"250 uniform", uniform(250, 48, 7), std::nullopt, 15});
    f.push_back({"100 uniform", uniform(100, 32, 8), std::nullopt, 5});
    std::vector<km::Item> same;
    // Each cosine ties, so all twelve items get label 0. The other clusters stay empty, no k earns
    // a rating, and the first one, 3, is kept.
    for (int i = 0; i < 12; ++i) same.push_back({i, {0.6f, 0.8f, 0.0f}});
    f.push_back({"identical", same, std::nullopt, 5});
    // Two groups of exact copies: equal distances everywhere, ties decide.
    std::vector<km::Item> twins;
    for (int i = 0; i < 18; ++i) twins.push_back({i, i % 2 ? std::vector<float>{1, 0, 0} : std::vector<float>{0, 1, 0}});
    f.push_back({"twin groups", twins, std::nullopt, 5});
    // Weights: dominant members, and a whole blob weighing nothing.
    auto weighted = blobs(60, 24, 4, 0.15f, 9);
    std::map<int64_t, float> w;
    // The multiple of 7 is tested first, so index 21 weighs 5 and not 3.
    for (size_t i = 0; i < weighted.size(); ++i) w[weighted[i].id] = i % 7 == 0 ? 5.0f : (i % 3 == 0 ? 3.0f : 1.0f);
    f.push_back({"dominant weights", weighted, w, 5});
    std::map<int64_t, float> zero;
    // Every item weighs 0, so each updated centroid is the zero vector, and its cosine with
    // anything is 0.
    for (const auto& it : weighted) zero[it.id] = 0.0f;
    f.push_back({"zero weights", weighted, zero, 5});
    // NaN and infinity in the input stay deterministic.
    auto poisoned = blobs(40, 8, 3, 0.1f, 10);
    poisoned[5].vector[2] = std::numeric_limits<float>::quiet_NaN();
    poisoned[17].vector[0] = std::numeric_limits<float>::infinity();
    f.push_back({"nan and infinity", poisoned, std::nullopt, 5});
    return f;
}

// Comparing bits tells 0.0 from -0.0, which == would not. All NaNs map to one pattern, because
// their sign and payload carry no meaning here.
uint32_t bits(float v) { return std::isnan(v) ? 0x7fc00000u : std::bit_cast<uint32_t>(v); }

TEST(KMeansOracle, EngineEqualsThePlainDefinitionOnEveryPoolSize) {
    clustering::WorkerPool single(1);
    // hardware_concurrency may return 0, and the lower bound of 2 makes sure this pool really has
    // several threads.
    clustering::WorkerPool all(std::max(2u, std::thread::hardware_concurrency()));
    for (const auto& fx : fixtures()) {
        SCOPED_TRACE(fx.name);
        const size_t n = fx.items.size();
        // Each k's labels and silhouette.
        for (uint32_t k = 0; k <= 6 && n > 0; ++k) {
            auto labels = km::run_kmeans_for_k(fx.items, k, fx.weights);
            // A mismatch ends the test here, since silhouettes of differing labels would say
            // nothing more.
            ASSERT_EQ(labels, oracle::run_kmeans_for_k(fx.items, k, fx.weights)) << "k=" << k;
            EXPECT_EQ(bits(km::calculate_silhouette_score(fx.items, labels, k)), bits(oracle::silhouette(fx.items, labels, k)))
                << "k=" << k;
        }
        const auto want = oracle::search(fx.items, fx.weights, fx.max_k);
        // The expected result is computed once and both pools are held to it, so a result that
        // depends on the number of threads fails on at least one.
        for (auto* pool : {&single, &all}) {
            auto got = km::find_optimal_k_and_cluster_with_max_k(fx.items, fx.weights, fx.max_k, *pool);
            ASSERT_TRUE(got.ok()) << got.error();
            // Sizes are asserted before the loop because it indexes both lists together.
            ASSERT_EQ(got->clusters.size(), want.result.clusters.size()) << pool->threads() << " threads";
            for (size_t i = 0; i < got->clusters.size(); ++i) {
                EXPECT_EQ(got->clusters[i].label, want.result.clusters[i].label);
                EXPECT_EQ(got->clusters[i].members, want.result.clusters[i].members);
            }
            EXPECT_EQ(got->noise, want.result.noise);
        }
    }
}

TEST(KMeansOracle, SilhouetteSampleAndSearchRange) {
    auto s = km::silhouette_sample(250);
    ASSERT_EQ(s.size(), 100u);
    // The step for 250 items is 2.5, truncated: 0, 2.5, 5, 7.5 and 10 become 0, 2, 5, 7 and 10.
    // The last index is 99 * 2.5 = 247.5, so 247.
    EXPECT_EQ((std::vector<size_t>(s.begin(), s.begin() + 5)), (std::vector<size_t>{0, 2, 5, 7, 10}));
    EXPECT_EQ(s.back(), 247u);
    EXPECT_EQ(km::silhouette_sample(100).size(), 100u);
    // Just past the limit the step is 1.01, and 99 * 1.01 = 99.99 truncates to 99, still inside
    // the input.
    EXPECT_EQ(km::silhouette_sample(101)[99], 99u);
    EXPECT_TRUE(km::silhouette_sample(0).empty());
    // The blobs are found: fifteen directions, fifteen clusters.
    auto items = blobs(250, 48, 15, 0.02f, 11);
    auto r = km::find_optimal_k_and_cluster_with_max_k(items, std::nullopt, 15);
    ASSERT_TRUE(r.ok());
    // The bound is looser than fifteen: the search may settle on a smaller k, and groups of one or
    // two items count as noise.
    EXPECT_GE(r->clusters.size(), 12u);
}

}  // namespace
