// The three wire dialects against a loopback fake provider: request bytes
// and headers, reply reading, streams split anywhere, the JSON modes'
// classification, and an API key that never leaves where it belongs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <thread>

#include "lib/app.h"
#include "lib/commands.h"
#include "llm/anthropic.h"
#include "llm/gemini.h"
#include "llm/openai.h"
#include "llm/streaming.h"
#include "llm/transport.h"
#include "llm/wire.h"
#include "platform/headless_platform.h"
#include "support/feed_server.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "llm/fake_provider.h"

namespace {

using nlohmann::json;
using namespace testing_support;
using llm::Message;

const std::vector<Message> kHello = {{"user", "Hello"}};

// The pieces a streamed completion sent to its channel, as the window gets them.
struct Pieces {
    std::shared_ptr<std::vector<nlohmann::ordered_json>> lines = std::make_shared<std::vector<nlohmann::ordered_json>>();
    platform::HeadlessPlatform platform{[lines = lines](const nlohmann::ordered_json& j) { lines->push_back(j); }};
    lib::Channel channel{&platform, "main", 1};
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& l : *lines)
            if (l.contains("message")) out.push_back(l["message"].get<std::string>());
        return out;
    }
};

class Dialects : public ::testing::Test {
protected:
    std::string base() const { return "http://127.0.0.1:" + std::to_string(provider.port()); }
    LoggedRequest last() const { return provider.requests().back(); }
    ScopedNoProxy no_proxy;
    FeedServer provider;
};

TEST_F(Dialects, OpenAiRequestBodiesFollowTheModelName) {
    struct Case {
        std::string model;
        const char* field;
        uint32_t limit;
    };
    for (const auto& c : std::vector<Case>{{"gpt-5-mini", "max_completion_tokens", 2048},
                                           {"gpt-oss-20b", "max_completion_tokens", 8192},
                                           {"openai/GPT-OSS-120B ", "max_completion_tokens", 8192},
                                           {"gemma-4-27b-it", "max_completion_tokens", 8192},
                                           {"gemma-3-27b", "max_tokens", 2048},
                                           {"foundation", "max_tokens", 768},
                                           {"apple/foundation", "max_tokens", 768},
                                           {"foundation-large", "max_tokens", 2048},
                                           {"o3", "max_completion_tokens", 2048},
                                           {"o2", "max_tokens", 2048},
                                           {"gpt-4o", "max_tokens", 2048},
                                           {"gpt-5", "max_completion_tokens", 2048},
                                           {"gpt-", "max_tokens", 2048}}) {
        uint16_t limit = llm::openai::completion_token_limit_for_model(c.model);
        EXPECT_EQ(limit, c.limit) << c.model;
        auto body = json::parse(llm::openai::to_body(llm::openai::build_chat_request(c.model, kHello, false, std::nullopt, std::nullopt, limit, std::nullopt)));
        EXPECT_EQ(body["model"], c.model);
        EXPECT_EQ(body[c.field], c.limit) << c.model;
        EXPECT_EQ(body.size(), 4u) << body.dump();
    }
    // Raw bytes: key order, compact, the float's shortest text, formats.
    auto stream = llm::openai::build_chat_request("m", {{"system", "S"}, {"user", "U"}}, true, 0.7f, std::nullopt, 2048, true);
    EXPECT_EQ(llm::openai::to_body(stream),
              R"({"model":"m","messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}],"stream":true,"temperature":0.7,"max_tokens":2048,"stream_options":{"include_usage":true}})");
    auto schema = llm::openai::build_chat_request("m", {}, false, std::nullopt, llm::openai::generic_json_schema_response_format(), std::nullopt, std::nullopt);
    EXPECT_EQ(llm::openai::to_body(schema),
              R"({"model":"m","messages":[],"stream":false,"response_format":{"type":"json_schema","json_schema":{"name":"farrowlune_json_object","schema":{"additionalProperties":true,"type":"object"}}}})");
    auto object = llm::openai::build_chat_request("m", {}, false, std::nullopt, llm::openai::json_object_response_format(), std::nullopt, std::nullopt);
    EXPECT_EQ(llm::openai::to_body(object), R"({"model":"m","messages":[],"stream":false,"response_format":{"type":"json_object"}})");
}

