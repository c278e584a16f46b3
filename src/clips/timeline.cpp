/*
 * Builds the timeline's pages of clips and the five filter counts: all, starred, Read Later,
 * highlighted and archived. For a page, plan_view tests which indexes exist, build_view_statement
 * writes the SQL for the view, and list_library_view binds the parameters, maps the rows and adds
 * the tags. The counts come from keys kept for the connection's library, from one combined
 * statement or from one statement per count, depending on whether acceleration is on and what the
 * request holds. When a library search supplies the clip ids, get_filter_counts_for_search tallies
 * those ids instead of matching words itself.
 */
#include "clips/timeline.h"

#include "clips/db/derived.h"

#include <algorithm>
#include <unordered_map>

#include "clips/db/row.h"
#include "clips/helpers.h"
#include "clips/search/keys.h"
#include "clips/search/search.h"
#include "config/json_read.h"
#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"
#include "logging/logging.h"
#include "util/text.h"

namespace clips::timeline {
namespace {

using db::Connection;
using db::Row;
using db::Statement;
using nlohmann::json;
namespace rd = config::detail;

constexpr std::string_view kTarget = "farrowlune::clips::timeline";

// The last return stands for "time", the one listed word not tested above it. A word added to the
// list needs a test of its own, or it is read as Time.
TimelineSortOrder read_timeline_sort(const std::string& key, const json& v) {
    const std::string w = rd::read_choice(key, v, {"time", "score", "progress"});
    if (w == "score") return TimelineSortOrder::Score;
    if (w == "progress") return TimelineSortOrder::Progress;
    return TimelineSortOrder::Time;
}

// Built like read_timeline_sort, with "relevance" as the word that reaches the last return.
SearchSortOrder read_search_sort(const std::string& key, const json& v) {
    const std::string w = rd::read_choice(key, v, {"relevance", "recency", "score", "progress"});
    if (w == "recency") return SearchSortOrder::Recency;
    if (w == "score") return SearchSortOrder::Score;
    if (w == "progress") return SearchSortOrder::Progress;
    return SearchSortOrder::Relevance;
}

SortDirection read_direction(const std::string& key, const json& v) {
    return rd::read_choice(key, v, {"desc", "asc"}) == "asc" ? SortDirection::Asc : SortDirection::Desc;
}

// Recognises a corrupted database by the text of SQLite's message, as the error arrives here only
// as text. Folding ASCII letters is enough for the English phrase searched for.
bool is_malformed(std::string_view error) {
    std::string lower(error);
    for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return lower.find("database disk image is malformed") != std::string::npos;
}

using helpers::ids_json;

// Which faster statement shapes the derived read indexes allow.
struct ViewPlan {
    // Set when both idx_clips_id_keys and idx_clip_tags_tag_clip exist. The page statements name
    // their indexes with INDEXED BY and cannot be prepared when one is absent.
    bool keys_index = false;
};

// The SQL fragments in which the views differ, joined into the plain statement at the end of
// build_view_statement. accessed and time_key hold the same expression, so the time a clip is
// shown with is the time it is sorted by.
struct ViewShape {
    // Never empty, because AND follows it in the statement; views that are restricted by their
    // join use 1=1.
    std::string condition;
    std::string accessed;
    std::string join;
    // Carries its own line break when it is not empty, since ORDER BY is appended straight after
    // it.
    std::string grouping;
    std::string time_key;
};

// Every view's pieces are constant texts; nothing of the request reaches the
// statement but the direction word chosen here. `plan` says which of the
// faster shapes the derived read indexes allow (none: the plain statements).
std::string build_view_statement(const GetClipsTimelineArgs& a, const ViewPlan& plan) {
    // A direction that is absent is not equal to Asc, so it gives DESC.
    const std::string dir = a.sort_direction == SortDirection::Asc ? "ASC" : "DESC";
    const std::string select =
        "SELECT c.id, c.url, c.title, c.created_at, c.updated_at,\n"
        "c.og_image, c.summary,\n"
        "c.published_at,\n"
        "c.media_url, c.media_type,\n"
        "c.starred_at, c.read_later_at, c.archived_at,\n"
        "c.has_highlight, c.has_chat, c.interest_score, c.oembed_url,\n"
        "c.reading_paragraph_index, c.reading_max_index, c.total_paragraphs,\n";
    const std::string not_pending = helpers::not_pending_deletion("c");

    ViewShape v;
    const std::string filter = a.filter.value_or("");
    // A tag goes before the filter: with tag_id set, the filter is not looked at. The test for the
    // tag itself is added in tag_clause or in the page statement.
    if (a.tag_id) {
        v = {"1=1", "c.updated_at as accessed_at", "INNER JOIN clip_tags ct ON c.id = ct.clip_id", "", "c.updated_at"};
    } else if (filter == "read_later" || filter == "inbox") {
        v = {helpers::clip_cond_inbox("c"), "c.read_later_at as accessed_at", "", "", "c.read_later_at"};
    } else if (filter == "starred") {
        v = {helpers::clip_cond_starred("c"), "c.starred_at as accessed_at", "", "", "c.starred_at"};
    } else if (filter == "archived") {
        // The archive is everything outside the Read Later list; a clip that
        // holds neither flag is placed by its update time so the list and
        // its count agree.
        v = {helpers::clip_cond_archived("c"), "COALESCE(c.archived_at, c.updated_at) as accessed_at", "", "",
             "COALESCE(c.archived_at, c.updated_at)"};
    } else if (filter == "highlighted") {
        // The join gives one row for each highlight, so a clip with three highlights appears three
        // times until GROUP BY folds it into one row with the time of its newest highlight.
        v = {"1=1", "MAX(h.created_at) as accessed_at", "INNER JOIN highlights h ON h.clip_id = c.id",
             "GROUP BY c.id\n", "MAX(h.created_at)"};
    } else {
        // Reached with no filter and with any word not named above. This view has one fixed order,
        // newest first, and uses neither sort_order nor sort_direction.
        return select +
               "COALESCE(c.archived_at, c.updated_at) as accessed_at, NULL as snippet\n"
               "FROM clips_view c\n"
               "WHERE " +
               not_pending +
               "\n"
               "ORDER BY COALESCE(c.archived_at, c.updated_at) DESC, c.id DESC\n"
               "LIMIT ? OFFSET ?";
    }

    // The order over the clip columns of `c` (an alias of the clips) and the
    // view's time key.
    const TimelineSortOrder sort = a.sort_order.value_or(TimelineSortOrder::Time);
    // Takes the alias and the time expression so that the inner page and the outer statement can
    // be sorted by the same rule. Every order ends in the clip id, which gives clips with equal
    // keys a fixed place; without it, two pages of unchanged data could repeat a clip or miss one.
    auto order_by = [&](const std::string& c, const std::string& time_key) {
        // A tag's clips are sorted by time whatever sort order the request names.
        if (a.tag_id || sort == TimelineSortOrder::Time) return "ORDER BY " + time_key + " " + dir + ", " + c + ".id " + dir;
        // A clip without a score is sorted as if it had 0, and equal scores are settled by update
        // time.
        if (sort == TimelineSortOrder::Score)
            return "ORDER BY COALESCE(" + c + ".interest_score, 0) " + dir + ", " + c + ".updated_at " + dir + ", " + c +
                   ".id " + dir;
        // Progress as a fraction of the last paragraph's index: index 5 of 11 paragraphs gives 5 /
        // 10 = 0.5, and index 10 gives 1.0. A single paragraph would mean dividing by zero, so
        // there an index of at least 1 gives 1.0 and a lower one 0. A total that is 0 or NULL
        // gives 0. The cast to REAL is needed because SQLite divides two integers without a
        // fraction, which would turn 5 / 10 into 0.
        auto ratio = [&](const std::string& col) {
            return "CASE WHEN " + c + ".total_paragraphs > 1 THEN CAST(COALESCE(" + c + "." + col + ", 0) AS REAL) / (" +
                   c + ".total_paragraphs - 1) WHEN " + c + ".total_paragraphs = 1 AND COALESCE(" + c + "." + col +
                   ", 0) >= 1 THEN 1.0 ELSE 0 END";
        };
        // reading_max_index decides first; reading_paragraph_index only orders clips that are
        // level on it.
        return "ORDER BY " + ratio("reading_max_index") + " " + dir + ", " + ratio("reading_paragraph_index") + " " +
               dir + ", " + c + ".updated_at " + dir + ", " + c + ".id " + dir;
    };

    // The parameters stand in the same order as in the plain statement: tag, limit, offset.
    // list_library_view can therefore bind them without knowing which shape it was given, and a
    // change to one shape must keep that order.
    if (a.tag_id && plan.keys_index) {
        // The page is chosen among the tag's clips by the update times the
        // keys index holds, without reading a clip row; only the page's
        // clips are read, and ordered again the same way. A clip carries a
        // tag at most once, as in the join.
        return "WITH page AS (SELECT ct.clip_id AS id FROM clip_tags ct INDEXED BY idx_clip_tags_tag_clip\n"
               "JOIN clips k INDEXED BY idx_clips_id_keys ON k.id = ct.clip_id\n"
               "WHERE ct.tag_id = ? AND " + helpers::not_pending_deletion("k") + "\n" +
               order_by("k", "k.updated_at") + "\nLIMIT ? OFFSET ?)\n" + select +
               "c.updated_at as accessed_at, NULL as snippet\nFROM page CROSS JOIN clips_view c ON c.id = page.id\n" +
               order_by("c", "c.updated_at");
    }
    // LIMIT sits inside page, and SQLite keeps the table order of a CROSS JOIN, so clips_view is
    // looked up only for the chosen ids. The join does not promise to keep the order of page,
    // hence the second ORDER BY; it sorts by page.t because the highlights are not part of the
    // outer statement.
    if (!a.tag_id && filter == "highlighted" && plan.keys_index) {
        // The page is chosen among the highlighted clips by their highlights
        // and the sort keys the keys index holds, without reading a clip row;
        // only the page's clips are read, and ordered again the same way.
        return "WITH page AS (SELECT h.clip_id AS id, MAX(h.created_at) AS t FROM highlights h\n"
               "JOIN clips k INDEXED BY idx_clips_id_keys ON k.id = h.clip_id\n"
               "WHERE " + helpers::not_pending_deletion("k") + "\nGROUP BY h.clip_id\n" +
               order_by("k", "MAX(h.created_at)") + "\nLIMIT ? OFFSET ?)\n" + select +
               "page.t as accessed_at, NULL as snippet\nFROM page CROSS JOIN clips_view c ON c.id = page.id\n" +
               order_by("c", "page.t");
    }
    const std::string tag_clause = a.tag_id ? "AND ct.tag_id = ?" : "";
    return select + v.accessed + ", NULL as snippet\n" + "FROM clips_view c" + (v.join.empty() ? "" : " " + v.join) +
           "\n" + "WHERE " + v.condition + " AND " + not_pending + " " + tag_clause + "\n" + v.grouping +
           order_by("c", v.time_key) + "\n" + "LIMIT ? OFFSET ?";
}

util::Result<ViewPlan> plan_view(Connection& conn, const GetClipsTimelineArgs& a) {
    ViewPlan plan;
    if (!db::derived::accelerated()) return plan;
    // Only these two views have a faster shape, so the other views are spared the query on the
    // schema.
    if (a.tag_id || a.filter.value_or("") == "highlighted") {
        // both indexes the page statements name: a missing one would fail them
        TRY_ASSIGN(int64_t n, conn.query_scalar<int64_t>(
                                  "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                                  "('idx_clips_id_keys', 'idx_clip_tags_tag_clip')"));
        // With one index present n is 1 and the plain statement is used, even for the highlighted
        // view, whose page statement names only idx_clips_id_keys.
        plan.keys_index = n == 2;
    }
    return plan;
}

util::Result<ClipWithAccessTime> map_view_row(const Statement& st) {
    ClipWithAccessTime out;
    TRY_ASSIGN(out.clip, helpers::row_to_clip(st));
    // The access time is required: when it cannot be read the whole row fails, and
    // list_library_view leaves that row out with a warning.
    TRY_ASSIGN(out.accessed_at, Row(st).req_int("accessed_at"));
    // A snippet that cannot be read is simply absent.
    if (auto snippet = Row(st).opt_text("snippet"); snippet.ok()) out.snippet = std::move(snippet).value();
    // The score is held both in the clip and beside it, so this copy has to come after the clip is
    // filled.
    out.interest_score = out.clip.interest_score;
    return out;
}

// The tags of every clip of the page, by name under NOCASE, in one statement.
util::Status attach_tags(Connection& conn, std::vector<ClipWithAccessTime>& page) {
    std::vector<int64_t> ids;
    ids.reserve(page.size());
    for (const auto& e : page) ids.push_back(e.clip.id);
    // For an empty page no statement runs, because get_tags_for_clips returns at once when it is
    // given no ids.
    TRY_ASSIGN(auto by_clip, tags::get_tags_for_clips(conn, ids));
    // A clip without tags has no entry in the map and keeps its empty list.
    for (auto& e : page)
        if (auto it = by_clip.find(e.clip.id); it != by_clip.end()) e.tags = it->second;
    return {};
}

// One COUNT over the targets (and the query when there is one).
util::Result<int64_t> count_one(Connection& conn, bool has_search, const std::string& query,
                                const std::vector<std::string>& targets, std::optional<int64_t> tag_id) {
    // With a query, the clause covers both the words and the scope and brings values to bind;
    // without one, it is the scope alone and values stays empty.
    helpers::SearchCondition cond;
    if (has_search) {
        TRY_ASSIGN(cond, helpers::build_search_where_clause(query, "c", targets));
    } else {
        cond.sql = helpers::build_scope_where_clause("c", helpers::normalize_search_targets(targets));
    }
    // A subquery and not a join, so the test for the tag cannot multiply the rows being counted.
    const std::string tag_clause = tag_id ? " AND c.id IN (SELECT clip_id FROM clip_tags WHERE tag_id = ?)" : "";
    TRY_ASSIGN(Statement st, conn.prepare("SELECT COUNT(*) FROM clips_view c WHERE (" + cond.sql + ") AND " +
                                          helpers::not_pending_deletion("c") + " " + tag_clause));
    int index = 0;
    // Bound in the order of the question marks: the search values come first because cond.sql
    // stands before the tag clause.
    for (const auto& value : cond.values) TRY_STATUS(st.bind(++index, value));
    if (tag_id) TRY_STATUS(st.bind(++index, *tag_id));
    TRY_ASSIGN(bool row, st.step());
    // COUNT without GROUP BY yields one row even when nothing matches, so a missing row is an
    // error and not a count of 0.
    if (!row) return util::err("Query returned no rows");
    return st.column_int64(0);
}

// The scope condition of targets over "c", and the count of rows meeting a
// condition, for the counts below.
std::string scope_of(const std::vector<std::string>& targets) {
    return helpers::build_scope_where_clause("c", helpers::normalize_search_targets(targets));
}
// SUM over no rows is NULL, which COALESCE turns into 0. A condition that is NULL for a row falls
// to ELSE and adds nothing.
std::string sum_of(const std::string& cond) { return "COALESCE(SUM(CASE WHEN " + cond + " THEN 1 ELSE 0 END), 0)"; }

// The five counts without words, tag or highlighted scope: the flags summed
// over the scan index with the pending deletions (few) taken away after,
// and the highlighted clips counted off the highlights, instead of two
// look-ups for every clip.
util::Result<FilterCounts> count_flags(Connection& conn, const std::vector<std::string>& targets) {
    // The same four sums are used twice, over all clips (w) and over the clips pending deletion
    // (p), and the second is subtracted from the first: 100 starred clips of which 3 are pending
    // give 97. Both halves must therefore use identical conditions.
    const std::string sums = sum_of(scope_of(targets)) + " AS a, " + sum_of(scope_of({"starred"})) + " AS s, " +
                             sum_of(scope_of({"inbox"})) + " AS r, " + sum_of(scope_of({"archived"})) + " AS x";
    TRY_ASSIGN(Statement st,
               conn.prepare("SELECT w.a - p.a, w.s - p.s, w.r - p.r, h.n, w.x - p.x FROM (SELECT " + sums +
                            " FROM clips c) w, (SELECT " + sums +
                            " FROM clips c WHERE c.id IN (SELECT clip_id FROM pending_clip_deletions)) p, "
                            "(SELECT COUNT(DISTINCT hl.clip_id) AS n FROM highlights hl WHERE NOT EXISTS (SELECT 1 "
                            "FROM pending_clip_deletions pcd WHERE pcd.clip_id = hl.clip_id)) h"));
    TRY_ASSIGN(bool row, st.step());
    if (!row) return util::err("Query returned no rows");
    // The SELECT lists its columns in the order of these fields, so h.n, the highlighted count,
    // stands before the archived one although it comes from another subquery.
    return FilterCounts{st.column_int64(0), st.column_int64(1), st.column_int64(2), st.column_int64(3),
                        st.column_int64(4)};
}

// The five counts of count_one in one pass: the query's words are matched
// once per clip (a LIKE over every body is what costs), and each count is
// its scope's condition summed over the matches.
util::Result<FilterCounts> count_all_at_once(Connection& conn, bool has_search, const std::string& query,
                                             const std::vector<std::string>& targets, std::optional<int64_t> tag_id) {
    const std::vector<std::string> normalized = helpers::normalize_search_targets(targets);
    // The normalized names are tested and not the raw ones, so a target that only becomes
    // "highlighted" through normalizing also keeps the request away from count_flags.
    if (!has_search && !tag_id &&
        std::find(normalized.begin(), normalized.end(), "highlighted") == normalized.end())
        return count_flags(conn, targets);
    // Holds the words without the scope, because it filters the rows for all five sums. With the
    // request's targets in it, the starred and archived counts would shrink to that scope as well.
    helpers::SearchCondition words;
    if (has_search) {
        // the scope-free condition: the words alone (and the word-count check)
        TRY_ASSIGN(words, helpers::build_search_where_clause(query, "c", {"all"}));
    } else {
        // A condition that is true for every row, since the statement always puts words.sql in
        // front of AND.
        words.sql = "1=1";
    }
    const std::string tag_clause = tag_id ? " AND c.id IN (SELECT clip_id FROM clip_tags WHERE tag_id = ?)" : "";
    // Only the first sum depends on the targets; the other four have fixed scopes. With the
    // targets {"starred"} the first two numbers are therefore the same.
    TRY_ASSIGN(Statement st, conn.prepare("SELECT " + sum_of(scope_of(targets)) + ", " + sum_of(scope_of({"starred"})) + ", " +
                                          sum_of(scope_of({"inbox"})) + ", " + sum_of(scope_of({"highlighted"})) + ", " +
                                          sum_of(scope_of({"archived"})) + " FROM clips_view c WHERE (" + words.sql +
                                          ") AND " + helpers::not_pending_deletion("c") + tag_clause));
    int index = 0;
    // The sums in front of WHERE contain no parameters, so numbering starts with the words and the
    // tag comes last.
    for (const auto& value : words.values) TRY_STATUS(st.bind(++index, value));
    if (tag_id) TRY_STATUS(st.bind(++index, *tag_id));
    TRY_ASSIGN(bool row, st.step());
    if (!row) return util::err("Query returned no rows");
    return FilterCounts{st.column_int64(0), st.column_int64(1), st.column_int64(2), st.column_int64(3),
                        st.column_int64(4)};
}

// The five counts over the matched clips (repeats counted once) off the
// kept keys: the scope of `targets`, starred, Read Later, highlighted and
// archived, of those carrying the tag and not pending deletion. Nothing when
// the keys cannot stand in for the rows.
util::Result<std::optional<FilterCounts>> count_matches(Connection& conn, std::vector<int64_t> ids,
                                                        std::optional<int64_t> tag_id,
                                                        const std::vector<std::string>& targets) {
    TRY_ASSIGN(auto keys, search::keys::library_keys(conn));
    if (!keys) return std::optional<FilterCounts>();
    // Unset means no restriction by tag. An empty list is different: the tag has no clips, and
    // every id is rejected.
    std::optional<std::vector<int64_t>> tagged;
    if (tag_id) {
        // ORDER BY is needed because the loop below looks ids up in this list with binary_search.
        TRY_ASSIGN(tagged, conn.query_all("SELECT clip_id FROM clip_tags WHERE tag_id = ?1 ORDER BY clip_id",
                                          [](const Statement& st) { return st.column_int64(0); }, *tag_id));
    }
    // ids is the function's own copy, so sorting and shortening it does not change the caller's
    // list.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const search::keys::Scope scope(targets);
    FilterCounts out;
    for (int64_t id : ids) {
        const search::keys::ClipKey* k = keys->find(id);
        // A match that has no key or is pending deletion enters none of the five counts.
        if (!k || k->pending) continue;
        if (tagged && !std::binary_search(tagged->begin(), tagged->end(), id)) continue;
        // Each test adds 0 or 1, and one clip can enter several counts: a starred Read Later clip
        // with no highlight adds 1 to starred and read_later, and 1 to all if the scope holds it.
        // archived is the complement of read_later, so these two together equal the number of
        // clips that pass the tests above, whatever the targets are.
        out.all += scope.contains(*k);
        out.starred += k->starred;
        out.read_later += k->read_later;
        out.highlighted += k->highlighted;
        out.archived += !k->read_later;
    }
    return std::optional<FilterCounts>(out);
}

// Keeps an absent query (None) apart from an empty one (Some("")) in the log.
std::string debug_text(const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : "None"; }
std::string debug_targets(const std::optional<std::vector<std::string>>& v) {
    if (!v) return "None";
    std::string out = "Some([";
    // The comma goes in front of each element but the first, so a and b become Some(["a", "b"]).
    for (size_t i = 0; i < v->size(); ++i) out += (i ? ", \"" : "\"") + (*v)[i] + "\"";
    return out + "])";
}

}  // namespace

// nlohmann::json finds this function by its name and signature when a value is converted, so it
// has to stay outside the unnamed namespace.
void from_json(const json& j, GetClipsTimelineArgs& a) {
    rd::read_record(j, "GetClipsTimelineArgs", [&] {
        a.filter = rd::optional(j, "filter", rd::read_text);
        a.tag_id = rd::optional(j, "tagId", rd::read_i64);
        a.search_query = rd::optional(j, "searchQuery", rd::read_text);
        a.search_targets = rd::optional(j, "searchTargets", rd::read_texts);
        a.semantic_search_threshold = rd::optional(j, "semanticSearchThreshold", rd::read_float);
        a.search_mode = rd::optional(j, "searchMode", rd::read_text);
        a.search_sort_order = rd::optional(j, "searchSortOrder", read_search_sort);
        a.sort_order = rd::optional(j, "sortOrder", read_timeline_sort);
        a.sort_direction = rd::optional(j, "sortDirection", read_direction);
        // limit and offset remain optional here; list_library_view puts in 50 and 0 when they are
        // absent.
        a.limit = rd::optional(j, "limit", rd::read_i32);
        a.offset = rd::optional(j, "offset", rd::read_i32);
    });
}

// Uses the same readers as the timeline's arguments for the fields both share, so the two requests
// accept the same sort words.
void from_json(const json& j, FilterCountsConfig& c) {
    rd::read_record(j, "FilterCountsConfig", [&] {
        c.search_query = rd::optional(j, "searchQuery", rd::read_text);
        c.tag_id = rd::optional(j, "tagId", rd::read_i64);
        c.semantic_search_threshold = rd::optional(j, "semanticSearchThreshold", rd::read_float);
        c.search_mode = rd::optional(j, "searchMode", rd::read_text);
        c.search_sort_order = rd::optional(j, "searchSortOrder", read_search_sort);
        c.search_targets = rd::optional(j, "searchTargets", rd::read_texts);
    });
}

// ordered_json keeps the keys in the order written here, where plain json would sort them by name.
// The keys are in snake_case, unlike the camelCase keys the requests are read with.
nlohmann::ordered_json to_json(const FilterCounts& c) {
    return nlohmann::ordered_json{{"all", c.all},
                                  {"starred", c.starred},
                                  {"read_later", c.read_later},
                                  {"highlighted", c.highlighted},
                                  {"archived", c.archived}};
}

util::Result<std::vector<ClipWithAccessTime>> list_library_view(Connection& conn, const GetClipsTimelineArgs& a) {
    TRY_ASSIGN(const ViewPlan plan, plan_view(conn, a));
    // Kept as a result and not unwrapped by TRY_ASSIGN, because a corrupted database gets a reply
    // of its own, kDatabaseMalformed, in place of SQLite's text.
    auto prepared = conn.prepare(build_view_statement(a, plan));
    if (!prepared.ok()) {
        if (is_malformed(prepared.error())) {
            logging::warn(kTarget,
                          "SQLite DB is corrupted (malformed) during prepare. User should restart to trigger "
                          "auto-recovery.",
                          {logging::str("error", prepared.error())});
            return util::err(kDatabaseMalformed);
        }
        return util::err(prepared.error());
    }
    Statement st = std::move(prepared).value();
    int index = 0;
    // The statement has a question mark for the tag only when tag_id is set, so the positions
    // shift: with a tag, limit is 2 and offset 3; without one, they are 1 and 2.
    if (a.tag_id) TRY_STATUS(st.bind(++index, *a.tag_id));
    // Bound as received: a negative limit is SQLite's "no limit".
    TRY_STATUS(st.bind(++index, static_cast<int64_t>(a.limit.value_or(50))));
    TRY_STATUS(st.bind(++index, static_cast<int64_t>(a.offset.value_or(0))));

    std::vector<ClipWithAccessTime> page;
    for (;;) {
        // A stepping error fails the page: a short page would read as the
        // end of the list.
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        auto mapped = map_view_row(st);
        // Unlike a stepping error, a row that cannot be mapped costs only itself. Column 0 is c.id
        // in every shape of the statement, which lets the warning name the clip.
        if (!mapped.ok()) {
            logging::warn(kTarget, "get_clips_timeline row mapping error: " + mapped.error(),
                          {logging::num("id", st.column_int64(0))});
            continue;
        }
        page.push_back(std::move(mapped).value());
    }
    // Run once the page's statement has reached its end; a failure to read the tags fails the
    // whole page.
    TRY_STATUS(attach_tags(conn, page));
    return page;
}

// Returns the text without running it. When plan_view fails it falls back to the plain shape,
// where list_library_view would return the error.
std::string library_view_statement(Connection& conn, const GetClipsTimelineArgs& a) {
    auto plan = plan_view(conn, a);
    return build_view_statement(a, plan.ok() ? *plan : ViewPlan{});
}

util::Result<FilterCounts> get_filter_counts_internal(Connection& conn, const std::optional<std::string>& query,
                                                      std::optional<int64_t> tag_id,
                                                      const std::optional<std::vector<std::string>>& targets) {
    // A query of white space alone counts as no search, so the words do not restrict the counts.
    const bool has_search = query && !util::trim_white_space(*query).empty();
    logging::info(kTarget, "get_filter_counts_internal: has_search=" + std::string(has_search ? "true" : "false") +
                               ", query=" + debug_text(query) + ", targets=" + debug_targets(targets));
    FilterCounts out;
    // An empty list of targets selects nothing and gives five zeros without touching the database,
    // while an absent list means "all".
    if (targets && targets->empty()) return out;
    const std::string q = query.value_or("");
    const std::vector<std::string> counted = targets ? *targets : std::vector<std::string>{"all"};
    if (db::derived::accelerated() && has_search) {
        // The words matched once (off the keyword index when it is built),
        // the counts off the kept keys.
        TRY_ASSIGN(std::vector<int64_t> ids, search::keyword_match_ids(conn, q, {"all"}));
        // The words were matched in the scope "all", so the targets take effect only in this call.
        // When the keys are not available counts is empty, and the combined statement below
        // matches the words again.
        TRY_ASSIGN(std::optional<FilterCounts> counts, count_matches(conn, std::move(ids), tag_id, counted));
        if (counts) return *counts;
    }
    if (db::derived::accelerated()) return count_all_at_once(conn, has_search, q, counted, tag_id);
    // Only this count follows the request's targets; the next four have fixed scopes. Each call is
    // a statement of its own, so the words are matched five times on this path.
    TRY_ASSIGN(out.all, count_one(conn, has_search, q, targets ? *targets : std::vector<std::string>{"all"}, tag_id));
    TRY_ASSIGN(out.starred, count_one(conn, has_search, q, {"starred"}, tag_id));
    TRY_ASSIGN(out.read_later, count_one(conn, has_search, q, {"inbox"}, tag_id));
    TRY_ASSIGN(out.highlighted, count_one(conn, has_search, q, {"highlighted"}, tag_id));
    TRY_ASSIGN(out.archived, count_one(conn, has_search, q, {"archived"}, tag_id));
    return out;
}

util::Result<FilterCounts> get_filter_counts_for_search(Connection& conn, const tags::SearchRequest& request,
                                                        std::optional<int64_t> tag_id,
                                                        const tags::LibrarySearch& search) {
    const tags::MatchSearch* run = nullptr;
    // run holds the address of a function inside search, so search must stay unchanged until the
    // call below is done.
    if (request.mode == SearchMode::Semantic) run = &search.vector_search;
    else if (request.mode == SearchMode::Hybrid) run = &search.search_hybrid_matches;
    else run = &search.keyword_search;
    // Calling an empty std::function would throw, so a search that is not installed is reported as
    // an error result.
    if (!*run) return util::err(tags::kLibrarySearchUnavailable);
    TRY_ASSIGN(std::vector<int64_t> ids, (*run)(conn, request));
    if (db::derived::accelerated()) {
        // ids is copied and not moved, because the statement below needs it when no keys are
        // available, and the log line reports its size. That size is the number of ids the search
        // returned, so it can be larger than the count for all, which leaves out repeats, pending
        // deletions and clips without the tag.
        TRY_ASSIGN(std::optional<FilterCounts> counts, count_matches(conn, ids, tag_id, {"all"}));
        if (counts) {
            if (request.mode == SearchMode::Hybrid)
                logging::info(kTarget, "get_filter_counts_hybrid: merged=" + std::to_string(ids.size()) +
                                           " all=" + std::to_string(counts->all) + " starred=" +
                                           std::to_string(counts->starred) + " inbox=" + std::to_string(counts->read_later));
            return *counts;
        }
    }

    // The hits tallied by their flags in one statement; the tag and the
    // pending-deletion tests hold here too.
    const std::string tag_clause = tag_id ? " AND c.id IN (SELECT clip_id FROM clip_tags WHERE tag_id = ?)" : "";
    // A comparison is 0 or 1 in SQLite, so its SUM is the number of rows for which it holds. Over
    // no rows SUM is NULL and needs COALESCE, while COUNT(*) is already 0. Archived is counted as
    // not being in Read Later, the same rule as !read_later in count_matches.
    TRY_ASSIGN(Statement st,
               conn.prepare("SELECT COUNT(*), COALESCE(SUM(c.starred_at IS NOT NULL), 0), "
                            "COALESCE(SUM(c.read_later_at IS NOT NULL), 0), COALESCE(SUM(c.has_highlight = 1), 0), "
                            "COALESCE(SUM(c.read_later_at IS NULL), 0) FROM clips_view c WHERE c.id IN (SELECT DISTINCT "
                            "value FROM json_each(?)) AND " +
                            helpers::not_pending_deletion("c") + tag_clause));
    // The ids are the first parameter, as one JSON text. For an empty list IN matches nothing, and
    // the row still comes back with five zeros.
    TRY_STATUS(st.bind(1, ids_json(ids)));
    if (tag_id) TRY_STATUS(st.bind(2, *tag_id));
    TRY_ASSIGN(bool row, st.step());
    if (!row) return util::err("Query returned no rows");
    FilterCounts out{st.column_int64(0), st.column_int64(1), st.column_int64(2), st.column_int64(3),
                     st.column_int64(4)};
    if (request.mode == SearchMode::Hybrid)
        logging::info(kTarget, "get_filter_counts_hybrid: merged=" + std::to_string(ids.size()) +
                                   " all=" + std::to_string(out.all) + " starred=" + std::to_string(out.starred) +
                                   " inbox=" + std::to_string(out.read_later));
    return out;
}

// Has no error result: failures give an empty or partial map, so a caller must treat a clip
// without an entry as one without a usable vector.
std::map<int64_t, std::vector<float>> fetch_clip_embeddings_for_scoring(Connection& conn,
                                                                        std::span<const int64_t> clip_ids) {
    std::map<int64_t, std::vector<float>> out;
    if (clip_ids.empty()) return out;
    auto prepared = conn.prepare(
        "SELECT e.clip_id, e.vector FROM clip_embeddings e WHERE e.model = ? AND e.clip_id IN (SELECT value FROM json_each(?)) "
        "AND " + std::string(embeddings::kUsableEmbeddingCondition));
    if (!prepared.ok()) {
        logging::warn(kTarget, "Failed to prepare embedding query: " + prepared.error());
        return out;
    }
    Statement st = std::move(prepared).value();
    // Bound in the order of the question marks, model first. The model restricts the rows because
    // vectors made by different models cannot be compared with each other.
    if (auto bound = st.bind_all(embeddings::FEATURE_MODEL_KEY, ids_json(clip_ids)); !bound.ok()) {
        logging::warn(kTarget, "Failed to query embeddings: " + bound.error());
        return out;
    }
    for (;;) {
        auto row = st.step();
        // An error while stepping ends the loop just as the last row does, and the vectors read up
        // to then are returned.
        if (!row.ok() || !row.value()) break;
        if (st.column_is_null(0) || st.column_is_null(1)) continue;
        // Owns the bytes that the string_view below points into, so it has to live until the
        // vector has been read from them.
        const std::vector<uint8_t> bytes = st.column_blob(1);
        auto vector = embeddings::deserialize_f32_le(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        // Only vectors the scorer can compare with the profile.
        if (!vector || vector->size() != embeddings::EMBEDDING_DIM) continue;
        // The map holds one vector per clip; if the statement yields two rows for a clip, the
        // later one replaces the earlier.
        out[st.column_int64(0)] = std::move(*vector);
    }
    return out;
}

}  // namespace clips::timeline
