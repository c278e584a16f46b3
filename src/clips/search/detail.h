#pragma once
// Internals of the library search shared by its sources and timed one by
// one by the benchmarks: the phases of the semantic search (fetch, decode,
// dot, statistics, sort), the page cut, the interest-score lookup and the
// full-record reader. Same threading as search.h: the caller holds the
// connection's lock.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clips/db/connection.h"
#include "clips/db/derived.h"
#include "clips/helpers.h"
#include "clips/search/keys.h"
#include "clips/search/search.h"
#include "embeddings/search_calibration.h"
#include "util/result.h"

namespace clips::search::detail {

inline constexpr std::string_view kLogTarget = "farrowlune::clips::search";

// [start, end) of the page: start = max(offset, 0), end = max(offset +
// limit, 0) with the sum saturating at the 32-bit limits, cut to `size`.
std::pair<size_t, size_t> page_bounds(size_t size, int32_t offset, int32_t limit);

// Stable sort by a comparator returning an ordering; asc reverses the whole
// sorted list afterwards (ties included), never the comparator.
template <class T, class Compare>
void sort_then_direct(std::vector<T>& items, Compare compare, SortDirection direction);

// The search-time scores of the listed clips, or nothing when none can be
// computed (no centroids, their lookup failed, or no feature vectors).
std::optional<std::unordered_map<int64_t, float>> compute_interest_scores(db::Connection& conn,
                                                                          std::span<const int64_t> clip_ids);

// The columns of a result record over the clips row aliased "c" (the table
// or the view): the clip's twenty, its highlight and chat flags computed,
// and the update time as accessed_at.
extern const std::string kResultColumns;
// The record of one row of kResultColumns (and "snippet" when selected):
// the clip by row_to_clip, accessed_at, the snippet; other fields empty.
util::Result<ClipWithAccessTime> map_result_row(const db::Statement& st);

// The listed clips' full records (clip fields, accessed time = updated
// time), keyed by id; a row that fails to map is skipped with a warning
// naming its id. Statement failures are errors.
util::Result<std::unordered_map<int64_t, ClipWithAccessTime>> load_search_records(db::Connection& conn,
                                                                                  std::span<const int64_t> clip_ids);

using helpers::ids_json;

// ---- semantic search phases --------------------------------------------

// Phase 1: every stored search vector in scope with its clip, listed newest
// update first (equal times by larger id). The bytes stay in the order they
// were read; each row points at its vector there. The order is made here
// rather than by the statement, whose sorter would carry every vector.
struct FetchedVectors {
    std::vector<int64_t> ids;
    std::vector<int64_t> updated_at;
    std::vector<size_t> offsets;
    std::vector<size_t> sizes;
    std::string bytes;