TEST_F(Dialects, OpenAiCompletionUrlKeyAndReplies) {
    provider.script("POST", "/v1/chat/completions",
                    {openai_reply("Hi there"), openai_reply("", nullptr), json_reply({{"choices", json::array()}}),
                     json_reply({{"choices", {{{"message", {{"role", "assistant"}, {"content", "x"}}}}}}, {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 2}}}}),
                     status_reply(503, "overloaded")});
    auto run = [&](std::string key, std::string endpoint) {
        return runtime::block_on(llm::openai::completion(kHello, std::nullopt, std::move(key), std::move(endpoint), "gpt-4o"));
    };
    auto ok = run("  sk-abc  ", base() + "/v1//");
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->text, "Hi there");
    EXPECT_EQ(ok->usage, (llm::TokenUsage{3, 4, 7}));
    EXPECT_EQ(last().path, "/v1/chat/completions");
    EXPECT_EQ(last().headers["Authorization"], "Bearer sk-abc");
    EXPECT_EQ(last().headers["Content-Type"], "application/json");
    EXPECT_EQ(last().body, R"({"model":"gpt-4o","messages":[{"role":"user","content":"Hello"}],"stream":false,"max_tokens":2048})");

    auto empty = run("   ", base() + "/v1");
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(empty->text, "");
    EXPECT_FALSE(empty->usage);
    EXPECT_EQ(last().headers.count("Authorization"), 0u);

    EXPECT_EQ(run("", base() + "/v1").error(), "No content in response");
    EXPECT_EQ(run("", base() + "/v1").error(), "error decoding response body: missing field `total_tokens`");
    EXPECT_EQ(run("", base() + "/v1").error(), "API Error 503 Service Unavailable: overloaded");
}

TEST(WireRecords, ReadersRefuseWhatTheRecordsDoNotAllow) {
    using namespace llm::wire;
    struct Case {
        const char* name;
        util::Result<bool> got;
        std::string error;  // "" for success
    };
    auto ok = [](auto r) { return r.ok() ? util::Result<bool>(true) : util::Result<bool>(util::err(r.error())); };
    for (auto& c : std::vector<Case>{
             {"extra keys ignored", ok(read_non_streaming_chat_response(R"({"id":1,"choices":[],"object":"x"})")), ""},
             {"duplicate choices", ok(read_non_streaming_chat_response(R"({"choices":[],"choices":[]})")), "duplicate field `choices`"},
             {"duplicate deep", ok(read_chat_response(R"({"choices":[{"delta":{"content":"a","content":"b"}}]})")), "duplicate field `content`"},
             {"null content", ok(read_non_streaming_chat_response(R"({"choices":[{"message":{"role":"a","content":null}}]})")), "invalid type: null, expected a string"},
             {"usage null", ok(read_non_streaming_chat_response(R"({"choices":[],"usage":null})")), ""},
             {"count over u32", ok(read_non_streaming_chat_response(R"({"choices":[],"usage":{"prompt_tokens":4294967296,"completion_tokens":0,"total_tokens":0}})")), "invalid value: integer `4294967296`, expected u32"},
             {"negative count", ok(read_non_streaming_chat_response(R"({"choices":[],"usage":{"prompt_tokens":-1,"completion_tokens":0,"total_tokens":0}})")), "invalid value: integer `-1`, expected u32"},
             {"not a record", ok(read_gemini_response(R"("text")")), "invalid type: string, expected struct GeminiResponse"},
             {"gemini content without parts", ok(read_gemini_response(R"({"candidates":[{"content":{"role":"model"}}]})")), "missing field `parts`"},
             {"anthropic without usage", ok(read_anthropic_response(R"({"content":[{"type":"text","text":"a"}]})")), "missing field `usage`"},
             {"anthropic block without text", ok(read_anthropic_response(R"({"content":[{"type":"tool_use"}],"usage":{"input_tokens":1,"output_tokens":2}})")), "missing field `text`"},
             {"message_delta without delta type", ok(read_stream_event(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":15}})")), ""},
         }) {
        if (c.error.empty()) {
            EXPECT_TRUE(c.got.ok()) << c.name << ": " << c.got.error();
        } else {
            ASSERT_FALSE(c.got.ok()) << c.name;
            EXPECT_EQ(c.got.error(), c.error) << c.name;
        }
    }
    auto g = read_gemini_response(R"({"candidates":[{"content":{"parts":[{"text":"A"},{"text":"B"}]}}],"usageMetadata":{"promptTokenCount":10}})");
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->first_text, "A");
    EXPECT_EQ(g->usage, (llm::TokenUsage{10, 0, 0}));
}

TEST(SseDecoder, SplitAnywhereGivesTheSameLines) {
    const std::string stream = "data: caf\xC3\xA9 \xE2\x82\xAC\r\n\r\n: comment\nevent: x\r\r\ndata: last";
    const std::vector<std::string> want = {"data: caf\xC3\xA9 \xE2\x82\xAC", "", ": comment", "event: x"};
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        llm::streaming::SseDecoder d;
        std::vector<std::string> got;
        for (std::string_view part : {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)}) {
            ASSERT_TRUE(d.feed(part).ok());
            while (auto l = d.next_line()) got.push_back(*l);
        }
        EXPECT_EQ(got, want) << "cut at " << cut;
        EXPECT_EQ(d.finish(), "data: last") << "cut at " << cut;
    }
}

