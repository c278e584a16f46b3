/*
 * Clusters items by cosine for each k in a small range and keeps the labelling with the best
 * silhouette, as a reference to compare the engine with. The search passes each k's labels from
 * the k-means run to the silhouette, then turns the winning labels into clusters and noise. A
 * label is an index into the centroids, one per item in input order, and no state outlives a call.
 * Float addition depends on order, so reordering any summing loop can change the last bits and
 * break the equality.
 */
#pragma once
// The k-means search written out plainly, step by step as its definition
// reads: every cosine recomputes both norms, the seeding takes each item's
// minimum over all centroids anew, each k computes its own silhouette, the
// candidates run one after another. Slow on purpose; the engine must equal
// it bit for bit. (With the one mend the engine has: a NaN rating orders
// as 0.0 in the choice of k.)

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "clustering/kmeans.h"

namespace oracle {

using clustering::kmeans::Item;
using clustering::kmeans::SearchResult;
using clustering::kmeans::Weights;

inline float in_order_dot(const std::vector<float>& a, const std::vector<float>& b) {
    float s = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) s = s + a[i] * b[i];
    return s;
}

// Unusable pairs (empty, of different length or nearly zero) score 0, which makes their distance
// 1. A NaN norm isn't caught by the comparison and carries through to the result.
inline float cosine(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || b.empty() || a.size() != b.size()) return 0.0f;
    float na = std::sqrt(in_order_dot(a, a));
    float nb = std::sqrt(in_order_dot(b, b));
    if (na * nb < 1e-9f) return 0.0f;
    return in_order_dot(a, b) / (na * nb);
}

inline float distance(const std::vector<float>& a, const std::vector<float>& b) { return 1.0f - cosine(a, b); }

inline std::vector<uint32_t> run_kmeans_for_k(const std::vector<Item>& items, uint32_t k, const Weights& weights) {
    const size_t n = items.size();
    if (n == 0) return {};
    if (k == 0) return std::vector<uint32_t>(n, 0);
    // There are never more centroids than items, so a k above n gives labels below n.
    const size_t m = std::min<size_t>(n, k);
    // Seeding uses no randomness: it starts from the first item and keeps adding the item farthest
    // from its nearest centroid.
    std::vector<std::vector<float>> centroids = {items[0].vector};
    while (centroids.size() < m) {
        size_t best = 0;
        float best_d = -std::numeric_limits<float>::infinity();
        for (size_t i = 0; i < n; ++i) {
            // fmin ignores a NaN operand when the other is a number, so NaN serves as "nothing
            // yet" and NaN distances are skipped. An item with only NaN distances stays NaN, fails
            // the comparison below and is not picked.
            float smallest = std::numeric_limits<float>::quiet_NaN();
            for (const auto& c : centroids) {
                float d = items[i].vector.empty() ? 1.0f : distance(items[i].vector, c);
                smallest = std::fmin(smallest, d);
            }
            // The strict comparison gives ties to the earliest item. If all items are identical,
            // item 0 is picked again and the centroids repeat.
            if (smallest > best_d) {
                best_d = smallest;
                best = i;
            }
        }
        centroids.push_back(items[best].vector);
    }
    std::vector<uint32_t> labels(n, 0);
    for (int it = 0; it < 100; ++it) {
        bool changed = false;
        for (size_t i = 0; i < n; ++i) {
            uint32_t best = 0;
            float best_s = -std::numeric_limits<float>::infinity();
            for (size_t j = 0; j < m; ++j) {
                float s = cosine(items[i].vector, centroids[j]);
                // Strict again, so the lowest centroid index wins a tie, and an item whose cosines
                // are all NaN gets label 0.
                if (s > best_s) {
                    best_s = s;
                    best = static_cast<uint32_t>(j);
                }
            }
            if (labels[i] != best) changed = true;
            labels[i] = best;
        }
        // Labels start at 0, so a first pass that puts every item in cluster 0 stops here with the
        // seeds untouched.
        if (!changed) break;
        for (size_t j = 0; j < m; ++j) {
            std::vector<size_t> members;
            for (size_t i = 0; i < n; ++i)
                if (labels[i] == j) members.push_back(i);
            // A cluster without members keeps its previous centroid and may win items back in a
            // later round.
            if (members.empty()) continue;
            std::vector<float> sum(items[members[0]].vector.size(), 0.0f);
            float total = 0.0f;
            for (size_t i : members) {
                float w = 1.0f;
                // An item without an entry weighs 1. Weights 3 and 1 on (1, 0) and (0, 1) give the
                // mean (0.75, 0.25), scaled to about (0.949, 0.316).
                if (weights && weights->count(items[i].id)) w = weights->at(items[i].id);
                for (size_t c = 0; c < sum.size() && c < items[i].vector.size(); ++c) sum[c] = sum[c] + w * items[i].vector[c];
                total = total + w;
            }
            // If the weights add up to 0 the sum is left undivided, and a zero sum also skips the
            // scaling below, so no NaN arises from 0 / 0.
            if (total > 0.0f)
                for (float& x : sum) x = x / total;
            float norm = std::sqrt(in_order_dot(sum, sum));
            if (norm > 1e-9f)
                for (float& x : sum) x = x / norm;
            centroids[j] = sum;
        }
    }
    return labels;
}

