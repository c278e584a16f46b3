// The model listing and the connection check per dialect against the
// loopback fake provider, and both commands through farrowlune-driver.
#include <gtest/gtest.h>

#include "llm/fake_provider.h"
#include "llm/models.h"
#include "support/feed_server.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
using namespace testing_support;

// Only the routing fields vary between tests. The fixed model "m" becomes part of the Gemini
// request path, so a route for it has to read "models/m:generateContent". A key of std::nullopt
// and a key of "" are different inputs, and both are used below.
llm::LlmProvider provider_of(std::string type, std::string endpoint, std::optional<std::string> format = std::nullopt,
                             std::optional<std::string> key = std::nullopt) {
    llm::LlmProvider p;
    p.id = "p";
    p.type = std::move(type);
    p.endpoint = std::move(endpoint);
    p.api_format = std::move(format);
    p.api_key = std::move(key);
    p.model = "m";
    return p;
}

class ProviderActions : public ::testing::Test {
protected:
    // Carries no path, so each test appends the prefix its routes are registered under.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(provider.port()); }
    // Needs at least one logged request, since back() on an empty log is undefined. It returns a
    // copy taken at the moment of the call, so read it before the next request is made.
    LoggedRequest last() const { return provider.requests().back(); }
    // Declared before the server, so it is constructed first and destroyed last.
    ScopedNoProxy no_proxy;
    FeedServer provider;
};

