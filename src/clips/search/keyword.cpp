// Keyword search: one statement over the clip view does the matching, the
// scope, the tag, the order and the page.

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "clips/db/derived.h"
#include "clips/db/row.h"
#include "clips/helpers.h"
#include "clips/search/detail.h"
#include "clips/search/search.h"
#include "logging/logging.h"

namespace clips::search {
namespace detail {

// Shared by the keyword statement and the read by id, so both map through the same code. The clip
// view must carry the alias c. The id has to stay first, since a row that fails to map is logged
// by its column 0. The update time is selected a second time as accessed_at, the name the orders
// and the mapping use.
const std::string kResultColumns =
    "c.id, c.url, c.title, c.created_at, c.updated_at, c.og_image, c.summary, c.published_at, c.media_url, "
    "c.media_type, c.starred_at, c.read_later_at, c.archived_at, "
    "EXISTS (SELECT 1 FROM highlights h WHERE h.clip_id = c.id) AS has_highlight, "
    "EXISTS (SELECT 1 FROM article_chats ac WHERE ac.clip_id = c.id) AS has_chat, "
    "c.interest_score, c.oembed_url, c.reading_paragraph_index, c.reading_max_index, c.total_paragraphs, "
    "c.updated_at AS accessed_at";

// Columns are looked up by name, so a statement may add its own after the shared ones. The first
// column that cannot be read ends the mapping with its error, and the callers decide what to do
// with the row.
util::Result<ClipWithAccessTime> map_result_row(const db::Statement& st) {
    db::Row row(st);
    ClipWithAccessTime out;
    TRY_ASSIGN(out.clip, helpers::row_to_clip(st));
    TRY_ASSIGN(out.accessed_at, row.req_int("accessed_at"));
    // A negative position means the statement selects no snippet; the field then stays unset
    // instead of failing the row.
    if (row.find("snippet") >= 0) {
        TRY_ASSIGN(out.snippet, row.opt_text("snippet"));
    }
    return out;
}

}  // namespace detail

namespace {

// The snippet of a hit: its body's first 99 characters and "...".
const std::string kSnippet = "(SELECT substr(content, 0, 100) || '...' FROM clips WHERE id = c.id)";

// The progress ratio the in-memory order computes, over one index column.
std::string progress_ratio(std::string_view column) {
    // A clip without a stored position counts as being at 0, so the ratio is a number and not
    // NULL.
    const std::string index = "COALESCE(c." + std::string(column) + ", 0)";
    // The cast keeps SQLite from dividing integers: index 2 of 5 paragraphs gives 2 / 4 = 0.5,
    // where integer division would give 0. A total of 1 never reaches the division by total - 1,
    // and a NULL or zero total fails both conditions and ends at 0.
    return "CASE WHEN c.total_paragraphs > 1 THEN CAST(" + index +
           " AS REAL) / (c.total_paragraphs - 1) WHEN c.total_paragraphs = 1 AND " + index +
           " >= 1 THEN 1.0 ELSE 0 END";
}

// Builds the text after ORDER BY. `dir` goes into the SQL as it is, so it must be ASC or DESC.
// Relevance alone adds a placeholder, which the caller has to bind after the values of the WHERE
// clause and before the limit. Every order ends with the id, so equal rows keep one fixed order
// from page to page.
std::string order_by(SearchSortOrder order, const std::string& dir) {
    switch (order) {
        case SearchSortOrder::Relevance:
            // Title matches first in both directions.
            return "(CASE WHEN c.title LIKE ? ESCAPE '\\' THEN 0 ELSE 1 END), accessed_at " + dir + ", c.id " + dir;
        case SearchSortOrder::Recency:
            return "accessed_at " + dir + ", c.id " + dir;
        case SearchSortOrder::Score:
            // SQLite counts NULL as smaller than any number, so without NULLS LAST an ascending
            // order would begin with the clips that have no score.
            return "c.interest_score " + dir + " NULLS LAST, accessed_at " + dir + ", c.id " + dir;
        case SearchSortOrder::Progress:
            return progress_ratio("reading_max_index") + " " + dir + ", " + progress_ratio("reading_paragraph_index") +
                   " " + dir + ", accessed_at " + dir + ", c.id " + dir;
    }
    return "";
}

// For the debug log: ids 3 and 7 give "[3, 7]", no results give "[]".
std::string id_list(const std::vector<ClipWithAccessTime>& results) {
    std::string out = "[";
    for (size_t i = 0; i < results.size(); ++i) out += (i ? ", " : "") + std::to_string(results[i].clip.id);
    return out + "]";
}

// Records read per statement for a search that wants every hit: this many
// at first, then as many as the last slice says take about kSliceAim (at
// most twice as many as the last), so that a slice stays a short hold of
// the lock whatever the bodies' lengths.
constexpr size_t kRecordSlice = 200;
// The bounds of the adaptive size: however slow the last slice was, the next still asks for 20
// rows, and however fast, for no more than 5000.
constexpr size_t kLeastSlice = 20;
constexpr size_t kMostSlice = 5000;
constexpr double kSliceAimMs = 15;

// [start, end) of the hits the statement's LIMIT and OFFSET keep: a negative
// limit is no limit, a negative offset counts as 0.
std::pair<size_t, size_t> statement_page(size_t size, int32_t offset, int32_t limit) {
    // The negative offset is raised to 0 before the cast, which would otherwise turn it into a
    // huge unsigned number. With 10 hits, offset 8 and limit 5 give [8, 10), and offset 12 gives
    // the empty range [10, 10).
    const size_t start = std::min(size, static_cast<size_t>(std::max(offset, 0)));
    if (limit < 0) return {start, size};
    return {start, std::min(size, start + static_cast<size_t>(limit))};
}

// The keyword record of the statement's row; nothing, with the statement's
// warning, for a row that cannot be mapped (the search leaves it out).
std::optional<ClipWithAccessTime> keyword_record_of_row(const db::Statement& st) {
    auto mapped = detail::map_result_row(st);
    if (!mapped.ok()) {
        // The id is taken straight from column 0 because the mapping has failed and left no record
        // to ask.
        logging::warn(detail::kLogTarget, "keyword_search: row parse error: " + mapped.error(),
                      {logging::num("id", st.column_int64(0))});
        return std::nullopt;
    }
    ClipWithAccessTime r = std::move(mapped).value();
    // The mapping does not know which search selected the row, so the source is set here.
    r.match_source = MatchSource::Keyword;
    return r;
}

// The keyword records of the ids, in their order; a row that cannot be
// mapped is left out with the statement's warning, as the statement does.
// Read in slices; nothing once the library changed.
util::Result<std::optional<std::vector<ClipWithAccessTime>>> keyword_records(db::Connection& conn,
                                                                              std::span<const int64_t> ids,
                                                                              detail::Slices& slices) {
    using Out = std::optional<std::vector<ClipWithAccessTime>>;
    // The ids travel as one JSON parameter, so a single prepared statement serves slices of any
    // length. Scope, tag and pending deletion are not tested again: the ids must already be the
    // chosen hits.
    TRY_ASSIGN(db::Statement st, conn.prepare("SELECT " + detail::kResultColumns + ", " + kSnippet +
                                              " AS snippet FROM clips_view c WHERE c.id IN (SELECT value FROM "
                                              "json_each(?1))"));
    std::vector<ClipWithAccessTime> out;
    out.reserve(ids.size());
    std::unordered_map<int64_t, ClipWithAccessTime> read;
    size_t slice_rows = kRecordSlice;
    // `size` is set inside the body, so the step moves past the rows just read and not by the size
    // worked out for the next slice.
    for (size_t at = 0, size = 0; at < ids.size(); at += size) {
        // No pause before the first slice. When the pause reports a change, the records read so
        // far are dropped, as they would not belong to the same state as the rest.
        if (at > 0 && !slices.pause()) return Out();
        size = std::min(slice_rows, ids.size() - at);
        const auto slice = ids.subspan(at, size);
        const auto started = std::chrono::steady_clock::now();
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        TRY_STATUS(st.reset());
        TRY_STATUS(st.bind(1, detail::ids_json(slice)));
        read.clear();
        for (;;) {
            TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            auto r = keyword_record_of_row(st);
            if (!r) continue;
            const int64_t id = r->clip.id;
            read.emplace(id, std::move(*r));
        }
        TRY_STATUS(st.reset());
        // IN returns rows in no promised order, so the slice's ids are walked to restore the one
        // asked for. Each record is moved out of the map, so an id must not occur twice in a
        // slice.
        for (int64_t id : slice) {
            auto it = read.find(id);
            if (it != read.end()) out.push_back(std::move(it->second));
        }
        const double took_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        // 200 rows in 30 ms give 200 * 15 / 30 = 100 for the next slice. 200 rows in 5 ms would
        // give 600, which the next line cuts to 400, twice the last size. The floor of 0.01 ms
        // avoids a division by zero when the clock shows no time passed.
        const auto fitting = static_cast<size_t>(static_cast<double>(size) * kSliceAimMs / std::max(took_ms, 0.01));
        slice_rows = std::clamp<size_t>(std::min(fitting, 2 * size), kLeastSlice, kMostSlice);
    }
    return Out(std::move(out));
}

// The search off the keyword index; nothing when it cannot answer.
util::Result<std::optional<std::vector<ClipWithAccessTime>>> indexed_keyword_search(
    db::Connection& conn, std::string_view query, const std::vector<std::string>& targets,
    std::optional<int64_t> tag_id, int32_t limit, int32_t offset, SearchSortOrder sort_order,
    SortDirection direction) {
    using Out = std::optional<std::vector<ClipWithAccessTime>>;
    return detail::run_sliced(conn, [&](detail::Slices& slices) -> util::Result<Out> {
        TRY_ASSIGN(std::optional<detail::KeywordMatches> m,
                   detail::keyword_matches(conn, query, targets, tag_id, sort_order == SearchSortOrder::Relevance,
                                           slices));
        if (!m) return Out();
        // The page is worked out before the ordering, which is told `end` because no hit from
        // there on is read.
        const auto [start, end] = statement_page(m->hits.size(), offset, limit);
        detail::order_keyword_hits(*m, sort_order, direction, end);
        if (!slices.pause()) return Out();
        std::vector<int64_t> ids;
        ids.reserve(end - start);
        // An empty page still yields an empty list and not nothing, so the caller takes it as the
        // answer and does not run the statement.
        for (size_t i = start; i < end; ++i) ids.push_back(m->hits[i].key->id);
        return keyword_records(conn, ids, slices);
    });
}

}  // namespace

namespace detail {

// Makes the whole ordered hit list, newest or best first, from the keys in memory without reading
// a record. Only the id, times, reading progress and source are filled; fill_keyword_records reads
// the rest for the results that need it.
util::Result<std::optional<std::vector<ClipWithAccessTime>>> keyword_light_hits(db::Connection& conn,
                                                                                std::string_view query,
                                                                                const std::vector<std::string>& targets,
                                                                                SearchSortOrder order, Slices& slices) {
    using Out = std::optional<std::vector<ClipWithAccessTime>>;
    TRY_ASSIGN(std::optional<KeywordMatches> m,
               keyword_matches(conn, query, targets, std::nullopt, order == SearchSortOrder::Relevance, slices));
    if (!m) return Out();
    order_keyword_hits(*m, order, SortDirection::Desc, m->hits.size());
    std::vector<ClipWithAccessTime> out;
    out.reserve(m->hits.size());
    for (const auto& hit : m->hits) {
        const keys::ClipKey* k = hit.key;
        // the statement's list leaves out a row no record is read from
        if (k->unreadable) continue;
        ClipWithAccessTime r;
        r.clip.id = k->id;
        r.clip.updated_at = k->updated_at;
        r.clip.total_paragraphs = k->total_paragraphs;
        r.clip.reading_max_index = k->reading_max_index;
        r.clip.reading_paragraph_index = k->reading_paragraph_index;
        r.accessed_at = k->updated_at;
        r.match_source = MatchSource::Keyword;
        out.push_back(std::move(r));
    }
    return Out(std::move(out));
}

// Replaces light results with full records in place. Nothing means the library changed during the
// read, false that at least one record could not be read, true that all were filled. Unless it is
// true, `results` is left as it was.
util::Result<std::optional<bool>> fill_keyword_records(db::Connection& conn, std::span<ClipWithAccessTime> results,
                                                       Slices& slices) {
    std::vector<int64_t> ids;
    for (const auto& r : results)
        if (r.match_source != MatchSource::Semantic) ids.push_back(r.clip.id);
    TRY_ASSIGN(auto read, keyword_records(conn, ids, slices));
    if (!read) return std::optional<bool>();
    // Records come back in the order of the ids and can only be missing, so equal counts prove
    // that the pairing by position below is right.
    if (read->size() != ids.size()) return std::optional<bool>(false);
    size_t next = 0;
    for (auto& r : results) {
        if (r.match_source == MatchSource::Semantic) continue;
        ClipWithAccessTime full = std::move((*read)[next++]);
        // These values belong to the search that ranked the result, not to the clip's row. The
        // record just read always says Keyword, which would overwrite the source of a result
        // marked otherwise.
        full.match_source = r.match_source;
        full.keyword_rank = r.keyword_rank;
        full.similarity_score = r.similarity_score;
        full.interest_score = r.interest_score;
        r = std::move(full);
    }
    return std::optional<bool>(true);
}

}  // namespace detail

util::Result<std::vector<ClipWithAccessTime>> keyword_search(db::Connection& conn, std::string_view query,
                                                             const std::vector<std::string>& targets,
                                                             std::optional<int64_t> tag_id, int32_t limit,
                                                             int32_t offset, SearchSortOrder sort_order,
                                                             SortDirection direction) {
    if (db::derived::accelerated()) {
        TRY_ASSIGN(auto found,
                   indexed_keyword_search(conn, query, targets, tag_id, limit, offset, sort_order, direction));
        // An empty list is an answer too; only nothing leads on to the statement below.
        if (found) {
            if (logging::enabled(logging::Level::Debug, detail::kLogTarget))
                logging::debug(detail::kLogTarget, "KEYWORD_DEBUG: query='" + std::string(query) +
                                                       "', hit_count=" + std::to_string(found->size()) +
                                                       ", ids=" + id_list(*found));
            return std::move(*found);
        }
    }
    const std::string dir = direction == SortDirection::Asc ? "ASC" : "DESC";
    TRY_ASSIGN(helpers::SearchCondition cond, helpers::build_search_where_clause(query, "c", targets));
    std::string where = cond.sql + " AND " + helpers::not_pending_deletion("c");
    if (tag_id) where += " AND c.id IN (SELECT clip_id FROM clip_tags WHERE tag_id = ?)";
    const std::string sql = "SELECT " + detail::kResultColumns + ", " + kSnippet +
                            " AS snippet "
                            "FROM clips_view c WHERE " +
                            where + " ORDER BY " + order_by(sort_order, dir) + " LIMIT ? OFFSET ?";
    if (logging::enabled(logging::Level::Debug, detail::kLogTarget))
        logging::debug(detail::kLogTarget, "keyword_search SQL: " + sql);

    TRY_ASSIGN(db::Statement st, conn.prepare(sql));
    // SQLite numbers parameters from 1, in the order the placeholders stand in the text. With two
    // condition values, a tag and the relevance order: values 1 and 2, tag 3, title pattern 4,
    // limit 5, offset 6. A placeholder added to the SQL needs its bind at the same place here.
    int index = 0;
    for (const std::string& value : cond.values) TRY_STATUS(st.bind(++index, value));
    if (tag_id) TRY_STATUS(st.bind(++index, *tag_id));
    // The whole query as typed (not trimmed, not split), matched literally.
    if (sort_order == SearchSortOrder::Relevance) TRY_STATUS(st.bind(++index, helpers::like_contains_pattern(query)));
    // Negative values go through unchanged: SQLite reads them as no limit and offset 0, which
    // statement_page copies for the other path.
    TRY_STATUS(st.bind(++index, static_cast<int64_t>(limit)));
    TRY_STATUS(st.bind(++index, static_cast<int64_t>(offset)));

    std::vector<ClipWithAccessTime> results;
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        // LIMIT has already counted a row that cannot be mapped, so a page may hold fewer records
        // than the limit even when more hits follow.
        if (auto r = keyword_record_of_row(st)) results.push_back(std::move(*r));
    }
    // The id list of an unpaged search is long: built only when written.
    if (logging::enabled(logging::Level::Debug, detail::kLogTarget))
        logging::debug(detail::kLogTarget, "KEYWORD_DEBUG: query='" + std::string(query) +
                                               "', hit_count=" + std::to_string(results.size()) +
                                               ", ids=" + id_list(results));
    return results;
}

