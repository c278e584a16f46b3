// The dot kernel compiled with -march=native must still equal the sum that
// no flag can fuse: exit status 0 when every pair agrees to the bit.
#include <bit>
#include <cstdio>

#include "numeric/dot.h"
#include "numeric/dot_guard.h"

int main() {
    int failures = 0;
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        auto a = numeric_guard::sensitive(seed, 384), b = numeric_guard::sensitive(seed * 7919u, 384);
        const float got = numeric::dot(a.data(), b.data(), a.size());
        const float want = numeric_guard::unfusable_dot(a, b);
        float lanes[numeric::kLanes];
        numeric::LaneBlocks one(384, 1);
        one.set(0, b);
        numeric::dot_lanes(a.data(), one.block(0), 384, lanes);
        if (std::bit_cast<uint32_t>(got) != std::bit_cast<uint32_t>(want) ||
            std::bit_cast<uint32_t>(lanes[0]) != std::bit_cast<uint32_t>(want)) {
            std::printf("seed %u: kernel %.9g lanes %.9g, unfused %.9g\n", seed, got, lanes[0], want);
            ++failures;
        }
    }
    std::printf("%s: %d of 200 pairs differ\n", failures ? "FAILED" : "ok", failures);
    return failures ? 1 : 0;
}