TEST_F(ProviderActions, ListsModelsPerDialect) {
    // The ids are unsorted and "b" comes twice, because the listing must keep the provider's order
    // and its duplicates.
    provider.route("/v1/models", json_reply({{"object", "list"}, {"data", {{{"id", "b"}}, {{"id", "a"}}, {{"id", "b"}}}}}));
    // One name has the "models/" prefix to be stripped and one does not. The page token is there
    // to show that it is not followed.
    provider.route("/g/models", json_reply({{"models", {{{"name", "models/gemini-2.5-flash"}}, {{"name", "plain"}}}}, {"nextPageToken", "x"}}));
    provider.route("/a/models", json_reply({{"data", json::array()}}));
    provider.route("/broken/models", json_reply({{"models", json::array()}}));
    // block_on runs the task to its end, so the request is already in the server's log when the
    // lambda returns.
    auto list = [](llm::LlmProvider p) { return runtime::block_on(llm::list_models(std::move(p))); };

    // The trailing slashes are trimmed before "/models" is added: "/v1///" must still reach the
    // route "/v1/models".
    auto openai = list(provider_of("custom", base() + "/v1///", std::nullopt, std::string("sk-1")));
    ASSERT_TRUE(openai.ok()) << openai.error();
    EXPECT_EQ(*openai, (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_EQ(last().method, "GET");
    EXPECT_EQ(last().headers["Authorization"], "Bearer sk-1");

    auto gemini = list(provider_of("gemini", base() + "/g/", std::nullopt, std::string("g-1")));
    ASSERT_TRUE(gemini.ok()) << gemini.error();
    EXPECT_EQ(*gemini, (std::vector<std::string>{"gemini-2.5-flash", "plain"}));
    // Neither the key nor the page token may appear in the URL; the key travels in a header.
    EXPECT_EQ(last().query, "");
    EXPECT_EQ(last().headers["x-goog-api-key"], "g-1");

    // For the type "custom" the format chooses the dialect. An empty list counts as success, not
    // as an error.
    auto anthropic = list(provider_of("custom", base() + "/a", std::string("anthropic"), std::string("")));
    ASSERT_TRUE(anthropic.ok()) << anthropic.error();
    EXPECT_TRUE(anthropic->empty());
    EXPECT_EQ(last().headers.count("x-api-key"), 0u);  // an empty key sends none
    EXPECT_EQ(last().headers["anthropic-version"], "2023-06-01");

    EXPECT_EQ(list(provider_of("openai", base() + "/broken")).error(),
              "Failed to parse OpenAI response: error decoding response body: missing field `data`");
    // The format is matched by exact case, so "OpenAI" is not "openai", and the error quotes the
    // format rather than the type "custom".
    EXPECT_EQ(list(provider_of("custom", base(), std::string("OpenAI"))).error(), "Unsupported provider type for listing models: OpenAI");
    // Routing the same path again replaces the listing served above.
    provider.route("/v1/models", status_reply(401, "bad key"));
    EXPECT_EQ(list(provider_of("openai", base() + "/v1")).error(), "OpenAI API Error (401 Unauthorized): bad key");
    size_t before = provider.requests().size();
    // The endpoint is port 1, not the fake server, so the single name is a fixed answer and not
    // something fetched.
    auto foundation = list(provider_of("foundation", "http://127.0.0.1:1/v1"));
    ASSERT_TRUE(foundation.ok());
    EXPECT_EQ(*foundation, std::vector<std::string>{"foundation"});
    EXPECT_EQ(provider.requests().size(), before);
}

TEST_F(ProviderActions, ChecksTheConnectionWithOneHello) {
    provider.route("/v1/messages", json_reply({{"content", {{{"type", "text"}, {"text", "Hi"}}}}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}));
    auto ok = runtime::block_on(llm::check_provider_connection(provider_of("custom", base() + "/v1", std::string("anthropic"))));
    ASSERT_TRUE(ok.ok()) << ok.error();
    // Success is an empty text; the model's "Hi" is not passed on.
    EXPECT_EQ(*ok, "");
    // Checked on the raw body because the digits matter: a float 0.7f widened to double would
    // print as 0.699999988079071.
    EXPECT_NE(last().body.find(R"("temperature":0.7)"), std::string::npos) << last().body;
    json body = json::parse(last().body);
    EXPECT_EQ(body["max_tokens"], 4096);
    EXPECT_EQ(body["messages"], json::parse(R"([{"role":"user","content":"Hello"}])"));

    provider.route("/g/models/m:generateContent", json_reply({{"candidates", {{{"content", {{"parts", {{{"text", "Hi"}}}}}}}}}}));
    EXPECT_TRUE(runtime::block_on(llm::check_provider_connection(provider_of("gemini", base() + "/g"))).ok());
    EXPECT_FALSE(json::parse(last().body).contains("temperature"));

    provider.route("/v1/chat/completions", status_reply(401, "no"));
    // The check puts its own prefix before the text of the completion error, both for an HTTP
    // failure and for an unknown type.
    EXPECT_EQ(runtime::block_on(llm::check_provider_connection(provider_of("openai", base() + "/v1"))).error(),
              "Connection Failed: API Error 401 Unauthorized: no");
    EXPECT_EQ(runtime::block_on(llm::check_provider_connection(provider_of("mystery", base()))).error(),
              "Connection Failed: Unsupported provider type: mystery");
}

TEST(ProviderCommands, ThroughTheDriver) {
    ScopedNoProxy no_proxy;
    ScopedHome home;
    FeedServer provider;
    provider.route("/v1/models", json_reply({{"data", {{{"id", "gpt-4o"}}}}}));
    provider.route("/v1/chat/completions", openai_reply("Hello!"));
    json record = {{"id", "p"}, {"name", "P"}, {"type", "openai"}, {"apiFormat", nullptr}, {"endpoint", "http://127.0.0.1:" + std::to_string(provider.port()) + "/v1"},
                   {"apiKey", nullptr}, {"model", "gpt-4o"}, {"availableModels", nullptr}, {"modelsLastFetched", nullptr}, {"createdAt", 1}, {"updatedAt", 1}};
    // Nullable fields may be null, as in the record above, but a required one may not be absent.
    json lacking = record;
    lacking.erase("createdAt");
    auto env = home.env();
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) env[v] = "\x01";
    // The checks below pick replies by position, so a new call belongs at the end. The usage reset
    // precedes the usage query, and the connection check that sends a completion comes after both,
    // so the count is 0.
    auto r = run_driver({call("list_models", {{"provider", record}}), call("list_models", {{"provider", lacking}}),
                         call("get_llm_settings"), call("is_afm_supported"), call("reset_token_usage"), call("get_token_usage"),
                         call("check_provider_connection", {{"provider", record}}), call("check_provider_connection", json::object())},
                        env);
    auto replies = r.replies();
    // Must stop the test on a mismatch, because the lines below index up to 7.
    ASSERT_EQ(replies.size(), 8u) << r.err;
    EXPECT_EQ(replies[6]["ok"], "");
    EXPECT_NE(replies[7]["err"].get<std::string>().find("missing required key provider"), std::string::npos) << replies[7];
    EXPECT_EQ(replies[3]["ok"], false);  // no sidecar beside the driver
    EXPECT_EQ(replies[4]["ok"], nullptr);
    EXPECT_EQ(replies[5]["ok"]["call_count"], 0);
    EXPECT_EQ(replies[0]["ok"], json::array({"gpt-4o"}));
    EXPECT_NE(replies[1]["err"].get<std::string>().find("missing field `createdAt`"), std::string::npos) << replies[1];
    EXPECT_EQ(replies[2]["ok"], json::parse(R"({"providers":null,"activeProviderId":null})"));
}

}  // namespace
