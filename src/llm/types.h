#pragma once
// The values every language-model path shares: a chat message, the token
// counts of one call, and the coded error of the structured (JSON) paths.
// Plain values; safe to copy between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/client.h"

namespace llm {

// One chat message; roles "system", "user" and "assistant".
struct Message {
    std::string role;
    std::string content;
};
nlohmann::ordered_json to_json(const Message& m);

// The token counts of one completion as the provider reports them.
struct TokenUsage {
    uint32_t prompt_tokens = 0;
    uint32_t completion_tokens = 0;
    uint32_t total_tokens = 0;
    bool operator==(const TokenUsage&) const = default;
};
nlohmann::ordered_json to_json(const TokenUsage& u);
// "TokenUsage { prompt_tokens: 1, completion_tokens: 2, total_tokens: 3 }".
std::string debug_text(const TokenUsage& u);
// The optional usage as log lines show it: "Some(TokenUsage { ... })" or "None".
std::string debug_text(const std::optional<TokenUsage>& u);

// The error value of the structured completion paths: a snake_case kind the
// callers branch on, a message for the user, the HTTP status (0 for none).
struct SummaryError {
    std::string error_type;
    std::string message;
    uint16_t status_code = 0;

    static SummaryError make(std::string kind, std::string message);
    static SummaryError no_provider();
    static SummaryError connection_failed(std::string_view detail);
    static SummaryError content_not_found();
    static SummaryError json_mode_ignored();
    static SummaryError json_parse_failed(std::string message);
    static SummaryError response_format_not_supported();
    static SummaryError api_error(uint16_t status, std::string_view body);
    // A failure of the HTTP client: connection failures and time-outs (by
    // kind, or by the words of the text) are "connection_failed".
    static SummaryError from_http_error(const http::Failure& failure);
    bool operator==(const SummaryError&) const = default;
};
// SummaryError { error_type: "auth_failed", message: "...", status_code: 401 }
std::string debug_text(const SummaryError& e);
// A plain text error as debug renderings show it: quoted, with quotes,
// backslashes and line feeds escaped.
std::string debug_quoted(std::string_view s);

// An error text of the text-completion paths read back into a record: an
// HTTP status after the first "Error ", else connection words, else a plain
// "api_error".
SummaryError parse_api_error_string(std::string_view text);

}  // namespace llm
