/*
 * Sends chat messages to an Anthropic-style endpoint and reads the reply whole or as a stream of
 * events. Both completions build their request with request_body and messages_post, and turn a
 * transport failure or a non-success status into an error text. The streamed one sends each piece
 * of text to the channel as it arrives and gathers the same pieces for the final Completion, so
 * the caller gets the text both ways.
 */
#include "llm/anthropic.h"

#include <memory>

#include "llm/stream_call.h"
#include "llm/transport.h"
#include "llm/wire.h"
#include "logging/logging.h"
#include "util/json_util.h"
#include "util/text.h"

namespace llm::anthropic {

namespace {

constexpr std::string_view kTarget = "farrowlune::llm::anthropic";
constexpr std::string_view kAi = "ai";


Post messages_post(std::string_view endpoint, const std::string& key, std::string body,
                   std::optional<std::chrono::milliseconds> timeout, std::stop_token stop = {}) {
    Post p;
    p.stop = std::move(stop);
    p.url = build_anthropic_base_url(endpoint) + "/messages";
    // Sent as stored (untrimmed) and even when empty: the header is the key.
    p.headers.emplace_back("x-api-key", key);
    p.headers.emplace_back("anthropic-version", "2023-06-01");
    p.headers.emplace_back("content-type", "application/json");
    p.body = std::move(body);
    p.key = key;
    p.timeout = timeout;
    return p;
}

}  // namespace

std::string build_anthropic_base_url(std::string_view endpoint) {
    // Trailing slashes go first, so that appending "/messages" can't double them. "/v1" is matched
    // anywhere in the endpoint, and such an endpoint is kept as it is. A vendor endpoint without
    // it ends up posting to "/v1/messages"; another host without it gets just "/messages".
    std::string e(endpoint);
    while (!e.empty() && e.back() == '/') e.pop_back();
    if (e.find("/v1") != std::string::npos) return e;
    if (e.find(kVendorDomain) != std::string::npos) return e + "/v1";
    return e;
}

std::string request_body(std::string_view model, const std::vector<Message>& messages, std::optional<float> temperature,
                         bool stream) {
    std::string system;
    bool has_system = false;
    auto rest = nlohmann::ordered_json::array();
    for (const auto& m : messages) {
        if (m.role == "system") {
            // The flag, not the text's length, decides on the separator and the field, so an empty
            // system message still counts. "A" and "B" give "A\n\nB"; "" and "B" give "\n\nB".
            // Where system messages stood among the others is lost.
            if (has_system) system += "\n\n";
            system += m.content;
            has_system = true;
        } else {
            rest.push_back(to_json(m));
        }
    }
    nlohmann::ordered_json j;
    j["model"] = std::string(model);
    // A fixed cap on the reply's length in tokens, the same for one-shot and streamed requests.
    j["max_tokens"] = 4096;
    if (has_system) j["system"] = system;
    j["messages"] = std::move(rest);
    // Streaming takes precedence: a temperature passed together with stream is left out of the
    // body.
    if (stream) j["stream"] = true;
    else if (temperature) j["temperature"] = util::json_f32(*temperature);
    // With the default handler, dump throws on invalid UTF-8. Here bad bytes become the
    // replacement character and the request still goes out.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Parameters are taken by value because the coroutine suspends: references could dangle once the
// caller's arguments are gone.
runtime::Task<util::Result<Completion>> completion_anthropic(std::optional<uint32_t> timeout_secs,
                                                             std::vector<Message> messages,
                                                             std::optional<float> temperature, std::string api_key,
                                                             std::string endpoint, std::string model,
                                                             std::stop_token stop) {
    std::optional<std::chrono::milliseconds> timeout;
    // Widened to 64 bits before multiplying; in 32 bits, anything from 4,294,968 seconds up would
    // wrap around. Without a value, no timeout is passed on.
    if (timeout_secs) timeout = std::chrono::milliseconds(uint64_t{*timeout_secs} * 1000);
    logging::info(kAi, "Anthropic completion request", {logging::str("model", model)});
    auto task = post(messages_post(endpoint, api_key, request_body(model, messages, temperature, false), timeout,
                                   std::move(stop)));
    Exchanged ex = co_await std::move(task);
    // This check has to precede the dereference of ex.response below.
    if (ex.failure) co_return util::err(ex.failure->message);
    const http::Response& r = *ex.response;
    if (!r.success()) {
        std::string status = http::status_text(r.status);
        logging::error(kTarget, "Anthropic completion error: status=" + status + ", text=" + r.body);
        co_return util::err("Anthropic API Error " + status + ": " + r.body);
    }
    auto reply = wire::read_anthropic_response(r.body);
    if (!reply.ok()) co_return util::err("error decoding response body: " + reply.error());
    // A successful status with no text in it is still an error, which also makes the front() below
    // valid. Further texts in the reply are not returned.
    if (reply->texts.empty()) co_return util::err("No content in response");
    TokenUsage u{reply->input_tokens, reply->output_tokens, reply->input_tokens + reply->output_tokens};
    logging::info(kAi, "Anthropic completion success - tokens: " + std::to_string(u.total_tokens) +
                           " (prompt: " + std::to_string(u.prompt_tokens) + ", completion: " +
                           std::to_string(u.completion_tokens) + ")");
    co_return Completion{reply->texts.front(), u};
}

runtime::Task<util::Result<Completion>> stream_completion_anthropic(std::string api_key, std::string endpoint,
                                                                    std::string model, std::vector<Message> messages,
                                                                    lib::Channel out) {
    logging::info(kAi, "Anthropic streaming request", {logging::str("model", model)});
    struct Answer {
        std::string text;
        uint32_t input = 0, output = 0;
    };
    // Shared because the step is moved into run_stream, while this coroutine reads the answer
    // after the stream has ended.
    auto answer = std::make_shared<Answer>();
    // Whole once "message_stop" has come.
    detail::LineStep step = [answer, out](const std::string& line) mutable -> detail::Step {
        auto payload = detail::data_payload(line);
        if (!payload || util::trim_white_space(*payload).empty()) return detail::Step::go();
        auto event = wire::read_stream_event(*payload);
        // An event that can't be read is skipped, and the stream goes on; only an "error" event
        // fails it from here.
        if (!event.ok()) return detail::Step::go();
        if (event->type == "error") {
            return detail::Step::fail("Anthropic API Error in stream: " +
                                      wire::stream_error_message(*payload).value_or("unknown error"));
        }
        if (event->type == "message_start") {
            // The input count comes with the opening event and the output count with later ones.
            // Both are assigned, not added, so the last "message_delta" carrying usage sets the
            // output figure.
            if (event->message_usage) answer->input = event->message_usage->input_tokens.value_or(0);
        } else if (event->type == "message_delta") {
            if (event->usage) answer->output = event->usage->output_tokens.value_or(0);
        } else if (event->type == "content_block_delta") {
            // Deltas of other types are passed over, so only answer text reaches the channel and
            // the stored copy, in the same order.
            if (event->has_delta && event->delta_type == "text_delta" && event->delta_text) {
                answer->text += *event->delta_text;
                out.send(nlohmann::json(*event->delta_text));
            }
        } else if (event->type == "message_stop") {
            return detail::Step::finished();
        }
        return detail::Step::go();
    };
    auto task = detail::run_stream(messages_post(endpoint, api_key, request_body(model, messages, std::nullopt, true), std::nullopt),
                                   std::move(step), false);
    detail::StreamResult result = co_await std::move(task);
    // The result has three cases: a string is a failure, a Response is an answer with an error
    // status, and anything else means the stream ended well.
    if (auto* failure = std::get_if<std::string>(&result)) co_return util::err(std::move(*failure));
    if (auto* r = std::get_if<http::Response>(&result)) {
        std::string status = http::status_text(r->status);
        logging::error(kAi, "Anthropic streaming error: status=" + status + ", text=" + r->body);
        co_return util::err("Anthropic API Error " + status + ": " + r->body);
    }
    std::optional<TokenUsage> usage;
    // Zero for both counts is taken as no usage reported. Input 12 and output 30 give a total of
    // 42.
    if (answer->input != 0 || answer->output != 0) usage = TokenUsage{answer->input, answer->output, answer->input + answer->output};
    logging::info(kAi, "Anthropic streaming complete - " + std::to_string(answer->text.size()) +
                           " chars, usage=" + debug_text(usage));
    co_return Completion{std::move(answer->text), usage};
}

}  // namespace llm::anthropic
