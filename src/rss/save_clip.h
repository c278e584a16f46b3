#pragma once
// Saving a feed item into the library: the item is read, its link resolved
// to the publisher's address, the clip stored (or the one under that address
// refreshed), starred when asked and linked to the item, all in one retried
// operation whose attempts are savepoints, so a failed star or link leaves
// no clip behind. The clip's embedding is completed and its status re-read
// before any event goes out.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "clips/db/connection.h"
#include "util/result.h"

namespace rss {

struct SaveFeedItemAsClipArgs {
    int64_t item_id = 0;
    bool is_read_later = false;
    bool is_starred = false;
    std::optional<std::string> content;
    std::optional<std::string> title;
    std::optional<std::string> og_image;
    std::optional<std::string> oembed_url;
    std::optional<int64_t> published_at;
};
void from_json(const nlohmann::json& j, SaveFeedItemAsClipArgs& a);

struct SavedClipEmitState {
    std::optional<int64_t> starred_at;
    std::optional<int64_t> read_later_at;
    std::optional<int64_t> archived_at;
    std::optional<int64_t> published_at;
    std::optional<double> interest_score;
};

util::Result<SavedClipEmitState> load_saved_clip_emit_state(clips::db::Connection& conn, int64_t clip_id);

}  // namespace rss
