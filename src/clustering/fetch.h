#pragma once
// The clustering runs' scopes read from the library: every clip id of a
// scope in the scope's order, and the stored feature embeddings of those
// that have one. Run on a connection the caller has locked.

#include <cstdint>
#include <utility>
#include <vector>

#include "clips/db/connection.h"
#include "util/result.h"

namespace clustering {

struct FetchedClipEmbeddings {
    std::vector<int64_t> all_clip_ids;
    std::vector<std::pair<int64_t, std::vector<float>>> embeddings;
    std::vector<int64_t> embedded_clip_ids() const;
};

// Read Later: read_later_at set, not archived, not pending deletion, newest
// read_later_at first. A stored vector that is no whole number of floats is
// left out.
util::Result<FetchedClipEmbeddings> fetch_read_later_embeddings(clips::db::Connection& conn);

}  // namespace clustering
