// Hybrid search (keyword and semantic hits fused by reciprocal rank), the
// unified entry point and the tags of the results.

#include <unordered_map>

#include "clips/db/derived.h"
#include "clips/db/row.h"
#include "clips/search/detail.h"
#include "clips/search/search.h"
#include "clips/search_index.h"
#include "logging/logging.h"

namespace clips::search {
namespace {

using detail::kLogTarget;

// Gives the ids in list order, such as "[7, 3, 12]", and "[]" for an empty list; the separator
// goes before each id but the first, so none trails.
std::string ids_text(const std::vector<ClipWithAccessTime>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + std::to_string(list[i].clip.id);
    return out + "]";
}

}  // namespace

// Each list must come best first, since a clip's place in it is all that counts: a hit at rank r
// adds 1 / (k + r), and a clip in both lists gets the sum. With k = 60, a clip at keyword rank 1
// and semantic rank 3 scores 1/61 + 1/63, about 0.0323, and goes ahead of one that is only first
// in a single list, at about 0.0164. The fused score itself is not returned; it lives on only in
// the order of the result.
std::vector<ClipWithAccessTime> rrf_merge(const std::vector<ClipWithAccessTime>& keyword,
                                          const std::vector<ClipWithAccessTime>& semantic, float k) {
    std::unordered_map<int64_t, RrfEntry> entries;
    entries.reserve(keyword.size() + semantic.size());
    for (size_t i = 0; i < keyword.size(); ++i) {
        const uint32_t rank = static_cast<uint32_t>(i + 1);
        const float contribution = 1.0f / (k + static_cast<float>(rank));
        // try_emplace leaves an existing entry as it is and makes an empty one otherwise, so one
        // lookup serves both the first sight of a clip and the adding up.
        auto [it, inserted] = entries.try_emplace(keyword[i].clip.id);
        RrfEntry& e = it->second;
        if (inserted) {
            e.item = keyword[i];
            e.score = contribution;
        } else {
            e.score += contribution;
        }
        e.is_keyword = true;
        e.keyword_rank = rank;
    }
    for (size_t i = 0; i < semantic.size(); ++i) {
        const float contribution = 1.0f / (k + static_cast<float>(i + 1));
        // A clip the keyword loop has already entered keeps its keyword record here; of the
        // semantic hit only the contribution and the similarity are taken over. The keyword loop
        // must therefore run first.
        auto [it, inserted] = entries.try_emplace(semantic[i].clip.id);
        RrfEntry& e = it->second;
        if (inserted) {
            e.item = semantic[i];
            e.score = contribution;
        } else {
            e.score += contribution;
        }
        e.is_semantic = true;
        // Held beside the record, because the record in the entry may be the keyword one, which
        // did not come from the vector search.
        e.similarity_score = semantic[i].similarity_score;
    }

    std::vector<ScoredResult> fused;
    fused.reserve(entries.size());
    for (auto& [id, e] : entries) {
        // The record is moved out of the map, so the entry's item must not be read below this
        // line; the flags, rank and similarity next to it are still intact.
        ClipWithAccessTime item = std::move(e.item);
        item.match_source = e.is_keyword && e.is_semantic ? MatchSource::Both
                            : e.is_keyword                ? MatchSource::Keyword
                                                          : MatchSource::Semantic;
        // The rank and the similarity are written only for the list that gave them, so a clip
        // found by one list does not get a made-up value for the other.
        if (e.is_semantic) item.similarity_score = e.similarity_score;
        if (e.is_keyword) item.keyword_rank = e.keyword_rank;
        fused.push_back(ScoredResult{e.score, std::move(item)});
    }
    // Equal fused scores by the smaller clip id: the order is total, so the
    // map's iteration order never shows.
    std::sort(fused.begin(), fused.end(),
              [](const ScoredResult& a, const ScoredResult& b) { return compare_relevance_then_clip_id(a, b) < 0; });
    std::vector<ClipWithAccessTime> out;
    out.reserve(fused.size());
    for (auto& f : fused) out.push_back(std::move(f.item));
    return out;
}

namespace {

// Fusion of the two candidate lists, the tag, the order and the direction:
// all of the hybrid search but finding the candidates.
std::vector<ClipWithAccessTime> fuse_and_sort(db::Connection& conn, const std::vector<ClipWithAccessTime>& keyword,
                                              const std::vector<ClipWithAccessTime>& semantic,
                                              const std::optional<std::unordered_set<int64_t>>& tag_ids,
                                              SearchSortOrder sort_order, SortDirection direction) {
    // From here on merged is in relevance order, best first. The switch below either keeps that
    // order, turns it round or sorts by another key.
    std::vector<ClipWithAccessTime> merged = rrf_merge(keyword, semantic, kRrfK);
    logging::debug(kLogTarget, "HYBRID_SEARCH: kw_hits=" + std::to_string(keyword.size()) +
                                   ", sem_hits=" + std::to_string(semantic.size()) +
                                   ", merged_total=" + std::to_string(merged.size()));
    // The id texts walk the whole of all three lists, so they are built only when trace output is
    // wanted.
    if (logging::enabled(logging::Level::Trace, kLogTarget)) {
        logging::log(logging::Level::Trace, kLogTarget, "HYBRID_DEBUG: KW_IDS=" + ids_text(keyword));
        logging::log(logging::Level::Trace, kLogTarget, "HYBRID_DEBUG: SEM_IDS=" + ids_text(semantic));
        logging::log(logging::Level::Trace, kLogTarget, "HYBRID_DEBUG: MERGED_IDS=" + ids_text(merged));
    }

    // After fusion: ranks and fused scores come from the untagged lists.
    if (tag_ids) retain_results_for_tag(merged, *tag_ids);

    logging::debug(kLogTarget, "HYBRID_SEARCH: sorting by " + std::string(types::to_word(sort_order)) + " " +
                                   std::string(types::to_word(direction)));
    switch (sort_order) {
        case SearchSortOrder::Relevance:
            // The list is already sorted by fused score, so ascending is a plain reversal. Clips
            // with equal scores are turned round too, the larger id then coming first.
            if (direction == SortDirection::Asc) std::reverse(merged.begin(), merged.end());
            break;
        case SearchSortOrder::Recency:
            // The comparator has its operands swapped, so the newest access comes first before the
            // direction is applied: for accessed_at 200 and 100 it compares 100 with 200 and puts
            // 200 ahead.
            detail::sort_then_direct(
                merged,
                [](const ClipWithAccessTime& a, const ClipWithAccessTime& b) { return b.accessed_at <=> a.accessed_at; },
                direction);
            break;
        case SearchSortOrder::Score:
            // The scores have to be on the records before the sort that orders by them, so these
            // two calls cannot change places.
            apply_interest_scores(conn, merged);
            detail::sort_then_direct(merged, compare_by_interest_score, direction);
            break;
        case SearchSortOrder::Progress:
            detail::sort_then_direct(merged, compare_by_progress, direction);
            break;
    }
    // merged[0] exists only when something was found and the tag filter left something of it.
    if (!merged.empty())
        logging::debug(kLogTarget, "HYBRID_SEARCH: sorted first item title=" + merged[0].clip.title +
                                       ", accessed_at=" + std::to_string(merged[0].accessed_at));
    // Counted after the tag filter, so the three numbers add up to the merged count logged here,
    // which can be smaller than the merged_total logged above. rrf_merge has given every record
    // one of the three sources.
    size_t kw = 0, sem = 0, both = 0;
    for (const auto& r : merged) {
        if (r.match_source == MatchSource::Both) ++both;
        else if (r.match_source == MatchSource::Keyword) ++kw;
        else ++sem;
    }
    logging::debug(kLogTarget, "search_hybrid: merged=" + std::to_string(merged.size()) + " keyword_hit=" +
                                   std::to_string(kw) + " semantic_hit=" + std::to_string(sem) +
                                   " both_hit=" + std::to_string(both));
    return merged;
}

// Sets no tag, limit or offset: the tag filter and the page cut come after the fusion, and cutting
// the candidates earlier would shift the ranks that the scores are made of. The sort order is
// passed on because it decides how the hits are ranked.
VectorSearchOptions semantic_candidates(const std::vector<std::string>& targets, std::optional<float> min_score,
                                        SearchSortOrder sort_order) {
    VectorSearchOptions o;
    o.min_score = min_score;
    o.targets = targets;
    o.sort_order = sort_order;
    return o;
}

using Fused = std::optional<std::vector<ClipWithAccessTime>>;

// The fused list with the keyword hits as light records (see
// keyword_light_hits), through the keyword index; nothing when it cannot
// answer. The caller fills in the records it keeps.
util::Result<Fused> fused_off_the_index(db::Connection& conn, std::string_view query, std::span<const float> query_vector,
                                        const std::vector<std::string>& targets, std::optional<int64_t> tag_id,
                                        std::optional<float> min_score, SearchSortOrder sort_order,
                                        SortDirection direction, detail::Slices& slices) {
    // An empty answer is not an error: it tells the caller to take the route through the plain
    // searches. A failing statement is passed up as an error instead.
    TRY_ASSIGN(Fused keyword, detail::keyword_light_hits(conn, query, targets, sort_order, slices));
    if (!keyword) return Fused();
    TRY_ASSIGN(std::vector<ClipWithAccessTime> semantic,
               vector_search(conn, query_vector, semantic_candidates(targets, min_score, sort_order)));
    // Without a tag id there is no set and nothing is filtered out. With one, a set that happens
    // to be empty still filters and leaves no result.
    TRY_ASSIGN(auto tag_ids, load_tag_clip_ids(conn, tag_id));
    return Fused(fuse_and_sort(conn, *keyword, semantic, tag_ids, sort_order, direction));
}

// One page of the hybrid search in relevance or recency order from ids,
// ranks and scores alone: the fused list is made of the keyword hits off the
// index and the semantic hits off the kept vectors, and only the page's
// records are read. Nothing when those cannot answer (or for the score and
// progress orders, whose lists need more than the kept keys hold).
util::Result<Fused> lean_hybrid_page(db::Connection& conn, std::string_view query, std::span<const float> query_vector,
                                     const std::vector<std::string>& targets, std::optional<int64_t> tag_id,
                                     std::optional<float> min_score, SearchSortOrder sort_order,
                                     SortDirection direction, int32_t offset, int32_t limit, detail::Slices& slices) {
    if (sort_order != SearchSortOrder::Relevance && sort_order != SearchSortOrder::Recency) return Fused();
    TRY_ASSIGN(std::optional<detail::KeywordMatches> m,
               detail::keyword_matches(conn, query, targets, std::nullopt, sort_order == SearchSortOrder::Relevance,
                                       slices));
    if (!m) return Fused();
    // The direction is fixed to descending and the whole list is ordered, because every hit's rank
    // goes into its score. The direction asked for is applied only to the fused list further down;
    // applied here it would give the worst hit rank 1.
    detail::order_keyword_hits(*m, sort_order, SortDirection::Desc, m->hits.size());
    // Between the steps over long lists, waiting writers go first.
    if (!slices.pause()) return Fused();
    TRY_ASSIGN(auto semantic, detail::semantic_hits(conn, query_vector, targets, min_score));
    if (!semantic) return Fused();
    if (!slices.pause()) return Fused();
    // For relevance the semantic hits keep the order they came in. For recency they are put in
    // order of update time first, as their ranks are taken from their places in this list.
    if (sort_order == SearchSortOrder::Recency) {
        // vector_search lists its hits in the scan's order (newest update
        // first, equal times by the larger id) and sorts them by update time
        std::stable_sort(semantic->begin(), semantic->end(), [&](const auto& a, const auto& b) {
            // Both lookups are used directly, so each semantic hit needs its key in m->keys.
            const keys::ClipKey* ka = m->keys->find(a.id);
            const keys::ClipKey* kb = m->keys->find(b.id);
            if (ka->updated_at != kb->updated_at) return ka->updated_at > kb->updated_at;
            return ka->id > kb->id;
        });
    }

    // Reciprocal-rank fusion as rrf_merge does it, over ids.
    struct Entry {
        int64_t id = 0;
        float score = 0.0f;
        // Whether this and the similarity are set also tells which list found the clip, and so
        // replaces the two flags rrf_merge keeps.
        std::optional<uint32_t> keyword_rank;
        std::optional<float> similarity;
    };
    std::vector<Entry> entries;
    // Maps a clip id to its index in entries. Indexes stay right while entries only grows at its
    // end; the sort below makes them stale, so the map serves the two fusion loops alone.
    std::unordered_map<int64_t, size_t> at;
    entries.reserve(m->hits.size() + semantic->size());
    at.reserve(m->hits.size() + semantic->size());
    uint32_t rank = 0;
    for (const auto& hit : m->hits) {
        // An unreadable clip takes no rank, because the plain search would yield no record for it.
        // With hits A, B, C and B unreadable, A gets rank 1 and C rank 2; counting B would lower
        // C's score and could give another order than rrf_merge.
        if (hit.key->unreadable) continue;
        ++rank;
        // The index is noted before the push, when the size is still the place the new entry is
        // about to take. The try_emplace in the semantic loop relies on the same.
        at.emplace(hit.key->id, entries.size());
        entries.push_back(Entry{hit.key->id, 1.0f / (kRrfK + static_cast<float>(rank)), rank, std::nullopt});
    }
    for (size_t i = 0; i < semantic->size(); ++i) {
        const float contribution = 1.0f / (kRrfK + static_cast<float>(i + 1));
        const auto& hit = (*semantic)[i];
        auto [it, inserted] = at.try_emplace(hit.id, entries.size());
        if (inserted) entries.push_back(Entry{hit.id, contribution, std::nullopt, hit.similarity});
        else {
            // A clip in both lists keeps its keyword rank and gains the similarity, which later
            // marks it as found by both.
            entries[it->second].score += contribution;
            entries[it->second].similarity = hit.similarity;
        }
    }
    if (!slices.pause()) return Fused();
    // Equal scores are settled by the clip id, and each id has one entry here, so the order is
    // total and the unstable sort still gives one definite result.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return compare_relevance(a.score, a.id, b.score, b.id) < 0; });
    if (!slices.pause()) return Fused();
    TRY_ASSIGN(auto tag_ids, load_tag_clip_ids(conn, tag_id));
    // The filter runs after the scoring, so a clip's score does not depend on the tag: a clip at
    // keyword rank 5 keeps the share of rank 5 even if the four before it lack the tag.
    if (tag_ids) std::erase_if(entries, [&](const Entry& e) { return !tag_ids->contains(e.id); });
    // Being stable, this sort keeps clips with the same update time in their fused order, best
    // first.
    if (sort_order == SearchSortOrder::Recency) {
        std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
            return m->keys->find(a.id)->updated_at > m->keys->find(b.id)->updated_at;
        });
    }
    // Reversing comes after the sorts and before the page bounds are taken, so an ascending page
    // starts from the oldest or least relevant clip of the whole list, not of one page.
    if (direction == SortDirection::Asc) std::reverse(entries.begin(), entries.end());
    const auto [start, end] = detail::page_bounds(entries.size(), offset, limit);

