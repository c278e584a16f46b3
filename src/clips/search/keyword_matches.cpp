// The keyword condition answered off the keyword index: per word the clips
// the index proves to hold it, the clips whose tags' names hold it, and the
// candidates that the statement's own LIKE checks, in slices. What the
// index cannot serve (a query of short words only) is left to the plain
// statement.

#include <algorithm>

#include "clips/db/lock_slices.h"
#include "clips/search/detail.h"
#include "clips/search/keyword_index.h"
#include "logging/logging.h"
#include "util/text.h"

namespace clips::search::detail {
namespace {

namespace ki = keyword_index;
using Ids = std::vector<int64_t>;

// Ids checked with LIKE per statement: each reads a clip's body, so a slice
// of them stays within a short hold of the lock.
constexpr size_t kCheckSlice = 1000;

Ids united(const Ids& a, const Ids& b) {
    Ids out;
    out.reserve(a.size() + b.size());
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

Ids intersected(const Ids& a, const Ids& b) {
    Ids out;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

Ids without(const Ids& a, const Ids& b) {
    Ids out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

// The clips carrying a tag whose name holds the word, as the statement's
// EXISTS over the tags tests it.
util::Result<Ids> tag_name_matches(db::Connection& conn, std::string_view word) {
    // The few tags first, then their attachments off the tag's index.
    TRY_ASSIGN(Ids ids, conn.query_all("SELECT DISTINCT clip_id FROM clip_tags WHERE tag_id IN (SELECT id FROM tags "
                                       "WHERE name LIKE ?1 ESCAPE '\\') ORDER BY clip_id",
                                       [](const db::Statement& st) { return st.column_int64(0); },
                                       helpers::like_contains_pattern(word)));
    return ids;
}

// Of `ids` (ascending), those whose row meets `condition` over the pattern
// bound as ?2, checked in slices; nothing once the library changed.
util::Result<std::optional<Ids>> checked(db::Connection& conn, const Ids& ids, const std::string& condition,
                                         const std::string& pattern, Slices& slices) {
    Ids out;
    TRY_ASSIGN(db::Statement st, conn.prepare("SELECT id FROM clips WHERE id IN (SELECT value FROM json_each(?1)) AND (" +
                                              condition + ") ORDER BY id"));
    for (size_t at = 0; at < ids.size(); at += kCheckSlice) {
        if (at > 0 && !slices.pause()) return std::optional<Ids>();
        const size_t n = std::min(kCheckSlice, ids.size() - at);
        TRY_STATUS(st.reset());
        TRY_STATUS(st.bind(1, ids_json(std::span<const int64_t>(ids.data() + at, n))));
        TRY_STATUS(st.bind(2, pattern));
        for (;;) {
            TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            out.push_back(st.column_int64(0));
        }
        TRY_STATUS(st.reset());
    }
    return std::optional<Ids>(std::move(out));
}

}  // namespace

Slices::Slices(db::Connection& conn, bool may_pause) : m_conn(conn), m_may_pause(may_pause) {
    if (!m_may_pause) return;
    auto marks = db::derived::marks(conn);
    if (marks.ok()) m_start = *marks;
    else m_may_pause = false;
}

bool Slices::pause() {
    if (m_changed) return false;
    if (!m_may_pause || !db::let_waiters_through(m_conn)) return true;
    auto now = db::derived::marks(m_conn);
    if (!now.ok() || !now->same_library(*m_start)) m_changed = true;
    return !m_changed;
}

util::Result<std::optional<KeywordMatches>> keyword_matches(db::Connection& conn, std::string_view query,
                                                            std::span<const std::string> targets,
                                                            std::optional<int64_t> tag_id, bool want_title_hits,
                                                            Slices& slices) {
    using Out = std::optional<KeywordMatches>;
    TRY_STATUS(helpers::check_search_word_count(query));
    if (query.find('\0') != std::string_view::npos) return Out();
    const std::vector<std::string_view> words = util::split_white_space(query);
    if (words.empty()) return Out();
    TRY_ASSIGN(std::optional<ki::Reader> reader, ki::Reader::open(conn));
    if (!reader) return Out();
    TRY_ASSIGN(std::shared_ptr<const keys::LibraryKeys> keys, keys::library_keys(conn));
    if (!keys) return Out();
    TRY_ASSIGN(std::optional<ki::Postings> postings, reader->lookup(words, keys->keys.size()));
    // Words of one or two characters only: with nothing to go by, every
    // clip would be a candidate.
    if (!postings || std::none_of(postings->served.begin(), postings->served.end(), [](bool b) { return b; }))
        return Out();
    // A common word's lists are long: waiting writers go first between the
    // steps over them.
    if (!slices.pause()) return Out();

    // The candidates: for every word the index serves, what may hold it or
    // holds it through a tag's name.
    std::vector<Ids> tagged;
    std::optional<Ids> candidates;
    for (size_t i = 0; i < words.size(); ++i) {
        TRY_ASSIGN(Ids t, tag_name_matches(conn, words[i]));
        if (postings->served[i]) {
            Ids may = t.empty() ? postings->candidates[i] : united(postings->candidates[i], t);
            candidates = candidates ? intersected(*candidates, may) : std::move(may);
        }
        tagged.push_back(std::move(t));
    }
    // ... in scope, carrying the tag, not pending deletion.
    std::optional<std::vector<int64_t>> tag_clips;
    if (tag_id) {
        TRY_ASSIGN(tag_clips, conn.query_all("SELECT clip_id FROM clip_tags WHERE tag_id = ?1 ORDER BY clip_id",
                                             [](const db::Statement& st) { return st.column_int64(0); }, *tag_id));
    }
    const keys::Scope scope(targets);
    Ids kept;
    kept.reserve(candidates->size());
    for (int64_t id : *candidates) {
        const keys::ClipKey* k = keys->find(id);
        if (!k || k->pending || !scope.contains(*k)) continue;
        if (tag_clips && !std::binary_search(tag_clips->begin(), tag_clips->end(), id)) continue;
        kept.push_back(id);
    }

    if (!slices.pause()) return Out();

    // Each word's remaining doubt settled by the statement's own test, the
    // words with the fewest doubtful clips first.
    std::vector<std::pair<size_t, Ids>> doubts;
    for (size_t i = 0; i < words.size(); ++i) {
        const Ids sure = postings->provable[i] ? united(postings->proven[i], tagged[i]) : tagged[i];
        doubts.emplace_back(i, without(kept, sure));
    }
    std::sort(doubts.begin(), doubts.end(), [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    const std::string condition = "content LIKE ?2 ESCAPE '\\' OR title LIKE ?2 ESCAPE '\\' OR url LIKE ?2 ESCAPE '\\'";
    for (auto& [i, doubtful] : doubts) {
        // clips another word has ruled out already
        doubtful = intersected(doubtful, kept);
        if (doubtful.empty()) continue;
        TRY_ASSIGN(std::optional<Ids> passed,
                   checked(conn, doubtful, condition, helpers::like_contains_pattern(words[i]), slices));
        if (!passed) return Out();
        kept = without(kept, without(doubtful, *passed));
    }

    KeywordMatches out;
    out.keys = keys;
    out.hits.reserve(kept.size());
    Ids unsure;
    const std::string needle = keys::title_needle(query);
    for (int64_t id : kept) {
        const keys::ClipKey* k = keys->find(id);
        KeywordMatches::Hit hit{k};
        if (want_title_hits) {
            // The relevance order's test: the whole query as typed in the title.
            const std::optional<bool> in_title = keys::title_contains(*keys, *k, needle);
            if (in_title) hit.title = *in_title;
            else unsure.push_back(id);
        }
        out.hits.push_back(hit);
    }
    if (!slices.pause()) return Out();
    if (!unsure.empty()) {
        TRY_ASSIGN(std::optional<Ids> in_titles,
                   checked(conn, unsure, "title LIKE ?2 ESCAPE '\\'", helpers::like_contains_pattern(query), slices));
        if (!in_titles) return Out();
        for (auto& hit : out.hits)
            if (std::binary_search(in_titles->begin(), in_titles->end(), hit.key->id)) hit.title = true;
    }
    return Out(std::move(out));
}

void order_keyword_hits(KeywordMatches& m, SearchSortOrder order, SortDirection direction, size_t needed) {
    using Hit = KeywordMatches::Hit;
    const auto before = [&](const Hit& a, const Hit& b) {
        if (order == SearchSortOrder::Relevance && a.title != b.title) return a.title;
        return keys::keyword_before(*a.key, *b.key, order, direction, [](int64_t) { return false; });
    };
    // Many hits (a good share of the library) in update order: a walk of
    // the keys' kept recency order instead of a sort (relevance is the same
    // with the title hits first).
    if ((order == SearchSortOrder::Relevance || order == SearchSortOrder::Recency) && m.keys &&
        needed >= m.hits.size() / 4 && m.hits.size() * 8 >= m.keys->keys.size()) {
        const auto& all = m.keys->keys;
        std::vector<uint8_t> hit_at(all.size(), 0);  // 1: a hit, 2: a hit by its title
        for (const Hit& h : m.hits) hit_at[static_cast<size_t>(h.key - all.data())] = h.title ? 2 : 1;
        std::vector<Hit> walked;
        walked.reserve(m.hits.size());
        const auto take = [&](uint32_t i) {
            if (hit_at[i]) walked.push_back(Hit{&all[i], hit_at[i] == 2});
        };
        const std::vector<uint32_t>& newest_first = m.keys->recency_order();
        if (direction == SortDirection::Desc) std::for_each(newest_first.begin(), newest_first.end(), take);
        else std::for_each(newest_first.rbegin(), newest_first.rend(), take);
        if (order == SearchSortOrder::Relevance)
            std::stable_partition(walked.begin(), walked.end(), [](const Hit& h) { return h.title; });
        walked.resize(std::min(needed, walked.size()));
        m.hits = std::move(walked);
        return;
    }
    // The order is total (ids differ): any sort gives the statement's.
    if (needed < m.hits.size()) {
        std::partial_sort(m.hits.begin(), m.hits.begin() + static_cast<ptrdiff_t>(needed), m.hits.end(), before);
        m.hits.resize(needed);
    } else {
        std::sort(m.hits.begin(), m.hits.end(), before);
    }
}

}  // namespace clips::search::detail
