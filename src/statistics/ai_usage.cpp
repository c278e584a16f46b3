/*
 * Records the token counts of language-model calls in ai_usage_logs and sums them over the whole
 * table or per local day. The command handlers decode their arguments, borrow the database
 * connection through with_locked_connection and turn the result into a reply. The functions they
 * call get that connection passed in and keep no state. Sums are worked out by SQLite at each
 * read, so a new row or a reset shows in the next query.
 */
#include "statistics/ai_usage.h"

#include <algorithm>

#include "clips/db/clips_state.h"
#include "clips/db/row.h"
#include "config/json_read.h"
#include "lib/commands.h"
#include "logging/logging.h"
#include "rss/record_reader.h"
#include "clips/db/command_hold.h"
#include "util/json_util.h"

namespace statistics {

namespace {

constexpr std::string_view kTarget = "farrowlune::statistics";

using clips::db::Connection;
using clips::db::Row;
using clips::db::Statement;
using nlohmann::ordered_json;

// `cols` must come in the order date, prompt, completion, total, count. The first column that
// cannot be read ends the function with its error, so a caller never gets a half-filled day.
util::Result<DailyAiUsage> read_day(const Row& row, const Row::Col cols[5]) {
    DailyAiUsage d;
    TRY_ASSIGN(d.date, row.req_text(cols[0]));
    TRY_ASSIGN(d.prompt_tokens, row.req_int(cols[1]));
    TRY_ASSIGN(d.completion_tokens, row.req_int(cols[2]));
    TRY_ASSIGN(d.total_tokens, row.req_int(cols[3]));
    TRY_ASSIGN(d.call_count, row.req_int(cols[4]));
    return d;
}

}  // namespace

void from_json(const nlohmann::json& j, LogAiUsageArgs& a) {
    using namespace config::detail;
    rss::detail::read_record([&] {
        // The key list and the reads below follow the same order. Keep them aligned, since the
        // record may also arrive as a plain array of values. Only providerName and operation may
        // be left out.
        rss::detail::RecordFields r(j, "LogAiUsageArgs",
                                    {"providerType", "providerName", "model", "promptTokens", "completionTokens",
                                     "totalTokens", "operation"});
        a.provider_type = r.required("providerType", read_text);
        a.provider_name = r.optional("providerName", read_text);
        a.model = r.required("model", read_text);
        a.prompt_tokens = r.required("promptTokens", read_i64);
        a.completion_tokens = r.required("completionTokens", read_i64);
        a.total_tokens = r.required("totalTokens", read_i64);
        a.operation = r.optional("operation", read_text);
    });
}

// The keys written here are snake_case although from_json reads camelCase. ordered_json keeps
// insertion order, so the order of these lines is the order of the output.
ordered_json to_json(const AiUsageStats& s) {
    ordered_json j;
    j["total_prompt_tokens"] = s.total_prompt_tokens;
    j["total_completion_tokens"] = s.total_completion_tokens;
    j["total_tokens"] = s.total_tokens;
    j["call_count"] = s.call_count;
    // Null when nothing has been logged, which sets an empty log apart from one that starts at
    // time 0.
    j["first_logged_at"] = util::json_or_null(s.first_logged_at);
    return j;
}

ordered_json to_json(const DailyAiUsage& d) {
    ordered_json j;
    j["date"] = d.date;
    j["prompt_tokens"] = d.prompt_tokens;
    j["completion_tokens"] = d.completion_tokens;
    j["total_tokens"] = d.total_tokens;
    j["call_count"] = d.call_count;
    return j;
}

// `now` is in Unix seconds, the unit the queries below expect in created_at. The total is stored
// as given and not compared with its parts: 10 prompt and 5 completion tokens with a total of 20
// are kept as 20. The error for a negative count uses the JSON key, as in "promptTokens must not
// be negative".
util::Status log_ai_usage(Connection& conn, const LogAiUsageArgs& a, int64_t now) {
    // A negative count is no usage, and summed it could overflow later.
    for (auto [name, v] : {std::pair{"promptTokens", a.prompt_tokens}, std::pair{"completionTokens", a.completion_tokens},
                           std::pair{"totalTokens", a.total_tokens}})
        if (v < 0) return util::err(std::string(name) + " must not be negative");
    // The values are bound by position, so their order must follow the column list, with `now` as
    // ?1.
    auto r = conn.execute(
        "INSERT INTO ai_usage_logs (created_at, provider_type, provider_name, model, prompt_tokens, completion_tokens, "
        "total_tokens, operation)\n         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        now, a.provider_type, a.provider_name, a.model, a.prompt_tokens, a.completion_tokens, a.total_tokens, a.operation);
    if (!r.ok()) return util::err(r.error());
    return util::ok();
}

util::Result<AiUsageStats> get_ai_usage_stats(Connection& conn) {
    // An aggregate without GROUP BY gives one row even for an empty table. COALESCE then turns the
    // NULL sums into 0, COUNT gives 0, and MIN stays NULL, which becomes an empty first_logged_at.
    TRY_ASSIGN(Statement st, conn.prepare("SELECT\n            COALESCE(SUM(prompt_tokens), 0) AS total_prompt_tokens,\n"
                                          "            COALESCE(SUM(completion_tokens), 0) AS total_completion_tokens,\n"
                                          "            COALESCE(SUM(total_tokens), 0) AS total_tokens,\n"
                                          "            COUNT(*) AS call_count,\n"
                                          "            MIN(created_at) AS first_logged_at\n         FROM ai_usage_logs"));
    TRY_ASSIGN(bool has_row, st.step());
    if (!has_row) return util::err(Connection::no_rows_text());
    const Row row(st);
    AiUsageStats s;
    // Columns are found by their alias, so an alias in the statement and the name here must change
    // together.
    TRY_ASSIGN(s.total_prompt_tokens, row.req_int({row.find("total_prompt_tokens"), "total_prompt_tokens"}));
    TRY_ASSIGN(s.total_completion_tokens, row.req_int({row.find("total_completion_tokens"), "total_completion_tokens"}));
    TRY_ASSIGN(s.total_tokens, row.req_int({row.find("total_tokens"), "total_tokens"}));
    TRY_ASSIGN(s.call_count, row.req_int({row.find("call_count"), "call_count"}));
    TRY_ASSIGN(s.first_logged_at, row.opt_int({row.find("first_logged_at"), "first_logged_at"}));
    return s;
}

// Days without calls produce no group and are missing from the result; no zero rows are filled in.
// Dates follow the local time zone, while created_at itself is independent of it.
util::Result<std::vector<DailyAiUsage>> get_ai_usage_history(Connection& conn, std::optional<int64_t> days) {
    std::string sql;
    // Both statements give the same columns and differ only in the WHERE clause, so one reading
    // loop serves both.
    if (!days) {
        sql = "SELECT\n            date(created_at, 'unixepoch', 'localtime') as date,\n"
              "            SUM(prompt_tokens) as prompt_tokens,\n            SUM(completion_tokens) as completion_tokens,\n"
              "            SUM(total_tokens) as total_tokens,\n            COUNT(*) as call_count\n"
              "         FROM ai_usage_logs\n         GROUP BY date\n         ORDER BY date ASC";
    } else {
        // Only this integer is ever put into the text.
        const int64_t n = std::clamp<int64_t>(*days, 1, kMaxDays);
        // The window is a rolling span of n times 24 hours, not n calendar days. With n = 1 at
        // 15:00 it starts at 15:00 yesterday, so two dates can come back, the older one counted
        // only from that hour. Out-of-range requests have been clamped by now: 0 and -5 become 1,
        // 50000 becomes 36500.
        sql = "SELECT\n                date(created_at, 'unixepoch', 'localtime') as date,\n"
              "                SUM(prompt_tokens) as prompt_tokens,\n                SUM(completion_tokens) as completion_tokens,\n"
              "                SUM(total_tokens) as total_tokens,\n                COUNT(*) as call_count\n"
              "             FROM ai_usage_logs\n             WHERE created_at > unixepoch('now', '-" +
              std::to_string(n) + " days')\n             GROUP BY date\n             ORDER BY date ASC";
    }
    TRY_ASSIGN(Statement st, conn.prepare(sql));
    // One Row serves the whole loop: it reads whatever row `st` currently stands on. The column
    // positions do not change between steps, so they are looked up once.
    const Row row(st);
    const Row::Col cols[5] = {{row.find("date"), "date"},
                              {row.find("prompt_tokens"), "prompt_tokens"},
                              {row.find("completion_tokens"), "completion_tokens"},
                              {row.find("total_tokens"), "total_tokens"},
                              {row.find("call_count"), "call_count"}};
    std::vector<DailyAiUsage> out;
    for (;;) {
        auto stepped = st.step();
        // A failed step discards the whole result, whereas a row that cannot be decoded is logged
        // and costs only that row.
        if (!stepped.ok()) return util::err(stepped.error());
        if (!*stepped) break;
        auto day = read_day(row, cols);
        if (!day.ok()) {
            logging::warn(kTarget, "get_ai_usage_history: Failed to parse row: " + day.error());
            continue;
        }
        out.push_back(std::move(day).value());
    }
    return out;
}

// Deletes the rows and leaves the table, so logging can go on at once and the totals start again
// from zero.
util::Status reset_ai_usage(Connection& conn) {
    auto r = conn.execute("DELETE FROM ai_usage_logs");
    if (!r.ok()) return util::err(r.error());
    return util::ok();
}

FARROWLUNE_COMMANDS(register_ai_usage_commands) {
    table.attach_blocking("log_ai_usage", [](lib::Invocation& inv) {
        // Decoded before the connection is locked, so malformed arguments never take the lock.
        const auto args = inv.record<LogAiUsageArgs>("args");
        return clips::db::with_locked_connection(inv, [&](Connection& conn) {
            // The clock is read once the connection is held, so created_at is the time of writing
            // and not of the request.
            auto s = log_ai_usage(conn, args, clips::db::now_unix_secs());
            return s.ok() ? lib::ok_reply() : lib::err_reply(s.error());
        });
    });
    table.attach_blocking("get_ai_usage_stats", [](lib::Invocation& inv) {
        return clips::db::with_locked_connection(inv, [](Connection& conn) {
            auto s = get_ai_usage_stats(conn);
            return s.ok() ? lib::ok_ordered(to_json(*s)) : lib::err_reply(s.error());
        });
    });
    table.attach_blocking("get_ai_usage_history", [](lib::Invocation& inv) {
        // Without `days` the history covers the whole log.
        const auto days = inv.opt<int64_t>("days");
        return clips::db::with_locked_connection(inv, [&](Connection& conn) {
            auto h = get_ai_usage_history(conn, days);
            return h.ok() ? lib::ok_ordered(util::to_json_array(*h)) : lib::err_reply(h.error());
        });
    });
    table.attach_blocking("reset_ai_usage", [](lib::Invocation& inv) {
        return clips::db::with_locked_connection(inv, [](Connection& conn) {
            auto s = reset_ai_usage(conn);
            return s.ok() ? lib::ok_reply() : lib::err_reply(s.error());
        });
    });
}

}  // namespace statistics
