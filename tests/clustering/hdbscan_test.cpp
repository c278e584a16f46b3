// The diagnostic density clustering: blobs and outliers, order-free
// partitions, refusals, and the command over a real library file.
#include "clustering/hdbscan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "clips/clip_fixture.h"
#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"

namespace {

namespace hd = clustering::hdbscan;
using nlohmann::json;

std::vector<float> unit(std::vector<float> v) {
    float n = 0.0f;
    for (float x : v) n += x * x;
    n = std::sqrt(n);
    for (float& x : v) x /= n;
    return v;
}

// `per` points around each of `centres` directions in d dimensions, then
// `outliers` points each near a direction of its own.
std::vector<std::vector<float>> blobs(size_t centres, size_t per, size_t outliers, size_t d, uint32_t seed, float spread = 0.02f) {
    std::mt19937 g(seed);
    auto noise = [&] { return (static_cast<float>(g() >> 8) / 16777216.0f - 0.5f) * 2.0f; };
    std::vector<std::vector<float>> out;
    for (size_t c = 0; c < centres + outliers; ++c) {
        std::vector<float> centre(d, 0.0f);
        if (c < centres) {
            // The blobs share a direction: nearer each other than any outlier.
            centre[d - 1] = 2.0f;
            centre[c % d] = 1.0f;
        } else {
            centre[(c * 7 + 3) % (d - 1)] = 1.0f;
        }
        const size_t count = c < centres ? per : 1;
        for (size_t i = 0; i < count; ++i) {
            std::vector<float> v = centre;
            for (float& x : v) x += spread * noise();
            out.push_back(unit(v));
        }
    }
    return out;
}

std::set<std::set<size_t>> partition(const std::vector<int32_t>& labels, const std::vector<size_t>& index_of = {}) {
    std::map<int32_t, std::set<size_t>> groups;
    for (size_t i = 0; i < labels.size(); ++i)
        if (labels[i] >= 0) groups[labels[i]].insert(index_of.empty() ? i : index_of[i]);
    std::set<std::set<size_t>> out;
    for (auto& [l, g] : groups) out.insert(g);
    return out;
}

TEST(Hdbscan, BlobsAreClustersAndFarOutliersStayNoise) {
    auto v = blobs(3, 12, 3, 48, 1);
    auto labels = hd::hdbscan_labels(v, 5, 2, 1.0);
    auto parts = partition(labels);
    ASSERT_EQ(parts.size(), 3u);
    for (size_t c = 0; c < 3; ++c) {
        std::set<size_t> want;
        for (size_t i = 0; i < 12; ++i) want.insert(c * 12 + i);
        EXPECT_TRUE(parts.contains(want)) << c;
    }
    for (size_t i = 36; i < 39; ++i) EXPECT_EQ(labels[i], -1) << i;
    // Labels go by each cluster's first member.
    EXPECT_EQ(labels[0], 0);
    EXPECT_EQ(labels[12], 1);
    EXPECT_EQ(labels[24], 2);
    // Too few points, or one cluster of everything: no cluster at all.
    EXPECT_EQ(hd::hdbscan_labels({v[0]}, 2, 1, 1.0), std::vector<int32_t>{-1});
    auto one = blobs(1, 20, 0, 48, 2);
    auto single = hd::hdbscan_labels(one, 5, 2, 1.0);
    EXPECT_LE(partition(single).size(), 1u);
}

TEST(Hdbscan, ThePartitionDoesNotDependOnTheInputOrder) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        auto v = blobs(4, 9, 4, 24, seed, 0.15f);
        auto base = partition(hd::hdbscan_labels(v, 4, 2, 1.0));
        std::vector<size_t> order(v.size());
        std::iota(order.begin(), order.end(), size_t{0});
        std::shuffle(order.begin(), order.end(), std::mt19937(seed * 31));
        std::vector<std::vector<float>> shuffled;
        for (size_t i : order) shuffled.push_back(v[i]);
        EXPECT_EQ(partition(hd::hdbscan_labels(shuffled, 4, 2, 1.0), order), base) << seed;
        EXPECT_EQ(hd::hdbscan_labels(v, 4, 2, 1.0), hd::hdbscan_labels(v, 4, 2, 1.0)) << seed;
    }
}

