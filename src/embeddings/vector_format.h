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

std::string serialize_f32_le(std::span<const float> vector);
// Nothing when the length is not a multiple of 4; bit patterns pass unchanged.
std::optional<std::vector<float>> deserialize_f32_le(std::string_view bytes);

}  // namespace embeddings