    // The page's records: a keyword hit's keyword record, else the semantic one.
    std::vector<ClipWithAccessTime> page;
    // Ids on the page without a keyword rank. They are loaded together in one call below rather
    // than one by one.
    std::vector<int64_t> semantic_only;
    for (size_t i = start; i < end; ++i) {
        const Entry& e = entries[i];
        // A stub so far: the id, the rank, the similarity and the source come from the entry, and
        // the remaining fields are read afterwards.
        ClipWithAccessTime r;
        r.clip.id = e.id;
        r.keyword_rank = e.keyword_rank;
        r.similarity_score = e.similarity;
        // Tests whether the optionals hold a value, not what the value is, so a similarity of 0.0
        // still counts as a semantic hit.
        r.match_source = e.keyword_rank && e.similarity ? MatchSource::Both
                         : e.keyword_rank               ? MatchSource::Keyword
                                                        : MatchSource::Semantic;
        if (!e.keyword_rank) semantic_only.push_back(e.id);
        page.push_back(std::move(r));
    }
    TRY_ASSIGN(std::optional<bool> filled, detail::fill_keyword_records(conn, page, slices));
    // No answer and the answer false are treated alike: the page is given up whole, and the caller
    // goes on to another route instead of returning half-filled records.
    if (!filled || !*filled) return Fused();
    TRY_ASSIGN(auto records, detail::load_search_records(conn, semantic_only));
    for (auto& r : page) {
        if (r.match_source != MatchSource::Semantic) continue;
        auto it = records.find(r.clip.id);
        // A page with a gap would be shorter than the bounds promised, so one missing record gives
        // up the whole page.
        if (it == records.end()) return Fused();
        // The assignment below replaces the entire record, so the similarity is saved first and
        // put back after it, along with the source.
        const std::optional<float> similarity = r.similarity_score;
        r = std::move(it->second);
        r.similarity_score = similarity;
        r.match_source = MatchSource::Semantic;
    }
    return Fused(std::move(page));
}

