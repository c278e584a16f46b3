#pragma once
// Hex encoding of digests (the clustering caches' fingerprints) and SHA-256.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace hashing {

std::string encode_lower_hex(std::span<const uint8_t> bytes);
// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view data);

}  // namespace hashing
