#include "clustering/kmeans.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>

#include "logging/logging.h"
#include "scoring/scoring.h"

namespace clustering::kmeans {

namespace {

constexpr std::string_view kTarget = "farrowlune::clustering::kmeans";

float cosine(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || b.empty() || a.size() != b.size()) return 0.0f;
    float na = std::sqrt(scoring::dot(a.data(), a.data(), a.size()));
    float nb = std::sqrt(scoring::dot(b.data(), b.data(), b.size()));
    float denom = na * nb;
    if (denom < 1e-9f) return 0.0f;
    return scoring::dot(a.data(), b.data(), a.size()) / denom;
}

std::string four(float v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(v));
    return buf;
}

}  // namespace

float cosine_distance(const std::vector<float>& a, const std::vector<float>& b) { return 1.0f - cosine(a, b); }

std::vector<uint32_t> run_kmeans_for_k(const std::vector<Item>& items, uint32_t k, const Weights& weights) {
    const size_t n = items.size();
    if (n == 0) return {};
    if (k == 0) return std::vector<uint32_t>(n, 0);
    const size_t m = std::min<size_t>(n, k);
    std::vector<std::vector<float>> centroids;
    centroids.push_back(items[0].vector);
    // Farthest point: each item's smallest distance to the centroids so far,
    // kept as a running minimum (the NaN-ignoring minimum is order-free).
    std::vector<float> nearest(n, std::numeric_limits<float>::quiet_NaN());
    while (centroids.size() < m) {
        const auto& last = centroids.back();
        for (size_t i = 0; i < n; ++i) {
            float d = items[i].vector.empty() ? 1.0f : cosine_distance(items[i].vector, last);
            nearest[i] = std::fmin(nearest[i], d);
        }
        size_t best = 0;
        float best_d = -std::numeric_limits<float>::infinity();
        for (size_t i = 0; i < n; ++i)
            if (nearest[i] > best_d) {
                best_d = nearest[i];
                best = i;
            }
        centroids.push_back(items[best].vector);
    }
    std::vector<uint32_t> labels(n, 0);
    auto weight_of = [&](int64_t id) {
        if (!weights) return 1.0f;
        auto it = weights->find(id);
        return it == weights->end() ? 1.0f : it->second;
    };
    for (int iteration = 0; iteration < 100; ++iteration) {
        bool changed = false;
        for (size_t i = 0; i < n; ++i) {
            uint32_t best = 0;
            float best_sim = -std::numeric_limits<float>::infinity();
            for (size_t j = 0; j < centroids.size(); ++j) {
                float s = cosine(items[i].vector, centroids[j]);
                if (s > best_sim) {
                    best_sim = s;
                    best = static_cast<uint32_t>(j);
                }
            }
            if (labels[i] != best) changed = true;
            labels[i] = best;
        }
        if (!changed) break;
        for (size_t j = 0; j < centroids.size(); ++j) {
            const std::vector<float>* first = nullptr;
            for (size_t i = 0; i < n && !first; ++i)
                if (labels[i] == j) first = &items[i].vector;
            if (!first) continue;
            const size_t d = first->size();
            std::vector<float> sum(d, 0.0f);
            float total = 0.0f;
            for (size_t i = 0; i < n; ++i) {
                if (labels[i] != j) continue;
                float w = weight_of(items[i].id);
                // Members longer than the first one contribute their first d
                // components; shorter ones what they have.
                size_t len = std::min(d, items[i].vector.size());
                for (size_t c = 0; c < len; ++c) sum[c] += w * items[i].vector[c];
                total += w;
            }
            if (total > 0.0f)
                for (float& x : sum) x /= total;
            float norm = std::sqrt(scoring::dot(sum.data(), sum.data(), sum.size()));
            if (norm > 1e-9f)
                for (float& x : sum) x /= norm;
            centroids[j] = std::move(sum);
        }
    }
    return labels;
}

