/*
 * Clusters vectors by cosine similarity and chooses the number of clusters itself. The search
 * prepares norms, weights and a packed copy of the items once, then runs k-means for each
 * candidate k on a worker pool and rates the labelings by a sampled silhouette. Prepared data and
 * sample distances are shared read-only between the workers, and each worker writes to its own
 * slot. The best labeling is then split into clusters of three or more members and noise. Seeding
 * and tie-breaking are fixed, so no random numbers are involved.
 */
#include "clustering/kmeans.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

#include "logging/logging.h"
#include "numeric/dot.h"

namespace clustering::kmeans {

namespace {

constexpr std::string_view kTarget = "farrowlune::clustering::kmeans";

// cos from a dot product and the two norms, with the rules of the plain
// definition: 0 for an empty vector, a length mismatch or a tiny product
// of norms.
float cos_from(float dot, size_t len_a, float norm_a, size_t len_b, float norm_b) {
    if (len_a == 0 || len_b == 0 || len_a != len_b) return 0.0f;
    float denom = norm_a * norm_b;
    // Keeps the division away from zero: norms of 1e-5 each give a product of 1e-10, and the pair
    // counts as unrelated with cosine 0.
    if (denom < 1e-9f) return 0.0f;
    return dot / denom;
}

// What every k shares: the items packed side by side (those of the first
// item's length), each item's norm and weight.
struct Prepared {
    // Borrowed, not copied. The item list must outlive this object and stay unchanged, since norms
    // and packed rows are computed once.
    const std::vector<Item>* items = nullptr;
    size_t n = 0;
    size_t d = 0;
    numeric::LaneBlocks packed;
    std::vector<float> norms;
    std::vector<float> weights;
    std::vector<size_t> odd;  // items of another length, if any

    Prepared(const std::vector<Item>& in, const Weights& w) : items(&in), n(in.size()) {
        // The first item sets the packed length. Items of another length go into the odd list and
        // are handled one by one in cosines.
        d = n ? in[0].vector.size() : 0;
        packed = numeric::LaneBlocks(d, n);
        norms.resize(n);
        weights.assign(n, 1.0f);
        for (size_t i = 0; i < n; ++i) {
            const auto& v = in[i].vector;
            norms[i] = numeric::norm(v.data(), v.size());
            if (v.size() == d) packed.set(i, v);
            else odd.push_back(i);
            // Items without an entry keep the weight 1.0 assigned above.
            if (w) {
                auto it = w->find(in[i].id);
                if (it != w->end()) weights[i] = it->second;
            }
        }
    }

    size_t len(size_t i) const { return (*items)[i].vector.size(); }

