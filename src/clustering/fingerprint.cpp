/*
 * Turns two id lists into one byte string and hashes it, so that equal lists give equal keys in
 * whatever order they arrive. Both public functions use the same helper and differ only in passing
 * a weight map or null.
 */
#include "clustering/fingerprint.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "hashing/hashing.h"

namespace clustering {

namespace {

// Shifting instead of copying memory keeps the bytes the same on any host: 0x0102 in two bytes
// becomes 02 01.
void append_le(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string fingerprint(std::vector<int64_t> all, std::vector<int64_t> embedded, const std::map<int64_t, float>* weights) {
    // The lists are taken by value, so sorting leaves the caller's order alone. Duplicates are
    // kept and change the hash.
    std::sort(all.begin(), all.end());
    std::sort(embedded.begin(), embedded.end());
    std::string bytes = "all";
    auto add = [&](const std::vector<int64_t>& ids) {
        for (int64_t id : ids) {
            append_le(bytes, static_cast<uint64_t>(id), 8);
            if (weights) {
                auto it = weights->find(id);
                float w = it == weights->end() ? 0.0f : it->second;
                append_le(bytes, std::bit_cast<uint32_t>(w), 4);
            }
        }
    };
    add(all);
    // Separates the lists: without it, {1, 2} with {} and {1} with {2} would hash the same bytes.
    bytes += "embedded";
    add(embedded);
    return hashing::sha256_hex(bytes);
}

}  // namespace

std::string compute_clip_embedding_state_fingerprint(std::vector<int64_t> all_ids, std::vector<int64_t> embedded_ids) {
    return fingerprint(std::move(all_ids), std::move(embedded_ids), nullptr);
}

std::string compute_weighted_clip_embedding_state_fingerprint(std::vector<int64_t> all_ids,
                                                              std::vector<int64_t> embedded_ids,
                                                              const std::map<int64_t, float>& weights) {
    return fingerprint(std::move(all_ids), std::move(embedded_ids), &weights);
}

}  // namespace clustering
