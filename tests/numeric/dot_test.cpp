// The dot kernel against the sum that no compiler flag can fuse, one at a
// time and side by side; the same checks run again in a build of the
// kernel with -march=native (numeric_native_guard), where a lost
// -ffp-contract=off would fuse multiply and add.
#include "numeric/dot.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "numeric/dot_guard.h"

namespace {

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

TEST(DotKernel, EqualsTheUnfusedInOrderSumBitForBit) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        auto a = numeric_guard::sensitive(seed, 384), b = numeric_guard::sensitive(seed * 7919u, 384);
        EXPECT_EQ(bits(numeric::dot(a.data(), b.data(), a.size())), bits(numeric_guard::unfusable_dot(a, b))) << seed;
    }
    // Eleven vectors side by side (one full block, one partial): each lane
    // is its own in-order sum, NaN and infinity staying in their lanes.
    const size_t dim = 384, count = 11;
    auto q = numeric_guard::sensitive(99, dim);
    std::vector<std::vector<float>> vs;
    numeric::LaneBlocks blocks(dim, count);
    for (size_t i = 0; i < count; ++i) {
        vs.push_back(numeric_guard::sensitive(1000 + static_cast<uint32_t>(i), dim));
        if (i == 3) vs.back()[17] = std::numeric_limits<float>::quiet_NaN();
        if (i == 9) vs.back()[0] = std::numeric_limits<float>::infinity();
        blocks.set(i, vs.back());
    }
    std::vector<float> dots(count);
    blocks.dot_all(q.data(), dots.data());
    for (size_t i = 0; i < count; ++i) {
        const float want = numeric_guard::unfusable_dot(q, vs[i]);
        if (std::isnan(want)) EXPECT_TRUE(std::isnan(dots[i])) << i;
        else EXPECT_EQ(bits(dots[i]), bits(want)) << i;
    }
    std::vector<float> many(2 * count);
    const float* qs[2] = {q.data(), vs[0].data()};
    blocks.dot_all_many(qs, 2, many.data());
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(std::isnan(many[i]) ? 0u : bits(many[i]), std::isnan(dots[i]) ? 0u : bits(dots[i])) << i;
        const float want = numeric_guard::unfusable_dot(vs[0], vs[i]);
        if (!std::isnan(want)) EXPECT_EQ(bits(many[count + i]), bits(want)) << i;
    }
}

}  // namespace
