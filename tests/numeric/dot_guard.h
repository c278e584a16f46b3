#pragma once
// A pair of vectors whose in-order dot product changes in its last bits
// when multiply and add are fused, and the sum that no flag can fuse: each
// product stored through a volatile float before it is added.

#include <cstdint>
#include <vector>

namespace numeric_guard {

inline std::vector<float> sensitive(uint32_t seed, size_t n) {
    std::vector<float> v(n);
    uint32_t x = seed;
    for (auto& f : v) {
        x = x * 1664525u + 1013904223u;
        // Values of mixed sign and magnitude, so that rounding matters.
        f = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * (1.0f + static_cast<float>(x & 7));
    }
    return v;
}

inline float unfusable_dot(const std::vector<float>& a, const std::vector<float>& b) {
    float sum = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) {
        volatile float product = a[i] * b[i];
        sum = sum + product;
    }
    return sum;
}

}  // namespace numeric_guard
