#include "numeric/dot.h"

#include <cmath>
#include <cstring>

namespace numeric {

namespace {
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));
}

float dot(const float* a, const float* b, size_t n) {
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

float norm(const float* a, size_t n) { return std::sqrt(dot(a, a, n)); }

namespace {

// Q queries against B blocks at once: Q * B accumulators, independent sums
// that the processor overlaps, where one alone would wait on each add. Each
// accumulator still adds its products in index order.
template <size_t Q, size_t B>
[[gnu::always_inline]] inline void dot_group(const float* const* qs, const float* const* blocks, size_t dim,
                                             float* const* outs) {
    Lanes acc[Q][B] = {};
    for (size_t i = 0; i < dim; ++i) {
        Lanes x[B];
        for (size_t b = 0; b < B; ++b) std::memcpy(&x[b], blocks[b] + i * kLanes, sizeof(Lanes));
        for (size_t q = 0; q < Q; ++q) {
            const float v = qs[q][i];
            for (size_t b = 0; b < B; ++b) acc[q][b] += v * x[b];
        }
    }
    for (size_t q = 0; q < Q; ++q)
        for (size_t b = 0; b < B; ++b) std::memcpy(outs[q * B + b], &acc[q][b], sizeof(Lanes));
}

// The kernels are built for AVX2 and for the baseline, picked at load
// time: the same multiplies and adds in the same order either way (no FMA:
// -ffp-contract=off), only wider registers.
[[gnu::target_clones("avx2", "default")]] void dot_group_1x4(const float* const* qs, const float* const* blocks,
                                                              size_t dim, float* const* outs) {
    dot_group<1, 4>(qs, blocks, dim, outs);
}
[[gnu::target_clones("avx2", "default")]] void dot_group_4x1(const float* const* qs, const float* const* blocks,
                                                              size_t dim, float* const* outs) {
    dot_group<4, 1>(qs, blocks, dim, outs);
}
[[gnu::target_clones("avx2", "default")]] void dot_group_1x1(const float* const* qs, const float* const* blocks,
                                                              size_t dim, float* const* outs) {
    dot_group<1, 1>(qs, blocks, dim, outs);
}

}  // namespace

void dot_lanes(const float* q, const float* lanes, size_t dim, float out[kLanes]) {
    // One accumulator per lane: lane r is acc = acc + q[i] * v_r[i], each
    // step rounded, the lanes only running side by side.
    float* outs[1] = {out};
    dot_group_1x1(&q, &lanes, dim, outs);
}

LaneBlocks::LaneBlocks(size_t dim, size_t count)
    : dim_(dim), count_(count), values_(((count + kLanes - 1) / kLanes) * kLanes * dim, 0.0f) {}

void LaneBlocks::set(size_t slot, std::span<const float> v) {
    float* b = values_.data() + (slot / kLanes) * kLanes * dim_;
    const size_t lane = slot % kLanes;
    const size_t len = v.size() < dim_ ? v.size() : dim_;
    for (size_t i = 0; i < len; ++i) b[i * kLanes + lane] = v[i];
}

void LaneBlocks::dot_all(const float* q, float* dots) const { dot_all_many(&q, 1, dots); }

void LaneBlocks::dot_all_many(const float* const* qs, size_t nq, float* dots) const {
    // Whole blocks of output go to a scratch row per query; the last
    // block's padding lanes are cut off when copied out.
    const size_t blocks = block_count();
    alignas(32) float scratch[4][4][kLanes];
    float* outs[4 * 4];
    auto flush = [&](size_t q0, size_t nqs, size_t b0, size_t nbs) {
        for (size_t q = 0; q < nqs; ++q)
            for (size_t b = 0; b < nbs; ++b) {
                const size_t first = (b0 + b) * kLanes;
                const size_t take = count_ - first < kLanes ? count_ - first : kLanes;
                std::memcpy(dots + (q0 + q) * count_ + first, scratch[q][b], take * sizeof(float));
            }
    };
    if (nq == 1) {
        size_t b = 0;
        for (; b + 4 <= blocks; b += 4) {
            const float* bs[4] = {block(b), block(b + 1), block(b + 2), block(b + 3)};
            for (size_t i = 0; i < 4; ++i) outs[i] = scratch[0][i];
            dot_group_1x4(qs, bs, dim_, outs);
            flush(0, 1, b, 4);
        }
        for (; b < blocks; ++b) {
            const float* bs[1] = {block(b)};
            outs[0] = scratch[0][0];
            dot_group_1x1(qs, bs, dim_, outs);
            flush(0, 1, b, 1);
        }
        return;
    }
    for (size_t b = 0; b < blocks; ++b) {
        const float* bs[1] = {block(b)};
        size_t q = 0;
        for (; q + 4 <= nq; q += 4) {
            for (size_t i = 0; i < 4; ++i) outs[i] = scratch[i][0];
            dot_group_4x1(qs + q, bs, dim_, outs);
            flush(q, 4, b, 1);
        }
        for (; q < nq; ++q) {
            outs[0] = scratch[0][0];
            dot_group_1x1(qs + q, bs, dim_, outs);
            flush(q, 1, b, 1);
        }
    }
}

}  // namespace numeric
