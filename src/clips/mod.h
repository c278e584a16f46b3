#pragma once
// Clip-library diagnostics: which database file is in use, its journal mode
// and the sizes of the main tables (`get_db_debug_stats`). Reads only, under
// the connection's lock taken directly; never fails.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "clips/db/clips_state.h"

namespace clips {

// For DB debugging: Which DB is used & major table counts. A figure that
// cannot be read is "unknown" or 0.
struct DbDebugStats {
    std::string db_path;
    std::string journal_mode;
    int64_t clips_count = 0;
    int64_t clips_fts_count = 0;  // always 0: the library has no full-text table
    int64_t clip_embeddings_count = 0;
    int64_t feed_item_embeddings_count = 0;
    int64_t unread_feed_items_count = 0;
    // Unread feed items without a vector under the feature-model key.
    int64_t pending_feed_embeddings_count = 0;
};

// snake_case keys in declaration order.
nlohmann::ordered_json to_json(const DbDebugStats& s);

DbDebugStats get_db_debug_stats(const db::ClipsState& state);

}  // namespace clips
