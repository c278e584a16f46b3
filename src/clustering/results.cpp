/*
 * Scores items, weighs and orders clusters, and builds the pieces of a result that need only data
 * in memory. Scores from the interest profile feed the score sort, which replaces cluster weights
 * by mean scores; the signal-weight variant changes weights only and keeps the order. The fallback
 * and the representative text both rest on the shared centroid functions, while child clustering
 * hands its input to the k-means search. Nothing is kept between calls.
 */
#include "clustering/results.h"

#include <algorithm>
#include <cmath>

#include "clustering/kmeans.h"
#include "clustering/params.h"
#include "logging/logging.h"
#include "scoring/scoring.h"

namespace clustering {

namespace {

constexpr std::string_view kTarget = "farrowlune::clustering";

// An id without a value adds the given default: values 0.9 and 0.6 and one absent id give 0.5 with
// default 0 and about 0.83 with default 1. An empty list gives 0 whatever the default.
float mean_of(const std::vector<int64_t>& ids, const std::map<int64_t, float>& values, float missing) {
    if (ids.empty()) return 0.0f;
    float sum = 0.0f;
    for (int64_t id : ids) {
        auto it = values.find(id);
        sum += it == values.end() ? missing : it->second;
    }
    return sum / static_cast<float>(ids.size());
}

// NaN compares false with everything, which would break the strict ordering std::stable_sort
// needs; only the comparison uses 0, the stored weight stays NaN.
float order_value(const std::optional<float>& v) { return !v || std::isnan(*v) ? 0.0f : *v; }

}  // namespace

std::map<int64_t, float> calculate_item_scores(const std::map<int64_t, std::vector<float>>& vectors,
                                               const std::vector<UserSignalsSegment>& segments) {
    std::map<int64_t, float> out;
    if (segments.empty()) return out;
    std::vector<scoring::InterestCentroid> centroids;
    centroids.reserve(segments.size());
    for (const auto& s : segments) centroids.push_back(scoring::InterestCentroid::from(s));
    for (const auto& [id, v] : vectors) out[id] = scoring::calculate_interest_score(v, centroids);
    return out;
}

void sort_clusters_by_score(std::vector<Cluster>& clusters, const std::map<int64_t, float>& scores) {
    for (auto& c : clusters) c.weight = mean_of(c.item_ids, scores, 0.0f);
    std::stable_sort(clusters.begin(), clusters.end(),
                     [](const Cluster& a, const Cluster& b) { return order_value(a.weight) > order_value(b.weight); });
}

void apply_weights_to_clusters(std::vector<Cluster>& clusters, const std::map<int64_t, float>& weights) {
    for (auto& c : clusters) {
        c.weight = mean_of(c.item_ids, weights, 1.0f);
        if (c.children) apply_weights_to_clusters(*c.children, weights);
    }
}

ClusteringResult build_fallback_result(const std::vector<IdVector>& items, const std::string& cluster_id,
                                       std::vector<int64_t> others, const std::optional<std::map<int64_t, float>>& weights,
                                       const Clock& now) {
    std::vector<const IdVector*> candidates;
    // Each item is looked up by a linear search, so that an id already in others is not placed
    // twice.
    for (const auto& item : items)
        if (std::find(others.begin(), others.end(), item.first) == others.end()) candidates.push_back(&item);
    ClusteringResult r;
    if (candidates.size() >= 3) {
        Cluster c;
        c.id = cluster_id;
        c.label = "Your Interests";
        c.emoji = "Sparkles";
        c.description = "Articles you've saved";
        std::vector<const Vector*> vectors;
        for (const IdVector* item : candidates) {
            c.item_ids.push_back(item->first);
            vectors.push_back(&item->second);
        }
        if (weights) {
            std::vector<std::pair<const Vector*, float>> weighted;
            for (const IdVector* item : candidates) {
                auto it = weights->find(item->first);
                weighted.emplace_back(&item->second, it == weights->end() ? 1.0f : it->second);
            }
            // Can come back empty, for mixed dimensions or weights that sum to about zero or less;
            // the cluster is then kept without a centroid or scoring context.
            c.centroid = compute_weighted_centroid_from_slices(weighted);
        } else {
            c.centroid = compute_centroid_from_slices(vectors);
        }
        // The members count evenly here even when the centroid is weighted.
        if (c.centroid) c.scoring_context = compute_scoring_context(*c.centroid, vectors);
        c.weight = 1.0f;
        r.clusters.push_back(std::move(c));
    } else {
        logging::debug(kTarget, "[Smart Analysis] build_fallback_result: Candidates count " +
                                    std::to_string(candidates.size()) + " < 3. Moving all to others.");
        // The caller's ids stay in front and the candidates follow in item order.
        for (const IdVector* item : candidates) others.push_back(item->first);
    }
    r.others = std::move(others);
    r.created_at = logging::rfc3339(now());
    return r;
}

util::Result<ChildClusters> perform_child_clustering(const std::vector<IdVector>& pairs) {
    ChildClusters out;
    // Too few pairs give an empty result, with noise empty too, so the ids do not come back to the
    // caller.
    if (pairs.size() < 30) return out;
    std::vector<kmeans::Item> items;
    items.reserve(pairs.size());
    for (const auto& [id, v] : pairs) items.push_back({id, v});
    auto found = kmeans::find_optimal_k_and_cluster_with_max_k(items, std::nullopt, 15);
    if (!found.ok()) return util::err(found.error());
    for (auto& c : found->clusters) out.clusters.emplace_back(c.label, std::move(c.members));
    out.noise = std::move(found->noise);
    return out;
}

std::string build_representative_text_from_snapshot(const ClusteringSnapshot& snapshot,
                                                    const std::vector<int64_t>& member_ids) {
    // A member without a vector is dropped here even if it has a text.
    std::vector<std::pair<int64_t, const Vector*>> members;
    for (int64_t id : member_ids) {
        auto it = snapshot.embeddings_by_id.find(id);
        if (it != snapshot.embeddings_by_id.end()) members.emplace_back(id, &it->second);
    }
    if (members.empty()) return "";
    std::vector<const Vector*> vectors;
    for (const auto& m : members) vectors.push_back(m.second);
    const std::optional<Vector> centroid = compute_centroid_from_slices(vectors);
    // Without a centroid, as with mixed dimensions, the values stay 0 and the stable sort leaves
    // member order.
    std::vector<float> closeness(members.size(), 0.0f);
    if (centroid)
        for (size_t i = 0; i < members.size(); ++i) {
            float sim = 1.0f - kmeans::cosine_distance(*members[i].second, *centroid);
            closeness[i] = std::isnan(sim) ? 0.0f : sim;
        }
    std::vector<size_t> order(members.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return closeness[a] > closeness[b]; });
    std::string out;
    size_t written = 0;
    for (size_t i : order) {
        auto t = snapshot.texts.find(members[i].first);
        // A member without a text does not use up one of the three places: nearest A, B, C, D with
        // B textless gives A, C, D.
        if (t == snapshot.texts.end() || t->second.empty()) continue;
        if (written) out += "\n";
        out += "- " + t->second;
        if (++written == 3) break;
    }
    return out;
}

}  // namespace clustering
