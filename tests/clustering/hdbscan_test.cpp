// The diagnostic density clustering: blobs and outliers, order-free
// partitions, refusals, and the command over a real library file.
#include "clustering/hdbscan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <tuple>

#include "clips/clip_fixture.h"
#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"

namespace {

namespace hd = clustering::hdbscan;
using nlohmann::json;

// Scales to length one. The input must not be all zeros, since the division has no guard and would
// yield NaN.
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
    // The generator's output sequence is fixed by the C++ standard, while the library's
    // distributions may differ between implementations, so the noise is built by hand. Dropping
    // eight bits leaves 24, which a float holds exactly, and the result lies in [-1, 1).
    std::mt19937 g(seed);
    auto noise = [&] { return (static_cast<float>(g() >> 8) / 16777216.0f - 0.5f) * 2.0f; };
    std::vector<std::vector<float>> out;
    for (size_t c = 0; c < centres + outliers; ++c) {
        std::vector<float> centre(d, 0.0f);
        if (c < centres) {
            // The blobs share a direction: nearer each other than any outlier.
            centre[d - 1] = 2.0f;
            // Two blob centres share the 2 on the last axis and differ in the 1, so their cosine
            // is 4 / 5 = 0.8 and their distance 0.2, before noise.
            centre[c % d] = 1.0f;
        } else {
            // The modulus d - 1 keeps outliers off the shared last axis. With 3 centres in 48
            // dimensions, outliers 3, 4 and 5 take axes 24, 31 and 38, at distance 1 from the
            // blobs before noise.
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

// Turns labels into a set of index sets, so two labelings compare equal whatever numbers the
// clusters carry. Negative labels are noise and are left out. For shuffled input, index_of maps
// each position back to its original index.
std::set<std::set<size_t>> partition(const std::vector<int32_t>& labels, const std::vector<size_t>& index_of = {}) {
    std::map<int32_t, std::set<size_t>> groups;
    for (size_t i = 0; i < labels.size(); ++i)
        if (labels[i] >= 0) groups[labels[i]].insert(index_of.empty() ? i : index_of[i]);
    std::set<std::set<size_t>> out;
    for (auto& [l, g] : groups) out.insert(g);
    return out;
}

// The same clustering written another way, for small inputs: the full
// distance matrix, Kruskal's tree over every pair, and the hierarchy found
// top-down by cutting the tree's heaviest edge of each point set.
namespace reference {

struct Tree {
    std::vector<std::tuple<double, size_t, size_t>> edges;  // the spanning tree
};

// Union-find over the given edges. Both ends of every edge must be in points, because looking up a
// missing key would add it to the parent map and corrupt the groups.
std::vector<std::set<size_t>> components(const std::set<size_t>& points, const std::vector<std::tuple<double, size_t, size_t>>& edges) {
    std::map<size_t, size_t> parent;
    for (size_t p : points) parent[p] = p;
    std::function<size_t(size_t)> root = [&](size_t x) { return parent[x] == x ? x : parent[x] = root(parent[x]); };
    for (auto& [w, a, b] : edges) parent[root(a)] = root(b);
    std::map<size_t, std::set<size_t>> groups;
    for (size_t p : points) groups[root(p)].insert(p);
    std::vector<std::set<size_t>> out;
    for (auto& [r, g] : groups) out.push_back(g);
    return out;
}

// A cluster in the hierarchy. The points are those it had at birth, including the ones that drop
// out later; children stay empty unless it splits into two parts that are both large enough.
struct Node {
    std::set<size_t> points;
    double stability = 0.0;
    std::vector<Node> children;
};

// Follows one cluster as the distance threshold falls, with lambda as one over distance. The edges
// must form a spanning tree of the points: then removing one always leaves exactly two components,
// which parts[0] and parts[1] rely on.
Node condense(std::set<size_t> points, double birth, std::vector<std::tuple<double, size_t, size_t>> edges, size_t m) {
    Node node{points, 0.0, {}};
    std::set<size_t> current = points;
    for (;;) {
        if (edges.empty()) return node;
        auto heaviest = std::max_element(edges.begin(), edges.end());
        // The floor keeps lambda finite for exact duplicates, whose distance is 0 and which would
        // otherwise divide by zero.
        const double lambda = 1.0 / std::max(std::get<0>(*heaviest), 1e-12);
        edges.erase(heaviest);
        auto parts = components(current, edges);
        const std::set<size_t>& a = parts[0];
        const std::set<size_t>& b = parts[1];
        auto inside = [&](const std::set<size_t>& s) {
            std::vector<std::tuple<double, size_t, size_t>> e;
            for (auto& t : edges)
                if (s.contains(std::get<1>(t))) e.push_back(t);
            return e;
        };
        // A true split: all current points leave at this lambda and both sides start as new
        // clusters there. For 24 points born at 0 and a heaviest edge of 0.5, lambda is 2 and the
        // stability grows by 48.
        if (a.size() >= m && b.size() >= m) {
            node.stability += (lambda - birth) * static_cast<double>(current.size());
            node.children.push_back(condense(a, lambda, inside(a), m));
            node.children.push_back(condense(b, lambda, inside(b), m));
            return node;
        }
        // Neither side is large enough, so the cluster ends here and its remaining points count up
        // to this lambda.
        if (a.size() < m && b.size() < m) {
            node.stability += (lambda - birth) * static_cast<double>(current.size());
            return node;
        }
        // Only the small side falls away, and the cluster lives on under the same node. With m =
        // 5, 10 points, birth 1 and lambda 4, keeping 8 adds (4 - 1) * 2 = 6 for the two that
        // leave.
        const std::set<size_t>& keep = a.size() >= m ? a : b;
        node.stability += (lambda - birth) * static_cast<double>(current.size() - keep.size());
        current = keep;
        edges = inside(keep);
    }
}

// Works from the leaves up, returning the best total stability of a subtree and the sets that
// reach it.
std::pair<double, std::vector<std::set<size_t>>> select(const Node& n) {
    if (n.children.empty()) return {n.stability, {n.points}};
    double below = 0.0;
    std::vector<std::set<size_t>> chosen;
    for (const auto& c : n.children) {
        auto [s, sets] = select(c);
        below += s;
        chosen.insert(chosen.end(), sets.begin(), sets.end());
    }
    // The children must win strictly, so a tie keeps the parent whole. Children of 3 and 4 replace
    // a parent of 6.5 but not one of 7.
    if (below > n.stability) return {below, chosen};
    return {n.stability, {n.points}};
}

// Needs k to be at most n - 1, since the k-th nearest other point is read without a check.
std::set<std::set<size_t>> clusters(const std::vector<std::vector<float>>& v, size_t m, size_t k, double alpha) {
    const size_t n = v.size();
    std::vector<std::vector<float>> d(n, std::vector<float>(n));
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            float dot = 0.0f, ni = 0.0f, nj = 0.0f;
            for (size_t c = 0; c < v[i].size(); ++c) {
                dot += v[i][c] * v[j][c];
                ni += v[i][c] * v[i][c];
                nj += v[j][c] * v[j][c];
            }
            const float denom = std::sqrt(ni) * std::sqrt(nj);
            // A vector of almost no length has no direction, so it gets distance 1 to everything
            // instead of a division by zero.
            d[i][j] = denom < 1e-9f ? 1.0f : 1.0f - dot / denom;
        }
    std::vector<double> core(n);
    for (size_t i = 0; i < n; ++i) {
        std::vector<float> others;
        for (size_t j = 0; j < n; ++j)
            if (j != i) others.push_back(d[i][j]);
        std::sort(others.begin(), others.end());
        // The point itself is not among the others, so k = 1 means the nearest neighbour.
        core[i] = others[k - 1];
    }
    std::vector<std::tuple<double, size_t, size_t>> pairs;
    // Mutual reachability: a pair is no closer than either point's core distance, and alpha scales
    // only the direct distance. Cores 0.1 and 0.3 with distance 0.6 and alpha 1.5 give max(0.1,
    // 0.3, 0.4) = 0.4.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) pairs.emplace_back(std::max({core[i], core[j], static_cast<double>(d[i][j]) / alpha}), i, j);
    // The tuples order by weight and then by indexes, so equal weights are taken in a fixed order.
    std::sort(pairs.begin(), pairs.end());
    std::vector<size_t> parent(n);
    std::iota(parent.begin(), parent.end(), size_t{0});
    std::function<size_t(size_t)> root = [&](size_t x) { return parent[x] == x ? x : parent[x] = root(parent[x]); };
    std::vector<std::tuple<double, size_t, size_t>> tree;
    for (auto& [w, a, b] : pairs)
        if (root(a) != root(b)) {
            parent[root(a)] = root(b);
            tree.emplace_back(w, a, b);
        }
    std::set<size_t> all;
    for (size_t i = 0; i < n; ++i) all.insert(i);
    // The size limit is raised to 2 so that a lone point never counts as a side of a split.
    // Selection then starts at the children of the top node: the set of all points is never a
    // candidate, and without a split the result is empty.
    Node top = condense(all, 0.0, tree, std::max<size_t>(m, 2));
    std::set<std::set<size_t>> out;
    for (const auto& c : top.children) {
        auto [s, sets] = select(c);
        out.insert(sets.begin(), sets.end());
    }
    return out;
}

}  // namespace reference

TEST(Hdbscan, EqualsABruteForceReferenceOnSmallInputs) {
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        // The draws give 2 to 4 blobs of 4 to 11 points, up to 3 outliers, m from 3 to 6 and k
        // from 1 to 3. The smallest input has 8 points, which leaves enough neighbours for the
        // reference's largest k.
        std::mt19937 g(seed);
        const size_t centres = 2 + g() % 3, per = 4 + g() % 8, outliers = g() % 4;
        const size_t m = 3 + g() % 4, k = 1 + g() % 3;
        // Every third seed uses an alpha other than 1, so the scaling is compared as well.
        const double alpha = seed % 3 == 0 ? 1.5 : 1.0;
        auto v = blobs(centres, per, outliers, 16, seed, 0.1f + 0.05f * static_cast<float>(seed % 4));
        EXPECT_EQ(partition(hd::hdbscan_labels(v, m, k, alpha)), reference::clusters(v, m, k, alpha)) << "seed " << seed;
    }
}

TEST(Hdbscan, BlobsAreClustersAndFarOutliersStayNoise) {
    auto v = blobs(3, 12, 3, 48, 1);
    auto labels = hd::hdbscan_labels(v, 5, 2, 1.0);
    auto parts = partition(labels);
    ASSERT_EQ(parts.size(), 3u);
    for (size_t c = 0; c < 3; ++c) {
        std::set<size_t> want;
        // The fixture writes blob after blob, so blob c holds indexes 12c to 12c + 11 and the
        // outliers follow from 36.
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
        // The permutation may differ between standard libraries, which does no harm: the test must
        // hold for any order.
        std::shuffle(order.begin(), order.end(), std::mt19937(seed * 31));
        std::vector<std::vector<float>> shuffled;
        for (size_t i : order) shuffled.push_back(v[i]);
        // Position i of the shuffled input holds v[order[i]], so order maps the labels back. Sets
        // are compared rather than labels because the numbering follows each cluster's first
        // member and changes with the order.
        EXPECT_EQ(partition(hd::hdbscan_labels(shuffled, 4, 2, 1.0), order), base) << seed;
        EXPECT_EQ(hd::hdbscan_labels(v, 4, 2, 1.0), hd::hdbscan_labels(v, 4, 2, 1.0)) << seed;
    }
}

TEST(Hdbscan, NoiseAssignmentAndRefusals) {
    std::vector<hd::IdVector> items;
    auto v = blobs(2, 15, 0, hd::kDimension, 3);
    // Ids start at 100, so the shortened vector at index 3 is reported below as clip 103.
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
    // A refusal must name the offending key in backticks. The sample counts probe the edge for 30
    // items, where each point has 29 others: 30 is refused here and 29 is accepted after the loop.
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
    // Clip ids are the vector index plus one. Each vector must have 384 floats, because the dim
    // column is written as a constant. A failed ASSERT leaves only this helper, not the test that
    // called it.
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
    // With no clips the reply still has its full shape: counts are zero, the override is echoed
    // and the other parameters show their defaults.
    EXPECT_EQ(c.call("debug_cluster_read_later_items", {{"overrides", {{"noiseAssignThreshold", 0.5}}}}),
              json::parse(R"({"ok":{"params":{"n":0,"minClusterSize":0,"minSamples":0,"alpha":1.0,"noiseAssignThreshold":0.5,)"
                          R"("noiseAssignGap":0.002},"parentClusterCount":0,"parentNoiseCount":0,"childClusterCount":0,"childNoiseCount":0,)"
                          R"("hierMinParentSizeForChildren":30,"hierChildFactorMin":0.015,"hierChildFactorMax":0.08,"hierChildMinSamples":1,)"
                          R"("hierChildAlpha":1.0,"clusterCount":0,"noiseCount":0,"clusters":[]}})"));
    // Two blobs of 15 and one of 40 in two loose halves: kept whole at the
    // top, split by its child run (whose root, all 40, cannot be chosen).
    auto a = blobs(2, 15, 0, hd::kDimension, 4, 0.01f);
    auto sub = blobs(2, 20, 0, hd::kDimension, 5, 0.1f);
    // Adding 3 on a common axis pulls the halves together and away from the first two blobs.
    // Leaving noise aside, the cosine between the halves goes from 0.8 to (0.8 + 9) / 10 = 0.98.
    for (auto& v : sub) v[200] += 3.0f, v = unit(v);
    a.insert(a.end(), sub.begin(), sub.end());
    store_read_later(lib, a);
    lib.exec("DELETE FROM clips WHERE id = 1");  // gone since: no title, no item
    auto first = c.call("debug_cluster_read_later_items", json::object());
    // Null overrides must act like absent ones, and the dumps are compared as text, so key order
    // and number formatting must match too.
    auto again = c.call("debug_cluster_read_later_items", {{"overrides", nullptr}});
    ASSERT_TRUE(first.contains("ok")) << first;
    EXPECT_EQ(first.dump(), again.dump());
    const json& r = first["ok"];
    // Of the 15 + 15 + 40 stored clips one was deleted, which leaves 69 and shrinks the first blob
    // to 14.
    EXPECT_EQ(r["params"]["n"], 69);
    EXPECT_EQ(r["parentClusterCount"], 3);
    int64_t sizes = 0;
    for (const auto& cl : r["clusters"]) {
        sizes += cl["size"].get<int64_t>();
        EXPECT_LE(cl["sampleTitles"].size(), 3u);
    }
    // Every remaining item is counted once, either in a cluster or as noise.
    EXPECT_EQ(sizes + r["noiseCount"].get<int64_t>(), 69);
    // The 40-member blob is split into its two halves; the 15s are kept.
    EXPECT_EQ(r["childClusterCount"], 2) << r.dump();
    // The two halves of 20 come first, sharing a parent, then the blobs of 15 and 14, which have
    // none. Only the blob of 40 exceeds the hierMinParentSizeForChildren of 30 seen in the empty
    // reply.
    ASSERT_EQ(r["clusters"].size(), 4u);
    EXPECT_EQ(r["clusters"][0]["parentId"], r["clusters"][1]["parentId"]);
    EXPECT_EQ(r["clusters"][0]["size"], 20);
    EXPECT_FALSE(r["clusters"][2].contains("parentId"));
    EXPECT_EQ(r["clusters"][0]["sampleTitles"].size(), 3u);
}

}  // namespace