TEST(SseDecoder, BadBytesCapsAndTheEnd) {
    llm::streaming::SseDecoder bad;
    ASSERT_TRUE(bad.feed("a\xFF" "b\xE2\x82").ok());
    ASSERT_TRUE(bad.feed("x\n").ok());  // "x" cannot complete the euro sign
    EXPECT_EQ(bad.next_line(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "x");
    llm::streaming::SseDecoder cut;
    ASSERT_TRUE(cut.feed("tail\xE2\x82").ok());
    EXPECT_EQ(cut.next_line(), std::nullopt);
    EXPECT_EQ(cut.finish(), "tail\xEF\xBF\xBD");  // a stream that ended inside a character
    llm::streaming::SseDecoder ends;
    ASSERT_TRUE(ends.feed("x\n\r").ok());
    EXPECT_EQ(ends.next_line(), "x");
    EXPECT_EQ(ends.finish(), std::nullopt);

    llm::streaming::SseDecoder line;
    std::string big(llm::streaming::kMaxLineBytes, 'a');
    ASSERT_TRUE(line.feed(big + "\n").ok());
    EXPECT_EQ(line.feed(big + "b").error(), "Response too large");
    llm::streaming::SseDecoder total;
    std::string chunk(1 << 19, 'a');
    chunk.back() = '\n';
    util::Status last = util::ok();
    for (int i = 0; i < 40 && last.ok(); ++i) last = total.feed(chunk);
    EXPECT_EQ(last.error(), "Response too large");
}

TEST_F(Dialects, OpenAiStreamsPiecesAndTheLastUsage) {
    std::string usage = R"(data: {"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})";
    std::string euro = openai_delta("lo \xE2\x82\xAC");
    size_t mid = euro.find("\xE2\x82") + 1;  // a chunk boundary inside the euro sign
    provider.route("/v1/chat/completions",
                   sse_reply({"data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n", ": keep-alive\n",
                              openai_delta("Hel"), euro.substr(0, mid), euro.substr(mid), "data: not json\n\n",
                              R"(data: {"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})" "\n\n",
                              "data:  [DONE] \n\n", usage /* no line end: used through finish */}));
    Pieces out;
    auto r = runtime::block_on(llm::openai::stream_completion("k", base() + "/v1", "gpt-4o", kHello, out.channel));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->text, "Hello \xE2\x82\xAC");
    EXPECT_EQ(r->usage, (llm::TokenUsage{5, 2, 7}));
    EXPECT_EQ(out.texts(), (std::vector<std::string>{"Hel", "lo \xE2\x82\xAC"}));
    json body = json::parse(last().body);
    EXPECT_EQ(body["stream_options"], json({{"include_usage", true}}));
    // A window that went away (its channel closed) does not stop the answer.
    Pieces gone;
    gone.channel.close();
    auto unseen = runtime::block_on(llm::openai::stream_completion("k", base() + "/v1", "gpt-4o", kHello, gone.channel));
    ASSERT_TRUE(unseen.ok()) << unseen.error();
    EXPECT_EQ(unseen->text, "Hello \xE2\x82\xAC");
    EXPECT_TRUE(gone.texts().empty());
    EXPECT_EQ(last().body.find(R"("temperature":0.7)") != std::string::npos, true);
}

TEST_F(Dialects, StreamsEndOnErrorEventsBreaksAndStalls) {
    provider.script("POST", "/v1/chat/completions",
                    {sse_reply({openai_delta("part"), "data: {\"error\":{\"message\":\"quota gone\"}}\n\n", openai_delta("never")}),
                     sse_reply({openai_delta("half")}, /*break_off=*/true)});
    Pieces out;
    auto error_event = runtime::block_on(llm::openai::stream_completion("", base() + "/v1", "m", kHello, out.channel));
    EXPECT_EQ(error_event.error(), "OpenAI API Error in stream: quota gone");
    EXPECT_EQ(out.texts(), std::vector<std::string>{"part"});
    auto broken = runtime::block_on(llm::openai::stream_completion("", base() + "/v1", "m", kHello, out.channel));
    EXPECT_EQ(broken.error(), llm::streaming::kBrokeOffText);

    provider.route("/v1/messages", sse_reply({"data: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n"}));
    auto anthropic = runtime::block_on(llm::anthropic::stream_completion_anthropic("", base() + "/v1", "claude", kHello, out.channel));
    EXPECT_EQ(anthropic.error(), "Anthropic API Error in stream: Overloaded");

    // A stream that stops sending ends at its limit.
    Route stall = sse_reply({openai_delta("a"), openai_delta("b")});
    stall.chunk_pause = std::chrono::milliseconds(1500);
    provider.route("/stall/chat/completions", stall);
    llm::set_stream_timeout_for_tests(std::chrono::milliseconds(400));
    auto stalled = runtime::block_on(llm::openai::stream_completion("", base() + "/stall", "m", kHello, out.channel));
    llm::set_stream_timeout_for_tests(std::chrono::seconds(120));
    ASSERT_FALSE(stalled.ok());
    EXPECT_NE(stalled.error().find("imed out"), std::string::npos) << stalled.error();
}

