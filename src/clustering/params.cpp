/*
 * Turns a set of embedding vectors into the figures kept about a cluster. The two centroid
 * functions average their input and scale it to unit length, and they give nothing when the input
 * is empty or its dimensions differ. The scoring context is then taken from the members'
 * similarity to a centroid that the caller passes in. The diversity estimate builds its own plain
 * centroid and turns the mean cosine to it into a minimum cluster size.
 */
#include "clustering/params.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "logging/logging.h"
#include "numeric/dot.h"

namespace clustering {

namespace {

float norm_of(const Vector& v) { return std::sqrt(numeric::dot(v.data(), v.data(), v.size())); }

void normalise(Vector& v) {
    float n = norm_of(v);
    // A sum that cancels out, such as {1, 0} and {-1, 0}, has norm 0 and stays a zero vector, so a
    // returned centroid is not always of unit length.
    if (n > 1e-9f)
        for (float& x : v) x /= n;
}

std::string fixed(float v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, static_cast<double>(v));
    return buf;
}

}  // namespace

std::optional<Vector> compute_centroid_from_slices(const std::vector<const Vector*>& vectors) {
    if (vectors.empty() || vectors.front()->empty()) return std::nullopt;
    size_t d = vectors.front()->size();
    for (const Vector* v : vectors)
        if (v->size() != d) return std::nullopt;
    Vector sum(d, 0.0f);
    for (const Vector* v : vectors)
        for (size_t i = 0; i < d; ++i) sum[i] += (*v)[i];
    float count = static_cast<float>(vectors.size());
    for (float& x : sum) x /= count;
    normalise(sum);
    return sum;
}

std::optional<Vector> compute_weighted_centroid_from_slices(const std::vector<std::pair<const Vector*, float>>& vectors) {
    if (vectors.empty() || vectors.front().first->empty()) return std::nullopt;
    size_t d = vectors.front().first->size();
    for (const auto& [v, w] : vectors)
        if (v->size() != d) return std::nullopt;
    Vector sum(d, 0.0f);
    float total = 0.0f;
    for (const auto& [v, w] : vectors) {
        for (size_t i = 0; i < d; ++i) {
            float product = (*v)[i] * w;  // formed before it is added
            sum[i] += product;
        }
        total += w;
    }
    // Written as a negation so that a NaN total is refused along with a zero or negative one;
    // weights 0.5 and -0.5 give no centroid.
    if (!(total >= 1e-9f)) return std::nullopt;
    for (float& x : sum) x /= total;
    normalise(sum);
    return sum;
}

std::optional<scoring::ScoringContext> compute_scoring_context(const Vector& centroid, const std::vector<const Vector*>& members) {
    if (members.empty()) return std::nullopt;
    std::vector<float> sims;
    // Members of another dimension are left out of both the mean and the count.
    for (const Vector* m : members)
        if (m->size() == centroid.size()) sims.push_back(numeric::dot(centroid.data(), m->data(), centroid.size()));
    if (sims.empty()) return std::nullopt;
    float count = static_cast<float>(sims.size());
    float sum = 0.0f;
    for (float s : sims) sum += s;
    float mu = sum / count;
    float sigma = 0.0f;
    if (sims.size() > 1) {
        float sq = 0.0f;
        for (float s : sims) sq += (s - mu) * (s - mu);
        sigma = std::sqrt(sq / count);
    }
    float x0 = (mu > 0.7f && mu < 0.98f) ? mu : scoring::kDefaultX0;
    // The steepness is 1 / sigma held to 15..50: sigma 0.04 gives 25, 0.1 gives 15 and 0.01 gives
    // 50. A lone member has sigma 0 and gets 50, with no division by zero.
    float k = !(sigma > 0.005f) ? 50.0f : std::clamp(1.0f / sigma, 15.0f, 50.0f);
    logging::debug("farrowlune::clustering::params", "🎯 Adaptive Calibration: μ=" + fixed(mu, 4) + ", σ=" + fixed(sigma, 4) +
                                                         " => x0=" + fixed(x0, 4) + ", k=" + fixed(k, 1));
    return scoring::ScoringContext{x0, k};
}

DiversityResult compute_min_cluster_size_from_diversity(uint64_t n, const std::vector<const Vector*>& vectors,
                                                        float factor_min, float factor_max) {
    DiversityResult r;
    if (n == 0) {
        r.min_cluster_size_factor = factor_min;
        return r;
    }
    auto c = vectors.empty() ? std::nullopt : compute_centroid_from_slices(vectors);
    if (!c) {
        r.min_cluster_size_factor = (factor_min + factor_max) * 0.5f;
    } else {
        float cn = norm_of(*c);
        float sum = 0.0f;
        for (const Vector* v : vectors) {
            float cos = 0.0f;
            if (!v->empty() && v->size() == c->size()) {
                float denom = norm_of(*v) * cn;
                if (!(denom < 1e-9f)) cos = numeric::dot(v->data(), c->data(), c->size()) / denom;
            }
            sum += cos;
        }
        float mean = std::clamp(sum / static_cast<float>(vectors.size()), -1.0f, 1.0f);
        // Smoothstep from factor_max at a mean cosine of 0.948 or more to factor_min at 0.937 or
        // less; a mean of 0.9425 gives t = 0.5, halfway between the two.
        float t = std::clamp(((1.0f - mean) - 0.052f) / 0.011f, 0.0f, 1.0f);
        r.min_cluster_size_factor = factor_max + (factor_min - factor_max) * t * t * (3.0f - 2.0f * t);
        r.diversity = t;
        r.mean_cosine_to_centroid = mean;
    }
    if (n < 3) {
        r.min_cluster_size = n;
        return r;
    }
    uint64_t cap = std::min<uint64_t>(n, 32);
    float raw = std::ceil(r.min_cluster_size_factor * static_cast<float>(n));
    // Saturating conversion: a NaN or huge factor must not wrap.
    uint64_t size = !(raw > 0.0f) ? 0 : (raw >= 1.8e19f ? UINT64_MAX : static_cast<uint64_t>(raw));
    // With factor 0.25, n = 40 gives 10, and n = 200 gives 50, cut to 32. The cap is at least 3
    // here because a smaller n has returned above.
    r.min_cluster_size = std::min(std::max<uint64_t>(size, 3), cap);
    return r;
}

}  // namespace clustering