// The ids come in no promised order and without a page, so a caller may use them as a set only.
util::Result<std::vector<int64_t>> keyword_match_ids(db::Connection& conn, std::string_view query,
                                                     const std::vector<std::string>& targets) {
    if (db::derived::accelerated()) {
        using Out = std::optional<std::vector<int64_t>>;
        TRY_ASSIGN(Out found, detail::run_sliced(conn, [&](detail::Slices& slices) -> util::Result<Out> {
            TRY_ASSIGN(auto m, detail::keyword_matches(conn, query, targets, std::nullopt, false, slices));
            if (!m) return Out();
            std::vector<int64_t> ids;
            ids.reserve(m->hits.size());
            for (const auto& hit : m->hits) ids.push_back(hit.key->id);
            return Out(std::move(ids));
        }));
        if (found) return std::move(*found);
    }
    TRY_ASSIGN(helpers::SearchCondition cond, helpers::build_search_where_clause(query, "c", targets));
    // Only the id is selected, so a row whose full record could not be mapped still counts as a
    // match here.
    TRY_ASSIGN(db::Statement st, conn.prepare("SELECT c.id FROM clips_view c WHERE " + cond.sql + " AND " +
                                              helpers::not_pending_deletion("c")));
    int index = 0;
    for (const std::string& value : cond.values) TRY_STATUS(st.bind(++index, value));
    std::vector<int64_t> ids;
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        ids.push_back(st.column_int64(0));
    }
    return ids;
}

// Nothing means no tag was asked for, so there is no filter. A tag without clips gives an empty
// set, which must filter out every result; the two must not be confused.
util::Result<std::optional<std::unordered_set<int64_t>>> load_tag_clip_ids(db::Connection& conn,
                                                                           std::optional<int64_t> tag_id) {
    using Set = std::optional<std::unordered_set<int64_t>>;
    if (!tag_id) return Set();
    TRY_ASSIGN(db::Statement st, conn.prepare("SELECT clip_id FROM clip_tags WHERE tag_id = ?1"));
    TRY_STATUS(st.bind_all(*tag_id));
    std::unordered_set<int64_t> ids;
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        TRY_ASSIGN(int64_t id, db::Row(st).req_int("clip_id"));
        ids.insert(id);
    }
    return Set(std::move(ids));
}

// The remaining results keep their order. As this runs on a finished list, a page cut beforehand
// can come out shorter.
void retain_results_for_tag(std::vector<ClipWithAccessTime>& results, const std::unordered_set<int64_t>& clip_ids) {
    std::erase_if(results, [&](const ClipWithAccessTime& r) { return !clip_ids.contains(r.clip.id); });
}

}  // namespace clips::search
