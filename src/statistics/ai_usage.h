#pragma once
// The AI-usage log (ai_usage_logs) as the statistics see it: one row per
// language-model call, added by any caller, read as cumulative totals and as
// totals per local day, and emptied. Tokens and calls only; no cost.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/db/connection.h"
#include "util/result.h"

namespace statistics {

struct LogAiUsageArgs {
    std::string provider_type;
    std::optional<std::string> provider_name;
    std::string model;
    int64_t prompt_tokens = 0;
    int64_t completion_tokens = 0;
    int64_t total_tokens = 0;
    std::optional<std::string> operation;
};
// An object with the camelCase keys or an array of the seven values.
void from_json(const nlohmann::json& j, LogAiUsageArgs& a);

struct AiUsageStats {
    int64_t total_prompt_tokens = 0;
    int64_t total_completion_tokens = 0;
    int64_t total_tokens = 0;
    int64_t call_count = 0;
    std::optional<int64_t> first_logged_at;
};
nlohmann::ordered_json to_json(const AiUsageStats& s);

struct DailyAiUsage {
    std::string date;  // local "YYYY-MM-DD"
    int64_t prompt_tokens = 0;
    int64_t completion_tokens = 0;
    int64_t total_tokens = 0;
    int64_t call_count = 0;
};
nlohmann::ordered_json to_json(const DailyAiUsage& d);

// The longest window a day count may ask for (about a century): beyond it
// SQLite's date arithmetic gives NULL and every row would be dropped.
inline constexpr int64_t kMaxDays = 36500;

// Refuses negative counts ("... must not be negative") and writes nothing.
util::Status log_ai_usage(clips::db::Connection& conn, const LogAiUsageArgs& args, int64_t now);
util::Result<AiUsageStats> get_ai_usage_stats(clips::db::Connection& conn);
// `days` raised to at least 1 and cut to kMaxDays; none: every day.
util::Result<std::vector<DailyAiUsage>> get_ai_usage_history(clips::db::Connection& conn, std::optional<int64_t> days);
util::Status reset_ai_usage(clips::db::Connection& conn);

}  // namespace statistics
