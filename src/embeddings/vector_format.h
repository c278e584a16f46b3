#pragma once
// The byte form of every stored embedding: the floats in order, each as its
// four IEEE-754 bytes in little-endian order, nothing else around them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace embeddings {

// SQL condition, over an alias `e` of an embedding table, that a stored row
// is a usable vector. Older databases hold all-zero failure sentinels among
// the feed-item embeddings: they count as no row for selections, counts,
// scoring and search alike.
inline constexpr std::string_view kUsableEmbeddingCondition = "e.vector <> zeroblob(length(e.vector))";

std::string serialize_f32_le(std::span<const float> vector);
// Nothing when the length is not a multiple of 4; bit patterns pass unchanged.
std::optional<std::vector<float>> deserialize_f32_le(std::string_view bytes);
// The same into storage the caller holds (a row of a matrix of vectors):
// false, with `out` untouched, unless `bytes` holds exactly out.size() floats.
bool deserialize_f32_le_into(std::string_view bytes, std::span<float> out);
// A stored vector the interest profile may use: exactly `dim` floats and not
// the all-zero failure sentinel (the byte test of kUsableEmbeddingCondition).
std::optional<std::vector<float>> decode_usable_vector(std::string_view bytes, size_t dim);

}  // namespace embeddings
