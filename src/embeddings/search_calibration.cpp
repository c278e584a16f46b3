#include "embeddings/search_calibration.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace embeddings {
namespace {

constexpr float kFlatEpsilon = 1.1920929e-7f;
constexpr float kSpanFloor = 1e-6f;

float value_at(const std::vector<float>& sorted, float position) {
    const float lower = std::floor(position);
    const float f = position - lower;
    const auto lo = static_cast<size_t>(lower);
    const auto hi = static_cast<size_t>(std::ceil(position));
    return (1.0f - f) * sorted[lo] + f * sorted[hi];
}

}  // namespace

int32_t total_order_key(float value) {
    int32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // Negative floats order backwards as integers: flip their magnitude bits.
    return bits ^ ((bits >> 31) & 0x7fffffff);
}

E5SearchCalibration E5SearchCalibration::from_raw_scores(std::span<const float> raw_scores) {
    E5SearchCalibration c;
    if (raw_scores.empty()) return c;
    std::vector<float> sorted(raw_scores.begin(), raw_scores.end());
    std::sort(sorted.begin(), sorted.end(),
              [](float a, float b) { return total_order_key(a) < total_order_key(b); });
    const float last = static_cast<float>(sorted.size() - 1);
    c.count = sorted.size();
    c.p50 = value_at(sorted, last * 0.5f);
    c.p90 = value_at(sorted, last * 0.9f);
    c.max = sorted.back();
    // A NaN difference is not flat.
    c.flat = c.max - sorted.front() <= kFlatEpsilon;
    return c;
}

float E5SearchCalibration::calibrate(float raw) const {
    if (flat) return 1.0f;
    const float low_span = std::max(p90 - p50, kSpanFloor);
    const float high_span = std::max(max - p90, kSpanFloor);
    if (raw >= max - kSpanFloor && max - p90 <= kSpanFloor) return 1.0f;
    if (raw <= p90) {
        const float z = (raw - p50) / low_span - 1.0f;
        const float logistic = 1.0f / (1.0f + std::exp(-1.5f * z));
        return std::min(0.5f, logistic);
    }
    float c = (raw - p90) / high_span;
    // NaN passes both tests unchanged and fails the caller's minimum.
    if (c < 0.0f) c = 0.0f;
    if (c > 1.0f) c = 1.0f;
    return 0.5f + 0.5f * c;
}

}  // namespace embeddings
