/*
 * Turns bytes into lower-case hex and computes SHA-256 through OpenSSL, in one call for memory and
 * piece by piece for files; both digests end in encode_lower_hex.
 */
#include "hashing/hashing.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <memory>
#include <vector>

namespace hashing {

std::string encode_lower_hex(std::span<const uint8_t> bytes) {
    static constexpr char kAlphabet[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // High nibble first: 0xAF gives "af".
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

std::optional<std::string> sha256_file_hex(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::vector<char> buf(1 << 16);
    // The last short read sets eof and fail but still delivers gcount() bytes, so they are hashed
    // before the stream is tested again; an empty file gets the digest of empty input.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount())) != 1)
            return std::nullopt;
    }
    // Reaching the end also sets fail, so bad() is what tells a read error apart.
    if (in.bad()) return std::nullopt;
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return std::nullopt;
    return encode_lower_hex(std::span<const uint8_t>(digest, len));
}

}  // namespace hashing