inline float silhouette(const std::vector<Item>& items, const std::vector<uint32_t>& labels, uint32_t k) {
    const size_t n = items.size();
    if (labels.size() != n || n < 2 || k < 2) return 0.0f;
    std::vector<size_t> sample;
    if (n <= 100) {
        for (size_t i = 0; i < n; ++i) sample.push_back(i);
    } else {
        // Evenly spaced indexes, truncated. For n = 250 the step is 2.5, so i = 3 gives 7. Only
        // the scored points are sampled; their distances run over all items.
        for (int i = 0; i < 100; ++i) sample.push_back(static_cast<size_t>(static_cast<float>(i) * (static_cast<float>(n) / 100.0f)));
    }
    float total = 0.0f;
    size_t counted = 0;
    for (size_t p : sample) {
        float a_sum = 0.0f;
        size_t a_count = 0;
        for (size_t i = 0; i < n; ++i)
            if (i != p && labels[i] == labels[p]) {
                a_sum = a_sum + distance(items[p].vector, items[i].vector);
                ++a_count;
            }
        // A point alone in its cluster is left out of the average altogether, not counted as 0.
        if (a_count == 0) continue;
        float a = a_sum / static_cast<float>(a_count);
        std::optional<float> b;
        for (uint32_t l = 0; l < k; ++l) {
            if (l == labels[p]) continue;
            float s = 0.0f;
            size_t c = 0;
            for (size_t i = 0; i < n; ++i)
                if (i != p && labels[i] == l) {
                    s = s + distance(items[p].vector, items[i].vector);
                    ++c;
                }
            if (c == 0) continue;
            float mean = s / static_cast<float>(c);
            if (!b || mean < *b) b = mean;
        }
        if (!b) continue;
        // With a = 0.1 and b = 0.4 the score is 0.3 / 0.4 = 0.75. The floor covers a = b = 0,
        // which scores 0.
        total = total + (*b - a) / std::max({a, *b, 1e-10f});
        ++counted;
    }
    return counted == 0 ? 0.0f : total / static_cast<float>(counted);
}

struct Outcome {
    uint32_t k = 0;
    SearchResult result;
};

inline Outcome search(const std::vector<Item>& items, const Weights& weights, uint32_t max_k) {
    const size_t n = items.size();
    if (n == 0) return {};
    const uint32_t min_k = static_cast<uint32_t>(std::min<size_t>(n, 3));
    // Each cluster needs three items, hence n / 3. With max_k 5, 12 items try k = 3 and 4, while 4
    // items try only k = 3, because the top is never below min_k.
    const uint32_t top = std::max<uint32_t>(min_k, static_cast<uint32_t>(std::min<size_t>({max_k, n, n / 3, 15})));
    uint32_t best_k = min_k;
    std::vector<uint32_t> best_labels;
    std::optional<float> best_rating;
    for (uint32_t k = min_k; k <= top; ++k) {
        auto labels = oracle::run_kmeans_for_k(items, k, weights);
        float s = oracle::silhouette(items, labels, k);
        bool valid = true;
        for (uint32_t l = 0; l < k; ++l)
            if (std::count(labels.begin(), labels.end(), l) < 3) valid = false;
        std::optional<float> rating = valid ? std::optional<float>(std::isnan(s) ? 0.0f : s) : std::nullopt;
        // The first k is taken even without a rating, so there is always a labelling to return. A
        // later k must be strictly better, so a tie keeps the smaller k.
        bool better = k == min_k || (rating && (!best_rating || *rating > *best_rating));
        if (better) {
            best_k = k;
            best_labels = labels;
            best_rating = rating;
        }
    }
    Outcome out;
    out.k = best_k;
    // The ordered map yields clusters by ascending label with members in input order. Groups of
    // one or two go to noise, also in label order.
    std::map<uint32_t, std::vector<int64_t>> groups;
    for (size_t i = 0; i < n; ++i) groups[best_labels[i]].push_back(items[i].id);
    for (auto& [label, ids] : groups) {
        if (ids.size() > 2) out.result.clusters.push_back({label, ids});
        else out.result.noise.insert(out.result.noise.end(), ids.begin(), ids.end());
    }
    return out;
}

}  // namespace oracle