// Each dialect's answer is whole only with its end mark; without it, or
// when the connection drops before it, the answer so far is not returned.
TEST_F(Dialects, StreamsWithoutTheirEndMarkAreCutOff) {
    using Stream = std::function<util::Result<llm::Completion>(const std::string& base, lib::Channel out)>;
    const Stream openai = [](const std::string& base, lib::Channel out) {
        return runtime::block_on(llm::openai::stream_completion("", base + "/v1", "m", kHello, out));
    };
    const Stream anthropic = [](const std::string& base, lib::Channel out) {
        return runtime::block_on(llm::anthropic::stream_completion_anthropic("", base + "/v1", "c", kHello, out));
    };
    const Stream gemini = [](const std::string& base, lib::Channel out) {
        return runtime::block_on(llm::gemini::stream_completion_gemini("", base + "/v1beta", "gem", kHello, out));
    };
    const std::string cut(llm::streaming::kCutOffText);
    const std::string broke(llm::streaming::kBrokeOffText);
    struct Case {
        std::string name;
        std::string path;
        Stream stream;
        std::vector<std::string> pieces;  // after the piece "Hi"
        bool break_off;
        std::string error;  // "" for a whole answer
    };
    const std::vector<Case> cases = {
        {"openai [DONE]", "/v1/chat/completions", openai, {kOpenAiDone}, false, ""},
        {"openai finish reason, no [DONE]", "/v1/chat/completions", openai,
         {R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n\n"}, false, ""},
        {"openai finish reason beside a null delta", "/v1/chat/completions", openai,
         {R"(data: {"choices":[{"index":0,"delta":null,"finish_reason":"length"}]})" "\n\n"}, false, ""},
        {"openai a null finish reason only", "/v1/chat/completions", openai,
         {R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":null}]})" "\n\n"}, false, cut},
        {"openai ends without a mark", "/v1/chat/completions", openai, {}, false, cut},
        {"openai breaks off", "/v1/chat/completions", openai, {}, true, broke},
        {"openai breaks off after [DONE]", "/v1/chat/completions", openai, {kOpenAiDone}, true, ""},
        {"anthropic message_stop", "/v1/messages", anthropic, {kAnthropicStop}, false, ""},
        {"anthropic stop reason without message_stop", "/v1/messages", anthropic,
         {R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})" "\n\n"}, false, cut},
        {"anthropic a last message_stop without its line end", "/v1/messages", anthropic,
         {R"(data: {"type":"message_stop"})"}, false, cut},
        {"anthropic breaks off", "/v1/messages", anthropic, {}, true, broke},
        {"gemini finishReason", "/v1beta/models/gem:streamGenerateContent", gemini, {kGeminiFinish}, false, ""},
        {"gemini finishReason on a content without parts", "/v1beta/models/gem:streamGenerateContent", gemini,
         {R"(data: {"candidates":[{"content":{"role":"model"},"finishReason":"MAX_TOKENS"}]})" "\n\n"}, false, ""},
        {"gemini ends without finishReason", "/v1beta/models/gem:streamGenerateContent", gemini, {}, false, cut},
        {"gemini breaks off", "/v1beta/models/gem:streamGenerateContent", gemini, {}, true, broke},
    };
    const std::map<std::string, std::string (*)(const std::string&)> first_piece = {
        {"/v1/chat/completions", openai_delta}, {"/v1/messages", anthropic_delta},
        {"/v1beta/models/gem:streamGenerateContent", gemini_delta}};
    LogCapture logs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        std::vector<std::string> body{first_piece.at(c.path)("Hi")};
        body.insert(body.end(), c.pieces.begin(), c.pieces.end());
        provider.route(c.path, sse_reply(body, c.break_off));
        Pieces out;
        auto r = c.stream(base(), out.channel);
        EXPECT_EQ(out.texts(), std::vector<std::string>{"Hi"});
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->text, "Hi");
            EXPECT_FALSE(logs.contains("cut off"));
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        auto warned = logs.matching("Streamed answer was cut off");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_NE(warned[0].find(" WARN "), std::string::npos) << warned[0];
        // The transfer's own words are for the log.
        if (c.break_off) {
            EXPECT_NE(warned[0].find("error=\"error reading response body"), std::string::npos) << warned[0];
        }
    }
}

