/*
 * Turns the arguments of the three list commands into SQL over feed_items and runs it. A handler
 * reads its record, takes the connection lock and calls a core, which builds a FeedItemsPlan and
 * executes it on the same connection. A flat plan may hold up to three statements, joined into one
 * page by execute_feed_items_plan; a grouped plan holds one. SQL text and parameters grow
 * together: a push returns the number that is written into the text as ?N, so a condition must go
 * with the parameter list its number came from. The page bound is added last.
 */
#include "rss/items.h"

#include <algorithm>
#include <unordered_set>

#include "clips/db/clips_state.h"
#include "lib/commands.h"
#include "rss/record_reader.h"

namespace rss {

namespace {

using clips::db::ClipsState;
using clips::db::Connection;
using clips::db::Statement;
using config::detail::read_bool;
using config::detail::read_choice;
using config::detail::read_float;
using config::detail::read_i32;
using config::detail::read_i64;
using config::detail::read_i64s;
using config::detail::read_text;
using lib::Reply;

// An item without a published_at takes its place by fetched_at. The cursor conditions and ORDER BY
// share this one text, because SQLite uses an expression index only where the expression matches
// the indexed one.
constexpr const char* kTimeKey = "COALESCE(f.published_at, f.fetched_at)";
// The -1.0 has to agree with the default in read_cursor_row and score_keyset; otherwise a cursor
// on an unscored item would compare with a value the list is not sorted by.
constexpr const char* kScoreKey = "COALESCE(f.interest_score, -1.0)";

TimelineSortOrder read_sort(const std::string& key, const nlohmann::json& v) {
    std::string s = read_choice(key, v, {"time", "score", "progress"});
    return s == "score" ? TimelineSortOrder::Score : s == "progress" ? TimelineSortOrder::Progress : TimelineSortOrder::Time;
}
SortDirection read_direction(const std::string& key, const nlohmann::json& v) {
    return read_choice(key, v, {"desc", "asc"}) == "asc" ? SortDirection::Asc : SortDirection::Desc;
}
FeedGroupingMode read_grouping(const std::string& key, const nlohmann::json& v) {
    std::string s = read_choice(key, v, {"none", "feed", "category"});
    return s == "feed" ? FeedGroupingMode::Feed : s == "category" ? FeedGroupingMode::Category : FeedGroupingMode::None;
}
float read_f32(const std::string& key, const nlohmann::json& v) { return static_cast<float>(read_float(key, v)); }

// Expands inside the brace lists of the three from_json functions. A key added to read_page
// belongs here too, so that the three records keep accepting the same page fields.
#define FARROWLUNE_PAGE_KEYS                                                                                    \
    "unreadOnly", "limit", "offset", "cursorTs", "cursorId", "cursorScore", "query", "sort", "sortDirection", \
        "filtersEnabled", "grouping"

// Fields are stored as optionals and the builders choose the defaults: unread_only false,
// filters_enabled true, offset 0, and a limit of 100 for one feed or a folder and 200 for all
// feeds.
void read_page(const detail::RecordFields& r, FeedItemPageArgs& p) {
    p.unread_only = r.optional("unreadOnly", read_bool);
    p.limit = r.optional("limit", read_i32);
    p.offset = r.optional("offset", read_i32);
    p.cursor_ts = r.optional("cursorTs", read_i64);
    p.cursor_id = r.optional("cursorId", read_i64);
    p.cursor_score = r.optional("cursorScore", read_f32);
    p.query = r.optional("query", read_text);
    p.sort = r.optional("sort", read_sort);
    p.sort_direction = r.optional("sortDirection", read_direction);
    p.filters_enabled = r.optional("filtersEnabled", read_bool);
    p.grouping = r.optional("grouping", read_grouping);
}

// Feed becomes an ordinary condition in the clause list, Folder brings a join and its own WHERE,
// and All adds neither, which is why its scope_id is passed as 0 and not read.
enum class Scope { Feed, All, Folder };

struct Direction {
    const char* word;   // DESC / ASC
    const char* after;  // the keyset comparison: rows after the cursor
    const char* bound;  // the redundant bound on the leading key
};

// Without a sort direction the list is descending; the two comparisons always turn together with
// the word, or a cursor would page backwards through the list.
Direction direction_of(const FeedItemPageArgs& p) {
    if (p.sort_direction == SortDirection::Asc) return {"ASC", ">", ">="};
    return {"DESC", "<", "<="};
}

// The three terms share one direction because a row-value comparison has a single operator for all
// its parts. The id comes last to make the order total: two items with equal time and fetched_at
// still have a fixed place, so a cursor neither repeats nor skips one of them.
std::string item_order(bool score, const char* dir) {
    std::string d = std::string(" ") + dir;
    if (score) return std::string(kScoreKey) + d + ", f.fetched_at" + d + ", f.id" + d;
    return std::string(kTimeKey) + d + ", f.fetched_at" + d + ", f.id" + d;
}

struct CursorRow {
    double score;
    int64_t fetched_at;
};

// The cursor item's own sort keys; nothing when it is gone (or unreadable).
std::optional<CursorRow> read_cursor_row(Connection& conn, int64_t id) {
    // A failure to prepare, bind or step is not reported: it counts as a missing row, and the page
    // is then built from the client's values.
    auto st = conn.prepare_cached("SELECT COALESCE(interest_score, -1.0), fetched_at FROM feed_items WHERE id = ?1");
    if (!st.ok() || !st->bind(1, id).ok()) return std::nullopt;
    auto row = st->step();
    if (!row.ok() || !*row) return std::nullopt;
    return CursorRow{st->column_double(0), st->column_int64(1)};
}

// The keyset part of a flat page after (cursor_ts, cursor_id) compares the
// whole ordering key (lead, fetched_at, id), taken from the cursor row as
// stored; only when that row is gone does it fall back to what the client
// sent (in time order then the time and id alone).
//
// Time order: one row-value condition with the leading key's own bound
// beside it. SQLite seeks an expression index on that bound, not on a row
// value; the rows sharing one time, which the row value then sifts, are few.
void add_time_cursor(Connection& conn, const FeedItemPageArgs& p, const Direction& d, std::vector<std::string>& clauses,
                     SqlParams& params) {
    // Needs cursor_ts and cursor_id to be set, which build_flat checks before the call. The
    // client's cursor_ts leads in both branches; the stored row contributes fetched_at, which
    // separates items that share the same leading time.
    std::optional<CursorRow> row = read_cursor_row(conn, *p.cursor_id);
    int lead = params.push(*p.cursor_ts);
    if (row) {
        int fetched = params.push(row->fetched_at);
        int id = params.push(*p.cursor_id);
        clauses.push_back("(" + std::string(kTimeKey) + ", f.fetched_at, f.id) " + d.after + " (?" +
                          std::to_string(lead) + ", ?" + std::to_string(fetched) + ", ?" + std::to_string(id) + ")");
    } else {
        int id = params.push(*p.cursor_id);
        clauses.push_back("(" + std::string(kTimeKey) + ", f.id) " + d.after + " (?" + std::to_string(lead) + ", ?" +
                          std::to_string(id) + ")");
    }
    // The bound reuses the number of the leading parameter, so the time is bound once. It must
    // include equality: descending from time 100, "<= 100" keeps the other items of time 100 for
    // the row value to sift, while "< 100" would drop them.
    clauses.push_back(std::string(kTimeKey) + " " + d.bound + " ?" + std::to_string(lead));
}

// Score order: one score can hold most of the list (every unscored item
// scores -1.0), so (k, F, id) after (a, b, c) runs as two seeks of the
// index: the rows sharing the cursor's score, k = a AND (F, id) after
// (b, c), ordered by (F, id) alone (SQLite does not count an ORDER BY term
// that an equality fixes as served by an expression index), then the rows
// past it, k after a.
struct ScoreKeyset {
    std::string ties;  // rows sharing the cursor's score, after it
    std::string past;  // rows past the cursor's score
};

ScoreKeyset score_keyset(Connection& conn, const FeedItemPageArgs& p, const Direction& d, SqlParams& tie_params,
                         SqlParams& past_params) {
    std::optional<CursorRow> row = read_cursor_row(conn, *p.cursor_id);
    // The stored score is preferred because the ties are found by equality. The client's score
    // went through a float: 0.7 comes back as about 0.69999999 when widened, and would not equal a
    // stored double of 0.7. With neither value the cursor counts as unscored.
    double score = row ? row->score : p.cursor_score ? static_cast<double>(*p.cursor_score) : -1.0;
    int a = tie_params.push(score);
    int b = tie_params.push(*p.cursor_ts);
    int c = tie_params.push(*p.cursor_id);
    ScoreKeyset k;
    k.ties = std::string(kScoreKey) + " = ?" + std::to_string(a) + " AND (f.fetched_at, f.id) " + d.after + " (?" +
             std::to_string(b) + ", ?" + std::to_string(c) + ")";
    // The strict comparison keeps the two parts disjoint. With a cursor score of 0.5 in descending
    // order, ties takes the rows at 0.5 and past those below 0.5, so no row can come back from
    // both. The score is pushed a second time because the two statements number their parameters
    // separately.
    k.past = std::string(kScoreKey) + " " + d.after + " ?" + std::to_string(past_params.push(score));
    return k;
}

// "WHERE a AND b" (all feeds), "AND a AND b" (after the folder's own
// WHERE), or nothing when there is no condition.
std::string conditions_part(Scope scope, const std::vector<std::string>& clauses) {
    if (clauses.empty()) return "";
    return std::string(scope == Scope::Folder ? " AND " : " WHERE ") + join_clauses(clauses);
}

// The folder is a column of the feed, not of the item, so folder scope and both groupings need
// this join. Being an inner join, it leaves out items that have no feed row.
constexpr const char* kFolderJoin = " INNER JOIN feeds fe ON f.feed_id = fe.id";

// Yields one of three plans: without a cursor, a page by limit and offset; in time order after a
// cursor, a page from the cursor on; in score order after a cursor, the ties, the rows past them
// and the count. Only the time-ordered cursor page discards the client's offset.
FeedItemsPlan build_flat(Connection& conn, Scope scope, int64_t scope_id, const FeedItemPageArgs& p,
                         int32_t default_limit) {
    FeedItemsPlan plan;
    SqlParams params;
    std::vector<std::string> clauses;
    std::string base = kFeedItemSelect;
    if (scope == Scope::Feed) clauses.push_back("f.feed_id = ?" + std::to_string(params.push(scope_id)));
    if (scope == Scope::Folder)
        base += std::string(kFolderJoin) + " WHERE fe.folder_id = ?" + std::to_string(params.push(scope_id));
    // Adds the unread, search and filter conditions behind the scope. Filters apply unless the
    // client turns them off explicitly.
    build_common_feed_item_clauses(conn, params, clauses, p.unread_only.value_or(false), p.query, "f.",
                                   p.filters_enabled.value_or(true));
    Direction d = direction_of(p);
    bool score = p.sort == TimelineSortOrder::Score;
    plan.limit = p.limit.value_or(default_limit);
    plan.offset = p.offset.value_or(0);
    std::string order = " ORDER BY " + item_order(score, d.word);
    // A cursor needs both its time and its id. If one is missing, the other is ignored and the
    // page goes by offset.
    if (!(p.cursor_ts && p.cursor_id)) {
        plan.page = with_page_bound({base + conditions_part(scope, clauses) + order, params}, plan.limit, plan.offset);
        return plan;
    }
    if (!score) {
        // A time-ordered page after a cursor starts right after it.
        add_time_cursor(conn, p, d, clauses, params);
        plan.offset = 0;
        plan.page = with_page_bound({base + conditions_part(scope, clauses) + order, params}, plan.limit, 0);
        return plan;
    }
    // The copies are made here, after the shared conditions, because both statements contain the
    // numbers already handed out. If those are ?1 to ?3, the ties go on with ?4, ?5 and ?6, and
    // the past part with its own ?4.
    SqlParams tie_params = params, past_params = params;
    ScoreKeyset k = score_keyset(conn, p, d, tie_params, past_params);
    std::vector<std::string> ties = clauses, past = clauses;
    ties.push_back(k.ties);
    past.push_back(k.past);
    // Swaps the column list for COUNT(*) by keeping base from its first " FROM " on. That must be
    // the outer FROM: a subquery among the columns of kFeedItemSelect would make the cut too
    // early. The count takes tie_params before the page bound is added, so it covers all ties and
    // not one page of them.
    plan.count_ties = FeedItemsQuery{"SELECT COUNT(*)" + base.substr(base.find(" FROM ")) + conditions_part(scope, ties),
                                     tie_params};
    std::string tie_order = std::string(" ORDER BY f.fetched_at ") + d.word + ", f.id " + d.word;
    plan.page = with_page_bound({base + conditions_part(scope, ties) + tie_order, tie_params}, plan.limit, plan.offset);
    plan.past_cursor_key = FeedItemsQuery{base + conditions_part(scope, past) + order, past_params};
    return plan;
}

// Does not read the cursor fields: the list is sorted by feed or folder before time or score, so
// an item's time and id do not mark a place in it. The caller must have checked grouped(), since
// p.grouping is dereferenced.
FeedItemsPlan build_grouped(Connection& conn, Scope scope, int64_t scope_id, const FeedItemPageArgs& p,
                            const std::optional<std::vector<int64_t>>& feed_order_ids, int32_t default_limit) {
    FeedItemsPlan plan;
    FeedItemsQuery q;
    FeedGroupingMode grouping = *p.grouping;
    std::vector<int64_t> order = normalized_feed_order_ids(feed_order_ids);
    // This flag governs three pieces that need each other: the rank table, the join to it, and the
    // order terms that name the joined row. With no usable ids all three are left out. For ids [7,
    // 3], json_each numbers the elements from 0, so feed 7 gets rank 0 and feed 3 rank 1.
    bool rank = !order.empty();
    // Written into the statement: the ids are integers, so the literal holds
    // only brackets, digits, commas and minus signs.
    std::string rank_table = "feed_order_rank(feed_id, display_rank) AS (SELECT CAST(value AS INTEGER) AS feed_id, "
                             "CAST(key AS INTEGER) AS display_rank FROM json_each('" +
                             json_array_i64(order) + "'))";
    std::string rank_join =
        rank ? " LEFT JOIN feed_order_rank feed_order_rank_row ON feed_order_rank_row.feed_id = fe.id" : "";
    std::string head;
    if (grouping == FeedGroupingMode::Category) {
        // The zero-padded id after the name keeps folders of the same name apart: "News" with id 5
        // sorts as "news:000000000005". The left join to folder_paths keeps feeds that have no
        // folder.
        head = "WITH " + (rank ? rank_table + ", " : std::string()) +
               "folder_paths(id, sort_path) AS (SELECT id, lower(name) || ':' || printf('%012d', id) FROM feed_folders) " +
               kFeedItemSelect + kFolderJoin + rank_join + " LEFT JOIN folder_paths fp ON fe.folder_id = fp.id";
    } else {
        head = (rank ? "WITH " + rank_table + " " : std::string()) + kFeedItemSelect + kFolderJoin + rank_join;
    }
    // The folder's WHERE has to be in place before conditions_part runs, which continues it with
    // AND for this scope.
    if (scope == Scope::Folder) head += " WHERE fe.folder_id = ?" + std::to_string(q.params.push(scope_id));
    std::vector<std::string> clauses;
    build_common_feed_item_clauses(conn, q.params, clauses, p.unread_only.value_or(false), p.query, "f.",
                                   p.filters_enabled.value_or(true));
    Direction d = direction_of(p);
    q.sql = head + conditions_part(scope, clauses) + " " +
            grouped_feed_items_order_clause_from_ids(grouping, p.sort, d.word, rank);
    plan.limit = p.limit.value_or(default_limit);
    plan.offset = p.offset.value_or(0);
    plan.page = with_page_bound(std::move(q), plan.limit, plan.offset);
    return plan;
}

// An explicit None and an absent grouping both lead to the flat list.
bool grouped(const FeedItemPageArgs& p) { return p.grouping && *p.grouping != FeedGroupingMode::None; }

Reply get_feed_items(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    auto args = inv.record<GetFeedItemsArgs>("args");
    // The lock lives until the handler returns, so building the plan, running it and converting
    // the items all happen under one hold.
    auto db = state->lock();
    auto items = get_feed_items_core(*db, args);
    if (!items.ok()) return lib::err_reply(items.error());
    return lib::ok_ordered(to_json_array(*items));
}

Reply get_all_feed_items(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    auto args = inv.record<GetAllFeedItemsArgs>("args");
    auto db = state->lock();
    auto items = get_all_feed_items_core(*db, args);
    if (!items.ok()) return lib::err_reply(items.error());
    return lib::ok_ordered(to_json_array(*items));
}

Reply get_folder_feed_items(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    auto args = inv.record<GetFolderFeedItemsArgs>("args");
    auto db = state->lock();
    auto items = get_folder_feed_items_core(*db, args);
    if (!items.ok()) return lib::err_reply(items.error());
    return lib::ok_ordered(to_json_array(*items));
}

}  // namespace

void from_json(const nlohmann::json& j, GetFeedItemsArgs& a) {
    detail::read_record([&] {
        detail::RecordFields r(j, "GetFeedItemsArgs", {"feedId", FARROWLUNE_PAGE_KEYS});
        a.feed_id = r.required("feedId", read_i64);
        read_page(r, a.page);
    });
}

void from_json(const nlohmann::json& j, GetAllFeedItemsArgs& a) {
    detail::read_record([&] {
        detail::RecordFields r(j, "GetAllFeedItemsArgs", {FARROWLUNE_PAGE_KEYS, "feedOrderIds"});
        read_page(r, a.page);
        a.feed_order_ids = r.optional("feedOrderIds", read_i64s);
    });
}

void from_json(const nlohmann::json& j, GetFolderFeedItemsArgs& a) {
    detail::read_record([&] {
        detail::RecordFields r(j, "GetFolderFeedItemsArgs", {"folderId", FARROWLUNE_PAGE_KEYS, "feedOrderIds"});
        a.folder_id = r.required("folderId", read_i64);
        read_page(r, a.page);
        a.feed_order_ids = r.optional("feedOrderIds", read_i64s);
    });
}

std::vector<int64_t> normalized_feed_order_ids(const std::optional<std::vector<int64_t>>& ids) {
    std::vector<int64_t> out;
    if (!ids) return out;
    std::unordered_set<int64_t> seen;
    // Dropping repeats matters beyond tidiness: a feed listed twice would have two rows in the
    // rank table, and the join would return each of its items twice. For example, [5, 0, 5, -2, 3]
    // becomes [5, 3].
    for (int64_t id : *ids)
        if (id >= 1 && seen.insert(id).second) out.push_back(id);
    return out;
}

std::vector<std::string> feed_order_rank_order_terms(bool rank_table) {
    if (!rank_table) return {};
    // IS NULL gives 0 for ranked feeds and 1 for the rest, so feeds absent from the client's order
    // follow the ranked ones. Sorting by the rank alone would put them first, as SQLite places
    // NULL before any number.
    return {"feed_order_rank_row.display_rank IS NULL ASC", "feed_order_rank_row.display_rank ASC"};
}

// The requested direction reaches only the item terms at the end; the terms that order the groups
// stay ascending, so reversing the sort turns the items within each feed and leaves the feeds
// where they are.
std::string grouped_feed_items_order_clause_from_ids(FeedGroupingMode grouping, std::optional<TimelineSortOrder> sort,
                                                     std::string_view direction, bool rank_table) {
    std::vector<std::string> terms = feed_order_rank_order_terms(rank_table);
    if (grouping == FeedGroupingMode::Category) {
        // Feeds without a folder go after those that have one.
        terms.push_back("CASE WHEN fe.folder_id IS NULL THEN 1 ELSE 0 END ASC");
        terms.push_back("COALESCE(fp.sort_path, '') COLLATE NOCASE ASC");
    }
    terms.push_back("lower(COALESCE(fe.title, fe.url)) COLLATE NOCASE ASC");
    // Separates feeds with equal titles; without it their items would be mixed together by time or
    // score.
    terms.push_back("fe.id ASC");
    terms.push_back(item_order(sort == TimelineSortOrder::Score, std::string(direction).c_str()));
    return "ORDER BY " + join_clauses(terms, ", ");
}

// Must come after every other push, as the two numbers follow those in use: a statement with two
// parameters ends in "LIMIT ?3 OFFSET ?4". The query is taken by value, so a caller can bound a
// copy and leave its plan unchanged.
FeedItemsQuery with_page_bound(FeedItemsQuery q, int64_t limit, int64_t offset) {
    int n = q.params.push(limit);
    int m = q.params.push(offset);
    q.sql += " LIMIT ?" + std::to_string(n) + " OFFSET ?" + std::to_string(m);
    return q;
}

FeedItemsPlan build_feed_items_query(Connection& conn, const GetFeedItemsArgs& args) {
    return build_flat(conn, Scope::Feed, args.feed_id, args.page, 100);
}

FeedItemsPlan build_all_feed_items_query(Connection& conn, const GetAllFeedItemsArgs& args) {
    if (grouped(args.page)) return build_grouped(conn, Scope::All, 0, args.page, args.feed_order_ids, 200);
    return build_flat(conn, Scope::All, 0, args.page, 200);
}

FeedItemsPlan build_folder_feed_items_query(Connection& conn, const GetFolderFeedItemsArgs& args) {
    if (grouped(args.page)) return build_grouped(conn, Scope::Folder, args.folder_id, args.page, args.feed_order_ids, 100);
    return build_flat(conn, Scope::Folder, args.folder_id, args.page, 100);
}

util::Result<std::vector<FeedItem>> execute_feed_items_query(Connection& conn, const FeedItemsQuery& q) {
    TRY_ASSIGN(Statement st, conn.prepare_cached(q.sql));
    TRY_STATUS(bind_params(st, q.params));
    // The columns are looked up once for the statement and reused for each row. An error at a
    // later row returns the error alone; the items read so far are dropped.
    FeedItemColumns columns = FeedItemColumns::of(st);
    std::vector<FeedItem> out;
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        TRY_ASSIGN(FeedItem item, map_feed_item(st, columns));
        out.push_back(std::move(item));
    }
    return out;
}