float calculate_silhouette_score(const std::vector<Item>& items, const std::vector<uint32_t>& labels, uint32_t k) {
    const size_t n = items.size();
    if (labels.size() != n || n < 2 || k < 2) return 0.0f;
    std::vector<size_t> sample;
    if (n <= 100) {
        for (size_t i = 0; i < n; ++i) sample.push_back(i);
    } else {
        float step = static_cast<float>(n) / 100.0f;
        for (int i = 0; i < 100; ++i) sample.push_back(static_cast<size_t>(static_cast<float>(i) * step));
    }
    float total = 0.0f;
    size_t counted = 0;
    for (size_t p : sample) {
        const uint32_t own = labels[p];
        std::vector<float> sum(k, 0.0f);
        std::vector<size_t> count(k, 0);
        for (size_t i = 0; i < n; ++i) {
            if (i == p || labels[i] >= k) continue;
            sum[labels[i]] += cosine_distance(items[p].vector, items[i].vector);
            ++count[labels[i]];
        }
        if (own >= k || count[own] == 0) continue;
        float a = sum[own] / static_cast<float>(count[own]);
        std::optional<float> b;
        for (uint32_t l = 0; l < k; ++l) {
            if (l == own || count[l] == 0) continue;
            float mean = sum[l] / static_cast<float>(count[l]);
            if (!b || mean < *b) b = mean;
        }
        if (!b) continue;
        total += (*b - a) / std::max({a, *b, 1e-10f});
        ++counted;
    }
    return counted == 0 ? 0.0f : total / static_cast<float>(counted);
}

util::Result<SearchResult> find_optimal_k_and_cluster_with_max_k(const std::vector<Item>& items, const Weights& weights,
                                                                 uint32_t max_k) {
    const size_t n = items.size();
    if (n == 0) return SearchResult{};
    for (size_t i = 1; i < n; ++i)
        if (items[i].vector.size() != items[0].vector.size())
            return util::err("Embedding dimension mismatch at index " + std::to_string(i) + ": expected " +
                             std::to_string(items[0].vector.size()) + ", got " + std::to_string(items[i].vector.size()));
    auto started = std::chrono::steady_clock::now();
    const uint32_t min_k = static_cast<uint32_t>(std::min<size_t>(n, 3));
    const uint32_t upper = static_cast<uint32_t>(std::min<size_t>({max_k, n, n / 3, 15}));
    const uint32_t top = std::max(min_k, upper);
    logging::info(kTarget, "[K-Means Auto] Searching for optimal k in range [" + std::to_string(min_k) + ", " +
                               std::to_string(top) + "] for n=" + std::to_string(n) + " items (parallel)");
    struct Candidate {
        uint32_t k;
        std::vector<uint32_t> labels;
        std::optional<float> rating;  // none: a label with fewer than 3 members
    };
    // Each k on a worker of its own, gathered in ascending k: scheduling
    // cannot change the outcome.
    std::vector<std::future<Candidate>> runs;
    for (uint32_t k = min_k; k <= top; ++k)
        runs.push_back(std::async(std::launch::async, [&items, &weights, k] {
            Candidate c{k, run_kmeans_for_k(items, k, weights), std::nullopt};
            float s = calculate_silhouette_score(items, c.labels, k);
            std::vector<size_t> members(k, 0);
            for (uint32_t l : c.labels)
                if (l < k) ++members[l];
            if (std::all_of(members.begin(), members.end(), [](size_t m) { return m >= 3; })) c.rating = s;
            return c;
        }));
    std::vector<Candidate> candidates;
    for (auto& r : runs) candidates.push_back(r.get());
    const Candidate* best = &candidates.front();
    for (const auto& c : candidates) {
        logging::debug(kTarget, "[K-Means Auto] k=" + std::to_string(c.k) + ": silhouette_score=" +
                                    (c.rating ? four(*c.rating) : std::string("invalid (singleton cluster)")));
        if (&c == best) continue;
        // A rated candidate beats an invalid one; the higher rating wins; a
        // tie or NaN keeps the smaller k (the earlier one).
        if (c.rating && (!best->rating || *c.rating > *best->rating)) best = &c;
    }
    auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    char took[32];
    std::snprintf(took, sizeof took, "%.1fms", elapsed);
    logging::info(kTarget, "[K-Means Auto] Best k=" + std::to_string(best->k) + " with silhouette_score=" +
                               four(best->rating.value_or(0.0f)) + " (searched in " + took + ")");
    std::map<uint32_t, std::vector<int64_t>> groups;
    for (size_t i = 0; i < n; ++i) groups[best->labels[i]].push_back(items[i].id);
    SearchResult result;
    for (auto& [label, ids] : groups) {
        if (ids.size() > 2) {
            result.clusters.push_back(Cluster{label, std::move(ids)});
        } else {
            logging::debug(kTarget, "[K-Means Auto] Scrubbing singleton cluster " + std::to_string(label) + ": Moving " +
                                        std::to_string(ids.size()) + " items to noise");
            result.noise.insert(result.noise.end(), ids.begin(), ids.end());
        }
    }
    return result;
}

}  // namespace clustering::kmeans
