#include "embeddings/search_calibration.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace embeddings {
namespace {

constexpr float kFlatEpsilon = 1.1920929e-7f;
constexpr float kSpanFloor = 1e-6f;

// The value at `position` of the scores in order, between the two places
// around it; the scores are reordered.
template <class Less>
float value_at(std::vector<float>& scores, float position, const Less& less) {
    const float lower = std::floor(position);
    const float f = position - lower;
    const auto lo = static_cast<size_t>(lower);
    const auto hi = static_cast<size_t>(std::ceil(position));
    std::nth_element(scores.begin(), scores.begin() + static_cast<ptrdiff_t>(lo), scores.end(), less);
    const float at_lo = scores[lo];
    // after the selection the rest lie above: the least of them is next
    const float at_hi =
        hi == lo ? at_lo : *std::min_element(scores.begin() + static_cast<ptrdiff_t>(lo) + 1, scores.end(), less);
    return (1.0f - f) * at_lo + f * at_hi;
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
    // The four order statistics by selection, not a whole sort: equal keys
    // are equal bits, so each is the value the sorted list holds there.
    std::vector<float> scores(raw_scores.begin(), raw_scores.end());
    const auto less = [](float a, float b) { return total_order_key(a) < total_order_key(b); };
    const auto [lowest, highest] = std::minmax_element(scores.begin(), scores.end(), less);
    const float min = *lowest, max = *highest;
    const float last = static_cast<float>(scores.size() - 1);
    c.count = scores.size();
    c.p50 = value_at(scores, last * 0.5f, less);
    c.p90 = value_at(scores, last * 0.9f, less);
    c.max = max;
    // A NaN difference is not flat.
    c.flat = c.max - min <= kFlatEpsilon;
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