TEST_F(Dialects, JsonModesClassifyReplies) {
    struct Case {
        const char* name;
        Route reply;
        std::string kind;
        uint16_t status;
        std::string log;  // a log line that must be written, "" for none checked
    };
    auto content = [](std::string c) { return openai_reply(std::move(c)); };
    for (auto& c : std::vector<Case>{
             {"400 naming response_format", status_reply(400, R"({"error":"response_format is not supported"})"), "response_format_not_supported", 0, "completion_json potential unsupported feature: status=400 Bad Request"},
             {"422 Unsupported", status_reply(422, "Unsupported parameter"), "response_format_not_supported", 0, ""},
             {"500 naming response_format", status_reply(500, "response_format broke"), "api_error", 500, "LLM error: status=500 Internal Server Error"},
             {"401", status_reply(401, "bad key"), "auth_failed", 401, ""},
             {"429", status_reply(429, "slow"), "rate_limited", 429, ""},
             {"fenced object", content("```json\n{\"a\":1}\n```"), "", 0, ""},
             {"prose then object", content("Here it is: {\"a\":1}"), "json_mode_ignored", 0, "start_kind=\"other\""},
             {"fence with text after", content("```json\n{\"a\":1}\n``` done"), "json_mode_ignored", 0, "normalized_start_kind=\"markdown_fence\""},
             {"empty content", content(""), "json_mode_ignored", 0, "start_kind=\"empty\""},
             {"object lacking a member", content("{\"b\":1}"), "json_parse_failed", 0, "normalized_is_json=true"},
             {"HTML with 200", status_reply(200, "<html>login</html>", "text/html"), "connection_failed", 0, ""},
         }) {
        provider.route("/v1/chat/completions", c.reply);
        LogCapture logs;
        auto check = [](const json& v) -> std::optional<std::string> {
            if (!v.contains("a")) return std::string("missing field `a`");
            return std::nullopt;
        };
        auto out = runtime::block_on(llm::openai::completion_json(std::nullopt, kHello, std::nullopt, "", base() + "/v1", "gpt-4o", check));
        if (c.kind.empty()) {
            ASSERT_TRUE(std::holds_alternative<llm::JsonCompletion>(out)) << c.name << ": " << llm::debug_text(std::get<llm::SummaryError>(out));
            EXPECT_EQ(std::get<llm::JsonCompletion>(out).value, json({{"a", 1}})) << c.name;
        } else {
            ASSERT_TRUE(std::holds_alternative<llm::SummaryError>(out)) << c.name;
            const auto& e = std::get<llm::SummaryError>(out);
            EXPECT_EQ(e.error_type, c.kind) << c.name << ": " << e.message;
            EXPECT_EQ(e.status_code, c.status) << c.name;
            if (c.kind == "connection_failed") {
                EXPECT_NE(e.message.find("Invalid response from API. Please check your endpoint URL."), std::string::npos);
            }
            if (c.kind == "json_parse_failed") {
                EXPECT_EQ(e.message, "Failed to parse JSON response from LLM. Detailed error: missing field `a`");
            }
        }
        if (!c.log.empty()) {
            EXPECT_TRUE(logs.contains(c.log)) << c.name;
        }
        EXPECT_FALSE(logs.contains("LLM JSON request")) << "the \"ai\" info lines stay out of the log";
    }
    provider.route("/v1/chat/completions", openai_reply("Sure. {\"a\": 2} hope that helps"));
    auto text = runtime::block_on(llm::completion_text_json_openai_compatible(std::nullopt, kHello, std::nullopt, "", base() + "/v1", "m"));
    ASSERT_TRUE(std::holds_alternative<llm::JsonCompletion>(text));
    EXPECT_EQ(std::get<llm::JsonCompletion>(text).value, json({{"a", 2}}));
    provider.route("/v1/chat/completions", openai_reply("no braces here"));
    auto none = std::get<llm::SummaryError>(runtime::block_on(llm::completion_text_json_openai_compatible(std::nullopt, kHello, std::nullopt, "", base() + "/v1", "m")));
    EXPECT_EQ(none.error_type, "json_parse_failed");
    EXPECT_EQ(none.message.rfind("JSON parse failed (fallback): ", 0), 0u);
    EXPECT_EQ(none.message.substr(none.message.size() - 20), "\nRaw: no braces here");
    provider.route("/v1/chat/completions", status_reply(429, "later"));
    EXPECT_EQ(std::get<llm::SummaryError>(runtime::block_on(llm::completion_text_json_openai_compatible(std::nullopt, kHello, std::nullopt, "", base() + "/v1", "m"))).error_type, "rate_limited");

    for (auto [endpoint, key, format, type, want] : std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>, std::string, bool>>{
             {"http://LOCALHOST:1234/v1", std::nullopt, std::nullopt, "custom", true},
             {"http://localhost:1234/v1", std::string("k"), std::nullopt, "custom", false},
             {"http://127.0.0.1:8080", std::string("  "), std::string("openai"), "custom", true},
             {"http://localhost.example/v1", std::nullopt, std::nullopt, "custom", true},
             {"http://localhost/v1", std::nullopt, std::string("anthropic"), "custom", false},
             {"http://localhost/v1", std::nullopt, std::nullopt, "foundation", false}}) {
        EXPECT_EQ(llm::should_prefer_text_json_before_json_schema(type, format, key, endpoint), want) << endpoint;
    }
}

// The request bytes as they arrive, for what the test server's parser
// would hide (a header with an empty value).
std::string raw_request_of(const std::function<void(const std::string& base)>& send) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd, 1);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string got;
    std::thread server([&] {
        int c = ::accept(fd, nullptr, nullptr);
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        const char reply[] = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno";
        (void)!::write(c, reply, sizeof reply - 1);
        ::close(c);
    });
    send("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    server.join();
    ::close(fd);
    return got;
}

