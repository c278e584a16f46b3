#pragma once
// The Gemini generateContent dialect: base URL, message folding, the plain,
// streamed and JSON requests. The key travels in the "x-goog-api-key"
// header (never in the URL, where logs and error texts would carry it).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/commands.h"
#include "llm/openai.h"
#include "llm/types.h"
#include "llm/wire.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace llm::gemini {

// The public API's root (scheme and host): an endpoint equal to it gets "/v1beta".
inline constexpr std::string_view kPublicRoot = "https://generativelanguage.googleapis.com";

struct GeminiContent {
    std::string role;  // "user" or "model"
    std::string text;  // its one part
};

std::string build_gemini_base_url(std::string_view endpoint);
std::vector<GeminiContent> convert_messages_to_gemini(const std::vector<Message>& messages);
// {"contents":[...]} and, for JSON, "generationConfig":{"responseMimeType":...}.
std::string request_body(const std::vector<GeminiContent>& contents, std::optional<std::string> response_mime_type);
// The first part's text with the usage, or "No content in Gemini response".
util::Result<Completion> parse_gemini_response(const wire::GeminiResponse& response);

runtime::Task<util::Result<Completion>> completion_gemini(std::string api_key, std::string endpoint, std::string model,
                                                          std::vector<Message> messages);
runtime::Task<util::Result<Completion>> stream_completion_gemini(std::string api_key, std::string endpoint,
                                                                 std::string model, std::vector<Message> messages,
                                                                 lib::Channel out);
runtime::Task<JsonOutcome> completion_gemini_json(std::string endpoint, std::string api_key, std::string model,
                                                  std::vector<Message> messages, std::optional<uint32_t> timeout_secs,
                                                  RecordCheck check = any_json, std::stop_token stop = {});

}  // namespace llm::gemini