    std::string_view vector_bytes(size_t row) const { return std::string_view(bytes).substr(offsets[row], sizes[row]); }
};
util::Result<FetchedVectors> fetch_search_vectors(db::Connection& conn, const std::string& scope_condition);

// Phase 2: the candidates (rows whose bytes decode) and, for those whose
// length is the query's, their floats. Clips sit side by side in blocks of
// kBlock: float i of the block's clip j at blocks[(b * dim + i) * kBlock +
// j], so the dot phase runs kBlock in-order sums at once.
inline constexpr size_t kBlock = 8;
struct DecodedVectors {
    size_t dim = 0;
    // Index into the fetched rows of each candidate.
    std::vector<size_t> rows;
    // Each candidate's place among the side-by-side vectors, or -1 when its
    // length differs from the query's (raw similarity 0.0).
    std::vector<int64_t> slots;
    size_t slot_count = 0;
    std::vector<float> blocks;
};
DecodedVectors decode_search_vectors(const FetchedVectors& fetched, size_t dim);
// Writes one vector of `decoded.dim` floats into its slot's lane; the
// blocks must already reach the slot's block.
void place_vector(DecodedVectors& decoded, size_t slot, std::span<const float> v);

// Phase 3: each candidate's raw similarity: the products of query[i] and
// stored[i] added for i upwards into one 32-bit accumulator starting at 0.
std::vector<float> dot_search_vectors(const DecodedVectors& decoded, std::span<const float> query);

// Phase 4 is embeddings::E5SearchCalibration::from_raw_scores.

// Whether a candidate passes the minimum (the raw floor and the calibrated
// threshold; nothing passes a flat search of several sub-top scores).
bool passes_minimum(const embeddings::E5SearchCalibration& stats, float raw, float threshold);

// Phase 5: the semantic order of the results (in candidate order on entry),
// then the direction. The score order reads interest_score as set.
void sort_semantic_results(std::vector<ScoredResult>& results, SearchSortOrder order, SortDirection direction);

// ---- sliced reads -------------------------------------------------------

// One attempt of a read that runs in slices: between two, pause() lets the
// threads waiting for the lock through (when the caller lent it) and tells
// whether the library is still as it was when the attempt began.
class Slices {
public:
    Slices(db::Connection& conn, bool may_pause);
    // True to go on; false once the library changed under the attempt, which
    // must then return at once (its answer is dropped).
    bool pause();
    bool changed() const { return m_changed; }

private:
    db::Connection& m_conn;
    std::optional<db::derived::Marks> m_start;
    bool m_may_pause;
    bool m_changed = false;
};

// Runs `attempt(Slices&)` until one attempt ends with the library unchanged
// under it; the last one allowed keeps the lock throughout, so it ends.
template <class F>
auto run_sliced(db::Connection& conn, F&& attempt);

// ---- keyword search off the keyword index ------------------------------

// The clips a keyword query matches, exactly as the statement's condition
// (with the scope, the tag and the pending deletions) selects them, found
// through the keyword index and the kept keys.
struct KeywordMatches {
    std::shared_ptr<const keys::LibraryKeys> keys;
    struct Hit {
        const keys::ClipKey* key;
        // The title holds the whole query (only when asked for: the
        // relevance order's first key).
        bool title = false;
    };
    // The matches, by id.
    std::vector<Hit> hits;
};

// Nothing when the index or the keys cannot answer the query (not built
// yet, discarded, a query without a word of three characters or more, a
// NUL in it): the plain statement answers then.
util::Result<std::optional<KeywordMatches>> keyword_matches(db::Connection& conn, std::string_view query,
                                                            std::span<const std::string> targets,
                                                            std::optional<int64_t> tag_id, bool want_title_hits,
                                                            Slices& slices);

// The matches in the keyword statement's order for `order` and `direction`,
// the first `needed` of them.
void order_keyword_hits(KeywordMatches& m, SearchSortOrder order, SortDirection direction, size_t needed);

// Every keyword hit (no tag, the order's natural direction) as a light
// record: id, update and access time and reading progress, what fusion and
// the hybrid orders read; nothing when the index cannot answer.
util::Result<std::optional<std::vector<ClipWithAccessTime>>> keyword_light_hits(db::Connection& conn,
                                                                                std::string_view query,
                                                                                const std::vector<std::string>& targets,
                                                                                SearchSortOrder order, Slices& slices);
// Replaces the light record of every keyword (or both) result by its full
// keyword record, keeping what fusion and scoring set (match source,
// keyword rank, similarity, interest score). False when a record could not
// be read: the keyword statement would have left it out of its list, so
// the fused ranks would differ; nothing once the library changed.
util::Result<std::optional<bool>> fill_keyword_records(db::Connection& conn, std::span<ClipWithAccessTime> results,
                                                       Slices& slices);

// ---- semantic hits off the kept vectors ---------------------------------

struct SemanticHit {
    int64_t id = 0;
    float raw = 0.0f;
    float similarity = 0.0f;
};
// Every clip in scope passing the minimum, as vector_search would list them
// over every candidate with no tag in relevance order (rows no record can
// be read from left out, as its records leave them out); nothing when the
// vectors or the keys are not kept.
util::Result<std::optional<std::vector<SemanticHit>>> semantic_hits(db::Connection& conn, std::span<const float> query,
                                                                     std::span<const std::string> targets,
                                                                     std::optional<float> min_score);

// ---- template definitions ----------------------------------------------

template <class T, class Compare>
void sort_then_direct(std::vector<T>& items, Compare compare, SortDirection direction) {
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return compare(a, b) < 0; });
    if (direction == SortDirection::Asc) std::reverse(items.begin(), items.end());
}

template <class F>
auto run_sliced(db::Connection& conn, F&& attempt) {
    constexpr int kAttempts = 4;
    for (int i = 1;; ++i) {
        Slices slices(conn, i < kAttempts);
        auto r = attempt(slices);
        if (!slices.changed()) return r;
    }
}

}  // namespace clips::search::detail
