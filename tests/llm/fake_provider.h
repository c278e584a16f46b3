#pragma once
// Replies of a fake language-model provider, for the loopback FeedServer
// (tests/support/feed_server.h) standing in for every dialect: route or
// script them under the dialect's path ("/v1/chat/completions",
// "/v1/messages", "/v1beta/models/{model}:generateContent", ...) and read
// what was sent from the server's request log.
//   FeedServer provider;
//   provider.script("POST", "/v1/chat/completions", {openai_reply("hi"), status_reply(429, "slow down")});
//   provider.route("/v1/chat/completions", sse_reply({"data: {...}\n\n", "data: [DONE]\n\n"}));

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/feed_server.h"

namespace testing_support {

inline Route json_reply(const nlohmann::json& body, int status = 200) {
    Route r;
    r.status = status;
    r.content_type = "application/json";
    r.body = body.dump();
    return r;
}

// A non-streamed OpenAI answer; `usage` null leaves it out.
inline Route openai_reply(const std::string& content, nlohmann::json usage = {{"prompt_tokens", 3}, {"completion_tokens", 4}, {"total_tokens", 7}}) {
    nlohmann::json body = {{"id", "x"}, {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
    if (!usage.is_null()) body["usage"] = usage;
    return json_reply(body);
}

inline Route status_reply(int status, std::string body, std::string content_type = "application/json") {
    Route r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    return r;
}

// An event stream sent as exactly these pieces.
inline Route sse_reply(std::vector<std::string> pieces, bool break_off = false) {
    Route r;
    r.content_type = "text/event-stream";
    r.chunks = std::move(pieces);
    r.break_off = break_off;
    return r;
}

// "data: {chunk}\n\n" of an OpenAI delta carrying `text`.
inline std::string openai_delta(const std::string& text) {
    return "data: " + nlohmann::json({{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}).dump() + "\n\n";
}
// The event of each dialect carrying one piece of answer text.
inline std::string anthropic_delta(const std::string& text) {
    return "event: content_block_delta\ndata: " +
           nlohmann::json({{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}).dump() + "\n\n";
}
inline std::string gemini_delta(const std::string& text) {
    return "data: " + nlohmann::json({{"candidates", {{{"content", {{"parts", {{{"text", text}}}}}}}}}}).dump() + "\n\n";
}

// What ends a whole streamed answer in each dialect; a stream without it
// was cut off.
inline const std::string kOpenAiDone = "data: [DONE]\n\n";
inline const std::string kAnthropicStop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
inline const std::string kGeminiFinish = "data: {\"candidates\":[{\"finishReason\":\"STOP\"}]}\n\n";

}  // namespace testing_support