// The hybrid search off the keyword index, its keyword records read for
// the results in [start, end) only (those outside keep light records);
// nothing when the index cannot answer exactly.
util::Result<Fused> indexed_hybrid(db::Connection& conn, std::string_view query, std::span<const float> query_vector,
                                   const std::vector<std::string>& targets, std::optional<int64_t> tag_id,
                                   std::optional<float> min_score, SearchSortOrder sort_order, SortDirection direction,
                                   std::optional<std::pair<int32_t, int32_t>> page) {
    // Without the acceleration nothing is tried here, and the callers fall back to keyword_search
    // and vector_search.
    if (!db::derived::accelerated()) return Fused();
    return detail::run_sliced(conn, [&](detail::Slices& slices) -> util::Result<Fused> {
        // Two attempts in order of cost: the page from ids and scores alone, then the whole fused
        // list cut down to the page. Without a page, only the second is made and every result is
        // filled in.
        if (page) {
            TRY_ASSIGN(Fused lean, lean_hybrid_page(conn, query, query_vector, targets, tag_id, min_score, sort_order,
                                                    direction, page->first, page->second, slices));
            // An empty lean page goes on to the second attempt only while the slices report no
            // change; otherwise the empty answer is returned at once.
            if (lean || slices.changed()) return lean;
        }
        TRY_ASSIGN(Fused fused, fused_off_the_index(conn, query, query_vector, targets, tag_id, min_score, sort_order,
                                                    direction, slices));
        if (!fused) return Fused();
        if (page) {
            const auto [start, end] = detail::page_bounds(fused->size(), page->first, page->second);
            // The tail goes first, since erasing the front would shift the position end refers to.
            // For 100 results and the bounds 20 and 30, the first erase leaves 30 and the second
            // leaves the 10 wanted.
            fused->erase(fused->begin() + static_cast<ptrdiff_t>(end), fused->end());
            fused->erase(fused->begin(), fused->begin() + static_cast<ptrdiff_t>(start));
        }
        // Runs after the cut, so full records are read only for results that are returned.
        TRY_ASSIGN(std::optional<bool> filled, detail::fill_keyword_records(conn, *fused, slices));
        if (!filled || !*filled) return Fused();
        return fused;
    });
}

}  // namespace

