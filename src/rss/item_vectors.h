#pragma once
// The feed items' feature vectors kept in memory for the semantic search:
// one f32 copy per connection, in the connection's FeedVectors slot, packed
// side by side for the in-order dot kernel, so the similarities are the
// statement's to the bit. It is derived data: it answers only while it
// equals feed_item_embeddings as the connection's marks say; the search
// runs its statement otherwise.
//
// Feed items are written all the time (every refresh stores new vectors),
// so the copy is brought up to date from what changed rather than read
// again: new or replaced rows are those with a rowid the copy does not
// know, dropped rows the known ones that are gone. Every row written to the
// table moves the marks by one (a REPLACE's implicit delete does not, with
// recursive triggers off); when the changes seen explain every move,
// nothing was changed in place. When they do not, or another connection
// committed, the copy is read again from the start (the old one freed
// first). Reading runs in slices; between two of them a lent lock
// (lock_slices.h) lets waiting writers through, and what they wrote is
// taken in before the next slice. Writes that keep undoing the reading send
// the search to its statement.
//
// The caller holds the connection's lock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clips/db/connection.h"
#include "rss/clauses.h"
#include "util/result.h"

namespace rss {

// One semantic candidate: the item, its similarity, and its place in the
// row order of the search's statement (equal similarities keep that order).
struct VectorCandidate {
    int64_t id = 0;
    int64_t order = 0;
    float similarity = 0.0f;
};

// Whether a stored vector of 384 floats, component i at v[i * stride],
// takes part in the search: no NaN and not all zero.
bool usable_feature_vector(const float* v, size_t stride = 1);

// The scope conditions of the search over feed_items f, in the statement's
// order: "f.feed_id = ?N" for a feed, "f.is_read = 0" for unread only.
std::vector<std::string> item_scope_clauses(SqlParams& params, std::optional<int64_t> feed_id, bool unread_only);

struct KeptCandidates {
    std::vector<VectorCandidate> candidates;
    // Whether a candidate may name an item that is gone: a writer without
    // foreign keys (the sqlite3 shell) leaves the vectors of the items it
    // deletes, which the statement's join passes over. Only without a
    // scope; drop_gone_items takes them out of what is ranked.
    bool unchecked = false;
};

// Every embedded item in scope whose similarity to `query` is at least
// `threshold`, from the kept vectors (brought up to date first), in no
// particular order; `order` is the row's rowid in feed_item_embeddings
// without a scope and the item id with one, the two orders the statement
// reads its rows in. Nothing when the kept vectors cannot answer: the fast
// paths are off, no transaction may be open (a rollback moves no mark), or
// the connection keeps no marks.
util::Result<std::optional<KeptCandidates>> kept_vector_candidates(clips::db::Connection& conn,
                                                                   std::span<const float> query,
                                                                   std::optional<int64_t> feed_id, bool unread_only,
                                                                   float threshold);

// Removes the candidates at [from, to) whose item is gone, keeping the
// order of the rest; how many went.
util::Result<size_t> drop_gone_items(clips::db::Connection& conn, std::vector<VectorCandidate>& candidates, size_t from,
                                     size_t to);

}  // namespace rss