// The header goes out whatever the key is: as stored, and with an empty
// value (what blanks are in a header) for a key that is empty or blank.
TEST_F(Dialects, AnthropicSendsTheKeyHeaderEvenWhenEmptyOrBlank) {
    struct Case {
        std::string key;
        std::string line;  // the header line as the peer receives it
    };
    for (const auto& c : std::vector<Case>{{"", "x-api-key:"}, {"   ", "x-api-key:"}, {" \t ", "x-api-key:"},
                                           {" sk-ant-1", "x-api-key:  sk-ant-1"}}) {
        SCOPED_TRACE("key \"" + c.key + "\"");
        for (bool streamed : {false, true}) {
            std::string raw = raw_request_of([&](const std::string& base) {
                if (streamed) {
                    Pieces out;
                    (void)runtime::block_on(llm::anthropic::stream_completion_anthropic(c.key, base + "/v1", "c", kHello, out.channel));
                } else {
                    (void)runtime::block_on(llm::anthropic::completion_anthropic(std::nullopt, kHello, std::nullopt, c.key, base + "/v1", "c"));
                }
            });
            EXPECT_NE(raw.find("\r\n" + c.line + "\r\n"), std::string::npos) << raw;
            EXPECT_EQ(raw.find("x-api-key", raw.find("x-api-key") + 1), std::string::npos) << raw;
        }
    }
}

TEST_F(Dialects, AnthropicRequestsAndReplies) {
    EXPECT_EQ(llm::anthropic::build_anthropic_base_url("https://api.anthropic.com/v1/"), "https://api.anthropic.com/v1");
    EXPECT_EQ(llm::anthropic::build_anthropic_base_url("https://api.anthropic.com"), "https://api.anthropic.com/v1");
    EXPECT_EQ(llm::anthropic::build_anthropic_base_url("https://proxy.example/"), "https://proxy.example");
    EXPECT_EQ(llm::anthropic::build_anthropic_base_url("https://proxy.example/v1/x"), "https://proxy.example/v1/x");
    EXPECT_EQ(llm::anthropic::request_body("c", {{"system", "A"}, {"user", "Q"}, {"system", "B"}}, 0.7f, false),
              R"({"model":"c","max_tokens":4096,"system":"A\n\nB","messages":[{"role":"user","content":"Q"}],"temperature":0.7})");
    EXPECT_EQ(llm::anthropic::request_body("c", kHello, 0.7f, true),
              R"({"model":"c","max_tokens":4096,"messages":[{"role":"user","content":"Hello"}],"stream":true})");

    provider.script("POST", "/v1/messages",
                    {json_reply({{"content", {{{"type", "text"}, {"text", "one"}}, {{"type", "text"}, {"text", "two"}}}}, {"usage", {{"input_tokens", 10}, {"output_tokens", 20}}}}),
                     status_reply(401, "invalid x-api-key")});
    auto ok = runtime::block_on(llm::anthropic::completion_anthropic(std::nullopt, kHello, std::nullopt, "", base() + "/v1", "claude"));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->text, "one");
    EXPECT_EQ(ok->usage, (llm::TokenUsage{10, 20, 30}));
    EXPECT_EQ(last().headers["anthropic-version"], "2023-06-01");
    EXPECT_EQ(runtime::block_on(llm::anthropic::completion_anthropic(std::nullopt, kHello, std::nullopt, "sk-ant-1", base() + "/v1", "claude")).error(),
              "Anthropic API Error 401 Unauthorized: invalid x-api-key");
    EXPECT_EQ(last().headers["x-api-key"], "sk-ant-1");

    provider.script("POST", "/v1/messages", {sse_reply({"event: message_start\n", R"(data: {"type":"message_start","message":{"usage":{"input_tokens":10}}})" "\n\n",
                                               R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}})" "\n\n",
                                               R"(data: {"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}})" "\n\n",
                                               "data: [DONE]\n\n",
                                               R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})" "\n\n",
                                               kAnthropicStop,
                                               R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"lost"}})"})});
    Pieces out;
    auto s = runtime::block_on(llm::anthropic::stream_completion_anthropic("", base() + "/v1", "claude", kHello, out.channel));
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->text, "Hi");  // the last line had no line end
    EXPECT_EQ(s->usage, (llm::TokenUsage{10, 5, 15}));
    EXPECT_EQ(out.texts(), std::vector<std::string>{"Hi"});
}