util::Result<std::vector<ClipWithAccessTime>> search_hybrid_matches(
    db::Connection& conn, std::string_view query, std::span<const float> query_vector,
    const std::vector<std::string>& targets, std::optional<int64_t> tag_id, std::optional<float> min_score,
    SearchSortOrder sort_order, SortDirection direction) {
    // No page is given, so a successful answer holds every match, each with its full record.
    TRY_ASSIGN(Fused indexed, indexed_hybrid(conn, query, query_vector, targets, tag_id, min_score, sort_order,
                                             direction, std::nullopt));
    if (indexed) return std::move(*indexed);
    // The plain route asks for all hits, untagged and descending, for the same reason as the
    // indexed one: a limit, a tag or a reversed order at this stage would change the ranks. Tag
    // and direction are left to fuse_and_sort.
    TRY_ASSIGN(std::vector<ClipWithAccessTime> keyword,
               keyword_search(conn, query, targets, std::nullopt, kAllResults, 0, sort_order, SortDirection::Desc));
    TRY_ASSIGN(std::vector<ClipWithAccessTime> semantic,
               vector_search(conn, query_vector, semantic_candidates(targets, min_score, sort_order)));
    TRY_ASSIGN(auto tag_ids, load_tag_clip_ids(conn, tag_id));
    return fuse_and_sort(conn, keyword, semantic, tag_ids, sort_order, direction);
}

