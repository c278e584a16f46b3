/*
 * Computes reading statistics from clips, feeds, feed items and the cached topic clusters.
 * Activity and growth are worked out inside SQLite, growth from a statement template whose start
 * date and step are filled in first. The topic distribution instead decodes a cached JSON text in
 * C++ and sorts it. Handlers at the end read their optional arguments, run one of these functions
 * on the locked connection and serialise the result. Failures are not treated alike: activity and
 * growth return an error, while get_content_stats counts a failed query as 0.
 */
#include "statistics/reading.h"

#include <algorithm>

#include "clips/db/clips_state.h"
#include "clips/db/row.h"
#include "config/json_read.h"
#include "lib/commands.h"
#include "logging/logging.h"
#include "rss/record_reader.h"
#include "clips/db/command_hold.h"
#include "statistics/ai_usage.h"
#include "util/json_util.h"

namespace statistics {

namespace {

constexpr std::string_view kTarget = "farrowlune::statistics";

using clips::db::Connection;
using clips::db::Row;
using clips::db::Statement;
using nlohmann::json;
using nlohmann::ordered_json;

// The part of a cached Cluster the distribution reads.
struct ClusterInfo {
    std::optional<std::string> label;
    std::optional<std::string> emoji;
    // Absent and empty are treated alike later: such a cluster is left out of the distribution.
    std::optional<std::vector<int64_t>> item_ids;
};

// Reports a malformed field by throwing DecodeError, so it has to be called inside a try block, as
// get_topic_distribution does.
ClusterInfo read_cluster_info(const json& j) {
    using namespace config::detail;
    ClusterInfo c;
    rss::detail::RecordFields r(j, "ClusterInfo", {"label", "emoji", "itemIds"});
    c.label = r.optional("label", read_text);
    c.emoji = r.optional("emoji", read_text);
    c.item_ids = r.optional("itemIds", read_i64s);
    return c;
}

// Fills only the first "{}", so nested calls fill the slots from left to right. "MAX({}, {})" with
// A gives "MAX(A, {})", and a second call with B gives "MAX(A, B)". A value must not contain "{}"
// itself, or the next call would fill that instead. Without a slot the text comes back unchanged.
std::string fill(std::string_view templ, const std::string& value) {
    std::string out(templ);
    const size_t at = out.find("{}");
    if (at != std::string::npos) out.replace(at, 2, value);
    return out;
}

// The search goes on behind the inserted value, so a value that contains the slot is not expanded
// again. `slot` must not be empty, because an empty text matches everywhere.
std::string replace_all(std::string text, std::string_view slot, const std::string& value) {
    for (size_t at = text.find(slot); at != std::string::npos; at = text.find(slot, at + value.size()))
        text.replace(at, slot.size(), value);
    return text;
}

// Starting at {start}, period ends are added in steps until one reaches today, so the last period
// may end in the future. A clip adds up to three events: created, archived and starred. A period
// excludes its lower bound and includes its end, so neighbouring periods never count an event
// twice. The totals take in every event up to the period's end, even those before {start}; a
// shorter window therefore drops rows without lowering the totals. Dates compare correctly as text
// because they are in year-month-day form.
const char* const kGrowthTemplate = R"sql(WITH RECURSIVE periods AS (
            SELECT {start} AS period_end
            UNION ALL
            SELECT date(period_end, '+{step}')
            FROM periods
            WHERE period_end < date('now', 'localtime')
        ),
        -- clips を日毎に集計（クリップ数 → 日数に圧縮）
        daily_events AS (
            SELECT
                event_date,
                SUM(created_count)  AS created_count,
                SUM(archived_count) AS archived_count,
                SUM(starred_count)  AS starred_count
            FROM (
                SELECT date(created_at, 'unixepoch', 'localtime') AS event_date,
                       1 AS created_count, 0 AS archived_count, 0 AS starred_count
                FROM clips
                UNION ALL
                SELECT date(archived_at, 'unixepoch', 'localtime') AS event_date,
                       0, 1, 0
                FROM clips WHERE archived_at IS NOT NULL
                UNION ALL
                SELECT date(starred_at, 'unixepoch', 'localtime') AS event_date,
                       0, 0, 1
                FROM clips WHERE starred_at IS NOT NULL
            )
            GROUP BY event_date
        ),
        -- 各 period に対して増分と累計を算出
        period_agg AS (
            SELECT
                p.period_end,
                -- 期間内の増分（期間開始〜期間終了の日毎集計を合算）
                COALESCE(SUM(CASE
                    WHEN de.event_date > date(p.period_end, '-{step}')
                     AND de.event_date <= p.period_end
                    THEN de.created_count END), 0) AS clips_added,
                COALESCE(SUM(CASE
                    WHEN de.event_date > date(p.period_end, '-{step}')
                     AND de.event_date <= p.period_end
                    THEN de.archived_count END), 0) AS archived_added,
                COALESCE(SUM(CASE
                    WHEN de.event_date > date(p.period_end, '-{step}')
                     AND de.event_date <= p.period_end
                    THEN de.starred_count END), 0) AS starred_added,
                -- 累計: period_end 以前の全日毎集計を合算
                COALESCE(SUM(CASE
                    WHEN de.event_date <= p.period_end
                    THEN de.created_count END), 0) AS total_clips,
                COALESCE(SUM(CASE
                    WHEN de.event_date <= p.period_end
                    THEN de.archived_count END), 0) AS total_archived,
                COALESCE(SUM(CASE
                    WHEN de.event_date <= p.period_end
                    THEN de.starred_count END), 0) AS total_starred
            FROM periods p
            LEFT JOIN daily_events de ON de.event_date <= p.period_end
            GROUP BY p.period_end
        )
        SELECT
            period_end,
            total_clips,
            total_archived,
            total_clips - total_archived AS read_later,
            clips_added,
            archived_added,
            starred_added,
            total_starred
        FROM period_agg
        ORDER BY period_end ASC)sql";

