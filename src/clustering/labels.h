#pragma once
// The cluster names cached by the hash of the text a cluster was named from
// (table cluster_labels_cache), so an unchanged cluster costs no model call.

#include <optional>
#include <string>
#include <string_view>

#include "clips/db/clips_state.h"
#include "llm/types.h"
#include "util/result.h"

namespace clustering {

struct CachedLabel {
    std::string label;
    std::string emoji;
    std::string description;
    llm::TokenUsage usage;
};

// The unexpired row of the hash (under the lock); nothing when none, or its
// label is blank.
util::Result<std::optional<CachedLabel>> check_label_cache(const clips::db::ClipsState& state, std::string_view text_hash);
// Writes (or replaces) the row through run_db_op_retry ("save_label_to_cache").
util::Status save_label_to_cache(const clips::db::ClipsState& state, std::string_view text_hash, const CachedLabel& label,
                                 int64_t ttl_secs);

}  // namespace clustering
