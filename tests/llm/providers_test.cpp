// The provider configuration readers, message preparation, the call-rate
// gate on an injected clock, and the structured completion's attempts and
// JSON-mode chains against the loopback fake provider.
#include <gtest/gtest.h>

#include "config/kv_store.h"
#include "lib/app.h"
#include "llm/gate.h"
#include "llm/prepare.h"
#include "llm/provider.h"
#include "llm/structured.h"
#include "platform/headless_platform.h"
#include "support/feed_server.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "llm/fake_provider.h"

namespace {

using nlohmann::json;
using namespace testing_support;
using llm::Message;

// A complete record with all eleven keys, which the tests then damage one field at a time. The two
// timestamps differ, so swapping them would show in the output.
json provider_json(std::string id = "p1") {
    return {{"id", id}, {"name", "P"}, {"type", "openai"}, {"apiFormat", nullptr}, {"endpoint", "https://api.example/v1"},
            {"apiKey", nullptr}, {"model", "gpt-4o"}, {"availableModels", nullptr}, {"modelsLastFetched", nullptr},
            {"createdAt", 1}, {"updatedAt", 2}};
}

TEST(ProviderConfig, ReadersTakeObjectsAndArraysStrictly) {
    struct Case {
        const char* name;
        json value;
        std::string error;  // "" when it reads
    };
    // Each variant differs from the good record in a single respect, so the expected error can
    // have only one cause.
    json lacking = provider_json();
    lacking.erase("createdAt");
    json fractional = provider_json();
    fractional["createdAt"] = 1.5;
    json extra = provider_json();
    extra["colour"] = "blue";
    json as_array = json::array();
    // The array form is positional: the values must stand in exactly this field order. A new field
    // in the record has to be added here and in the lengths expected below.
    for (const char* k : {"id", "name", "type", "apiFormat", "endpoint", "apiKey", "model", "availableModels", "modelsLastFetched", "createdAt", "updatedAt"})
        as_array.push_back(provider_json()[k]);
    // Ten loses the last value, "updatedAt", and twelve gains a surplus one. Too few and too many
    // elements give differently worded errors.
    json ten = as_array, twelve = as_array;
    ten.erase(ten.end() - 1);
    twelve.push_back(0);
    for (const auto& c : std::vector<Case>{
             {"object", provider_json(), ""},
             {"array of 11", as_array, ""},
             {"extra key", extra, ""},
             {"lacking createdAt", lacking, "missing field `createdAt`"},
             {"fractional createdAt", fractional, "invalid type: floating point `1.5`, expected i64"},
             {"array of 10", ten, "invalid length 10, expected struct LlmProvider with 11 elements"},
             {"array of 12", twelve, "invalid length 12, expected fewer elements in array"},
             {"a text", "p", "invalid type: string, expected struct LlmProvider"},
         }) {
        auto r = llm::read_llm_provider(c.value);
        // Comparing the written-out text with that of the plain object shows that the array form
        // reads to the same record and that the unknown key "colour" is dropped.
        auto reference = llm::read_llm_provider(provider_json());
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
            EXPECT_EQ(llm::to_json(*r).dump(), llm::to_json(*reference).dump()) << c.name;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
    // Null is refused, while an empty object reads as a configuration whose two fields are null.
    EXPECT_EQ(llm::read_llm_config(json(nullptr)).error(), "invalid type: null, expected struct LlmConfig");
    auto empty = llm::read_llm_config(json::object());
    EXPECT_EQ(llm::to_json(*empty).dump(), R"({"providers":null,"activeProviderId":null})");
}

TEST(ProviderConfig, TheStoredConfigurationAndTheActiveProvider) {
    // Comes before the app and the store, so the home is in place when they open and outlives them
    // both.
    ScopedHome home;
    platform::HeadlessPlatform platform([](const nlohmann::ordered_json&) {});
    lib::App app(platform);
    auto store = config::open_settings_store();
    ASSERT_TRUE(store.ok()) << store.error();
    // A missing value is not a failure: loading still succeeds on the next line, there is just no
    // provider to return.
    EXPECT_FALSE(llm::active_provider(app));  // no "llmConfig": the empty configuration
    ASSERT_TRUE(llm::load_llm_config());

    // Two records share one id but differ in name and key, so the checks can tell which of them
    // was chosen.
    json first = provider_json("dup"), second = provider_json("dup");
    first["apiKey"] = "sk-in-file";
    second["name"] = "Second";
    (*store)->set("llmConfig", nlohmann::ordered_json{{"providers", {first, second}}, {"activeProviderId", "dup"}});
    // Nothing is reloaded in between: the value set through the store handle is what the readers
    // see on their next call.
    auto active = llm::active_provider(app);
    ASSERT_TRUE(active);
    EXPECT_EQ(active->name, "P");  // the first of two with one id
    EXPECT_EQ(active->api_key, "sk-in-file");  // the keychain has none here
    // Reads the same stored value as active_provider, which did return the key, but blanks it in
    // the result.
    auto settings = llm::get_llm_settings();
    ASSERT_TRUE(settings);
    EXPECT_FALSE((*settings->providers)[0].api_key);  // never a key for the window

    (*store)->set("llmConfig", nlohmann::ordered_json{{"providers", {provider_json(), json{{"id", "x"}}}}, {"activeProviderId", "p1"}});
    // Has to exist before the load below, whose log line it captures.
    LogCapture logs;
    // The active provider "p1" is itself valid, yet nothing is returned. The second record lacks
    // nearly everything, and the error names only the first missing field after its id.
    EXPECT_FALSE(llm::load_llm_config());  // one unreadable provider spoils the whole value
    EXPECT_TRUE(logs.contains("load_llm_config: Failed to deserialize LlmConfig: missing field `name`"));
    (*store)->set("llmConfig", nlohmann::ordered_json{{"providers", {provider_json()}}, {"activeProviderId", "nobody"}});
    // An active id that matches no record gives no provider; there is no fallback to the first
    // one.
    EXPECT_FALSE(llm::active_provider(app));
}

// The endpoint may stay empty here because message preparation looks at the type and not at the
// address.
llm::LlmProvider provider_of(std::string type, std::string endpoint = "", std::optional<std::string> format = std::nullopt,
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

TEST(MessagePreparation, TheFoundationBudgetAndTheLanguage) {
    auto foundation = provider_of("foundation");
    // Counts role names as well as contents, in bytes, which is how the budget of 6500 is
    // measured.
    auto bytes = [](const std::vector<Message>& ms) {
        size_t n = 0;
        for (const auto& m : ms) n += m.role.size() + m.content.size();
        return n;
    };
    // "system" 6 + "user" 4 + contents.
    std::vector<Message> exact = {{"system", std::string(490, 's')}, {"user", std::string(6000, 'u')}};
    // 6 + 490 + 4 + 6000 is exactly 6500, so nothing is cut. With one more "u" the total is 6501
    // and a single byte goes.
    EXPECT_EQ(bytes(llm::prepare_messages_for_provider_with_policy(foundation, exact, false)), 6500u);
    exact[1].content += "u";
    EXPECT_EQ(bytes(llm::prepare_messages_for_provider_with_policy(foundation, exact, false)), 6500u);
    // The last argument switches the cut off, and other provider types are never cut, so both of
    // these keep all 6501 bytes.
    EXPECT_EQ(bytes(llm::prepare_messages_for_provider_with_policy(foundation, exact, true)), 6501u);
    EXPECT_EQ(bytes(llm::prepare_messages_for_provider_with_policy(provider_of("custom"), exact, false)), 6501u);
    // A cut inside a three-byte character drops it whole.
    std::vector<Message> euro = {{"user", std::string(6494, 'a') + "\xE2\x82\xAC" + "b"}};
    // The role takes 4 bytes, which leaves 6496 for the content. After 6494 letters only 2 bytes
    // remain for a character of 3, so the text ends before it and the total stays at 6498.
    auto cut = llm::prepare_messages_for_provider_with_policy(foundation, euro, false);
    EXPECT_EQ(cut[0].content, std::string(6494, 'a'));
    // Only the later of two user messages; without one, the last message.
    std::vector<Message> two = {{"user", std::string(7000, 'x')}, {"user", "short"}};
    // The total is 4 + 7000 + 4 + 5 = 7013, or 513 over. The later user message has only 5 bytes
    // to give, so it becomes empty and the result is still over budget; the earlier message is not
    // touched.
    auto two_cut = llm::prepare_messages_for_provider_with_policy(foundation, two, false);
    EXPECT_EQ(two_cut[0].content.size(), 7000u);
    EXPECT_EQ(two_cut[1].content, "");
    std::vector<Message> none = {{"system", std::string(7000, 's')}, {"assistant", "a"}};
    // With no user message the last one is cut, whatever its role, and the long system text stays
    // whole.
    EXPECT_EQ(llm::prepare_messages_for_provider_with_policy(foundation, none, false)[1].content, "");

    // Roles are compared by exact case: "System" is passed over and the instruction is appended to
    // the "system" message, so the count stays at three.
    std::vector<Message> with_system = {{"System", "not one"}, {"system", "Be brief."}, {"user", "Q"}};
    llm::inject_language_instruction(with_system, std::string("ja"));
    ASSERT_EQ(with_system.size(), 3u);
    EXPECT_EQ(with_system[1].content,
              "Be brief.\n\nIMPORTANT: You MUST generate all labels, descriptions and other text in Japanese (ja). Even if "
              "the example provided is in another language, your final JSON output must use Japanese (ja) for all "
              "user-facing strings.");
    // Without a system message one is inserted at the front, opening with a default sentence.
    // Unlike "ja", the code "fr" has no display name here and is written as given.
    std::vector<Message> bare = {{"user", "Q"}};
    llm::inject_language_instruction(bare, std::string("fr"));
    ASSERT_EQ(bare.size(), 2u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(bare[0].content.rfind("You are a helpful assistant.\n\nIMPORTANT: You MUST generate all labels, descriptions and other text in fr.", 0), 0u);
    // An empty language adds no message.
    llm::inject_language_instruction(bare, std::string(""));
    EXPECT_EQ(bare.size(), 2u);
}

// The gate on a clock the test moves: the stamps and waits it makes.
class GateTest : public ::testing::Test {
protected:
    // The gate's state and clock are global, so what an earlier test left is cleared first. The
    // hooks capture this fixture, and TearDown must remove them before it is destroyed.
    void SetUp() override {
        llm::reset_gate_for_tests();
        llm::set_gate_clock_for_tests({[this] { return now; },
                                       [this](std::chrono::steady_clock::duration d) -> runtime::Task<void> {
                                           waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
                                           // Moves the clock by the time asked for, so the wait
                                           // looks real to later readings while the test never
                                           // sleeps.
                                           now += d;
                                           co_return;
                                       }});
    }
    void TearDown() override { llm::reset_gate_for_tests(); }
    // Starts an hour past the clock's epoch, so a stamp at the epoch would lie far more than a
    // second back.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    std::vector<std::chrono::milliseconds> waits;
};

TEST_F(GateTest, SpacesStartsOneSecondFromTheLastStamp) {
    using namespace std::chrono_literals;
    runtime::block_on(llm::enforce_llm_interval());  // the first call goes at once
    EXPECT_TRUE(waits.empty());
    now += 300ms;
    LogCapture logs;
    runtime::block_on(llm::enforce_llm_interval());
    // 300 ms of the second have passed since the first stamp, so 700 ms remain.
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{700ms});
    now += 1500ms;
    // The wait ended 1000 ms after the start and the clock has since moved 1500 ms, so the gate
    // opens without waiting and stamps anew at 2500 ms.
    runtime::block_on(llm::enforce_llm_interval());
    EXPECT_EQ(waits.size(), 1u);  // more than a second later: at once
    // Shows that a call which did not wait still leaves a stamp, since the full second is counted
    // from it.
    runtime::block_on(llm::enforce_llm_interval());  // no time passed: a whole second
    EXPECT_EQ(waits.back(), 1000ms);
}

class Structured : public ::testing::Test {
protected:
    // Takes real time out of both delays: the gate's wait returns at once, and the retry sleep
    // only records its length. The cases can then check the backoff without spending it.
    void SetUp() override {
        llm::reset_gate_for_tests();
        llm::set_gate_clock_for_tests({[] { return std::chrono::steady_clock::now() + std::chrono::hours(24); },
                                       [](std::chrono::steady_clock::duration) -> runtime::Task<void> { co_return; }});
        llm::set_retry_sleep_for_tests([this](std::chrono::seconds s) -> runtime::Task<void> {
            backoff.push_back(s);
            co_return;
        });
    }
    // Both hooks are global and the retry one captures this fixture, so they must be replaced
    // before it goes away. The real sleep is put back for tests that follow.
    void TearDown() override {
        llm::reset_gate_for_tests();
        llm::set_retry_sleep_for_tests([](std::chrono::seconds s) { return runtime::sleep_for(s); });
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(provider.port()); }
    // The response formats of the requests made, "text" for none.
    std::vector<std::string> modes() const {
        std::vector<std::string> out;
        // Walks the server's whole log, not just the current case, so callers drop the requests
        // made earlier. Each logged body must be JSON, because parse throws on anything else.
        for (const auto& r : provider.requests()) {
            json b = json::parse(r.body);
            out.push_back(b.contains("response_format") ? b["response_format"]["type"].get<std::string>() : "text");
        }
        return out;
    }
    ScopedNoProxy no_proxy;
    FeedServer provider;
    std::vector<std::chrono::seconds> backoff;
};

TEST_F(Structured, AttemptsModesAndRetries) {
    const std::vector<Message> msgs = {{"user", "Q"}};
    // A well-formed provider reply whose text is not JSON. It makes the completion move on to the
    // next mode rather than repeat the same one.
    Route prose = openai_reply("I think so.");
    // The modes list has one entry per request expected, so it checks the number of attempts as
    // well as their order. A status of 0 belongs to failures that did not come from an HTTP
    // status.
    struct Case {
        const char* name;
        llm::LlmProvider who;
        std::vector<Route> replies;
        std::vector<std::string> modes;
        std::string kind;  // "" for success
        uint16_t status;
        std::vector<std::chrono::seconds> backoff;
    };
    using namespace std::chrono_literals;
    // The type decides the order of modes: "openai" tries json_object, json_schema, text, while
    // "custom" without a format tries json_object, text, json_schema.
    auto openai = provider_of("openai", base() + "/v1", std::nullopt, std::string("sk-x"));
    auto local = provider_of("custom", base() + "/v1");
    // Failures part three ways. A reply that is not JSON, or a 400 about response_format, moves to
    // the next mode; a 401 ends the call; a 503 or 429 repeats the same mode, at most three
    // attempts in all, with pauses of 2 s and then 4 s.
    for (auto& c : std::vector<Case>{
             {"json object works", openai, {openai_reply("{\"a\":1}")}, {"json_object"}, "", 0, {}},
             {"ignored twice, text fails", openai, {prose, prose, prose}, {"json_object", "json_schema", "text"}, "json_parse_failed", 0, {}},
             {"schema rescues", openai, {status_reply(400, "response_format unsupported"), openai_reply("{\"b\":2}")}, {"json_object", "json_schema"}, "", 0, {}},
             {"local first: object, text, schema", local, {prose, prose, prose}, {"json_object", "text", "json_schema"}, "json_parse_failed", 0, {}},
             {"auth ends at once", openai, {status_reply(401, "no")}, {"json_object"}, "auth_failed", 401, {}},
             {"503 three times", openai, {status_reply(503, "busy")}, {"json_object", "json_object", "json_object"}, "api_error", 503, {2s, 4s}},
             {"429, 429, then 200", openai, {status_reply(429, "slow"), status_reply(429, "slow"), openai_reply("{\"c\":3}", {{"prompt_tokens", 9}, {"completion_tokens", 9}, {"total_tokens", 18}})},
              {"json_object", "json_object", "json_object"}, "", 0, {2s, 4s}},
         }) {
        // A case may script fewer replies than it expects requests: the single 503 answers all
        // three attempts.
        provider.script("POST", "/v1/chat/completions", c.replies);
        // The log keeps growing across cases. This count marks where the current one begins, and
        // that many modes are erased from the front below.
        size_t before = provider.requests().size();
        backoff.clear();
        auto out = runtime::block_on(llm::completion_json_with_provider(c.who, msgs, std::nullopt, std::nullopt));
        std::vector<std::string> made = modes();
        made.erase(made.begin(), made.begin() + static_cast<long>(before));
        EXPECT_EQ(made, c.modes) << c.name;
        EXPECT_EQ(backoff, c.backoff) << c.name;
        if (c.kind.empty()) {
            // Guards the std::get calls that follow, which throw when the variant holds the other
            // type.
            ASSERT_TRUE(std::holds_alternative<llm::JsonCompletion>(out)) << c.name << ": " << llm::debug_text(std::get<llm::SummaryError>(out));
        } else {
            ASSERT_TRUE(std::holds_alternative<llm::SummaryError>(out)) << c.name;
            EXPECT_EQ(std::get<llm::SummaryError>(out).error_type, c.kind) << c.name;
            EXPECT_EQ(std::get<llm::SummaryError>(out).status_code, c.status) << c.name;
        }
        // The numbers differ from the helper's default usage of 3, 4 and 7, so they can only come
        // from the third reply.
        if (std::string(c.name) == "429, 429, then 200") {
            EXPECT_EQ(std::get<llm::JsonCompletion>(out).usage, (llm::TokenUsage{9, 9, 18}));
        }
        // When the local order runs out, the message is a fixed one about the fallback.
        if (std::string(c.name).rfind("local first", 0) == 0) {
            EXPECT_EQ(std::get<llm::SummaryError>(out).message, "Local OpenAI-compatible JSON fallback failed before json_schema recovered output");
        }
    }
    // Unsupported dialects send nothing and are not retried.
    size_t before = provider.requests().size();
    // A format given explicitly is not overridden by the type "custom", and its case counts, so
    // "OpenAI" is refused just like "grpc".
    for (auto format : {std::string("OpenAI"), std::string("grpc")}) {
        auto out = runtime::block_on(llm::completion_json_with_provider(provider_of("custom", base(), format), msgs, std::nullopt, std::nullopt));
        EXPECT_EQ(std::get<llm::SummaryError>(out).message, "Unsupported provider for JSON mode: " + format);
    }
    EXPECT_EQ(provider.requests().size(), before);
    // A refused connection is retried: three attempts, none reaches anyone.
    NeverAcceptingPort never;
    // Drops the pauses left by the last case, so the count below belongs to this call alone.
    backoff.clear();
    auto refused = runtime::block_on(llm::completion_json_with_provider(provider_of("openai", "http://127.0.0.1:1/v1"), msgs, std::nullopt, std::nullopt));
    EXPECT_EQ(std::get<llm::SummaryError>(refused).error_type, "connection_failed");
    // Two pauses lie between three attempts; none follows the last.
    EXPECT_EQ(backoff.size(), 2u);
}

TEST_F(Structured, AnthropicAndGeminiRoutesAndTheSidecar) {
    const std::vector<Message> msgs = {{"system", "S"}, {"user", "Q"}};
    // The JSON arrives inside a Markdown code fence, which has to be removed before parsing.
    provider.route("/v1/messages", json_reply({{"content", {{{"type", "text"}, {"text", "```json\n{\"a\":1}\n```"}}}}, {"usage", {{"input_tokens", 1}, {"output_tokens", 2}}}}));
    auto a = runtime::block_on(llm::completion_json_with_provider(provider_of("custom", base() + "/v1", std::string("anthropic")), msgs, 0.2f, std::nullopt));
    ASSERT_TRUE(std::holds_alternative<llm::JsonCompletion>(a));
    // The reply has no total, so the third number is the sum of input and output, 1 + 2.
    EXPECT_EQ(std::get<llm::JsonCompletion>(a).usage, (llm::TokenUsage{1, 2, 3}));
    provider.route("/v1/messages", json_reply({{"content", {{{"type", "text"}, {"text", "nope"}}}}, {"usage", {{"input_tokens", 1}, {"output_tokens", 2}}}}));
    // The type "anthropic" without a format reaches the same route as "custom" with that format
    // did above.
    auto bad = std::get<llm::SummaryError>(runtime::block_on(llm::completion_json_with_provider(provider_of("anthropic", base() + "/v1"), msgs, std::nullopt, std::nullopt)));
    EXPECT_EQ(bad.error_type, "json_parse_failed");
    // The model's text is kept in the error, so a failed parse can be diagnosed from the message.
    EXPECT_NE(bad.message.find("\nRaw: nope"), std::string::npos);

    // A candidate with no parts has no text at all, which is reported as missing content and not
    // as a JSON parse failure.
    provider.route("/g/models/m:generateContent", json_reply({{"candidates", {{{"content", {{"parts", json::array()}}}}}}}));
    auto g = std::get<llm::SummaryError>(runtime::block_on(llm::completion_json_with_provider(provider_of("gemini", base() + "/g"), msgs, 0.5f, std::nullopt)));
    EXPECT_EQ(g.error_type, "content_not_found");
    // A temperature of 0.5 was passed in, yet the Gemini request leaves it out.
    EXPECT_FALSE(json::parse(provider.requests().back().body).contains("temperature"));

    // The hook is a global function, so it is saved here and put back before the checks, leaving
    // the original for other tests.
    auto saved = llm::ensure_afm_ready;
    // Fails for "foundation" alone, the type used in the call below. The parameter is taken by
    // value so that the coroutine holds its own copy.
    llm::ensure_afm_ready = [](std::string type) -> runtime::Task<util::Status> {
        if (type == "foundation") co_return util::err("no sidecar");
        co_return util::ok();
    };
    size_t before = provider.requests().size();
    // The endpoint is the running fake server, so a request would be logged if one were sent. The
    // unchanged count shows that a failed startup ends the call first.
    auto afm = std::get<llm::SummaryError>(runtime::block_on(llm::completion_json_with_provider(provider_of("foundation", base() + "/v1"), msgs, std::nullopt, std::nullopt)));
    llm::ensure_afm_ready = saved;
    EXPECT_EQ(afm.message, "Could not connect to API. Please check your endpoint URL. (AFM startup failed: no sidecar)");
    EXPECT_EQ(provider.requests().size(), before);
    // Never cleared in this test, so it covers every call above: a parse failure, missing content
    // and a failed startup are all final.
    EXPECT_TRUE(backoff.empty());
}

}  // namespace