// The order of the ids depends on the route: ascending by id off the index, by relevance from the
// fallback. Callers can rely on the set of ids only. Each clip appears once either way.
util::Result<std::vector<int64_t>> hybrid_match_ids(db::Connection& conn, std::string_view query,
                                                    std::span<const float> query_vector,
                                                    const std::vector<std::string>& targets,
                                                    std::optional<float> min_score) {
    auto ids_of = [](const std::vector<ClipWithAccessTime>& results) {
        std::vector<int64_t> ids;
        ids.reserve(results.size());
        for (const auto& r : results) ids.push_back(r.clip.id);
        return ids;
    };
    if (db::derived::accelerated()) {
        // The hits of either list; their order is no count's business.
        using Ids = std::optional<std::vector<int64_t>>;
        TRY_ASSIGN(Ids ids, detail::run_sliced(conn, [&](detail::Slices& slices) -> util::Result<Ids> {
                       // No tag is passed, and no ranking is done on the hits afterwards, since
                       // for a bare set of ids the fusion would be wasted work.
                       TRY_ASSIGN(auto m, detail::keyword_matches(conn, query, targets, std::nullopt, false, slices));
                       if (!m) return Ids();
                       TRY_ASSIGN(auto semantic, detail::semantic_hits(conn, query_vector, targets, min_score));
                       if (!semantic) return Ids();
                       std::vector<int64_t> out;
                       out.reserve(m->hits.size() + semantic->size());
                       for (const auto& hit : m->hits)
                           if (!hit.key->unreadable) out.push_back(hit.key->id);
                       for (const auto& hit : *semantic) out.push_back(hit.id);
                       // unique drops only neighbouring equals, so the sort has to come first:
                       // keyword ids 5, 2 and semantic ids 2, 7 become 2, 2, 5, 7 and then 2, 5,
                       // 7.
                       std::sort(out.begin(), out.end());
                       out.erase(std::unique(out.begin(), out.end()), out.end());
                       return Ids(std::move(out));
                   }));
        if (ids) return std::move(*ids);
    }
    TRY_ASSIGN(auto found, search_hybrid_matches(conn, query, query_vector, targets, std::nullopt, min_score,
                                                 SearchSortOrder::Relevance, SortDirection::Desc));
    return ids_of(found);
}

