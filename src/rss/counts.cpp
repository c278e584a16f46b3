/*
 * Answers how many feed items match a view, in total or per feed, and when the newest matching
 * item was fetched. Each command handler reads its arguments, takes the database lock and calls a
 * query function that works on the bare connection. That function gathers conditions and their
 * values side by side, its own first and the shared ones after, and then runs a single statement.
 * A condition's number is its value's position in the parameter list, so text and value have to be
 * added together. The lock must be held throughout, because the filter rules are read from the
 * same database while the statement is being built.
 */
#include "rss/counts.h"

#include "clips/db/clips_state.h"
#include "lib/commands.h"
#include "logging/logging.h"
#include "rss/clauses.h"
#include "rss/types.h"

namespace rss {

namespace {

using clips::db::ClipsState;
using clips::db::Connection;
using clips::db::Statement;
using lib::Reply;

constexpr std::string_view kTarget = "farrowlune::rss";

// Without conditions the result is empty, since a bare WHERE would be a syntax error. Queries that
// always have at least one condition write the word themselves and use join_clauses directly.
std::string where_part(const std::vector<std::string>& clauses) {
    return clauses.empty() ? std::string() : "WHERE " + join_clauses(clauses);
}

// Column 0 of the one row, as an optional integer.
util::Result<std::optional<int64_t>> single_value(Connection& conn, const std::string& sql, const SqlParams& params) {
    // Values are bound rather than written into the text, so calls with the same set of conditions
    // share one cached statement.
    TRY_ASSIGN(Statement st, conn.prepare_cached(sql));
    TRY_STATUS(bind_params(st, params));
    TRY_ASSIGN(bool row, st.step());
    // An aggregate without GROUP BY yields one row even when nothing matches, so a missing row is
    // a real error. An empty match shows up as a count of 0, or as NULL from MAX.
    if (!row) return util::err(Connection::no_rows_text());
    return st.column_opt_int64(0);
}

// Serves both result types, which must take the feed id first and the count second in their
// braces. Grouping makes rows only for feeds with a matching item, so a feed with none is absent
// rather than listed with 0.
template <class Count>
util::Result<std::vector<Count>> per_feed_counts(Connection& conn, const std::string& sql, const SqlParams& params) {
    TRY_ASSIGN(Statement st, conn.prepare_cached(sql));
    TRY_STATUS(bind_params(st, params));
    // Columns are found by name, once before the loop, so each query must keep the aliases feed_id
    // and count.
    int feed = st.column_index("feed_id"), count = st.column_index("count");
    std::vector<Count> out;
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        out.push_back(Count{st.column_int64(feed), st.column_int64(count)});
    }
    return out;
}

Reply get_feed_item_count(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    auto feed_id = inv.opt<int64_t>("feedId");
    auto folder_id = inv.opt<int64_t>("folderId");
    // Defaults to all items here, whereas the two commands about new items default to unread ones.
    // Filter rules apply unless they are switched off.
    bool unread_only = inv.opt<bool>("unreadOnly").value_or(false);
    auto query = inv.opt<std::string>("query");
    bool filters = inv.opt<bool>("filtersEnabled").value_or(true);
    auto db = state->lock();
    return lib::from_result(get_feed_item_count_internal(*db, feed_id, folder_id, unread_only, query, filters));
}

Reply get_feed_item_counts_by_feed(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    auto feed_ids = inv.opt<std::vector<int64_t>>("feedIds");
    bool unread_only = inv.opt<bool>("unreadOnly").value_or(false);
    auto query = inv.opt<std::string>("query");
    bool filters = inv.opt<bool>("filtersEnabled").value_or(true);
    auto db = state->lock();
    auto counts = get_feed_item_counts_by_feed_internal(*db, feed_ids, unread_only, query, filters);
    if (!counts.ok()) return lib::err_reply(counts.error());
    return lib::ok_ordered(to_json_array(*counts));
}

Reply get_filtered_feed_counts(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    auto db = state->lock();
    // Takes no arguments: this view is fixed to unread items with the filter rules on.
    auto counts = get_filtered_feed_counts_internal(*db);
    if (!counts.ok()) return lib::err_reply(counts.error());
    return lib::ok_ordered(to_json_array(*counts));
}

Reply get_new_feed_items_count(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    auto feed_id = inv.opt<int64_t>("feedId");
    bool unread_only = inv.opt<bool>("unreadOnly").value_or(true);
    // The one required argument; the others fall back to defaults.
    int64_t since = inv.get<int64_t>("sinceTs");
    auto query = inv.opt<std::string>("query");
    bool filters = inv.opt<bool>("filtersEnabled").value_or(true);
    auto db = state->lock();
    return lib::from_result(get_new_feed_items_count_internal(*db, since, feed_id, unread_only, query, filters));
}

Reply get_latest_feed_item_timestamp(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    auto feed_id = inv.opt<int64_t>("feedId");
    // The defaults equal those of get_new_feed_items_count, so a timestamp from here can be passed
    // there as sinceTs for the same view.
    bool unread_only = inv.opt<bool>("unreadOnly").value_or(true);
    auto query = inv.opt<std::string>("query");
    bool filters = inv.opt<bool>("filtersEnabled").value_or(true);
    auto db = state->lock();
    return lib::from_result(get_latest_feed_item_timestamp_internal(*db, feed_id, unread_only, query, filters));
}

}  // namespace