util::Result<WeeklyConsumption> read_period(const Row& row, const std::vector<Row::Col>& cols) {
    WeeklyConsumption w;
    TRY_ASSIGN(w.week_end, row.req_text(cols[0]));
    // The order must match the columns named in get_consumption_growth. Column 0 is the date, so
    // field i reads column i + 1: total_clips comes from column 1 and total_starred from column 7.
    int64_t* fields[] = {&w.total_clips, &w.total_archived, &w.read_later, &w.clips_added, &w.archived_added, &w.starred_added,
                         &w.total_starred};
    for (size_t i = 0; i < 7; ++i) {
        TRY_ASSIGN(*fields[i], row.req_int(cols[i + 1]));
    }
    return w;
}

template <class T>
lib::Reply list_reply(util::Result<std::vector<T>> r) {
    return r.ok() ? lib::ok_ordered(util::to_json_array(r.value())) : lib::err_reply(r.error());
}

}  // namespace

ordered_json to_json(const DailyActivity& d) {
    ordered_json j;
    j["date"] = d.date;
    j["count"] = d.count;
    return j;
}

ordered_json to_json(const WeeklyConsumption& w) {
    ordered_json j;
    // Holds the period's end for daily steps too, despite the key's name.
    j["week_end"] = w.week_end;
    j["total_clips"] = w.total_clips;
    j["total_archived"] = w.total_archived;
    j["read_later"] = w.read_later;
    j["clips_added"] = w.clips_added;
    j["archived_added"] = w.archived_added;
    j["starred_added"] = w.starred_added;
    j["total_starred"] = w.total_starred;
    return j;
}

ordered_json to_json(const ContentStats& s) {
    ordered_json j;
    j["total_clips"] = s.total_clips;
    j["starred_clips"] = s.starred_clips;
    j["archived_clips"] = s.archived_clips;
    j["total_feeds"] = s.total_feeds;
    j["unread_items"] = s.unread_items;
    return j;
}

ordered_json to_json(const TopicCount& t) {
    ordered_json j;
    j["label"] = t.label;
    j["count"] = t.count;
    // An absent emoji is written as null, so the key is present in every entry.
    j["emoji"] = util::json_or_null(t.emoji);
    return j;
}

