/*
 * Speaks the OpenAI chat completions dialect: plain, streamed and JSON requests. The three share
 * one path: build_chat_request fills a ChatRequest, to_body writes it, chat_post adds URL and
 * headers, and post or run_stream sends it. Plain and streamed calls report errors as text, while
 * the JSON calls return a SummaryError and pass the decoded value through the caller's check.
 * completion_text_json_openai_compatible is the tolerant variant, which sends a plain request and
 * searches the reply for JSON.
 */
#include "llm/openai.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "llm/stream_call.h"
#include "llm/transport.h"
#include "llm/wire.h"
#include "logging/logging.h"
#include "util/json_util.h"
#include "util/text.h"

namespace llm {

// A check returns the problem it found, so nullopt accepts the value; this one accepts whatever
// decoded.
std::optional<std::string> any_json(const nlohmann::json&) { return std::nullopt; }

}  // namespace llm

namespace llm::openai {

namespace {

constexpr std::string_view kTarget = "farrowlune::llm::openai";
constexpr std::string_view kAi = "ai";


bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Drops trailing slashes so that the join has exactly one: an endpoint ending in "/v1//" gives
// "/v1/chat/completions".
std::string chat_url(std::string_view endpoint) {
    std::string e(endpoint);
    while (!e.empty() && e.back() == '/') e.pop_back();
    return e + "/chat/completions";
}

Post chat_post(std::string_view endpoint, const std::string& key, const ChatRequest& body,
               std::optional<std::chrono::milliseconds> timeout, std::stop_token stop = {}) {
    Post p;
    p.stop = std::move(stop);
    p.url = chat_url(endpoint);
    p.headers.emplace_back("Content-Type", "application/json");
    std::string trimmed(util::trim_white_space(key));
    // A blank key sends no Authorization header at all, which lets servers without keys be used.
    // Trimming keeps a pasted line break out of the header value.
    if (!trimmed.empty()) p.headers.emplace_back("Authorization", "Bearer " + trimmed);
    p.body = to_body(body);
    p.key = key;
    p.timeout = timeout;
    return p;
}

std::optional<std::chrono::milliseconds> seconds(std::optional<uint32_t> s) {
    if (!s) return std::nullopt;
    // Widened before multiplying: 4294968 seconds times 1000 no longer fits in 32 bits.
    return std::chrono::milliseconds(uint64_t{*s} * 1000);
}

}  // namespace

// ordered_json keeps the keys in the order they are set here. Optional fields that are unset are
// left out of the body rather than written as null.
std::string to_body(const ChatRequest& r) {
    nlohmann::ordered_json j;
    j["model"] = r.model;
    auto msgs = nlohmann::ordered_json::array();
    for (const auto& m : r.messages) msgs.push_back(to_json(m));
    j["messages"] = std::move(msgs);
    j["stream"] = r.stream;
    // Assigned directly, 0.7f would widen to double and be written as 0.699999988079071.
    if (r.temperature) j["temperature"] = util::json_f32(*r.temperature);
    if (r.response_format) {
        nlohmann::ordered_json f;
        f["type"] = r.response_format->type;
        if (r.response_format->schema_name) {
            nlohmann::ordered_json s;
            s["name"] = *r.response_format->schema_name;
            // A named format without a schema still sends the key, with an empty object.
            s["schema"] = r.response_format->schema.value_or(nlohmann::ordered_json::object());
            f["json_schema"] = std::move(s);
        }
        j["response_format"] = std::move(f);
    }
    if (r.max_tokens) j["max_tokens"] = *r.max_tokens;
    if (r.max_completion_tokens) j["max_completion_tokens"] = *r.max_completion_tokens;
    if (r.stream_include_usage) j["stream_options"] = nlohmann::ordered_json{{"include_usage", *r.stream_include_usage}};
    // The default handler throws on invalid UTF-8; this one writes a replacement character, so a
    // broken byte in a message cannot abort the request.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reduces a model name to the form the prefix tests below expect: " OpenAI/GPT-5-mini " gives
// "gpt-5-mini". Only the part after the last slash survives, so several vendor prefixes are
// dropped together.
std::string model_id(std::string_view model) {
    std::string m = util::ascii_lower(util::trim_white_space(model));
    size_t slash = m.rfind('/');
    return slash == std::string::npos ? m : m.substr(slash + 1);
}

// Expects the output of model_id; an upper-case name or one with a vendor prefix would not match.
// The entries are prefixes, so "o3" covers "o3-mini" too.
bool is_reasoning_model(std::string_view id) {
    for (std::string_view p : {"gpt-5", "gpt-oss", "gemma-4", "o1", "o3", "o4"})
        if (starts(id, p)) return true;
    return false;
}

uint16_t completion_token_limit_for_model(std::string_view model) {
    std::string m = model_id(model);
    if (m == "foundation") return 768;
    // Both prefixes tested next are 7 characters long, so a shorter id cannot match them.
    if (m.size() < 7) return 2048;
    if (starts(m, "gpt-oss") || starts(m, "gemma-4")) return 8192;
    return 2048;
}

ChatRequest build_chat_request(std::string model, std::vector<Message> messages, bool stream,
                               std::optional<float> temperature, std::optional<ResponseFormat> format,
                               std::optional<uint32_t> limit, std::optional<bool> stream_include_usage) {
    ChatRequest r;
    // Has to be worked out before model is moved into the request on the next line.
    bool completion_field = is_reasoning_model(model_id(model));
    r.model = std::move(model);
    r.messages = std::move(messages);
    r.stream = stream;
    r.temperature = temperature;
    r.response_format = std::move(format);
    // The limit goes into one of the two fields, never both: "openai/o3-mini" sets
    // max_completion_tokens, "gpt-4o" sets max_tokens.
    if (limit) (completion_field ? r.max_completion_tokens : r.max_tokens) = *limit;
    r.stream_include_usage = stream_include_usage;
    return r;
}

// Without a schema name to_body writes the type alone and no "json_schema" part.
ResponseFormat json_object_response_format() { return ResponseFormat{"json_object", std::nullopt, std::nullopt}; }

// Describes an object with no named properties and extra ones allowed, so it asks for an object
// without fixing its fields.
ResponseFormat generic_json_schema_response_format() {
    // Keys alphabetical, as every generic JSON value the system writes.
    nlohmann::ordered_json schema;
    schema["additionalProperties"] = true;
    schema["type"] = "object";
    return ResponseFormat{"json_schema", std::string("farrowlune_json_object"), std::move(schema)};
}

// The text also reaches parse_api_error_string by way of completion_text_json_openai_compatible,
// so check that reader before rewording the prefix.
std::string format_http_completion_error(const http::Failure& failure) {
    if (failure.kind == http::FailureKind::Timeout) return "Request timed out: " + failure.message;
    return failure.message;
}

// Sends one non-streamed request and returns the first choice's text. Transport failures, error
// statuses, undecodable bodies and empty choice lists each get their own wording. Without
// timeout_secs the request carries no timeout of its own.
runtime::Task<util::Result<Completion>> completion_with_timeout(std::optional<uint32_t> timeout_secs,
                                                                std::vector<Message> messages,
                                                                std::optional<float> temperature, std::string api_key,
                                                                std::string endpoint, std::string model,
                                                                std::stop_token stop) {
    uint16_t limit = completion_token_limit_for_model(model);
    ChatRequest body = build_chat_request(model, std::move(messages), false, temperature, std::nullopt, limit, std::nullopt);
    auto task = post(chat_post(endpoint, api_key, body, seconds(timeout_secs), std::move(stop)));
    Exchanged ex = co_await std::move(task);
    if (ex.failure) co_return util::err(format_http_completion_error(*ex.failure));
    const http::Response& r = *ex.response;
    if (!r.success()) co_return util::err("API Error " + http::status_text(r.status) + ": " + r.body);
    auto reply = wire::read_non_streaming_chat_response(r.body);
    if (!reply.ok()) co_return util::err("error decoding response body: " + reply.error());
    if (reply->choices.empty()) co_return util::err("No content in response");
    Completion c;
    c.text = reply->choices.front().content;
    // A server may leave usage out; it then stays unset, which is not the same as zero tokens.
    if (reply->usage) c.usage = wire::to_usage(*reply->usage);
    co_return c;
}

runtime::Task<util::Result<Completion>> completion(std::vector<Message> messages, std::optional<float> temperature,
                                                   std::string api_key, std::string endpoint, std::string model) {
    auto task = completion_with_timeout(std::nullopt, std::move(messages), temperature, std::move(api_key),
                                        std::move(endpoint), std::move(model));
    co_return co_await std::move(task);
}

// Sends each piece of text to the channel as it arrives and returns the whole at the end. On
// failure the caller gets only the error, although pieces already sent cannot be taken back.
runtime::Task<util::Result<Completion>> stream_completion(std::string api_key, std::string endpoint, std::string model,
                                                          std::vector<Message> messages, lib::Channel out) {
    uint16_t limit = completion_token_limit_for_model(model);
    ChatRequest body = build_chat_request(model, std::move(messages), true, 0.7f, std::nullopt, limit, true);
    struct Answer {
        std::string text;
        std::optional<TokenUsage> usage;
    };
    // Shared because the step is moved into run_stream, while this function still reads the result
    // afterwards.
    auto answer = std::make_shared<Answer>();
    // Whole once "[DONE]" or a finish reason has come; the usage may follow.
    detail::LineStep step = [answer, out](const std::string& line) mutable -> detail::Step {
        auto payload = detail::data_payload(line);
        if (!payload) return detail::Step::go();
        // Tested before any JSON reading, since "[DONE]" is not JSON.
        if (util::trim_white_space(*payload) == "[DONE]") return detail::Step::finished();
        // An error can arrive inside a stream that began with a success status, so each payload is
        // tested for one before its text is used.
        if (auto error = wire::stream_error_message(*payload)) return detail::Step::fail("OpenAI API Error in stream: " + *error);
        // Decided before the event is decoded, so a finish reason still counts when the rest of
        // the event cannot be read.
        detail::Step verdict = wire::openai_event_finishes(*payload) ? detail::Step::finished() : detail::Step::go();
        auto event = wire::read_chat_response(*payload);
        // An undecodable event is passed over instead of failing the stream; the text gathered so
        // far stays.
        if (!event.ok()) return verdict;
        // Each usage replaces the one before, so the last one reported is returned.
        if (event->usage) answer->usage = wire::to_usage(*event->usage);
        if (event->has_choice && event->first_delta_content) {
            // Sending and appending happen together, so the returned text equals the pieces sent,
            // in the same order.
            out.send(nlohmann::json(*event->first_delta_content));
            answer->text += *event->first_delta_content;
        }
        return verdict;
    };
    auto task = detail::run_stream(chat_post(endpoint, api_key, body, std::nullopt), std::move(step), true);
    detail::StreamResult result = co_await std::move(task);
    // Three outcomes are told apart: a string is a failure, a Response is answered as an API error
    // with its status and body, and anything else means the stream ended well.
    if (auto* failure = std::get_if<std::string>(&result)) co_return util::err(std::move(*failure));
    if (auto* r = std::get_if<http::Response>(&result))
        co_return util::err("API Error " + http::status_text(r->status) + ": " + r->body);
    co_return Completion{std::move(answer->text), answer->usage};
}

runtime::Task<JsonOutcome> completion_json_with_response_format(std::optional<uint32_t> timeout_secs,
                                                                std::vector<Message> messages, ResponseFormat format,
                                                                std::optional<float> temperature, std::string api_key,
                                                                std::string endpoint, std::string model,
                                                                RecordCheck check, std::stop_token stop) {
    // Logged here because format is moved into the request two statements later.
    logging::info(kAi, "LLM JSON request", {logging::str("model", model), logging::str("response_format", format.type)});
    uint16_t limit = completion_token_limit_for_model(model);
    ChatRequest body = build_chat_request(model, std::move(messages), false, temperature, std::move(format), limit, std::nullopt);
    auto task = post(chat_post(endpoint, api_key, body, seconds(timeout_secs), std::move(stop)));
    Exchanged ex = co_await std::move(task);
    if (ex.failure) {
        // A body that broke off after the head is not a connection failure.
        if (ex.failure->at == http::FailedAt::Body) co_return SummaryError::json_parse_failed(ex.failure->message);
        co_return SummaryError::from_http_error(*ex.failure);
    }
    const http::Response& r = *ex.response;
    std::string status = http::status_text(r.status);
    if (!r.success()) {
        std::string body_lower = util::ascii_lower(r.body);
        bool names_feature = false;
        // These words only matter together with status 400 or 422. A 400 whose body mentions
        // "response_format" reports an unsupported format; a 500 with the same body stays an
        // ordinary API error.
        for (std::string_view w : {"response_format", "json_object", "json_validate_failed", "failed_generation", "unsupported"})
            if (body_lower.find(w) != std::string::npos) names_feature = true;
        if ((r.status == 400 || r.status == 422) && names_feature) {
            logging::warn(kTarget, "completion_json potential unsupported feature: status=" + status + ", text=" + r.body);
            co_return SummaryError::response_format_not_supported();
        }
        logging::error(kAi, "LLM error: status=" + status + ", text=" + r.body);
        co_return SummaryError::api_error(static_cast<uint16_t>(r.status), r.body);
    }
    auto reply = wire::read_non_streaming_chat_response(r.body);
    // An envelope that does not decode suggests that the endpoint is not a chat API, so it counts
    // as a connection failure; bad JSON inside the message is handled further down.
    if (!reply.ok())
        co_return SummaryError::connection_failed("Invalid response from API. Please check your endpoint URL. (error decoding response body: " +
                                                  reply.error() + ")");
    if (reply->choices.empty()) co_return SummaryError::json_parse_failed("No content in response");
    // A reference into reply, which must stay alive and unmoved until the diagnostics below have
    // used it.
    const std::string& content = reply->choices.front().content;
    logging::info(kAi, "LLM success: status=" + status + ", content_len=" + std::to_string(content.size()));
    // Only a fence round the whole reply is forgiven here. Prose around the JSON still fails, as
    // this request asked for a JSON format.
    std::string normalised = strip_markdown_code_block(content);
    auto value = deserialize_json_body(normalised);
    // The check runs only on a decoded value; a decode error takes its place otherwise. Either way
    // one optional text decides, so both kinds of failure share the logging and the error choice
    // below.
    std::optional<std::string> problem = value.ok() ? check(*value) : std::optional<std::string>(value.error());
    if (!problem) {
        // The value may be moved out only now, after the check has read it.
        JsonCompletion done{std::move(value).value(), std::nullopt};
        if (reply->usage) done.usage = wire::to_usage(*reply->usage);
        co_return done;
    }
    auto d = JsonCompletionDiagnostics::make(content, normalised);
    logging::error(kAi, "LLM completion_json JSON parse failed",
                   {logging::str("error", *problem), logging::num("content_len", static_cast<uint64_t>(content.size())),
                    logging::num("normalized_len", static_cast<uint64_t>(normalised.size())),
                    logging::str("start_kind", d.start_kind), logging::str("normalized_start_kind", d.normalized_start_kind),
                    logging::boolean("has_markdown_fence", d.has_markdown_fence),
                    logging::boolean("normalized_changed", d.normalized_changed),
                    logging::boolean("normalized_is_json", d.normalized_is_json), logging::str("debug_artifact", "none")});
    co_return json_completion_parse_error(*problem, d);
}

runtime::Task<JsonOutcome> completion_json(std::optional<uint32_t> timeout_secs, std::vector<Message> messages,
                                           std::optional<float> temperature, std::string api_key, std::string endpoint,
                                           std::string model, RecordCheck check, std::stop_token stop) {
    auto task = completion_json_with_response_format(timeout_secs, std::move(messages), json_object_response_format(),
                                                     temperature, std::move(api_key), std::move(endpoint),
                                                     std::move(model), std::move(check), std::move(stop));
    co_return co_await std::move(task);
}

}  // namespace llm::openai

namespace llm {

// Sends no response_format, for servers that do not support it, and relies on extract_json_body to
// find the JSON. A reply such as 'Here: {"a":1}' succeeds here, where the stricter path above
// would reject it.
runtime::Task<JsonOutcome> completion_text_json_openai_compatible(std::optional<uint32_t> timeout_secs,
                                                                  std::vector<Message> messages,
                                                                  std::optional<float> temperature, std::string api_key,
                                                                  std::string endpoint, std::string model,
                                                                  RecordCheck check, std::stop_token stop) {
    auto task = openai::completion_with_timeout(timeout_secs, std::move(messages), temperature, std::move(api_key),
                                                std::move(endpoint), std::move(model), std::move(stop));
    util::Result<Completion> reply = co_await std::move(task);
    // The plain completion reports errors as text, which is turned back into the SummaryError this
    // function has to return.
    if (!reply.ok()) co_return parse_api_error_string(reply.error());
    std::string body = extract_json_body(reply->text);
    auto value = deserialize_json_body(body);
    std::optional<std::string> problem = value.ok() ? check(*value) : std::optional<std::string>(value.error());
    if (problem) co_return SummaryError::json_parse_failed("JSON parse failed (fallback): " + *problem + "\nRaw: " + body);
    co_return JsonCompletion{std::move(value).value(), reply->usage};
}

// True only when every condition holds: a custom provider, the OpenAI format or none given, a
// missing or blank key, and a loopback endpoint. A key of spaces counts as blank, in line with
// chat_post, which would send no header for it.
bool should_prefer_text_json_before_json_schema(std::string_view type, const std::optional<std::string>& api_format,
                                                const std::optional<std::string>& api_key, std::string_view endpoint) {
    if (type != "custom") return false;
    if (api_format && *api_format != "openai") return false;
    if (api_key && !util::trim_white_space(*api_key).empty()) return false;
    std::string e = util::ascii_lower(util::trim_white_space(endpoint));
    // The leading "://" ties each marker to the start of the host, so "localhost" further along in
    // a path does not count.
    for (std::string_view m : {"://localhost", "://127.", "://[::1]", "://::1"})
        if (e.find(m) != std::string::npos) return true;
    return false;
}

}  // namespace llm