    // out[j * n + i] = cos(item i, qs[j]) for every query vector.
    void cosines(const std::vector<const std::vector<float>*>& qs, std::vector<float>& out) const {
        // Starting from zeros matters: a query of another length than the packed rows is never
        // written by the batch step, and its row must read as dot product 0.
        out.assign(qs.size() * n, 0.0f);
        std::vector<const float*> packed_q;
        // Maps each packed query back to its place in qs, since queries of another length are left
        // out of the batch.
        std::vector<size_t> packed_j;
        for (size_t j = 0; j < qs.size(); ++j)
            if (qs[j]->size() == d && d > 0) {
                packed_q.push_back(qs[j]->data());
                packed_j.push_back(j);
            }
        if (!packed_q.empty()) {
            std::vector<float> dots(packed_q.size() * n);
            // One call for all matching queries; its result is laid out as one row of n values per
            // query, like out.
            packed.dot_all_many(packed_q.data(), packed_q.size(), dots.data());
            for (size_t t = 0; t < packed_j.size(); ++t)
                std::copy_n(dots.begin() + static_cast<ptrdiff_t>(t * n), n,
                            out.begin() + static_cast<ptrdiff_t>(packed_j[t] * n));
        }
        for (size_t j = 0; j < qs.size(); ++j) {
            const auto& q = *qs[j];
            float* row = out.data() + j * n;
            // The packed rows hold zeros for items of another length; those
            // whose length matches this query get their own sum.
            for (size_t i : odd)
                row[i] = q.size() == len(i) ? numeric::dot((*items)[i].vector.data(), q.data(), q.size()) : 0.0f;
            const float qn = numeric::norm(q.data(), q.size());
            // Turns dot products into cosines in place, so this must come after both the batch
            // copy and the odd items have filled the row.
            for (size_t i = 0; i < n; ++i) row[i] = cos_from(row[i], len(i), norms[i], q.size(), qn);
        }
    }
};

// Spherical k-means: assign each item to the most similar centroid, then rebuild the centroids as
// normalized weighted means, until no label changes or 100 rounds have passed. The returned labels
// are below min(n, k), and some of them may have no members. With k = 0 all items get label 0.
std::vector<uint32_t> run(const Prepared& P, uint32_t k, int* iterations = nullptr) {
    const size_t n = P.n;
    const auto& items = *P.items;
    if (n == 0) return {};
    if (k == 0) return std::vector<uint32_t>(n, 0);
    const size_t m = std::min<size_t>(n, k);
    std::vector<std::vector<float>> centroids;
    centroids.reserve(m);
    // The first item is the first seed, so the result depends on the order of the items but is
    // repeatable for the same input.
    centroids.push_back(items[0].vector);
    // Farthest point: each item's smallest distance to the centroids so far,
    // a running minimum (the NaN-ignoring minimum is order-free).
    std::vector<float> nearest(n, std::numeric_limits<float>::quiet_NaN());
    std::vector<float> cos;
    while (centroids.size() < m) {
        // Only the newest centroid is compared; the running minimum already covers the earlier
        // ones. Seeding thus costs one pass over the items per centroid.
        P.cosines({&centroids.back()}, cos);
        for (size_t i = 0; i < n; ++i) {
            float dist = P.len(i) == 0 ? 1.0f : 1.0f - cos[i];
            // fmin returns the other operand when one is NaN, so the first real distance replaces
            // the NaN start value.
            nearest[i] = std::fmin(nearest[i], dist);
        }
        size_t best = 0;
        float best_d = -std::numeric_limits<float>::infinity();
        // The strict comparison gives ties to the lowest index, and a NaN distance never wins.
        for (size_t i = 0; i < n; ++i)
            if (nearest[i] > best_d) {
                best_d = nearest[i];
                best = i;
            }
        centroids.push_back(items[best].vector);
    }

    // If the first assignment puts all items in cluster 0, nothing counts as changed and the loop
    // ends after one round.
    std::vector<uint32_t> labels(n, 0);
    std::vector<const std::vector<float>*> qs(m);
    for (int iteration = 0; iteration < 100; ++iteration) {
        if (iterations) *iterations = iteration + 1;
        for (size_t j = 0; j < m; ++j) qs[j] = &centroids[j];
        P.cosines(qs, cos);
        bool changed = false;
        for (size_t i = 0; i < n; ++i) {
            uint32_t best = 0;
            float best_sim = -std::numeric_limits<float>::infinity();
            for (size_t j = 0; j < m; ++j) {
                float s = cos[j * n + i];
                // Ties go to the lower centroid. Two identical seeds therefore leave the second
                // without members, and an item whose similarities are all NaN falls to centroid 0.
                if (s > best_sim) {
                    best_sim = s;
                    best = static_cast<uint32_t>(j);
                }
            }
            if (labels[i] != best) changed = true;
            labels[i] = best;
        }
        if (!changed) break;
        for (size_t j = 0; j < m; ++j) {
            // The first member sets the length of the new centroid and is also where the summing
            // loop starts.
            size_t first = n;
            for (size_t i = 0; i < n && first == n; ++i)
                if (labels[i] == j) first = i;
            if (first == n) continue;  // no members: unchanged
            const size_t dim = P.len(first);
            std::vector<float> sum(dim, 0.0f);
            float total = 0.0f;
            for (size_t i = first; i < n; ++i) {
                if (labels[i] != j) continue;
                const float w = P.weights[i];
                // A member longer than the first contributes its first dim
                // components, a shorter one what it has (the search refuses
                // both up front).
                const size_t len = std::min(dim, P.len(i));
                const float* x = items[i].vector.data();
                for (size_t c = 0; c < len; ++c) sum[c] += w * x[c];
                total += w;
            }
            // Weighted mean, then unit length. Members (1,0) with weight 1 and (0,1) with weight 3
            // sum to (1,3), divide to (0.25,0.75) and normalize to about (0.316,0.949). A total
            // weight of zero skips the division.
            if (total > 0.0f)
                for (float& x : sum) x /= total;
            const float norm = numeric::norm(sum.data(), sum.size());
            // Members that cancel out leave a centroid near zero, which cannot be normalized. It
            // stays as it is, and cos_from then sees a tiny norm.
            if (norm > 1e-9f)
                for (float& x : sum) x /= norm;
            centroids[j] = std::move(sum);
        }
    }
    return labels;
}

// Row s holds the distances of sample[s] to every item.
std::vector<float> sample_distances(const Prepared& P, const std::vector<size_t>& sample) {
    std::vector<const std::vector<float>*> qs;
    qs.reserve(sample.size());
    for (size_t p : sample) qs.push_back(&(*P.items)[p].vector);
    std::vector<float> cos;
    P.cosines(qs, cos);
    // Changes similarity to distance in place, so the row layout of cosines carries over: the
    // distance from sample[s] to item i is at s * n + i.
    for (float& c : cos) c = 1.0f - c;
    return cos;
}

// Mean silhouette over the sample, with each sampled item measured against all items and not just
// the other samples. It needs dist to come from the same sample in the same order. Fewer than two
// items or two clusters give 0.
float silhouette(const Prepared& P, const std::vector<size_t>& sample, const std::vector<float>& dist,
                 const std::vector<uint32_t>& labels, uint32_t k) {
    const size_t n = P.n;
    if (labels.size() != n || n < 2 || k < 2) return 0.0f;
    float total = 0.0f;
    size_t counted = 0;
    std::vector<float> sum(k);
    std::vector<size_t> count(k);
    for (size_t s = 0; s < sample.size(); ++s) {
        const size_t p = sample[s];
        const uint32_t own = labels[p];
        const float* row = dist.data() + s * n;
        std::fill(sum.begin(), sum.end(), 0.0f);
        std::fill(count.begin(), count.end(), 0);
        for (size_t i = 0; i < n; ++i) {
            // An item's distance to itself would pull its own cluster's mean down, so it is left
            // out.
            if (i == p || labels[i] >= k) continue;
            sum[labels[i]] += row[i];
            ++count[labels[i]];
        }
        // An item alone in its cluster has no inner distance. It is skipped and does not enter the
        // average as a zero.
        if (own >= k || count[own] == 0) continue;
        float a = sum[own] / static_cast<float>(count[own]);
        std::optional<float> b;
        // Finds the nearest other cluster by mean distance; empty labels are passed over.
        for (uint32_t l = 0; l < k; ++l) {
            if (l == own || count[l] == 0) continue;
            float mean = sum[l] / static_cast<float>(count[l]);
            if (!b || mean < *b) b = mean;
        }
        if (!b) continue;
        // With a = 0.1 inside and b = 0.4 to the nearest other cluster the item scores 0.3 / 0.4 =
        // 0.75; swapped, it scores -0.75. The floor of 1e-10 avoids 0 / 0 when both are zero.
        total += (*b - a) / std::max({a, *b, 1e-10f});
        ++counted;
    }
    return counted == 0 ? 0.0f : total / static_cast<float>(counted);
}

std::string four(float v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(v));
    return buf;
}

// A NaN rating orders as 0.0, so that the choice is a total order.
float rank_value(float r) { return std::isnan(r) ? 0.0f : r; }

}  // namespace

