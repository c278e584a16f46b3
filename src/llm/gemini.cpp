/*
 * Sends chat messages to a Gemini-style endpoint in three ways: plain, streamed, and as JSON that
 * a caller's check must accept. All three go through convert_messages_to_gemini, request_body and
 * gemini_post, and differ in the method suffix, the reply type asked for and the way errors are
 * reported. The plain and streamed calls return error texts, while the JSON call returns
 * SummaryError values that keep the kind of failure apart.
 */
#include "llm/gemini.h"

#include <memory>

#include "llm/stream_call.h"
#include "llm/transport.h"
#include "logging/logging.h"
#include "util/text.h"

namespace llm::gemini {

namespace {

constexpr std::string_view kAi = "ai";


Post gemini_post(std::string_view endpoint, std::string_view model, std::string_view method, const std::string& key,
                 std::string body, std::optional<std::chrono::milliseconds> timeout, std::stop_token stop = {}) {
    Post p;
    p.stop = std::move(stop);
    // The method brings its own colon and, for streaming, the query "?alt=sse", so it is appended
    // with no separator: model "m" gives "/models/m:generateContent".
    p.url = build_gemini_base_url(endpoint) + "/models/" + std::string(model) + std::string(method);
    p.headers.emplace_back("content-type", "application/json");
    // With an empty key the header is left out altogether.
    if (!key.empty()) p.headers.emplace_back("x-goog-api-key", key);
    p.body = std::move(body);
    p.key = key;
    p.timeout = timeout;
    return p;
}

std::string usage_words(const std::optional<TokenUsage>& u) {
    // Without usage the result is empty, and the log line simply ends after its dash.
    if (!u) return "";
    return "tokens: " + std::to_string(u->total_tokens) + " (prompt: " + std::to_string(u->prompt_tokens) +
           ", completion: " + std::to_string(u->completion_tokens) + ")";
}

}  // namespace

std::string build_gemini_base_url(std::string_view endpoint) {
    std::string e(endpoint);
    while (!e.empty() && e.back() == '/') e.pop_back();
    // Only an exact match with the public root, after trailing slashes are dropped, gets the
    // version path. An endpoint that already has a path, or another host, is used as given and
    // must bring its own version.
    if (e == kPublicRoot) e += "/v1beta";
    return e;
}

std::vector<GeminiContent> convert_messages_to_gemini(const std::vector<Message>& messages) {
    std::vector<GeminiContent> out;
    // System text is held back here until the next user message and merged into it. System "A",
    // system "B" and user "Q" become one user entry: "System Instruction:\nA\n\nB\n\nUser
    // Query:\nQ". An assistant message in between doesn't use it up, and messages with any other
    // role are dropped.
    std::string pending;
    for (const auto& m : messages) {
        if (m.role == "system") {
            if (!pending.empty()) pending += "\n\n";
            pending += m.content;
        } else if (m.role == "user") {
            if (!pending.empty()) {
                out.push_back({"user", "System Instruction:\n" + pending + "\n\nUser Query:\n" + m.content});
                // Cleared so that the instructions go out once; later user messages are sent plain
                // unless new system text comes.
                pending.clear();
            } else {
                out.push_back({"user", m.content});
            }
        } else if (m.role == "assistant") {
            out.push_back({"model", m.content});
        }
    }
    // System text with no user message after it would otherwise be lost, so it goes out as a final
    // user entry without the headings.
    if (!pending.empty()) out.push_back({"user", pending});
    return out;
}

std::string request_body(const std::vector<GeminiContent>& contents, std::optional<std::string> response_mime_type) {
    nlohmann::ordered_json j;
    auto list = nlohmann::ordered_json::array();
    for (const auto& c : contents) {
        nlohmann::ordered_json entry;
        entry["role"] = c.role;
        // Gives a list holding one object, so an entry reads
        // {"role":"user","parts":[{"text":"Q"}]}.
        entry["parts"] = nlohmann::ordered_json::array({nlohmann::ordered_json{{"text", c.text}}});
        list.push_back(std::move(entry));
    }
    j["contents"] = std::move(list);
    // Without a type the whole "generationConfig" object is left out, as in the plain and streamed
    // calls.
    if (response_mime_type) j["generationConfig"] = nlohmann::ordered_json{{"responseMimeType", *response_mime_type}};
    // Invalid UTF-8 in a message is replaced rather than making dump throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

util::Result<Completion> parse_gemini_response(const wire::GeminiResponse& response) {
    // Tests whether a text is present, not how long it is: a text that is present but empty
    // passes.
    if (!response.first_text) return util::err("No content in Gemini response");
    return Completion{*response.first_text, response.usage};
}

runtime::Task<util::Result<Completion>> completion_gemini(std::string api_key, std::string endpoint, std::string model,
                                                          std::vector<Message> messages) {
    logging::info(kAi, "Gemini completion request", {logging::str("model", model)});
    auto task = post(gemini_post(endpoint, model, ":generateContent", api_key,
                                 request_body(convert_messages_to_gemini(messages), std::nullopt), std::nullopt));
    Exchanged ex = co_await std::move(task);
    if (ex.failure) co_return util::err(ex.failure->message);
    const http::Response& r = *ex.response;
    if (!r.success()) {
        std::string status = http::status_text(r.status);
        logging::error(kAi, "Gemini completion error: status=" + status + ", text=" + r.body);
        co_return util::err("Gemini API Error " + status + ": " + r.body);
    }
    auto reply = wire::read_gemini_response(r.body);
    if (!reply.ok()) co_return util::err("error decoding response body: " + reply.error());
    auto done = parse_gemini_response(*reply);
    // The error is passed on unchanged, and must be before done->usage is read for the log.
    if (!done.ok()) co_return done;
    logging::info(kAi, "Gemini completion success - " + usage_words(done->usage));
    co_return done;
}

runtime::Task<util::Result<Completion>> stream_completion_gemini(std::string api_key, std::string endpoint,
                                                                 std::string model, std::vector<Message> messages,
                                                                 lib::Channel out) {
    logging::info(kAi, "Gemini streaming request", {logging::str("model", model)});
    struct Answer {
        std::string text;
        std::optional<TokenUsage> usage;
    };
    // Owned jointly by the step, which run_stream takes over, and by this coroutine, which builds
    // the Completion from it at the end.
    auto answer = std::make_shared<Answer>();
    // Whole once an event's candidate carries a "finishReason".
    detail::LineStep step = [answer, out](const std::string& line) mutable -> detail::Step {
        auto payload = detail::data_payload(line);
        if (!payload) return detail::Step::go();
        std::string_view t = util::trim_white_space(*payload);
        // "[DONE]" is skipped like a blank payload and doesn't finish the stream; only the check
        // on the event's content below does.
        if (t.empty() || t == "[DONE]") return detail::Step::go();
        // Looked for before normal reading, so an error sent inside a stream with a success status
        // still fails the call.
        if (auto error = wire::stream_error_message(*payload)) return detail::Step::fail("Gemini API Error in stream: " + *error);
        // Worked out first but returned last, because the finishing event can also carry text and
        // usage that must be kept. An event that can't be read still returns this verdict.
        detail::Step verdict = wire::gemini_event_finishes(*payload) ? detail::Step::finished() : detail::Step::go();
        auto event = wire::read_gemini_response(*payload);
        if (!event.ok()) return verdict;
        // Each report replaces the one before, so the last one stands; an event without usage
        // leaves it alone.
        if (event->usage) answer->usage = event->usage;
        if (event->first_text) {
            answer->text += *event->first_text;
            // Sent as a JSON string, one per event with text; joined in order, the pieces equal
            // the text returned at the end.
            out.send(nlohmann::json(*event->first_text));
        }
        return verdict;
    };
    auto task = detail::run_stream(gemini_post(endpoint, model, ":streamGenerateContent?alt=sse", api_key,
                                               request_body(convert_messages_to_gemini(messages), std::nullopt),
                                               std::nullopt),
                                   std::move(step), false);
    detail::StreamResult result = co_await std::move(task);
    // A string is a failure and a Response carries an error status. In both cases text already
    // sent to the channel stays sent, but no Completion is returned.
    if (auto* failure = std::get_if<std::string>(&result)) co_return util::err(std::move(*failure));
    if (auto* r = std::get_if<http::Response>(&result)) {
        std::string status = http::status_text(r->status);
        logging::error(kAi, "Gemini streaming error: status=" + status + ", text=" + r->body);
        co_return util::err("Gemini API Error " + status + ": " + r->body);
    }
    logging::info(kAi, "Gemini streaming complete - " + std::to_string(answer->text.size()) +
                           " chars, usage=" + debug_text(answer->usage));
    co_return Completion{std::move(answer->text), answer->usage};
}

runtime::Task<JsonOutcome> completion_gemini_json(std::string endpoint, std::string api_key, std::string model,
                                                  std::vector<Message> messages, std::optional<uint32_t> timeout_secs,
                                                  RecordCheck check, std::stop_token stop) {
    std::optional<std::chrono::milliseconds> timeout;
    // The multiplication is done in 64 bits, so no uint32_t value can overflow it: 30 seconds
    // become 30000 ms.
    if (timeout_secs) timeout = std::chrono::milliseconds(uint64_t{*timeout_secs} * 1000);
    logging::info(kAi, "Gemini JSON completion request", {logging::str("model", model)});
    auto task = post(gemini_post(endpoint, model, ":generateContent", api_key,
                                 request_body(convert_messages_to_gemini(messages), std::string("application/json")),
                                 timeout, std::move(stop)));
    Exchanged ex = co_await std::move(task);
    if (ex.failure) co_return SummaryError::from_http_error(*ex.failure);
    const http::Response& r = *ex.response;
    if (!r.success()) {
        logging::error(kAi, "Gemini JSON completion error: status=" + http::status_text(r.status) + ", text=" + r.body);
        // Status and body are handed over separately, so the caller can act on the number without
        // parsing a message.
        co_return SummaryError::api_error(static_cast<uint16_t>(r.status), r.body);
    }
    auto reply = wire::read_gemini_response(r.body);
    if (!reply.ok()) co_return SummaryError::json_parse_failed("error decoding response body: " + reply.error());
    // Checked directly rather than through parse_gemini_response, whose plain text error would
    // lose the distinct "content not found" kind.
    if (!reply->first_text) co_return SummaryError::content_not_found();
    logging::info(kAi, "Gemini JSON completion success - " + usage_words(reply->usage));
    // Models may wrap JSON in a Markdown code fence, which would not parse, so it is stripped
    // before decoding.
    std::string cleaned = strip_markdown_code_block(*reply->first_text);
    auto value = deserialize_json_body(cleaned);
    // Holds either the decoding error or the check's complaint; empty means the value is accepted.
    // The check is called only when decoding worked, so it never sees a missing value.
    std::optional<std::string> problem = value.ok() ? check(*value) : std::optional<std::string>(value.error());
    if (problem) {
        logging::error(kAi, "LLM completion_gemini_json parse failed",
                       {logging::str("error", *problem), logging::num("content_len", static_cast<uint64_t>(cleaned.size()))});
        co_return SummaryError::json_parse_failed("JSON parse failed: " + *problem);
    }
    // The value is moved out only now, after the check has read it in place.
    co_return JsonCompletion{std::move(value).value(), reply->usage};
}

}  // namespace llm::gemini