TEST_F(Dialects, GeminiKeepsTheKeyOutOfTheUrl) {
    using llm::gemini::GeminiContent;
    EXPECT_EQ(llm::gemini::build_gemini_base_url("https://generativelanguage.googleapis.com/"), "https://generativelanguage.googleapis.com/v1beta");
    EXPECT_EQ(llm::gemini::build_gemini_base_url("https://generativelanguage.googleapis.com/v1beta/"), "https://generativelanguage.googleapis.com/v1beta");
    EXPECT_EQ(llm::gemini::build_gemini_base_url("https://proxy.example/g//"), "https://proxy.example/g");
    EXPECT_EQ(llm::gemini::build_gemini_base_url("///"), "");
    auto folded = llm::gemini::convert_messages_to_gemini({{"system", ""}, {"system", "B"}, {"assistant", "X"}, {"tool", "t"}, {"user", "Q"}, {"system", "S"}});
    ASSERT_EQ(folded.size(), 3u);
    EXPECT_EQ(folded[0].role, "model");
    EXPECT_EQ(folded[1].text, "System Instruction:\nB\n\nUser Query:\nQ");
    EXPECT_EQ(folded[2].text, "S");
    EXPECT_EQ(llm::gemini::request_body(llm::gemini::convert_messages_to_gemini(kHello), std::nullopt), R"({"contents":[{"role":"user","parts":[{"text":"Hello"}]}]})");

    provider.route("/v1beta/models/gem:generateContent",
                   json_reply({{"candidates", {{{"content", {{"parts", {{{"text", "{\"a\":1}"}}}}}}}}}, {"usageMetadata", {{"promptTokenCount", 10}, {"candidatesTokenCount", 5}, {"totalTokenCount", 16}}}}));
    auto json_answer = runtime::block_on(llm::gemini::completion_gemini_json(base() + "/v1beta", "g-key", "gem", kHello, std::nullopt));
    ASSERT_TRUE(std::holds_alternative<llm::JsonCompletion>(json_answer));
    EXPECT_EQ(std::get<llm::JsonCompletion>(json_answer).usage, (llm::TokenUsage{10, 5, 16}));
    EXPECT_EQ(last().query, "");
    EXPECT_EQ(last().headers["x-goog-api-key"], "g-key");
    EXPECT_EQ(json::parse(last().body)["generationConfig"], json({{"responseMimeType", "application/json"}}));
    auto plain = runtime::block_on(llm::gemini::completion_gemini("", base() + "/v1beta", "gem", kHello));
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(last().headers.count("x-goog-api-key"), 0u);
    EXPECT_FALSE(json::parse(last().body).contains("generationConfig"));

    provider.route("/v1beta/models/gem:streamGenerateContent",
                   sse_reply({"data: " + json({{"candidates", {{{"content", {{"parts", {{{"text", "A"}}}}}}}}}}).dump() + "\r\n\r\n",
                              "data: \n\n", "data: [DONE]\n\n",
                              "data: " + json({{"candidates", {{{"content", {{"parts", {{{"text", "B"}}}}}}}}}, {"usageMetadata", {{"totalTokenCount", 9}}}}).dump() + "\n\n",
                              kGeminiFinish}));
    Pieces out;
    auto s = runtime::block_on(llm::gemini::stream_completion_gemini("g-key", base() + "/v1beta", "gem", kHello, out.channel));
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->text, "AB");
    EXPECT_EQ(s->usage, (llm::TokenUsage{0, 0, 9}));
    EXPECT_EQ(last().query, "alt=sse");
    EXPECT_EQ(out.texts(), (std::vector<std::string>{"A", "B"}));
}

// No text a caller, a log or a window sees ever holds the key.
TEST_F(Dialects, TheKeyNeverLeaks) {
    const std::string key = "sk-SECRET-0123";
    LogCapture logs;
    provider.route("/v1/chat/completions", status_reply(401, "Incorrect API key provided: " + key + " (Bearer " + key + ")"));
    provider.route("/v1/messages", status_reply(403, "{\"error\":\"key " + key + " revoked\"}"));
    Route redirect = status_reply(307, "", "text/plain");
    redirect.location = "http://127.0.0.2:" + std::to_string(provider.port()) + "/v1/chat/completions";
    provider.route("/hop/chat/completions", redirect);
    std::vector<std::string> texts;
    texts.push_back(runtime::block_on(llm::openai::completion(kHello, std::nullopt, key, base() + "/v1", "m")).error());
    texts.push_back(runtime::block_on(llm::anthropic::completion_anthropic(std::nullopt, kHello, std::nullopt, key, base() + "/v1", "c")).error());
    texts.push_back(llm::debug_text(std::get<llm::SummaryError>(runtime::block_on(llm::openai::completion_json(std::nullopt, kHello, std::nullopt, key, base() + "/v1", "m")))));
    NeverAcceptingPort silent;
    texts.push_back(runtime::block_on(llm::gemini::completion_gemini(key, "http://127.0.0.1:1", "gem", kHello)).error());
    auto refused = runtime::block_on(llm::openai::completion(kHello, std::nullopt, key, "http://api.example.com/v1", "m"));
    EXPECT_EQ(refused.error(), "Refusing to send an API key over plain http to api.example.com; use https");
    texts.push_back(refused.error());
    // A keyed request does not follow a redirect to another host: it ends as its 3xx.
    size_t before = provider.requests().size();
    auto hop = runtime::block_on(llm::openai::completion(kHello, std::nullopt, key, base() + "/hop", "m"));
    EXPECT_EQ(hop.error().rfind("API Error 307 Temporary Redirect", 0), 0u) << hop.error();
    EXPECT_EQ(provider.requests().size(), before + 1);
    texts.push_back(hop.error());
    for (const auto& t : texts) EXPECT_EQ(t.find(key), std::string::npos) << t;
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find(key), std::string::npos) << l;
    EXPECT_NE(texts[0].find("[REDACTED]"), std::string::npos) << texts[0];
    // A header value that would smuggle a line sends nothing.
    size_t sent = provider.requests().size();
    auto smuggled = runtime::block_on(llm::openai::completion(kHello, std::nullopt, "k\r\nX-Evil: 1", base() + "/v1", "m"));
    EXPECT_FALSE(smuggled.ok());
    EXPECT_EQ(provider.requests().size(), sent);
}

