#pragma once
// The clustering runs' scopes read from the library: every clip id of a
// scope in the scope's order, and the stored feature embeddings of those
// that have a usable one (384 floats, not the all-zero failure sentinel).
// Clips pending deletion count as deleted. Run on a connection the caller
// has locked.

#include <cstdint>
#include <map>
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

// The scopes as SQL conditions over an alias `c` of clips (pending
// deletions left out): the user's signals, and the Read Later list.
std::string signal_scope_condition(bool include_archived);
std::string read_later_scope_condition();

// Whether archived clips join the user-signal scope: exactly when no clip
// is starred or in the Read Later list.
util::Result<bool> resolve_user_signal_profile_scope(clips::db::Connection& conn);

// Signal weight of every clip of the user-signal scope: 5.0 starred, else
// 3.0 Read Later, else 1.0 (archived, only when the scope takes them).
util::Result<std::map<int64_t, float>> fetch_signal_weights_for_clips(clips::db::Connection& conn);

// The user-signal scope: at most 800 clips, starred first, then Read Later,
// then archived (when the scope takes them), each group newest signal first.
util::Result<FetchedClipEmbeddings> fetch_user_signals_embeddings(clips::db::Connection& conn);
// The same scope's ids and which of them have a usable embedding, without
// reading the vectors (the profile lookup needs only the fingerprint).
util::Result<FetchedClipEmbeddings> fetch_user_signals_ids(clips::db::Connection& conn);

// Read Later: read_later_at set, not archived, not pending deletion, newest
// read_later_at first.
util::Result<FetchedClipEmbeddings> fetch_read_later_embeddings(clips::db::Connection& conn);

// The Inbox: starred or Read Later, not archived, newest first by the
// starred time or else the Read Later time. (pairs, every id).
util::Result<std::pair<std::vector<std::pair<int64_t, std::vector<float>>>, std::vector<int64_t>>>
fetch_all_inbox_embeddings(clips::db::Connection& conn);

// At least one clip in the Read Later list, not archived, not pending
// deletion.
util::Result<bool> has_read_later_items(clips::db::Connection& conn);

// The usable feature vectors of the given clips (absent ones left out).
util::Result<std::map<int64_t, std::vector<float>>> fetch_feature_vectors(clips::db::Connection& conn,
                                                                          const std::vector<int64_t>& clip_ids);

}  // namespace clustering
