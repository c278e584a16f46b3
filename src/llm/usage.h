#pragma once
// Token accounting: one ai_usage_logs row per language-model call, and the
// running totals under "tokenUsage" in "settings.json". Only the core
// writes the totals; the read, add and set of a recording is one step
// against every other recording and the reset. Any thread (blocking).

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/app.h"
#include "llm/provider.h"
#include "llm/types.h"
#include "util/result.h"

namespace llm {

struct TokenUsageStats {
    uint64_t total_prompt_tokens = 0;
    uint64_t total_completion_tokens = 0;
    uint64_t total_tokens = 0;
    std::string last_reset;
    uint64_t call_count = 0;
};
nlohmann::ordered_json to_json(const TokenUsageStats& s);
util::Result<TokenUsageStats> read_token_usage_stats(const nlohmann::json& j);

// A call whose provider the caller does not hold ("unknown" row).
[[nodiscard]] util::Status update_token_usage(lib::App& app, const TokenUsage& usage);
// A call with the provider's kind, name and model and the operation name.
[[nodiscard]] util::Status log_ai_usage_with_provider(lib::App& app, const LlmProvider& provider, const TokenUsage& usage,
                                                      const std::string& operation);
std::optional<TokenUsageStats> get_token_usage();
[[nodiscard]] util::Status reset_token_usage();

}  // namespace llm
