#pragma once
// What the library's orders, scopes and counts read of every clip, kept in
// memory: its id, update time, stored interest score, reading progress,
// Read Later and starred flags, whether it has highlights and whether its
// deletion is pending. Read off two covering indexes and kept per
// connection while the library's marks stay as they were, so a keyword
// search with thousands of hits orders and counts them without reading a
// clip row. Derived data: null where the columns hold values the orders
// below would not treat as SQLite does (text in a number column, written
// by an outside program), and then the plain statements answer.
//
// The caller holds the connection's lock, as for every statement.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clips/db/connection.h"
#include "clips/db/derived.h"
#include "clips/mod.h"
#include "clips/types.h"
#include "util/result.h"

namespace clips::search::keys {

struct ClipKey {
    int64_t id = 0;
    int64_t updated_at = 0;
    std::optional<double> interest_score;
    std::optional<int64_t> total_paragraphs;
    std::optional<int64_t> reading_max_index;
    std::optional<int64_t> reading_paragraph_index;
    bool read_later = false;
    bool starred = false;
    bool highlighted = false;
    bool pending = false;
    // No record can be read from the row (see kUnreadableClipCondition): the
    // searches leave it out where they read records.
    bool unreadable = false;
    // The title as LIKE reads it, in LibraryKeys::titles; `title_kind` says
    // how LIKE treats it.
    uint32_t title_at = 0;
    uint32_t title_length = 0;
    enum class Title : uint8_t { Text, NoMatch, Unsure } title_kind = Title::Text;
};

// The scope targets (as given to the searches) as a test over a key: "all",
// "starred", "archived" (not Read Later), "inbox"/"read_later",
// "highlighted"; none known selects nothing.
class Scope {
public:
    explicit Scope(std::span<const std::string> targets);
    bool contains(const ClipKey& k) const {
        return m_all || (m_starred && k.starred) || (m_archived && !k.read_later) || (m_inbox && k.read_later) ||
               (m_highlighted && k.highlighted);
    }

private:
    bool m_all = false, m_starred = false, m_archived = false, m_inbox = false, m_highlighted = false;
};

struct LibraryKeys {
    db::derived::Marks marks;
    bool usable = true;
    // By id, ascending.
    std::vector<ClipKey> keys;
    // The titles side by side, ASCII letters in lower case (what LIKE
    // compares).
    std::string titles;
    std::string_view title(const ClipKey& k) const { return std::string_view(titles).substr(k.title_at, k.title_length); }
    // The clip's key, or null when there is no such clip.
    const ClipKey* find(int64_t id) const;
    // The keys newest update first, equal times by larger id (the semantic
    // scan's order), as indexes into `keys`; made on first use.
    const std::vector<uint32_t>& recency_order() const;
    // After `keys` changed: the orders and the look-up by id are made again.
    void forget_orders() {
        m_recency_of = static_cast<size_t>(-1);
        m_dense.clear();
        m_dense_made = false;
    }

private:
    mutable std::vector<uint32_t> m_recency;
    mutable size_t m_recency_of = static_cast<size_t>(-1);
    // Position + 1 by id while ids are dense (0: no such clip).
    mutable std::vector<uint32_t> m_dense;
    mutable bool m_dense_made = false;
};

// The keys of the library as it is now, or null when they cannot stand in
// for the clip rows (see above) or the fast paths are off.
util::Result<std::shared_ptr<const LibraryKeys>> library_keys(db::Connection& conn);

// Tests: the rows read per slice of a whole load (0: the usual number).
void set_load_slice_for_tests(int rows);

// The keyword search's orders over keys (as its statement orders the rows):
// relevance puts the clips whose title holds the whole query first in both
// directions, then update time and id in the direction; recency is update
// time and id; score is the stored score with clips without one last in
// both directions; progress is the furthest-read share, the current
// position's share, update time and id. `title_hit` tells the relevance
// order which clips' titles hold the query.
template <class TitleHit>
bool keyword_before(const ClipKey& a, const ClipKey& b, SearchSortOrder order, SortDirection direction,
                    const TitleHit& title_hit);

// Whether `title LIKE '%' || needle || '%'` holds with every wildcard of
// the needle escaped (ASCII letters folded, everything else compared as it
// is): nothing when the key cannot tell (a title that is no well-formed
// UTF-8, which only an outside program writes; the statement decides then).
// `needle` made by title_needle.
std::optional<bool> title_contains(const LibraryKeys& keys, const ClipKey& k, std::string_view needle);
// The query as title_contains compares it: ASCII letters in lower case.
std::string title_needle(std::string_view query);

// The furthest-read and position shares as the keyword statement computes
// them (REAL division by total - 1; 1.0 for a one-paragraph clip read past
// its start; else 0).
std::pair<double, double> keyword_progress(const ClipKey& k);

// ---- template definitions ----------------------------------------------

template <class TitleHit>
bool keyword_before(const ClipKey& a, const ClipKey& b, SearchSortOrder order, SortDirection direction,
                    const TitleHit& title_hit) {
    const bool desc = direction == SortDirection::Desc;
    // a before b under the direction, for a key whose natural order is
    // ascending values
    auto before = [desc](const auto& x, const auto& y) { return desc ? y < x : x < y; };
    switch (order) {
        case SearchSortOrder::Relevance: {
            const bool ta = title_hit(a.id), tb = title_hit(b.id);
            if (ta != tb) return ta;
            break;
        }
        case SearchSortOrder::Recency:
            break;
        case SearchSortOrder::Score:
            if (a.interest_score.has_value() != b.interest_score.has_value()) return a.interest_score.has_value();
            if (a.interest_score && *a.interest_score != *b.interest_score)
                return before(*a.interest_score, *b.interest_score);
            break;
        case SearchSortOrder::Progress: {
            const auto pa = keyword_progress(a), pb = keyword_progress(b);
            if (pa.first != pb.first) return before(pa.first, pb.first);
            if (pa.second != pb.second) return before(pa.second, pb.second);
            break;
        }
    }
    if (a.updated_at != b.updated_at) return before(a.updated_at, b.updated_at);
    return before(a.id, b.id);
}

}  // namespace clips::search::keys
