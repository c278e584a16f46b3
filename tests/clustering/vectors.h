#pragma once
// Fixed-seed vector fixtures of the clustering tests and benchmarks. The
// standard distributions differ between library versions; these few lines
// give the same numbers everywhere.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace clustering_fixtures {

struct Rng {
    std::mt19937 g;
    explicit Rng(uint32_t seed) : g(seed) {}
    float uniform() { return static_cast<float>(g() >> 8) / 16777216.0f; }
    float normal() {
        const float u = std::max(uniform(), 1e-7f), v = uniform();
        return std::sqrt(-2.0f * std::log(u)) * std::cos(6.2831853f * v);
    }
};

inline void normalize(std::vector<float>& v) {
    float n = 0.0f;
    for (float x : v) n += x * x;
    n = std::sqrt(n);
    if (n > 0.0f)
        for (float& x : v) x /= n;
}

inline std::vector<float> random_unit(Rng& r, size_t d) {
    std::vector<float> v(d);
    for (float& x : v) x = r.normal();
    normalize(v);
    return v;
}

}  // namespace clustering_fixtures
