/*
 * Converts float vectors to their stored bytes and back; both vector-returning readers check the
 * length first and then leave the decoding to deserialize_f32_le_into, whose result they can
 * therefore ignore.
 */
#include "embeddings/vector_format.h"

#include <cstring>

namespace embeddings {

std::string serialize_f32_le(std::span<const float> vector) {
    std::string out(vector.size() * 4, '\0');
    for (size_t i = 0; i < vector.size(); ++i) {
        uint32_t bits;
        std::memcpy(&bits, &vector[i], 4);
        // Lowest byte first whatever the host order: 1.0f has the bits 0x3F800000 and is written
        // as 00 00 80 3F.
        for (int k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<char>((bits >> (8 * k)) & 0xFF);
    }
    return out;
}

bool deserialize_f32_le_into(std::string_view bytes, std::span<float> out) {
    if (bytes.size() != out.size() * 4) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t i = 0; i < out.size(); ++i) {
        // Assembled from the bytes, so the host's own order never matters;
        // the compiler turns this into one load on little-endian hosts.
        const uint32_t bits = static_cast<uint32_t>(b[i * 4]) | static_cast<uint32_t>(b[i * 4 + 1]) << 8 |
                              static_cast<uint32_t>(b[i * 4 + 2]) << 16 | static_cast<uint32_t>(b[i * 4 + 3]) << 24;
        std::memcpy(&out[i], &bits, 4);
    }
    return true;
}

std::optional<std::vector<float>> deserialize_f32_le(std::string_view bytes) {
    // Empty input passes and gives an empty vector, not nullopt.
    if (bytes.size() % 4 != 0) return std::nullopt;
    std::vector<float> out(bytes.size() / 4);
    deserialize_f32_le_into(bytes, out);
    return out;
}

std::optional<std::vector<float>> decode_usable_vector(std::string_view bytes, size_t dim) {
    // A test on bytes, not values: a vector of -0.0f passes because its sign bytes are 0x80, while
    // dim 0 gives nullopt.
    if (bytes.size() != dim * 4 || bytes.find_first_not_of('\0') == std::string_view::npos) return std::nullopt;
    std::vector<float> out(dim);
    deserialize_f32_le_into(bytes, out);
    return out;
}

}  // namespace embeddings
