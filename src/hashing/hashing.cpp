#include "hashing/hashing.h"

#include <openssl/sha.h>

namespace hashing {

std::string encode_lower_hex(std::span<const uint8_t> bytes) {
    static constexpr char kAlphabet[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += kAlphabet[b >> 4];
        out += kAlphabet[b & 0x0f];
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest);
    return encode_lower_hex(digest);
}

}  // namespace hashing
