#pragma once
// Hex encoding of digests (the clustering caches' fingerprints) and SHA-256.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hashing {

std::string encode_lower_hex(std::span<const uint8_t> bytes);
// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view data);
// Lower-case hex SHA-256 of a file's content, read in pieces; nothing when
// the file cannot be read.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& file);

}  // namespace hashing