nlohmann::ordered_json to_json(const FeedItemCountByFeed& c) {
    nlohmann::ordered_json j;
    j["feedId"] = c.feed_id;
    j["count"] = c.count;
    return j;
}

nlohmann::ordered_json to_json(const FilteredFeedCount& c) {
    nlohmann::ordered_json j;
    j["feedId"] = c.feed_id;
    j["count"] = c.count;
    return j;
}

util::Result<int64_t> get_feed_item_count_internal(Connection& conn, std::optional<int64_t> feed_id,
                                                   std::optional<int64_t> folder_id, bool unread_only,
                                                   const std::optional<std::string>& query, bool filters_enabled) {
    SqlParams params;
    std::vector<std::string> clauses;
    // A folder takes precedence, and a feed id given with it is ignored. An id below 1 adds no
    // condition and so means all feeds. For folder 3 the text ends in "folder_id = ?1" with 3 as
    // the first value, and a keyword added later becomes ?2.
    if (folder_id) {
        int n = params.push(*folder_id);
        clauses.push_back("f.feed_id IN (SELECT id FROM feeds WHERE folder_id = ?" + std::to_string(n) + ")");
    } else if (feed_id && *feed_id >= 1) {
        clauses.push_back("f.feed_id = ?" + std::to_string(params.push(*feed_id)));
    }
    build_common_feed_item_clauses(conn, params, clauses, unread_only, query, "f.", filters_enabled);
    TRY_ASSIGN(auto count, single_value(conn, "SELECT COUNT(*) FROM feed_items f " + where_part(clauses), params));
    return count.value_or(0);
}

util::Result<std::vector<FeedItemCountByFeed>> get_feed_item_counts_by_feed_internal(
    Connection& conn, const std::optional<std::vector<int64_t>>& feed_ids, bool unread_only,
    const std::optional<std::string>& query, bool filters_enabled) {
    SqlParams params;
    std::vector<std::string> clauses;
    // No list means all feeds, but a list without a usable id means none: [0, -1] returns an empty
    // result without a query. From [0, 5, 7] the ids 5 and 7 are kept.
    if (feed_ids) {
        std::vector<int64_t> kept;
        for (int64_t id : *feed_ids)
            if (id >= 1) kept.push_back(id);
        if (kept.empty()) return std::vector<FeedItemCountByFeed>{};
        // The ids travel as one JSON text, so the statement has a single parameter for them and
        // the same wording for any number of ids. A repeated id does not count items twice, as IN
        // only tests membership.
        int n = params.push(json_array_i64(kept));
        clauses.push_back("f.feed_id IN (SELECT CAST(value AS INTEGER) FROM json_each(?" + std::to_string(n) + "))");
    }
    build_common_feed_item_clauses(conn, params, clauses, unread_only, query, "f.", filters_enabled);
    return per_feed_counts<FeedItemCountByFeed>(conn,
                                                "SELECT f.feed_id AS feed_id, COUNT(*) AS count FROM feed_items f " +
                                                    where_part(clauses) + " GROUP BY f.feed_id ORDER BY f.feed_id ASC",
                                                params);
}