TEST(Hdbscan, NoiseAssignmentAndRefusals) {
    std::vector<hd::IdVector> items;
    auto v = blobs(2, 15, 0, hd::kDimension, 3);
    for (size_t i = 0; i < v.size(); ++i) items.emplace_back(static_cast<int64_t>(100 + i), v[i]);
    auto r = hd::debug_cluster_embeddings_with_noise_assignment(items, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->clusters.size(), 2u);
    EXPECT_TRUE(r->noise.empty());
    EXPECT_EQ(r->params.n, 30u);
    EXPECT_EQ(r->params.min_samples, 1u);
    EXPECT_EQ(hd::to_json(r->params).begin().key(), "n");

    auto bad = items;
    bad[3].second.pop_back();
    auto mismatch = hd::debug_cluster_embeddings_with_noise_assignment(bad, std::nullopt);
    EXPECT_EQ(mismatch.error(), "Embedding dimension mismatch at index 3: expected 384, got 383 (clip_id=103)");

    struct Case {
        json overrides;
        std::string key;
    };
    for (const auto& c : std::vector<Case>{{{{"minClusterSizeFactorSmall", 0}}, "minClusterSizeFactorSmall"},
                                           {{{"minClusterSizeFactorLarge", 1.5}}, "minClusterSizeFactorLarge"},
                                           {{{"minSamplesSmall", 0}}, "minSamplesSmall"},
                                           {{{"minSamplesLarge", 30}}, "minSamplesLarge"},
                                           {{{"alpha", -1}}, "alpha"},
                                           {{{"alpha", 0}}, "alpha"}}) {
        auto o = c.overrides.get<hd::ClusteringDebugOverrides>();
        auto refused = hd::debug_cluster_embeddings_with_noise_assignment(items, o);
        ASSERT_FALSE(refused.ok()) << c.overrides;
        EXPECT_NE(refused.error().find("`" + c.key + "`"), std::string::npos) << refused.error();
    }
    auto fine = json{{"minSamplesSmall", 29}, {"alpha", 2.0}, {"noiseAssignThreshold", 0.5}}.get<hd::ClusteringDebugOverrides>();
    EXPECT_TRUE(hd::debug_cluster_embeddings_with_noise_assignment(items, fine).ok());
}

// Read Later clips with 384-float feature embeddings in a real library.
void store_read_later(clip_test::Library& lib, const std::vector<std::vector<float>>& vectors) {
    auto db = lib.state.lock();
    for (size_t i = 0; i < vectors.size(); ++i) {
        const int64_t id = static_cast<int64_t>(i + 1);
        ASSERT_TRUE(db->execute("INSERT INTO clips (id, url, title, created_at, updated_at, read_later_at) VALUES (?1, ?2, ?3, 1, 1, ?4)", id,
                                "https://a.example/" + std::to_string(id), "Clip " + std::to_string(id), 1000 + id)
                        .ok());
        ASSERT_TRUE(db->execute("INSERT INTO clip_embeddings (clip_id, model, dim, vector, updated_at) VALUES (?1, ?2, 384, ?3, 1)", id,
                                embeddings::FEATURE_MODEL_KEY, embeddings::serialize_f32_le(vectors[i]))
                        .ok());
    }
}

TEST(HdbscanCommand, AnEmptyListAndTheReplyRecord) {
    clip_test::Library lib;
    clip_test::Commands c(lib.state);
    EXPECT_EQ(c.call("debug_cluster_read_later_items", {{"overrides", {{"noiseAssignThreshold", 0.5}}}}),
              json::parse(R"({"ok":{"params":{"n":0,"minClusterSize":0,"minSamples":0,"alpha":1.0,"noiseAssignThreshold":0.5,)"
                          R"("noiseAssignGap":0.002},"parentClusterCount":0,"parentNoiseCount":0,"childClusterCount":0,"childNoiseCount":0,)"
                          R"("hierMinParentSizeForChildren":30,"hierChildFactorMin":0.015,"hierChildFactorMax":0.08,"hierChildMinSamples":1,)"
                          R"("hierChildAlpha":1.0,"clusterCount":0,"noiseCount":0,"clusters":[]}})"));
    // Two blobs of 15 and one of 40 in two loose halves: kept whole at the
    // top, split by its child run (whose root, all 40, cannot be chosen).
    auto a = blobs(2, 15, 0, hd::kDimension, 4, 0.01f);
    auto sub = blobs(2, 20, 0, hd::kDimension, 5, 0.1f);
    for (auto& v : sub) v[200] += 3.0f, v = unit(v);
    a.insert(a.end(), sub.begin(), sub.end());
    store_read_later(lib, a);
    lib.exec("DELETE FROM clips WHERE id = 1");  // gone since: no title, no item
    auto first = c.call("debug_cluster_read_later_items", json::object());
    auto again = c.call("debug_cluster_read_later_items", {{"overrides", nullptr}});
    ASSERT_TRUE(first.contains("ok")) << first;
    EXPECT_EQ(first.dump(), again.dump());
    const json& r = first["ok"];
    EXPECT_EQ(r["params"]["n"], 69);
    EXPECT_EQ(r["parentClusterCount"], 3);
    int64_t sizes = 0;
    for (const auto& cl : r["clusters"]) {
        sizes += cl["size"].get<int64_t>();
        EXPECT_LE(cl["sampleTitles"].size(), 3u);
    }
    EXPECT_EQ(sizes + r["noiseCount"].get<int64_t>(), 69);
    // The 40-member blob is split into its two halves; the 15s are kept.
    EXPECT_EQ(r["childClusterCount"], 2) << r.dump();
    ASSERT_EQ(r["clusters"].size(), 4u);
    EXPECT_EQ(r["clusters"][0]["parentId"], r["clusters"][1]["parentId"]);
    EXPECT_EQ(r["clusters"][0]["size"], 20);
    EXPECT_FALSE(r["clusters"][2].contains("parentId"));
    EXPECT_EQ(r["clusters"][0]["sampleTitles"].size(), 3u);
}

}  // namespace
