#pragma once
// The cache keys of clustering runs: which clips a scope holds and which of
// them carry an embedding, as a SHA-256 that ignores the order of the ids.
// Pure; any thread.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace clustering {

// SHA-256 (lower-case hex) of "all", the sorted ids as 8-byte little-endian
// integers, "embedded", the sorted embedded ids.
std::string compute_clip_embedding_state_fingerprint(std::vector<int64_t> all_ids, std::vector<int64_t> embedded_ids);

// The same, with each id in both lists followed by its weight's IEEE-754
// bits as 4 little-endian bytes (0 for a clip without a weight), so that a
// changed weight changes the key.
std::string compute_weighted_clip_embedding_state_fingerprint(std::vector<int64_t> all_ids,
                                                              std::vector<int64_t> embedded_ids,
                                                              const std::map<int64_t, float>& weights);

}  // namespace clustering
