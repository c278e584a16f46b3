#pragma once
// The JSON records the three wire dialects read from providers, and one
// strict reader for them: keys exactly as listed, unknown keys ignored, a
// key given twice or a required key missing fails the whole answer, counts
// are unsigned 32-bit. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/types.h"
#include "util/result.h"

namespace llm::wire {

// The text as one JSON value, refusing a key given twice in any object
// ("duplicate field `k`").
util::Result<nlohmann::json> parse(std::string_view text);

// OpenAI.
struct ApiUsage {
    uint32_t prompt_tokens = 0, completion_tokens = 0, total_tokens = 0;
};
struct NonStreamingChatResponse {
    std::vector<Message> choices;  // each choice's message
    std::optional<ApiUsage> usage;
};
struct ChatResponse {  // one streamed event
    bool has_choice = false;
    std::optional<std::string> first_delta_content;
    std::optional<ApiUsage> usage;
};
TokenUsage to_usage(const ApiUsage& u);

// Gemini.
struct GeminiResponse {
    std::optional<std::string> first_text;  // first part of the first candidate's content
    std::optional<TokenUsage> usage;        // when "usageMetadata" is present
};

// Anthropic.
struct AnthropicResponse {
    std::vector<std::string> texts;
    uint32_t input_tokens = 0, output_tokens = 0;
};
struct StreamUsage {
    std::optional<uint32_t> input_tokens, output_tokens;
};
struct StreamEvent {
    std::string type;
    std::optional<StreamUsage> message_usage;  // "message"."usage"
    std::optional<std::string> delta_type;
    std::optional<std::string> delta_text;
    std::optional<StreamUsage> usage;
    bool has_delta = false;
};

// Each reader: the record, or the reader's message ("missing field `usage`",
// "invalid type: string, expected struct GeminiResponse").
util::Result<NonStreamingChatResponse> read_non_streaming_chat_response(std::string_view text);
util::Result<ChatResponse> read_chat_response(std::string_view text);
util::Result<GeminiResponse> read_gemini_response(std::string_view text);
util::Result<AnthropicResponse> read_anthropic_response(std::string_view text);
util::Result<StreamEvent> read_stream_event(std::string_view text);

// The message of an error event in a stream: an object with an "error"
// member (its "message", or the error itself when it is a text), or
// nothing for any other payload.
std::optional<std::string> stream_error_message(std::string_view payload);

// Whether a streamed event says the answer is whole: its first choice
// (OpenAI) or first candidate (Gemini) carries a finish reason. Read loosely,
// so that a last event the strict readers refuse (a null delta, a content
// without parts) still ends the answer.
bool openai_event_finishes(std::string_view payload);
bool gemini_event_finishes(std::string_view payload);

}  // namespace llm::wire