// Ranges from 0 for the same direction to 2 for opposite ones, up to rounding. Empty vectors or
// different lengths give 1, the same as unrelated vectors.
float cosine_distance(const std::vector<float>& a, const std::vector<float>& b) {
    const float dot = a.size() == b.size() ? numeric::dot(a.data(), b.data(), a.size()) : 0.0f;
    return 1.0f - cos_from(dot, a.size(), numeric::norm(a.data(), a.size()), b.size(), numeric::norm(b.data(), b.size()));
}

// Picks which items the silhouette looks at: all of them up to 100, otherwise 100 evenly spaced
// ones. Without randomness, the same n gives the same sample.
std::vector<size_t> silhouette_sample(size_t n) {
    std::vector<size_t> sample;
    if (n <= 100) {
        for (size_t i = 0; i < n; ++i) sample.push_back(i);
        return sample;
    }
    // For n = 250 the step is 2.5, and the indices run 0, 2, 5, 7 and so on up to 247.
    const float step = static_cast<float>(n) / 100.0f;
    for (int i = 0; i < 100; ++i) {
        const float at = static_cast<float>(i) * step;
        // Saturating: a float at or past the last index (or NaN) stays inside.
        size_t idx = at >= static_cast<float>(n - 1) ? n - 1 : (at > 0.0f ? static_cast<size_t>(at) : 0);
        sample.push_back(idx);
    }
    return sample;
}

std::vector<uint32_t> run_kmeans_for_k(const std::vector<Item>& items, uint32_t k, const Weights& weights) {
    return run(Prepared(items, weights), k);
}

float calculate_silhouette_score(const std::vector<Item>& items, const std::vector<uint32_t>& labels, uint32_t k) {
    const size_t n = items.size();
    if (labels.size() != n || n < 2 || k < 2) return 0.0f;
    // No weights are passed because the silhouette reads only distances and labels.
    Prepared P(items, std::nullopt);
    const auto sample = silhouette_sample(n);
    return silhouette(P, sample, sample_distances(P, sample), labels, k);
}

util::Result<SearchResult> find_optimal_k_and_cluster_with_max_k(const std::vector<Item>& items, const Weights& weights,
                                                                 uint32_t max_k) {
    return find_optimal_k_and_cluster_with_max_k(items, weights, max_k, shared_worker_pool());
}

