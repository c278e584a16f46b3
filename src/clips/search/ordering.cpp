// The result orders of the semantic and hybrid searches and the search-time
// interest scores.

#include <cmath>
#include <limits>

#include "clips/interest.h"
#include "clips/search/detail.h"
#include "clips/search/search.h"
#include "clips/timeline.h"
#include "embeddings/search_calibration.h"
#include "logging/logging.h"

namespace clips::search {
namespace {

// A comparison that is not a number counts as equal.
std::weak_ordering order_of(std::partial_ordering p) {
    if (p == std::partial_ordering::less) return std::weak_ordering::less;
    if (p == std::partial_ordering::greater) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

// Read share and position share of one record's reading progress.
std::pair<double, double> progress_shares(const ClipWithAccessTime& r) {
    const int64_t total = r.clip.total_paragraphs.value_or(0);
    const int64_t max_index = r.clip.reading_max_index.value_or(0);
    const int64_t position = r.clip.reading_paragraph_index.value_or(0);
    // Indexes count from 0, so the last paragraph is total - 1 and gives a share of 1.0: with 11
    // paragraphs, a furthest index of 5 gives 5 / 10 = 0.5.
    if (total > 1) {
        const double span = static_cast<double>(total - 1);
        return {static_cast<double>(max_index) / span, static_cast<double>(position) / span};
    }
    // One paragraph would make the span 0 and the division invalid, so each share is all or
    // nothing here.
    if (total == 1) return {max_index > 0 ? 1.0 : 0.0, position > 0 ? 1.0 : 0.0};
    // A missing, zero or negative total lands here, so such clips tie with unread ones and the
    // later keys of compare_by_progress order them.
    return {0.0, 0.0};
}

float interest_of(const ClipWithAccessTime& r) {
    const float v = r.interest_score.value_or(0.0f);
    // NaN would make the order partial and the stable sort's result depend
    // on the algorithm; it ranks as no score.
    return std::isnan(v) ? 0.0f : v;
}

}  // namespace

std::weak_ordering compare_relevance(float a_score, int64_t a_id, float b_score, int64_t b_id) {
    // Comparing integer keys instead of the floats gives NaN a fixed place, so no pair of scores
    // is left unordered.
    const int32_t ka = embeddings::total_order_key(a_score);
    const int32_t kb = embeddings::total_order_key(b_score);
    // Higher first.
    if (ka != kb) return kb <=> ka;
    // The operands are not swapped here: among equal scores the smaller id comes first, the
    // opposite of the id tie-break in compare_by_progress.
    return a_id <=> b_id;
}

std::weak_ordering compare_relevance_then_clip_id(const ScoredResult& a, const ScoredResult& b) {
    return compare_relevance(a.score, a.item.clip.id, b.score, b.item.clip.id);
}

std::weak_ordering compare_by_interest_score(const ClipWithAccessTime& a, const ClipWithAccessTime& b) {
    // The swapped operands put the higher score first.
    return order_of(interest_of(b) <=> interest_of(a));
}

std::weak_ordering compare_by_progress(const ClipWithAccessTime& a, const ClipWithAccessTime& b) {
    const auto [read_a, pos_a] = progress_shares(a);
    const auto [read_b, pos_b] = progress_shares(b);
    // Shares are compared, not paragraph counts: index 5 of 11 paragraphs and index 50 of 101 are
    // both 0.5 and fall through to the position.
    if (auto c = order_of(read_b <=> read_a); c != 0) return c;
    if (auto c = order_of(pos_b <=> pos_a); c != 0) return c;
    if (auto c = b.clip.updated_at <=> a.clip.updated_at; c != 0) return c;
    // The id settles what is left, so only records of the same clip compare as equivalent.
    return b.clip.id <=> a.clip.id;
}

void apply_interest_scores(db::Connection& conn, std::vector<ClipWithAccessTime>& results) {
    if (results.empty()) return;
    std::vector<int64_t> ids;
    ids.reserve(results.size());
    for (const auto& r : results) ids.push_back(r.clip.id);
    std::optional<std::unordered_map<int64_t, float>> scores = detail::compute_interest_scores(conn, ids);
    // No map means nothing could be scored, and scores already on the results stay.
    if (!scores) return;
    for (auto& r : results) {
        auto it = scores->find(r.clip.id);
        // Once a map exists it replaces every score: a clip missing from it loses the one it had.
        r.interest_score = it == scores->end() ? std::nullopt : std::optional<float>(it->second);
    }
    logging::debug(detail::kLogTarget,
                   "Search: Interest scores set for " + std::to_string(scores->size()) + " results");
}

namespace detail {

// Returns nothing, rather than an empty map, when there is no basis for scoring;
// apply_interest_scores would take an empty map as a reason to clear every score.
std::optional<std::unordered_map<int64_t, float>> compute_interest_scores(db::Connection& conn,
                                                                          std::span<const int64_t> clip_ids) {
    if (clip_ids.empty()) return std::nullopt;
    // A failed lookup of the centroids leaves the scores as they were.
    auto scorer = interest::load_item_scorer(conn);
    // Two cases end here: the lookup failed, or it succeeded without giving a scorer.
    if (!scorer.ok() || !scorer.value()) return std::nullopt;
    const interest::FeatureVectors vectors = timeline::fetch_clip_embeddings_for_scoring(conn, clip_ids);
    if (vectors.empty()) return std::nullopt;
    return (*scorer.value())(vectors);
}

// Returns the half-open range [start, end) of one page, {0, 0} when it is empty. With 25 results,
// offset 20 and limit 10 give {20, 25}.
std::pair<size_t, size_t> page_bounds(size_t size, int32_t offset, int32_t limit) {
    // Added in 64 bits because an offset plus kAllResults would overflow int32_t.
    const int64_t sum = static_cast<int64_t>(offset) + static_cast<int64_t>(limit);
    const int64_t saturated = std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max());
    const auto start = static_cast<size_t>(std::max<int32_t>(offset, 0));
    // The end comes from the offset as given, not from the start raised to 0: offset -5 with limit
    // 20 gives {0, 15}. A negative limit yields an empty page.
    const size_t end = std::min(static_cast<size_t>(std::max<int64_t>(saturated, 0)), size);
    if (start >= end) return {0, 0};
    return {start, end};
}


void sort_semantic_results(std::vector<ScoredResult>& results, SearchSortOrder order, SortDirection direction) {
    switch (order) {
        case SearchSortOrder::Relevance:
            sort_then_direct(results, compare_relevance_then_clip_id, direction);
            break;
        case SearchSortOrder::Recency:
            sort_then_direct(
                results,
                [](const ScoredResult& a, const ScoredResult& b) {
                    // Recency here means the access time, with the larger id first among equal
                    // times.
                    if (auto c = b.item.accessed_at <=> a.item.accessed_at; c != 0) return c;
                    return b.item.clip.id <=> a.item.clip.id;
                },
                direction);
            break;
        // Reads the interest score on the item, not ScoredResult::score, so the scores must be set
        // before this sort; without them all results tie at 0.0.
        case SearchSortOrder::Score:
            sort_then_direct(
                results,
                [](const ScoredResult& a, const ScoredResult& b) { return compare_by_interest_score(a.item, b.item); },
                direction);
            break;
        case SearchSortOrder::Progress:
            sort_then_direct(
                results, [](const ScoredResult& a, const ScoredResult& b) { return compare_by_progress(a.item, b.item); },
                direction);
            break;
    }
}

}  // namespace detail
}  // namespace clips::search