// Fetches the tags of all results with one statement and then deals them out by clip id, so the
// cost is one query however many results there are. Tags already on a record are replaced, not
// added to.
util::Status populate_result_tags(db::Connection& conn, std::vector<ClipWithAccessTime>& results) {
    if (results.empty()) return {};
    std::vector<int64_t> ids;
    ids.reserve(results.size());
    for (const auto& r : results) ids.push_back(r.clip.id);
    TRY_ASSIGN(db::Statement st, conn.prepare("SELECT ct.clip_id, t.id, t.name, t.created_at FROM clip_tags ct "
                                              "JOIN tags t ON t.id = ct.tag_id "
                                              "WHERE ct.clip_id IN (SELECT value FROM json_each(?)) "
                                              "ORDER BY t.name COLLATE NOCASE"));
    // The ids are bound as a single JSON array that json_each unfolds, so the statement text and
    // its one parameter stay the same for any number of results.
    TRY_STATUS(st.bind(1, detail::ids_json(ids)));
    std::unordered_map<int64_t, std::vector<Tag>> by_clip;
    const db::Row row(st);
    for (;;) {
        TRY_ASSIGN(bool more, st.step());
        if (!more) break;
        TRY_ASSIGN(int64_t clip_id, row.req_int("clip_id"));
        Tag tag;
        TRY_ASSIGN(tag.id, row.req_int("id"));
        TRY_ASSIGN(tag.name, row.req_text("name"));
        TRY_ASSIGN(tag.created_at, row.req_int("created_at"));
        // Rows arrive sorted by tag name without regard to ASCII case, and appending keeps that
        // order within each clip's list.
        by_clip[clip_id].push_back(std::move(tag));
    }
    for (auto& r : results) {
        auto it = by_clip.find(r.clip.id);
        if (it == by_clip.end()) {
            r.tags.clear();
        } else {
            // A clip listed twice would otherwise find its list gone.
            r.tags = it->second;
        }
    }
    return {};
}