util::Result<SearchResult> find_optimal_k_and_cluster_with_max_k(const std::vector<Item>& items, const Weights& weights,
                                                                 uint32_t max_k, WorkerPool& pool, SearchStats* stats) {
    const size_t n = items.size();
    if (n == 0) return SearchResult{};
    // Checked before any work, so within the search the odd list stays empty and centroids share
    // the length of the items.
    for (size_t i = 1; i < n; ++i)
        if (items[i].vector.size() != items[0].vector.size())
            return util::err("Embedding dimension mismatch at index " + std::to_string(i) + ": expected " +
                             std::to_string(items[0].vector.size()) + ", got " + std::to_string(items[i].vector.size()));
    auto started = std::chrono::steady_clock::now();
    const uint32_t min_k = static_cast<uint32_t>(std::min<size_t>(n, 3));
    // At most n / 3, because a candidate is rated only if each label has three members. For n = 20
    // and max_k = 10 the range is 3 to 6. For n = 7 the bound is 2, below min_k, so only k = 3 is
    // tried; a max_k under 3 is overridden in the same way.
    const uint32_t upper = static_cast<uint32_t>(std::min<size_t>({max_k, n, n / 3, 15}));
    const uint32_t top = std::max(min_k, upper);
    logging::info(kTarget, "[K-Means Auto] Searching for optimal k in range [" + std::to_string(min_k) + ", " +
                               std::to_string(top) + "] for n=" + std::to_string(n) + " items (parallel)");
    const Prepared P(items, weights);
    // The sample's distances do not depend on k: computed once for all.
    const std::vector<size_t> sample = top >= 2 && n >= 2 ? silhouette_sample(n) : std::vector<size_t>{};
    const std::vector<float> dist = sample_distances(P, sample);

    struct Candidate {
        uint32_t k = 0;
        std::vector<uint32_t> labels;
        std::optional<float> rating;  // none: a label with fewer than 3 members
        int iterations = 0;
    };
    // Sized in full before the tasks start, since they hold references into it and the vector must
    // not reallocate.
    std::vector<Candidate> candidates(top - min_k + 1);
    std::vector<std::function<void()>> tasks;
    for (uint32_t k = min_k; k <= top; ++k)
        tasks.push_back([&, k] {
            Candidate& c = candidates[k - min_k];
            c.k = k;
            c.labels = run(P, k, &c.iterations);
            float s = silhouette(P, sample, dist, c.labels, k);
            std::vector<size_t> members(k, 0);
            for (uint32_t l : c.labels)
                if (l < k) ++members[l];
            // A label with no members fails this too, so a rated candidate really uses all k
            // labels.
            if (std::all_of(members.begin(), members.end(), [](size_t m) { return m >= 3; })) c.rating = s;
        });
    // Each candidate writes its own slot; the gathering reads them in
    // ascending k, so scheduling cannot change the outcome.
    pool.run(std::move(tasks));

    // Starting from the smallest k means there is always a choice, even if no candidate has a
    // rating.
    const Candidate* best = &candidates.front();
    for (const auto& c : candidates) {
        logging::debug(kTarget, "[K-Means Auto] k=" + std::to_string(c.k) + ": silhouette_score=" +
                                    (c.rating ? four(*c.rating) : std::string("invalid (singleton cluster)")));
        if (&c == best) continue;
        // A rated candidate beats an invalid one; the higher rating wins; a
        // tie keeps the smaller k (the earlier one).
        if (c.rating && (!best->rating || rank_value(*c.rating) > rank_value(*best->rating))) best = &c;
    }
    if (stats) {
        stats->iterations.clear();
        for (const auto& c : candidates) stats->iterations.emplace_back(c.k, c.iterations);
        stats->chosen_k = best->k;
    }
    auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    char took[32];
    std::snprintf(took, sizeof took, "%.1fms", elapsed);
    // An unrated winner is logged with a score of 0.0000.
    logging::info(kTarget, "[K-Means Auto] Best k=" + std::to_string(best->k) + " with silhouette_score=" +
                               four(best->rating.value_or(0.0f)) + " (searched in " + took + ")");
    // An ordered map, so clusters come out by ascending label and ids keep the order of the items
    // within each group.
    std::map<uint32_t, std::vector<int64_t>> groups;
    for (size_t i = 0; i < n; ++i) groups[best->labels[i]].push_back(items[i].id);
    SearchResult result;
    for (auto& [label, ids] : groups) {
        // Only an unrated winner can lose groups here, as a rating requires three members per
        // label. Sizes 5, 2, 4 yield clusters 0 and 2 with their labels unchanged, and two ids in
        // the noise.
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
