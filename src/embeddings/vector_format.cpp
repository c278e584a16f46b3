#include "embeddings/vector_format.h"

#include <cstring>

namespace embeddings {

std::string serialize_f32_le(std::span<const float> vector) {
    std::string out(vector.size() * 4, '\0');
    for (size_t i = 0; i < vector.size(); ++i) {
        uint32_t bits;
        std::memcpy(&bits, &vector[i], 4);
        for (int k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<char>((bits >> (8 * k)) & 0xFF);
    }
    return out;
}

std::optional<std::vector<float>> deserialize_f32_le(std::string_view bytes) {
    if (bytes.size() % 4 != 0) return std::nullopt;
    std::vector<float> out(bytes.size() / 4);
    for (size_t i = 0; i < out.size(); ++i) {
        uint32_t bits = 0;
        for (int k = 3; k >= 0; --k) bits = (bits << 8) | static_cast<unsigned char>(bytes[i * 4 + k]);
        std::memcpy(&out[i], &bits, 4);
    }
    return out;
}

}  // namespace embeddings