// Chooses the search by mode, fetches one page, and then completes the page's records with tags
// and interest scores. A query that is not eligible for semantic search is answered by keywords
// whatever the mode, and then needs no vector.
util::Result<std::vector<ClipWithAccessTime>> search_unified_with_options(
    db::Connection& conn, std::string_view query, const std::optional<std::vector<float>>& query_vector,
    const std::vector<std::string>& targets, std::optional<int64_t> tag_id, int32_t limit, int32_t offset,
    const SearchOptions& options) {
    logging::debug(kLogTarget, "search_unified_with_options: mode=" + std::string(debug_name(options.mode)));
    std::vector<ClipWithAccessTime> results;
    if (options.mode != SearchMode::Keyword && search_index::is_semantic_query_eligible(query)) {
        // The vector is computed by the caller before it takes the lock:
        // embedding here would hold the library for the whole inference.
        const bool hybrid = options.mode == SearchMode::Hybrid;
        // Reached only when a vector is really needed, so its absence is an error here and does
        // not quietly turn into a keyword search.
        if (!query_vector)
            return util::err(hybrid ? "Failed to generate embedding for hybrid search"
                                    : "Failed to generate embedding for semantic search");
        if (hybrid) {
            TRY_ASSIGN(Fused page, indexed_hybrid(conn, query, *query_vector, targets, tag_id, options.min_score,
                                                  options.sort_order, options.sort_direction,
                                                  std::make_pair(offset, limit)));
            if (page) {
                results = std::move(*page);
            } else {
                // The indexed page gave nothing, so the full list is built and cut here. The
                // records of the page are moved out of it and the others are dropped with it.
                TRY_ASSIGN(std::vector<ClipWithAccessTime> all,
                           search_hybrid_matches(conn, query, *query_vector, targets, tag_id, options.min_score,
                                                 options.sort_order, options.sort_direction));
                const auto [start, end] = detail::page_bounds(all.size(), offset, limit);
                results.assign(std::make_move_iterator(all.begin() + static_cast<ptrdiff_t>(start)),
                               std::make_move_iterator(all.begin() + static_cast<ptrdiff_t>(end)));
            }
        } else {
            // There is no fusion in this mode, so tag, limit and offset go straight to the vector
            // search, unlike in semantic_candidates.
            VectorSearchOptions semantic_options;
            semantic_options.tag_id = tag_id;
            semantic_options.min_score = options.min_score;
            semantic_options.targets = targets;
            semantic_options.limit = limit;
            semantic_options.offset = offset;
            semantic_options.sort_direction = options.sort_direction;
            semantic_options.sort_order = options.sort_order;
            TRY_ASSIGN(results, vector_search(conn, *query_vector, semantic_options));
        }
    } else {
        TRY_ASSIGN(results, keyword_search(conn, query, targets, tag_id, limit, offset, options.sort_order,
                                           options.sort_direction));
    }
    // Placed after the paging in every branch, so tags are read only for the records that are
    // returned.
    TRY_STATUS(populate_result_tags(conn, results));
    // Under the score order the sub-search has set them (semantic, hybrid) or
    // ordered by the stored score (keyword, whose records stay without one).
    if (options.sort_order != SearchSortOrder::Score) apply_interest_scores(conn, results);
    return results;
}

}  // namespace clips::search