// Items already read are grouped by the local day they were published, not the day they were read.
// The window reaches back 90 times 24 hours from now, and days without such items are missing from
// the list.
util::Result<std::vector<DailyActivity>> get_reading_activity(Connection& conn) {
    TRY_ASSIGN(Statement st, conn.prepare("SELECT\n            date(published_at, 'unixepoch', 'localtime') as day,\n"
                                          "            COUNT(*) as cnt\n         FROM feed_items\n"
                                          "         WHERE is_read = 1\n"
                                          "           AND published_at > unixepoch('now', '-90 days')\n"
                                          "         GROUP BY day\n         ORDER BY day ASC"));
    const Row row(st);
    const Row::Col day{row.find("day"), "day"}, cnt{row.find("cnt"), "cnt"};
    std::vector<DailyActivity> out;
    for (;;) {
        auto stepped = st.step();
        if (!stepped.ok()) return util::err(stepped.error());
        if (!*stepped) break;
        auto d = row.req_text(day);
        // If the day could not be read, its error is passed on into `c`, so the single check below
        // covers both columns. When `c` is good, `d` is good too, which makes reading both
        // afterwards valid.
        auto c = d.ok() ? row.req_int(cnt) : util::Result<int64_t>(util::err(d.error()));
        if (!c.ok()) {
            logging::warn(kTarget, "get_reading_activity: Failed to parse row: " + c.error());
            continue;
        }
        out.push_back({*d, *c});
    }
    return out;
}

util::Result<std::vector<WeeklyConsumption>> get_consumption_growth(Connection& conn, std::optional<int64_t> days,
                                                                    const std::optional<std::string>& interval) {
    // Only the exact text "day" selects daily periods; no interval or any other text means weekly
    // ones.
    const bool daily = interval && *interval == "day";
    const std::string step = daily ? "1 days" : "7 days";
    // The oldest clip sets the earliest start. An empty table falls back to the present, which
    // gives a single period with zeros instead of an empty list.
    TRY_ASSIGN(int64_t first, conn.query_scalar<int64_t>("SELECT COALESCE(MIN(created_at), unixepoch('now')) FROM clips"));
    // Only integers are put into the statement text.
    const std::string first_expr = fill(daily ? "date({}, 'unixepoch', 'localtime')" : "date({}, 'unixepoch', 'localtime', 'weekday 0')",
                                        std::to_string(first));
    // For weekly periods, 'weekday 0' moves a date forward to Sunday and leaves a Sunday where it
    // is. A first clip from a Wednesday thus belongs to the period ending four days later.
    std::string anchor = first_expr;
    if (days) {
        // Clamped so that the offset always points to the past and stays within what SQLite's date
        // functions can handle.
        const int64_t n = std::clamp<int64_t>(*days, 1, kMaxDays);
        const std::string offset = fill("-{} days", std::to_string(n));
        const std::string window = fill(daily ? "date('now', 'localtime', '{}')" : "date('now', 'localtime', 'weekday 0', '{}')", offset);
        // The two-argument MAX picks the later date, so the window never starts before the first
        // clip. Daily with 30 days and a first clip 100 days old, the start is 30 days back and 31
        // rows result, today included. If the first clip is 10 days old, it wins and 11 rows
        // result.
        anchor = fill(fill("MAX({}, {})", first_expr), window);
    }
    // The same step goes into the recursion and into each lower bound, which keeps the periods
    // adjoining without gaps or overlaps.
    const std::string sql = replace_all(replace_all(kGrowthTemplate, "{start}", anchor), "{step}", step);
    TRY_ASSIGN(Statement st, conn.prepare(sql));
    const Row row(st);
    std::vector<Row::Col> cols;
    // read_period takes these by position, so the date must stay first and the seven numbers in
    // its order.
    for (const char* name : {"period_end", "total_clips", "total_archived", "read_later", "clips_added", "archived_added",
                             "starred_added", "total_starred"})
        cols.push_back({row.find(name), name});
    std::vector<WeeklyConsumption> out;
    for (;;) {
        TRY_ASSIGN(bool has_row, st.step());
        if (!has_row) break;
        auto w = read_period(row, cols);
        // An unreadable row is logged and skipped, while a failing step above ends the function
        // with an error.
        if (!w.ok()) {
            logging::warn(kTarget, "get_consumption_growth: Failed to parse row: " + w.error());
            continue;
        }
        out.push_back(std::move(w).value());
    }
    return out;
}

