#pragma once
// The OpenAI chat-completions dialect (hosted OpenAI, compatible "custom"
// endpoints and the on-device model): the request body, the one-shot and
// the streamed completion, and the three ways of asking for JSON. Requests
// go through llm::post (src/llm/transport.h); any number at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/commands.h"
#include "llm/json_reply.h"
#include "llm/types.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace llm {

// A completed answer: its text and the usage the provider reported.
struct Completion {
    std::string text;
    std::optional<TokenUsage> usage;
};

// A structured answer: the decoded JSON value, or the coded error.
struct JsonCompletion {
    nlohmann::json value;
    std::optional<TokenUsage> usage;
};
using JsonOutcome = std::variant<JsonCompletion, SummaryError>;

// Checks a decoded value against the record a caller wants: nothing when it
// fits, else the reader's error text ("missing field `summary`").
using RecordCheck = std::function<std::optional<std::string>(const nlohmann::json&)>;
// Every JSON value fits.
std::optional<std::string> any_json(const nlohmann::json&);

}  // namespace llm

namespace llm::openai {

struct ResponseFormat {
    std::string type;  // "json_object" or "json_schema"
    // "json_schema": its name and schema.
    std::optional<std::string> schema_name;
    std::optional<nlohmann::ordered_json> schema;
};

struct ChatRequest {
    std::string model;
    std::vector<Message> messages;
    bool stream = false;
    std::optional<float> temperature;
    std::optional<ResponseFormat> response_format;
    std::optional<uint32_t> max_tokens;
    std::optional<uint32_t> max_completion_tokens;
    std::optional<bool> stream_include_usage;
};
// The compact JSON body, keys in the listed order, absent members left out.
std::string to_body(const ChatRequest& r);

// The model name trimmed, ASCII lower-cased, its last "/" segment.
std::string model_id(std::string_view model);
// Reasoning models ("gpt-5", "gpt-oss", "gemma-4", "o1", "o3", "o4"...)
// take "max_completion_tokens" and no temperature.
bool is_reasoning_model(std::string_view id);
uint16_t completion_token_limit_for_model(std::string_view model);
ChatRequest build_chat_request(std::string model, std::vector<Message> messages, bool stream,
                               std::optional<float> temperature, std::optional<ResponseFormat> format,
                               std::optional<uint32_t> limit, std::optional<bool> stream_include_usage);
ResponseFormat json_object_response_format();
ResponseFormat generic_json_schema_response_format();

// "Request timed out: {error}" for a time-out, else the client's text.
std::string format_http_completion_error(const http::Failure& failure);

// The one-shot completion; its failures are texts ("API Error 401
// Unauthorized: {body}", "No content in response", the client's texts).
runtime::Task<util::Result<Completion>> completion_with_timeout(std::optional<uint32_t> timeout_secs,
                                                                std::vector<Message> messages,
                                                                std::optional<float> temperature, std::string api_key,
                                                                std::string endpoint, std::string model,
                                                                std::stop_token stop = {});
runtime::Task<util::Result<Completion>> completion(std::vector<Message> messages, std::optional<float> temperature,
                                                   std::string api_key, std::string endpoint, std::string model);

// The streamed completion: each piece goes to `out` as a JSON string as it
// arrives; the whole answer and the last usage come back at the end. An
// error event ends it with "OpenAI API Error in stream: {message}".
runtime::Task<util::Result<Completion>> stream_completion(std::string api_key, std::string endpoint, std::string model,
                                                          std::vector<Message> messages, lib::Channel out);

// JSON through a response format (object or schema mode).
runtime::Task<JsonOutcome> completion_json_with_response_format(std::optional<uint32_t> timeout_secs,
                                                                std::vector<Message> messages, ResponseFormat format,
                                                                std::optional<float> temperature, std::string api_key,
                                                                std::string endpoint, std::string model,
                                                                RecordCheck check = any_json, std::stop_token stop = {});
runtime::Task<JsonOutcome> completion_json(std::optional<uint32_t> timeout_secs, std::vector<Message> messages,
                                           std::optional<float> temperature, std::string api_key, std::string endpoint,
                                           std::string model, RecordCheck check = any_json, std::stop_token stop = {});

}  // namespace llm::openai

namespace llm {

// JSON from a plain completion's text (no response format sent).
runtime::Task<JsonOutcome> completion_text_json_openai_compatible(std::optional<uint32_t> timeout_secs,
                                                                  std::vector<Message> messages,
                                                                  std::optional<float> temperature, std::string api_key,
                                                                  std::string endpoint, std::string model,
                                                                  RecordCheck check = any_json, std::stop_token stop = {});

// Whether plain-text JSON goes before the schema mode: a keyless "custom"
// OpenAI-dialect provider on a loopback endpoint.
bool should_prefer_text_json_before_json_schema(std::string_view type, const std::optional<std::string>& api_format,
                                                const std::optional<std::string>& api_key, std::string_view endpoint);

}  // namespace llm
