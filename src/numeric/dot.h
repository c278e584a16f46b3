#pragma once
// The one dot-product kernel of scoring, clustering and semantic search.
// Every stored score is compared bit for bit with a recomputed one, so a sum
// always runs from element 0 upward, starting at 0.0f, each product rounded
// before it is added (the build keeps -ffp-contract=off). Speed comes only
// from summing several vectors side by side, each lane in its own order;
// one sum is never split. Pure; any thread.

#include <cstddef>
#include <span>
#include <vector>

namespace numeric {

// The in-order dot product of a[0..n) and b[0..n).
float dot(const float* a, const float* b, size_t n);
// sqrt of the in-order sum of squares.
float norm(const float* a, size_t n);

// Vectors packed side by side: component i of lane r at i * kLanes + r.
inline constexpr size_t kLanes = 8;

// out[r] = the in-order dot product of q[0..dim) with lane r of `lanes`
// (dim * kLanes floats), bit for bit what `dot` gives for that lane.
void dot_lanes(const float* q, const float* lanes, size_t dim, float out[kLanes]);

// Equal-length vectors packed kLanes to a block for `dot_lanes`; the lanes
// past the last vector of the last block are zeros.
class LaneBlocks {
public:
    LaneBlocks() = default;
    LaneBlocks(size_t dim, size_t count);
    void set(size_t slot, std::span<const float> v);

    size_t dim() const { return dim_; }
    size_t count() const { return count_; }
    size_t block_count() const { return (count_ + kLanes - 1) / kLanes; }
    const float* block(size_t b) const { return values_.data() + b * dim_ * kLanes; }
    // dots[j] = dot(q, vector j) for every packed vector (count() of them).
    void dot_all(const float* q, float* dots) const;
    // dots[j * count() + i] = dot(qs[j], vector i), block by block so that
    // each block is read once for all the queries.
    void dot_all_many(const float* const* qs, size_t nq, float* dots) const;

private:
    size_t dim_ = 0;
    size_t count_ = 0;
    std::vector<float> values_;
};

}  // namespace numeric