TEST(AiErrors, ClassifiesStatusesTextsAndTransportFailures) {
    using llm::SummaryError;
    EXPECT_EQ(SummaryError::api_error(403, "no").error_type, "auth_failed");
    EXPECT_EQ(SummaryError::api_error(500, "boom").message, "AI request failed (HTTP 500). Please check your settings. (boom)");
    struct Case {
        std::string text;
        std::string kind;
        uint16_t status;
    };
    for (const auto& c : std::vector<Case>{{"API Error 401 Unauthorized: bad", "auth_failed", 401},
                                           {"Gemini API Error 429 Too Many Requests: x", "rate_limited", 429},
                                           {"Error 99 x", "api_error", 0},
                                           {"Error 700 timed out", "connection_failed", 0},
                                           {"Error 70000 y", "api_error", 0},
                                           {"Error abc then Error 500", "api_error", 0},
                                           {"dns error: could not resolve", "connection_failed", 0},
                                           {"plain failure", "api_error", 0}}) {
        auto e = llm::parse_api_error_string(c.text);
        EXPECT_EQ(e.error_type, c.kind) << c.text;
        EXPECT_EQ(e.status_code, c.status) << c.text;
    }
    http::Failure timeout{http::FailedAt::Send, "error sending request for url (x): Operation timed out", std::nullopt, http::FailureKind::Timeout};
    EXPECT_EQ(SummaryError::from_http_error(timeout).error_type, "connection_failed");
    http::Failure dns{http::FailedAt::Send, "lookup of DNS failed", std::nullopt, http::FailureKind::Other};
    EXPECT_EQ(SummaryError::from_http_error(dns).error_type, "connection_failed");
    http::Failure other{http::FailedAt::Send, "weird", std::nullopt, http::FailureKind::Other};
    EXPECT_EQ(SummaryError::from_http_error(other).message, "AI request failed. Please check your settings. (weird)");
    EXPECT_EQ(llm::openai::format_http_completion_error(timeout), "Request timed out: " + timeout.message);
    const std::string debug =
        R"x(SummaryError { error_type: "auth_failed", message: "Authentication failed. Please check your API settings. (x)", status_code: 401 })x";
    EXPECT_EQ(llm::debug_text(SummaryError::api_error(401, "x")), debug);
}

TEST(JsonReply, FencesProseAndStartKinds) {
    EXPECT_EQ(llm::strip_markdown_code_block("  ```json\n{\"a\":1}\n```\n"), "{\"a\":1}");
    EXPECT_EQ(llm::strip_markdown_code_block("```JSON\n[1]\n```"), "[1]");
    EXPECT_EQ(llm::strip_markdown_code_block("```"), "```");
    EXPECT_EQ(llm::strip_markdown_code_block("```{\"a\":1}```"), "```{\"a\":1}```");
    EXPECT_EQ(llm::strip_markdown_code_block("Note: ```json\n{}\n```"), "Note: ```json\n{}\n```");
    EXPECT_EQ(llm::extract_json_body("x ```JSON\n{}\n``` y"), "JSON\n{}");
    EXPECT_EQ(llm::extract_json_body("a {\"x\":1} b {\"y\":2} c"), "{\"y\":2}");
    EXPECT_EQ(llm::extract_json_body("a {\"x\":1} }"), "{\"x\":1}");
    EXPECT_EQ(llm::extract_json_body("list [{\"x\":1},{\"y\":2}] end"), "{\"y\":2}");
    EXPECT_EQ(llm::extract_json_body(" 42 "), " 42 ");
    EXPECT_EQ(llm::extract_json_body("```json {\"a\":1} no close"), "{\"a\":1}");
    EXPECT_EQ(llm::json_start_kind("   "), "empty");
    EXPECT_EQ(llm::json_start_kind("`x"), "other");
    EXPECT_EQ(llm::json_start_kind("\n["), "array");
    EXPECT_EQ(llm::json_start_kind("<p>"), "html_or_xml");
    EXPECT_FALSE(llm::deserialize_json_body("{\"a\":1} and more").ok());
}

}  // namespace