ContentStats get_content_stats(Connection& conn) {
    // A failed query becomes 0 and is not logged, so a 0 in the result does not prove that the
    // table is empty. One failure leaves the other counts intact.
    auto count = [&](const char* sql) {
        auto r = conn.query_scalar<int64_t>(sql);
        return r.ok() ? *r : 0;
    };
    ContentStats s;
    s.total_clips = count("SELECT COUNT(*) FROM clips");
    // A clip counts as starred or archived when the timestamp is set, and one clip can be in both
    // counts. total_clips includes them all.
    s.starred_clips = count("SELECT COUNT(*) FROM clips WHERE starred_at IS NOT NULL");
    s.archived_clips = count("SELECT COUNT(*) FROM clips WHERE archived_at IS NOT NULL");
    s.total_feeds = count("SELECT COUNT(*) FROM feeds");
    s.unread_items = count("SELECT COUNT(*) FROM feed_items WHERE is_read = 0");
    return s;
}

util::Result<std::vector<TopicCount>> get_topic_distribution(Connection& conn) {
    // Takes the newest cache entry whose fingerprint does not start with 'user_signals_'. That
    // prefix has 13 characters, the length given to substr, so the two must change together. LIKE
    // would treat the underscores as wildcards.
    auto stored = conn.query_row(
        "SELECT clusters_json FROM cluster_structure_cache\n         WHERE substr(fingerprint, 1, 13) != 'user_signals_'\n"
        "         ORDER BY created_at DESC LIMIT 1",
        [](const Statement& st) { return st.column_text(0); });
    // A failed query and a NULL column both give an empty list; only stored text that cannot be
    // decoded is an error. The double dereference below unwraps first the Result, then the
    // optional.
    if (!stored.ok() || !*stored) return std::vector<TopicCount>();
    auto parsed = util::parse_json_unique_keys(**stored);
    if (!parsed.ok()) return util::err(parsed.error());
    if (!parsed->is_array()) return util::err("invalid type: " + util::json_kind_name(*parsed) + ", expected a sequence");
    std::vector<TopicCount> out;
    try {
        for (const auto& element : *parsed) {
            ClusterInfo c = read_cluster_info(element);
            // The element has been decoded by now, so a malformed cluster still fails the whole
            // call even if it has no items.
            if (!c.item_ids || c.item_ids->empty()) continue;
            // The count is the length of the id list, with repeated ids counted again: 4, 4, 9
            // gives 3.
            out.push_back({c.label.value_or("Unknown"), static_cast<int64_t>(c.item_ids->size()), c.emoji});
        }
    } catch (const config::detail::DecodeError& e) {
        return util::err(e.what());
    }
    // Largest first. The stable sort keeps clusters of equal size in their cached order: sizes 3,
    // 5, 3 become 5, then the first 3, then the second.
    std::stable_sort(out.begin(), out.end(), [](const TopicCount& a, const TopicCount& b) { return a.count > b.count; });
    return out;
}

FARROWLUNE_COMMANDS(register_reading_statistics_commands) {
    table.attach_blocking("get_reading_activity", [](lib::Invocation& inv) {
        return clips::db::with_locked_connection(inv, [](Connection& conn) { return list_reply(get_reading_activity(conn)); });
    });
    table.attach_blocking("get_consumption_growth", [](lib::Invocation& inv) {
        // Both arguments are read before the connection is locked, and the lambda refers to them
        // only while this handler runs.
        const auto days = inv.opt<int64_t>("days");
        const auto interval = inv.opt<std::string>("interval");
        return clips::db::with_locked_connection(inv, [&](Connection& conn) { return list_reply(get_consumption_growth(conn, days, interval)); });
    });
    table.attach_blocking("get_content_stats", [](lib::Invocation& inv) {
        // There is no error branch here, because get_content_stats has no way to report one.
        return clips::db::with_locked_connection(inv, [](Connection& conn) { return lib::ok_ordered(to_json(get_content_stats(conn))); });
    });
    table.attach_blocking("get_topic_distribution", [](lib::Invocation& inv) {
        return clips::db::with_locked_connection(inv, [](Connection& conn) { return list_reply(get_topic_distribution(conn)); });
    });
}

}  // namespace statistics
