#pragma once
// The calibration of one library search's raw similarities: each raw cosine
// placed against the median, the 90th percentile and the maximum of the same
// search and turned into a similarity between 0 and 1. Pure functions in
// 32-bit floats, so a search ranks and filters alike on every machine.

#include <cstddef>
#include <cstdint>
#include <span>

namespace embeddings {

struct E5SearchCalibration {
    size_t count = 0;
    float p50 = 0.0f;
    float p90 = 0.0f;
    float max = 0.0f;
    // Every raw similarity within 1.1920929e-7 of the others.
    bool flat = true;

    // No scores: count 0, the statistics 0.0 and flat. Percentiles by linear
    // interpolation over the scores in IEEE total order.
    static E5SearchCalibration from_raw_scores(std::span<const float> raw_scores);
    // 1.0 for a flat search; else a logistic curve up to the 90th percentile
    // (0.5 there) and a straight line from 0.5 to 1.0 above it. Never
    // decreases as `raw` grows; NaN for a NaN score.
    float calibrate(float raw) const;
};

// The IEEE 754 totalOrder of two floats as a signed integer key: -NaN,
// -inf, negatives, -0.0, +0.0, positives, +inf, +NaN.
int32_t total_order_key(float value);

}  // namespace embeddings
