/*
 * Groups vectors by density and reports the clusters along with the parameters that produced them.
 * The entry point checks sizes and overrides, derives a minimum cluster size from the data, and
 * calls hdbscan_labels, which goes from core distances to a spanning tree, a merge tree, a
 * condensed tree and at last a flat choice of clusters. Points left as noise are then compared
 * with cluster centroids computed before any point moves, so the order of the noise points does
 * not affect where each one goes. Points are handled by input index throughout; clip ids return
 * only when the outcome is filled.
 */
#include "clustering/hdbscan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "clustering/kmeans.h"
#include "clustering/params.h"
#include "config/json_read.h"
#include "logging/logging.h"
#include "numeric/dot.h"
#include "util/json_util.h"

namespace clustering::hdbscan {

namespace {

constexpr std::string_view kTarget = "farrowlune::clustering::hdbscan";

// Cosine distances of one point to all, at lane speed, with the plain
// rules (distance 1 where a norm product is below 1e-9).
class Distances {
public:
    // Keeps a reference to the vectors, which must outlive this object. The lane width comes from
    // the first vector, so all must have the same length.
    explicit Distances(const std::vector<std::vector<float>>& v) : m_v(v), m_blocks(v.empty() ? 0 : v[0].size(), v.size()) {
        m_norms.reserve(v.size());
        for (size_t i = 0; i < v.size(); ++i) {
            m_blocks.set(i, v[i]);
            m_norms.push_back(numeric::norm(v[i].data(), v[i].size()));
        }
    }
    void row(size_t i, std::vector<float>& out) const {
        out.resize(m_v.size());
        // Dot products land in out first and are turned into distances in place below.
        m_blocks.dot_all(m_v[i].data(), out.data());
        for (size_t j = 0; j < out.size(); ++j) {
            const float denom = m_norms[i] * m_norms[j];
            out[j] = denom < 1e-9f ? 1.0f : 1.0f - out[j] / denom;
        }
    }

private:
    const std::vector<std::vector<float>>& m_v;
    numeric::LaneBlocks m_blocks;
    std::vector<float> m_norms;
};

// The defaults describe a leaf: a negative left marks a single point of size 1. For a merge, dist
// is the edge weight at which its two sides joined.
struct Node {
    int left = -1, right = -1;
    double dist = 0.0;
    size_t size = 1;
};

// Collects the points under a node with an explicit stack, since a merge tree can be a chain
// almost n deep and recursion would go as far. The right side is pushed first so that the left
// comes out first.
void leaves(const std::vector<Node>& nodes, int node, std::vector<int>& out) {
    std::vector<int> stack = {node};
    while (!stack.empty()) {
        int x = stack.back();
        stack.pop_back();
        if (nodes[static_cast<size_t>(x)].left < 0) {
            out.push_back(x);
        } else {
            stack.push_back(nodes[static_cast<size_t>(x)].right);
            stack.push_back(nodes[static_cast<size_t>(x)].left);
        }
    }
}

int find(std::vector<int>& parent, int x) {
    while (parent[static_cast<size_t>(x)] != x) {
        // Path halving: each visited entry skips to its grandparent, which keeps later lookups
        // short.
        parent[static_cast<size_t>(x)] = parent[static_cast<size_t>(parent[static_cast<size_t>(x)])];
        x = parent[static_cast<size_t>(x)];
    }
    return x;
}

// An unset factor passes. The finite test rejects NaN and infinity; 0 is refused and 1 accepted.
std::optional<std::string> check_factor(const std::optional<float>& f, const char* key) {
    if (f && !(std::isfinite(*f) && *f > 0.0f && *f <= 1.0f)) return std::string("invalid override `") + key + "`: expected a number in (0, 1]";
    return std::nullopt;
}

}  // namespace

void from_json(const nlohmann::json& j, ClusteringDebugOverrides& o) {
    using namespace config::detail;
    read_record(j, "ClusteringDebugOverrides", [&] {
        // Factors, threshold and gap are narrowed to float, while alpha stays a double. The ranges
        // of factors, sample counts and alpha are checked later, when clustering starts.
        auto f32 = [](const std::string& key, const nlohmann::json& v) { return static_cast<float>(read_float(key, v)); };
        auto u64 = [](const std::string& key, const nlohmann::json& v) { return read_int<uint64_t>(key, v, "u64"); };
        o.min_cluster_size_factor_small = optional(j, "minClusterSizeFactorSmall", f32);
        o.min_cluster_size_factor_large = optional(j, "minClusterSizeFactorLarge", f32);
        o.min_samples_small = optional(j, "minSamplesSmall", u64);
        o.min_samples_large = optional(j, "minSamplesLarge", u64);
        o.alpha = optional(j, "alpha", read_float);
        o.noise_assign_threshold = optional(j, "noiseAssignThreshold", f32);
        o.noise_assign_gap = optional(j, "noiseAssignGap", f32);
    });
}

// The ordered type keeps keys in insertion order, so the order of these statements is the output
// order. Unset optional values are left out, not written as null.
nlohmann::ordered_json to_json(const ClusteringDebugParams& p) {
    nlohmann::ordered_json j;
    j["n"] = p.n;
    j["minClusterSize"] = p.min_cluster_size;
    j["minSamples"] = p.min_samples;
    j["alpha"] = p.alpha;
    j["noiseAssignThreshold"] = util::json_f32(p.noise_assign_threshold);
    j["noiseAssignGap"] = util::json_f32(p.noise_assign_gap);
    if (p.diversity) j["diversity"] = util::json_f32(*p.diversity);
    if (p.mean_cosine_to_centroid) j["meanCosineToCentroid"] = util::json_f32(*p.mean_cosine_to_centroid);
    if (p.min_cluster_size_factor) j["minClusterSizeFactor"] = util::json_f32(*p.min_cluster_size_factor);
    if (p.min_cluster_size_factor_min) j["minClusterSizeFactorMin"] = util::json_f32(*p.min_cluster_size_factor_min);
    if (p.min_cluster_size_factor_max) j["minClusterSizeFactorMax"] = util::json_f32(*p.min_cluster_size_factor_max);
    return j;
}

std::vector<int32_t> hdbscan_labels(const std::vector<std::vector<float>>& vectors, size_t min_cluster_size, size_t min_samples,
                                    double alpha) {
    const size_t n = vectors.size();
    std::vector<int32_t> labels(n, -1);
    // With fewer than two points there is no distance to measure, and the clamp below would get an
    // upper bound under its lower one.
    if (n < 2) return labels;
    // A cluster needs at least two points, whatever the caller asks for.
    const size_t m = std::max<size_t>(min_cluster_size, 2);
    // Each point has just n - 1 others: with 10 points, a request for 50 becomes 9.
    const size_t k = std::clamp<size_t>(min_samples, 1, n - 1);
    const Distances dist(vectors);
    std::vector<float> row;

    // Core distances: the k-th nearest other point.
    std::vector<double> core(n);
    std::vector<float> others;
    for (size_t i = 0; i < n; ++i) {
        dist.row(i, row);
        others.clear();
        // The point itself is left out; its own near-zero distance would otherwise count as its
        // nearest neighbour.
        for (size_t j = 0; j < n; ++j)
            if (j != i) others.push_back(row[j]);
        // Only the k-th smallest value is needed, so a partial selection replaces a full sort. The
        // index is k - 1: k = 1 picks the nearest other point.
        std::nth_element(others.begin(), others.begin() + static_cast<ptrdiff_t>(k - 1), others.end());
        core[i] = others[k - 1];
    }

    // Prim's tree over the mutual reachability distances.
    struct Edge {
        int a, b;
        double w;
    };
    std::vector<Edge> edges;
    std::vector<char> in_tree(n, 0);
    // For each point outside the tree, best holds the cheapest link into the tree found so far and
    // from its end inside. Only the row of the point just added can improve them, so one row at a
    // time is enough.
    std::vector<double> best(n, std::numeric_limits<double>::infinity());
    std::vector<int> from(n, -1);
    size_t cur = 0;
    in_tree[0] = 1;
    for (size_t step = 1; step < n; ++step) {
        dist.row(cur, row);
        for (size_t j = 0; j < n; ++j) {
            if (in_tree[j]) continue;
            // With cores 0.2 and 0.5 and a distance of 0.3, alpha 1 gives 0.5, the larger core;
            // alpha 0.5 turns the distance into 0.6, which then wins.
            const double mr = std::max({core[cur], core[j], static_cast<double>(row[j]) / alpha});
            if (mr < best[j]) {
                best[j] = mr;
                from[j] = static_cast<int>(cur);
            }
        }
        // n stands for "none yet". On equal links the lowest index wins, which keeps the tree
        // repeatable.
        size_t next = n;
        for (size_t j = 0; j < n; ++j)
            if (!in_tree[j] && (next == n || best[j] < best[next])) next = j;
        edges.push_back({from[next], static_cast<int>(next), best[next]});
        in_tree[next] = 1;
        cur = next;
    }
    // Merging must run from the closest pair outwards, so the edges are sorted ascending; the
    // stable sort preserves Prim's order among equals.
    std::stable_sort(edges.begin(), edges.end(), [](const Edge& x, const Edge& y) { return x.w < y.w; });

    // The single-linkage tree: leaves 0..n-1, merges n..2n-2.
    std::vector<Node> nodes(n);
    // parent is a union-find over points, while top maps each set's root to the tree node that now
    // stands for the whole set.
    std::vector<int> parent(n), top(n);
    std::iota(parent.begin(), parent.end(), 0);
    std::iota(top.begin(), top.end(), 0);
    // Example with three points and edges 0-1 at 0.1 and 1-2 at 0.4: the first makes node 3 from
    // leaves 0 and 1, the second makes node 4 from nodes 3 and 2, with size 3. The last node is
    // the root of the tree.
    for (const Edge& e : edges) {
        const int ra = find(parent, e.a), rb = find(parent, e.b);
        Node merged;
        merged.left = top[static_cast<size_t>(ra)];
        merged.right = top[static_cast<size_t>(rb)];
        merged.dist = e.w;
        merged.size = nodes[static_cast<size_t>(merged.left)].size + nodes[static_cast<size_t>(merged.right)].size;
        nodes.push_back(merged);
        // The left root survives as the root of the joined set, so only its top entry needs
        // updating.
        parent[static_cast<size_t>(rb)] = ra;
        top[static_cast<size_t>(ra)] = static_cast<int>(nodes.size() - 1);
    }

    // The condensed tree: clusters of at least m points, the others falling out.
    struct Condensed {
        int parent = -1;
        double birth = 0.0;
        double stability = 0.0;
        std::vector<int> children;
    };
    std::vector<Condensed> clusters(1);
    // The deepest cluster each point belonged to before it dropped out.
    std::vector<int> last_cluster(n, 0);
    std::vector<int> fallen;
    // Adds to c's stability how long these points stayed in it: three points leaving at lambda 5
    // from a cluster born at 2 add (5 - 2) * 3 = 9.
    auto fall_out = [&](int node, int c, double lambda) {
        fallen.clear();
        leaves(nodes, node, fallen);
        for (int p : fallen) last_cluster[static_cast<size_t>(p)] = c;
        clusters[static_cast<size_t>(c)].stability += (lambda - clusters[static_cast<size_t>(c)].birth) * static_cast<double>(fallen.size());
    };
    // Each entry pairs a merge node with the condensed cluster it belongs to, starting with the
    // whole tree in the root.
    std::vector<std::pair<int, int>> stack = {{static_cast<int>(nodes.size() - 1), 0}};
    while (!stack.empty()) {
        auto [node, c] = stack.back();
        stack.pop_back();
        const Node& nd = nodes[static_cast<size_t>(node)];
        if (nd.left < 0) {
            fall_out(node, c, std::numeric_limits<double>::max());
            continue;
        }
        // Lambda grows as distance shrinks: 0.25 gives 4. The floor caps it at 1e12 for identical
        // points, and also covers a distance that rounding has pushed slightly below zero.
        const double lambda = 1.0 / std::max(nd.dist, 1e-12);
        const size_t sl = nodes[static_cast<size_t>(nd.left)].size, sr = nodes[static_cast<size_t>(nd.right)].size;
        // Only a split with two large enough sides makes new clusters. With m = 5, sizes 7 and 6
        // end c and start two children; sizes 7 and 2 drop the two points, and c lives on in the
        // seven.
        if (sl >= m && sr >= m) {
            clusters[static_cast<size_t>(c)].stability += (lambda - clusters[static_cast<size_t>(c)].birth) * static_cast<double>(sl + sr);
            for (int child : {nd.left, nd.right}) {
                // Appending can move the array, so clusters are reached by index here and not
                // through a held reference.
                clusters.push_back({c, lambda, 0.0, {}});
                const int id = static_cast<int>(clusters.size() - 1);
                clusters[static_cast<size_t>(c)].children.push_back(id);
                stack.push_back({child, id});
            }
        } else if (sl >= m) {
            fall_out(nd.right, c, lambda);
            stack.push_back({nd.left, c});
        } else if (sr >= m) {
            fall_out(nd.left, c, lambda);
            stack.push_back({nd.right, c});
        } else {
            // Neither side is large enough, so c ends here and all its remaining points leave at
            // this lambda.
            fall_out(nd.left, c, lambda);
            fall_out(nd.right, c, lambda);
        }
    }

    // Excess of mass, bottom-up; the root (all points) is never chosen.
    std::vector<char> selected(clusters.size(), 0);
    std::vector<double> mass(clusters.size(), 0.0);
    // Going down through the indices visits children before their parent. Stopping at 1 leaves the
    // root out, so data that never splits into two large enough groups ends up entirely as noise.
    for (size_t c = clusters.size() - 1; c >= 1; --c) {
        double below = 0.0;
        for (int child : clusters[c].children) below += mass[static_cast<size_t>(child)];
        // A cluster of stability 3 with children of mass 2 and 2 gives way to them (4 > 3); with 1
        // and 1.5 it is chosen instead. A tie goes to the parent.
        if (!clusters[c].children.empty() && below > clusters[c].stability) {
            mass[c] = below;
        } else {
            mass[c] = clusters[c].stability;
            selected[c] = 1;
            std::vector<int> down(clusters[c].children.begin(), clusters[c].children.end());
            // The whole subtree is cleared, not just the direct children, because a deeper cluster
            // may have been selected earlier. This leaves at most one selected cluster on any path
            // to the root.
            while (!down.empty()) {
                int d = down.back();
                down.pop_back();
                selected[static_cast<size_t>(d)] = 0;
                down.insert(down.end(), clusters[static_cast<size_t>(d)].children.begin(), clusters[static_cast<size_t>(d)].children.end());
            }
        }
    }

    // Climbs from the cluster where a point dropped out to the first selected one. A point that
    // left above each selected cluster finds none and stays noise.
    std::vector<int> chosen(n, -1);
    for (size_t p = 0; p < n; ++p)
        for (int c = last_cluster[p]; c > 0; c = clusters[static_cast<size_t>(c)].parent)
            if (selected[static_cast<size_t>(c)]) {
                chosen[p] = c;
                break;
            }
    // Numbered by each cluster's first member.
    std::vector<int> number(clusters.size(), -1);
    int next_label = 0;
    for (size_t p = 0; p < n; ++p) {
        if (chosen[p] < 0) continue;
        int& num = number[static_cast<size_t>(chosen[p])];
        // Labels are handed out at first sight: chosen values 4, -1, 2, 4 give 0, -1, 1, 0. They
        // run without gaps, which the caller uses to size its member lists.
        if (num < 0) num = next_label++;
        labels[p] = num;
    }
    return labels;
}

util::Result<DebugOutcome> debug_cluster_embeddings_with_noise_assignment(const std::vector<IdVector>& items,
                                                                          const std::optional<ClusteringDebugOverrides>& overrides) {
    const ClusteringDebugOverrides o = overrides.value_or(ClusteringDebugOverrides{});
    const size_t n = items.size();
    // Done before anything else, since the distance code takes its width from the first vector.
    for (size_t i = 0; i < n; ++i)
        if (items[i].second.size() != kDimension)
            return util::err("Embedding dimension mismatch at index " + std::to_string(i) + ": expected " + std::to_string(kDimension) +
                             ", got " + std::to_string(items[i].second.size()) + " (clip_id=" + std::to_string(items[i].first) + ")");
    if (auto e = check_factor(o.min_cluster_size_factor_small, "minClusterSizeFactorSmall")) return util::err(*e);
    if (auto e = check_factor(o.min_cluster_size_factor_large, "minClusterSizeFactorLarge")) return util::err(*e);
    // Both keys are checked whichever one n selects: with 50 items, minSamplesLarge = 60 is
    // refused although only the small value would be used. Below two items, no override of either
    // is accepted.
    for (auto [v, key] : {std::pair{o.min_samples_small, "minSamplesSmall"}, std::pair{o.min_samples_large, "minSamplesLarge"}})
        if (v && (*v < 1 || n < 2 || *v > n - 1))
            return util::err(std::string("invalid override `") + key + "`: expected 1 to " + std::to_string(n > 0 ? n - 1 : 0));
    if (o.alpha && !(std::isfinite(*o.alpha) && *o.alpha > 0.0)) return util::err("invalid override `alpha`: expected a number above 0");

    DebugOutcome out;
    ClusteringDebugParams& p = out.params;
    p.n = n;
    p.alpha = o.alpha.value_or(1.0);
    p.noise_assign_threshold = o.noise_assign_threshold.value_or(0.85f);
    p.noise_assign_gap = o.noise_assign_gap.value_or(0.002f);
    const float factor_small = o.min_cluster_size_factor_small.value_or(0.12f);
    const float factor_large = o.min_cluster_size_factor_large.value_or(0.02f);
    const uint64_t samples_small = o.min_samples_small && *o.min_samples_small > 1 ? *o.min_samples_small : 1;
    const uint64_t samples_large = o.min_samples_large ? std::max<uint64_t>(*o.min_samples_large, 1) : 2;
    uint64_t samples = n < 100 ? samples_small : samples_large;
    if (n >= 2) samples = std::min<uint64_t>(samples, n - 1);
    p.min_samples = samples;

    std::vector<std::vector<float>> vectors;
    std::vector<const std::vector<float>*> slices;
    vectors.reserve(n);
    for (const auto& it : items) vectors.push_back(it.second);
    for (const auto& v : vectors) slices.push_back(&v);
    // The names refer to data size, not to the factor's value: by default the large-data factor
    // 0.02 is the lower bound and the small-data factor 0.12 the upper, hence this argument order.
    const DiversityResult d = compute_min_cluster_size_from_diversity(n, slices, factor_large, factor_small);
    p.min_cluster_size = d.min_cluster_size;
    p.diversity = d.diversity;
    p.mean_cosine_to_centroid = d.mean_cosine_to_centroid;
    p.min_cluster_size_factor = d.min_cluster_size_factor;
    p.min_cluster_size_factor_min = factor_large;
    p.min_cluster_size_factor_max = factor_small;
    char alpha_text[32];
    // %g writes alpha 1 as "1", where std::to_string would give "1.000000".
    std::snprintf(alpha_text, sizeof alpha_text, "%g", p.alpha);
    logging::debug(kTarget, "🎯 HDBSCAN params (debug override): n=" + std::to_string(n) + ", min_cluster_size=" +
                                std::to_string(p.min_cluster_size) + ", min_samples=" + std::to_string(p.min_samples) +
                                ", alpha=" + alpha_text);

    const std::vector<int32_t> labels = hdbscan_labels(vectors, static_cast<size_t>(p.min_cluster_size), samples, p.alpha);
    int32_t count = 0;
    // Highest label plus one is the cluster count; if all points are noise it stays 0.
    for (int32_t l : labels) count = std::max(count, l + 1);
    std::vector<std::vector<size_t>> members(static_cast<size_t>(count));
    std::vector<size_t> noise;
    for (size_t i = 0; i < n; ++i) {
        if (labels[i] < 0) noise.push_back(i);
        else members[static_cast<size_t>(labels[i])].push_back(i);
    }
    std::vector<std::optional<std::vector<float>>> centroids;
    for (const auto& ms : members) {
        std::vector<const std::vector<float>*> vs;
        for (size_t i : ms) vs.push_back(&vectors[i]);
        centroids.push_back(compute_centroid_from_slices(vs));
    }
    size_t moved = 0, no_candidate = 0, by_threshold = 0, by_gap = 0;
    // Moved points are kept apart from the members, so they follow them in the output and leave
    // the centroids as they were.
    std::vector<std::vector<size_t>> added(members.size());
    std::vector<size_t> still_noise;
    for (size_t i : noise) {
        if (members.empty()) {
            ++no_candidate;
            still_noise.push_back(i);
            continue;
        }
        float best = -std::numeric_limits<float>::infinity(), second = -std::numeric_limits<float>::infinity();
        size_t best_c = 0;
        for (size_t c = 0; c < centroids.size(); ++c) {
            // Turns the distance back into a similarity. A cluster without a centroid counts as 0.
            const float sim = centroids[c] ? 1.0f - kmeans::cosine_distance(vectors[i], *centroids[c]) : 0.0f;
            if (sim > best) {
                second = best;
                best = sim;
                best_c = c;
            } else if (sim > second) {
                second = sim;
            }
        }
        // Written as a negated >= so that a NaN similarity also leaves the point as noise.
        if (!(best >= p.noise_assign_threshold)) {
            ++by_threshold;
            still_noise.push_back(i);
        } else if (members.size() >= 2 && !(best - second >= p.noise_assign_gap)) {
            ++by_gap;
            still_noise.push_back(i);
        } else {
            added[best_c].push_back(i);
            ++moved;
        }
    }
    // The three blocked counts and moved add up to total_noise. missing_embedding is a constant
    // because every item carries a vector whose length was checked above.
    logging::info(kTarget, "🧪 Noise assignment stats: total_noise=" + std::to_string(noise.size()) + ", moved=" + std::to_string(moved) +
                               ", missing_embedding=0, no_candidate_cluster=" + std::to_string(no_candidate) +
                               ", blocked_by_threshold=" + std::to_string(by_threshold) + ", blocked_by_gap=" + std::to_string(by_gap));
    // Within a cluster, the original members come first in input order, then the moved points in
    // input order.
    for (size_t c = 0; c < members.size(); ++c) {
        std::vector<int64_t> ids;
        for (size_t i : members[c]) ids.push_back(items[i].first);
        for (size_t i : added[c]) ids.push_back(items[i].first);
        out.clusters.emplace_back(static_cast<uint32_t>(c), std::move(ids));
    }
    for (size_t i : still_noise) out.noise.push_back(items[i].first);
    return out;
}

}  // namespace clustering::hdbscan