// Joins the two parts of a score-ordered cursor page. With limit 10, offset 0 and 4 ties, the
// first part gives 4 rows and the second is asked for 6.
util::Result<std::vector<FeedItem>> execute_feed_items_plan(Connection& conn, const FeedItemsPlan& plan) {
    TRY_ASSIGN(std::vector<FeedItem> page, execute_feed_items_query(conn, plan.page));
    if (!plan.past_cursor_key) return page;
    // SQLite's reading of LIMIT and OFFSET: a negative limit bounds nothing,
    // a negative offset is 0.
    int64_t limit = plan.limit, offset = std::max<int64_t>(plan.offset, 0);
    int64_t got = static_cast<int64_t>(page.size());
    // A page filled by ties needs no second statement. Returning here also keeps limit - got above
    // zero below, where a negative value would mean no limit.
    if (limit >= 0 && got >= limit) return page;
    int64_t skip = 0;
    // The ties are counted only when the offset may have passed all of them. If any tie came back,
    // the offset was used up among the ties, and the second part starts at its first row. With
    // offset 7 and 4 ties, the first part is empty and the second skips the remaining 3.
    if (got == 0 && offset > 0 && plan.count_ties) {
        TRY_ASSIGN(Statement st, conn.prepare(plan.count_ties->sql));
        TRY_STATUS(bind_params(st, plan.count_ties->params));
        TRY_ASSIGN(bool row, st.step());
        int64_t tie_rows = row ? st.column_int64(0) : 0;
        skip = std::max<int64_t>(offset - tie_rows, 0);
    }
    FeedItemsQuery past = with_page_bound(*plan.past_cursor_key, limit < 0 ? -1 : limit - got, skip);
    TRY_ASSIGN(std::vector<FeedItem> rest, execute_feed_items_query(conn, past));
    for (auto& item : rest) page.push_back(std::move(item));
    return page;
}

util::Result<std::vector<FeedItem>> get_feed_items_core(Connection& conn, const GetFeedItemsArgs& args) {
    // The plan is run at once on the connection it was built on, because it carries the filter
    // rules and the cursor row as they were read while building.
    return execute_feed_items_plan(conn, build_feed_items_query(conn, args));
}

util::Result<std::vector<FeedItem>> get_all_feed_items_core(Connection& conn, const GetAllFeedItemsArgs& args) {
    return execute_feed_items_plan(conn, build_all_feed_items_query(conn, args));
}

util::Result<std::vector<FeedItem>> get_folder_feed_items_core(Connection& conn, const GetFolderFeedItemsArgs& args) {
    return execute_feed_items_plan(conn, build_folder_feed_items_query(conn, args));
}

FARROWLUNE_COMMANDS(register_feed_item_list_commands) {
    // The strings are the names the commands are registered under, so they stay as they are when a
    // handler is renamed.
    table.attach_blocking("get_feed_items", get_feed_items);
    table.attach_blocking("get_all_feed_items", get_all_feed_items);
    table.attach_blocking("get_folder_feed_items", get_folder_feed_items);
}

}  // namespace rss