util::Result<std::vector<FilteredFeedCount>> get_filtered_feed_counts_internal(Connection& conn) {
    SqlParams params;
    // The unread condition has no value, so the rules' parameters start at ?1, and it keeps the
    // WHERE from being empty when there are no rules. The rows come back in no promised order.
    std::vector<std::string> clauses = {"f.is_read = 0"};
    auto rules = build_filter_clauses(conn, params, "f.");
    clauses.insert(clauses.end(), rules.begin(), rules.end());
    return per_feed_counts<FilteredFeedCount>(
        conn, "SELECT f.feed_id AS feed_id, COUNT(*) AS count FROM feed_items f WHERE " + join_clauses(clauses) +
                  " GROUP BY f.feed_id",
        params);
}

util::Result<int64_t> get_new_feed_items_count_internal(Connection& conn, int64_t since_ts,
                                                        std::optional<int64_t> feed_id, bool unread_only,
                                                        const std::optional<std::string>& query, bool filters_enabled) {
    SqlParams params;
    // The comparison is strict: with since_ts 100 an item fetched at 100 is not counted and one at
    // 101 is. Passing the latest known timestamp therefore counts only what was fetched after it.
    std::vector<std::string> clauses = {"f.fetched_at > ?" + std::to_string(params.push(since_ts))};
    // Any id that is given becomes a condition, so here only a missing id means all feeds.
    if (feed_id) clauses.push_back("f.feed_id = ?" + std::to_string(params.push(*feed_id)));
    build_common_feed_item_clauses(conn, params, clauses, unread_only, query, "f.", filters_enabled);
    logging::debug(kTarget, "get_new_feed_items_count",
                   {logging::num("since_ts", since_ts),
                    feed_id ? logging::num("feed_id", *feed_id) : logging::disp("feed_id", "None"),
                    logging::boolean("unread_only", unread_only)});
    TRY_ASSIGN(auto count,
               single_value(conn, "SELECT COUNT(*) FROM feed_items f WHERE " + join_clauses(clauses), params));
    return count.value_or(0);
}

util::Result<int64_t> get_latest_feed_item_timestamp_internal(Connection& conn, std::optional<int64_t> feed_id,
                                                              bool unread_only, const std::optional<std::string>& query,
                                                              bool filters_enabled) {
    SqlParams params;
    std::vector<std::string> clauses;
    if (feed_id) clauses.push_back("f.feed_id = ?" + std::to_string(params.push(*feed_id)));
    build_common_feed_item_clauses(conn, params, clauses, unread_only, query, "f.", filters_enabled);
    TRY_ASSIGN(auto latest,
               single_value(conn, "SELECT MAX(fetched_at) FROM feed_items f " + where_part(clauses), params));
    // MAX over no rows is NULL, so 0 stands for no matching item. Used as since_ts, it lets every
    // matching item with a positive fetch time count as new.
    return latest.value_or(0);
}

FARROWLUNE_COMMANDS(register_feed_item_count_commands) {
    table.attach_blocking("get_feed_item_count", get_feed_item_count);
    table.attach_blocking("get_feed_item_counts_by_feed", get_feed_item_counts_by_feed);
    table.attach_blocking("get_filtered_feed_counts", get_filtered_feed_counts);
    table.attach_blocking("get_new_feed_items_count", get_new_feed_items_count);
    table.attach_blocking("get_latest_feed_item_timestamp", get_latest_feed_item_timestamp);
}

}  // namespace rss
