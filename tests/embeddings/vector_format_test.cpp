/*
 * Pins the stored form of embedding vectors: four little-endian bytes per float, with no header or
 * separator. The tests check known bytes in both directions, then lengths that cannot be whole
 * floats, then a bit-exact round trip of special values.
 */
#include "embeddings/vector_format.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace {

using embeddings::deserialize_f32_le;
using embeddings::serialize_f32_le;

// Compares representations, because == would fail for NaN and would accept 0.0 for -0.0.
uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

TEST(VectorFormat, KnownBytesBothWays) {
    EXPECT_EQ(serialize_f32_le(std::vector<float>{1.0f}), std::string("\x00\x00\x80\x3F", 4));
    auto v = deserialize_f32_le(std::string("\x00\x00\x80\xBF", 4));
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 1u);
    EXPECT_EQ((*v)[0], -1.0f);
    // Several floats follow each other with nothing between them.
    EXPECT_EQ(serialize_f32_le(std::vector<float>{1.0f, -2.0f}), std::string("\x00\x00\x80\x3F\x00\x00\x00\xC0", 8));
}

TEST(VectorFormat, EmptyAndBadLengths) {
    EXPECT_EQ(serialize_f32_le(std::vector<float>{}), "");
    auto empty = deserialize_f32_le("");
    ASSERT_TRUE(empty.has_value());  // an empty vector, not an absent one
    EXPECT_TRUE(empty->empty());
    // None of these is a multiple of 4; 1535 and 1537 sit on either side of 1536, the size of a
    // 384-float vector.
    for (size_t n : {1u, 3u, 5u, 1535u, 1537u}) {
        EXPECT_FALSE(deserialize_f32_le(std::string(n, '\x01')).has_value()) << n;
    }
}

TEST(VectorFormat, RoundTripKeepsEveryBitPattern) {
    std::vector<float> v(384);
    for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<float>(i)) * 0.1f;
    // Written with memcpy so that no floating-point conversion can alter the payload bits.
    uint32_t nan_payload = 0x7FC12345;
    std::memcpy(&v[0], &nan_payload, 4);
    v[1] = -0.0f;
    v[2] = std::numeric_limits<float>::infinity();
    v[3] = -std::numeric_limits<float>::infinity();
    v[4] = std::numeric_limits<float>::denorm_min();
    std::string bytes = serialize_f32_le(v);
    ASSERT_EQ(bytes.size(), 1536u);
    // Little-endian regardless of the host: the NaN's low byte comes first.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x45\x23\xC1\x7F", 4));
    // Negative zero is 0x80000000, so its sign bit lands in the last byte.
    EXPECT_EQ(bytes.substr(4, 4), std::string("\x00\x00\x00\x80", 4));
    auto back = deserialize_f32_le(bytes);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), v.size());
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(bits((*back)[i]), bits(v[i])) << i;
}

}  // namespace
