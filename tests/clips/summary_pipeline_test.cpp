// The summary pipeline: budgets, estimates, the planner and the prompts as
// tables; answers checked through a scripted client; whole runs against the
// loopback fake provider behind a real provider record.
#include "clips/summary_pipeline.h"

#include <gtest/gtest.h>

#include <deque>

#include "hashing/hashing.h"
#include "llm/fake_provider.h"
#include "llm/gate.h"
#include "llm/structured.h"
#include "support/feed_server.h"
#include "support/test_env.h"

namespace {

namespace sp = clips::summary_pipeline;
using nlohmann::json;
using namespace testing_support;

// Turns an error outcome into an exception, which gtest reports as a failure of the running test
// with the error's debug text. The result is a reference into the argument, so a caller that
// passes a temporary must copy or use it within the same expression.
template <class T>
const T& ok(const sp::Outcome<T>& o) {
    if (auto* e = std::get_if<llm::SummaryError>(&o)) throw std::runtime_error(llm::debug_text(*e));
    return std::get<T>(o);
}
// Gives an empty string for a success, so comparing with "" asserts that there was no error, and a
// mismatch prints the error type.
template <class T>
std::string kind(const sp::Outcome<T>& o) {
    auto* e = std::get_if<llm::SummaryError>(&o);
    return e ? e->error_type : "";
}

llm::LlmProvider provider_of(std::string type, std::string model, std::optional<std::string> format = std::nullopt) {
    llm::LlmProvider p;
    p.type = std::move(type);
    p.model = std::move(model);
    p.api_format = std::move(format);
    return p;
}

TEST(SummaryBudget, FirstMatchingRow) {
    struct Case {
        llm::LlmProvider p;
        uint64_t context, output;  // 0, 0: unsupported
    };
    // Provider type and format are matched with their exact case: "OpenAI" as a type and
    // "Anthropic" as a format are unsupported. Model names are matched loosely: " Gemini-Pro "
    // with its blanks and capitals still gets 32768. That name has to match whole, since
    // "gemini-pro-vision" gets 64000. For openai, "gpt-4-0613" shares the small gpt-4 budget while
    // "gpt-4-turbo" does not, and "models/" still gets a budget instead of an error.
    for (const auto& c : std::vector<Case>{{provider_of("foundation", "anything"), 4096, 768},
                                           {provider_of("custom", "o3-mini"), 16384, 8192},
                                           {provider_of("custom", "llama"), 8192, 2048},
                                           {provider_of("custom", "gpt-5", std::string("gemini")), 16384, 4096},
                                           {provider_of("custom", "claude", std::string("anthropic")), 8192, 4096},
                                           {provider_of("custom", "claude", std::string("Anthropic")), 0, 0},
                                           {provider_of("OpenAI", "gpt-4o"), 0, 0},
                                           {provider_of("anthropic", "x"), 64000, 4096},
                                           {provider_of("gemini", " Gemini-Pro "), 32768, 4096},
                                           {provider_of("gemini", "gemini-pro-vision"), 64000, 4096},
                                           {provider_of("openai", "gpt-3.5-turbo"), 16384, 2048},
                                           {provider_of("openai", "gpt-4"), 8192, 2048},
                                           {provider_of("openai", "gpt-4-0613"), 8192, 2048},
                                           {provider_of("openai", "gpt-4-turbo"), 16384, 2048},
                                           {provider_of("openai", "openai/GPT-4O"), 64000, 2048},
                                           {provider_of("openai", "gpt-4.1-mini"), 64000, 2048},
                                           {provider_of("openai", "o3"), 64000, 8192},
                                           {provider_of("openai", "models/"), 16384, 2048}}) {
        auto b = sp::summary_model_budget(c.p);
        // An unsupported row has no budget to read, and ok() would throw on it.
        if (c.context == 0) {
            EXPECT_EQ(kind(b), "unsupported_provider") << c.p.type << " " << c.p.model;
            continue;
        }
        // Leaves the test before ok() below can throw without saying which row it was.
        ASSERT_EQ(kind(b), "") << c.p.type << " " << c.p.model;
        EXPECT_EQ(ok(b).context_tokens, c.context) << c.p.model;
        EXPECT_EQ(ok(b).output_tokens, c.output) << c.p.model;
    }
    // Both results equal the context less the output less a tenth of the context, rounded down:
    // 4096 - 768 - 409 = 2919 and 64000 - 2048 - 6400 = 55552.
    EXPECT_EQ(sp::available_tokens({4096, 768, 4}), 2919u);
    EXPECT_EQ(sp::available_tokens({64000, 2048, 4}), 55552u);
}

TEST(SummaryEstimate, CharacterClasses) {
    struct Case {
        std::string text;
        uint64_t tokens;
    };
    // Four units make a token, a quarter is added on top, and the result is rounded up: 16 units
    // give 4, then 5. A letter or digit weighs one unit and each mark in ".,;!" four, so four
    // marks cost as much as sixteen digits.
    for (const auto& c : std::vector<Case>{{"", 0},
                                           {"abcd", 2},            // 4 units: 1.25 -> 2
                                           {"0123456789012345", 5},  // 16 units
                                           {" \t\n\f\r", 2},
                                           {"\v", 2},               // not one of the five blanks
                                           {".,;!", 5},             // 16 units
                                           {"\xE6\x97\xA5", 2},     // one Japanese character: 4 units
                                           {"\xF0\x9F\x98\x80", 2}, // an emoji
                                           {"\xFF", 2}}) {          // an invalid byte weighs as one character
        EXPECT_EQ(sp::estimated_text_tokens(c.text), c.tokens) << c.text;
    }
    // Two messages without text still cost 20 tokens, so the messages themselves are charged for
    // and not only their contents.
    EXPECT_EQ(sp::estimated_message_tokens({{"system", ""}, {"user", ""}}), 20u);
}

TEST(SummaryPlanner, BreaksAndLimits) {
    using sp::ByteRange;
    // Returns the ranges by value, because the plan that holds them ends with the lambda.
    auto ranges = [](std::string_view text, uint64_t budget, uint64_t max_parts = 4) {
        auto p = sp::plan_summary_input(text, budget, max_parts);
        return ok(p).ranges;
    };
    // 400 tokens allow 400 * 4 / 1.25 = 1280 units, one for each letter here. With no break to
    // choose, the cut falls exactly on that limit. Ranges are half-open and adjoining, so no byte
    // is lost or sent twice.
    std::string letters(2500, 'a');
    EXPECT_EQ(ranges(letters, 400), (std::vector<ByteRange>{{0, 1280}, {1280, 2500}}));
    // A paragraph break at unit 700 wins over a later sentence end at 1200 (H = 640).
    std::string text = std::string(699, 'a') + "\n\n" + std::string(498, 'b') + "." + std::string(2000, 'c');
    // 700 is the 699 letters and the first line feed, so the cut falls between the two line feeds
    // and the second one opens the next part. The sentence end lies at 699 + 2 + 498 + 1 = 1200,
    // within the limit but passed over.
    EXPECT_EQ(ranges(text, 400)[0], (ByteRange{0, 700}));
    // Below H the paragraph break loses to the sentence end.
    std::string early = std::string(499, 'a') + "\n\n" + std::string(698, 'b') + "." + std::string(2000, 'c');
    // Here the paragraph break is at 500, and the sentence ends at 499 + 2 + 698 + 1 = 1200.
    EXPECT_EQ(ranges(early, 400)[0], (ByteRange{0, 1200}));
    // "\r\n\r\n" is no paragraph break; its line feeds are line breaks.
    std::string crlf = std::string(700, 'a') + "\r\n\r\n" + std::string(2000, 'b');
    // The line feeds end at 702 and 704, and the later one is taken.
    EXPECT_EQ(ranges(crlf, 400)[0], (ByteRange{0, 704}));
    // Exactly 1280 units still fit without a split. Five times that would need a fifth part and is
    // refused, while four times fills the four parts to the last unit.
    EXPECT_TRUE(ok(sp::plan_summary_input(std::string(1280, 'a'), 400, 4)).direct);
    EXPECT_EQ(kind(sp::plan_summary_input(std::string(5 * 1280, 'a'), 400, 4)), "summary_input_too_large");
    EXPECT_EQ(ranges(std::string(4 * 1280, 'a'), 400).size(), 4u);
    // A budget of zero is an error even for a short text.
    EXPECT_EQ(kind(sp::plan_summary_input("short", 0, 4)), "summary_input_too_large");
    // 100000 tokens would hold 320000 units, so this refusal comes from a separate cap on the
    // input: 204800 letters pass it and one more does not.
    EXPECT_EQ(kind(sp::plan_summary_input(std::string(204801, 'a'), 100000, 4)), "summary_input_too_large");
    EXPECT_FALSE(kind(sp::plan_summary_input(std::string(204800, 'a'), 100000, 4)) == "summary_input_too_large");
    // U below 4: a Japanese text in parts of one character each.
    std::string jp = "\xE6\x97\xA5\xE6\x9C\xAC";
    // One token allows 3 units, but one of these characters weighs 4. Each part therefore takes at
    // least one whole character, or the planner would never move forward. Ranges count bytes,
    // three for each character here.
    EXPECT_EQ(ranges(jp, 1), (std::vector<ByteRange>{{0, 3}, {3, 6}}));
}

TEST(SummaryPrompts, TextsTemplatesPersonaAndLanguage) {
    struct Sys {
        std::string_view text;
        size_t bytes;
        const char* sha;
    };
    // Pins the exact wording of the four prompts: a changed byte in one of them fails here until
    // its size and hash are updated as well.
    for (const auto& s : std::vector<Sys>{{sp::kDirectSystem, 592, "9fbb9f57f651a2e27b1ebd03deb5598d50082ed922934338c7aa8b5a518e498f"},
                                          {sp::kExtractionSystem, 525, "30b387b486ce9375c69b7db6f983486fef72bbc65a79068c3ac17ceef22eec20"},
                                          {sp::kReductionSystem, 469, "2d97874bf0205d783482e2fd9b03fbee7c577b849535543298b7fba5decec6aa"},
                                          {sp::kRepairSystem, 311, "575a390f0dfbcf6c57cd80c1594867f855b73abb40eb4c12a0a6be334103389b"}}) {
        EXPECT_EQ(s.text.size(), s.bytes);
        EXPECT_EQ(hashing::sha256_hex(s.text), s.sha);
    }
    sp::SummaryInput in{"T", "", "", "  \n "};
    auto probe = sp::direct_messages(in, "");
    EXPECT_EQ(probe[0].content, sp::kDirectSystem);  // a blank persona adds nothing
    // With an empty body the message ends right after the separator, leaving just the fixed text
    // that surrounds an article.
    EXPECT_EQ(probe[1].content, "Title: T\n\n---\n\n");
    in.persona_context = "\nUser Persona Context:\nReads about rivers";
    in.language = "ja";
    auto direct = sp::direct_messages(in, "Body");
    // Searching backwards from position 0 makes this a prefix test. Three line feeds follow the
    // system text because two join the persona on and the persona opens with one of its own. The
    // language instruction comes after the persona, and only its first word is checked.
    EXPECT_EQ(direct[0].content.rfind(std::string(sp::kDirectSystem) + "\n\n\nUser Persona Context:\nReads about rivers\n\nIMPORTANT:", 0), 0u);
    auto extraction = sp::extraction_messages(in, "piece", 2, 3);
    EXPECT_EQ(extraction[0].content, sp::kExtractionSystem);  // no persona, no language
    EXPECT_EQ(extraction[1].content, "Title: T\nPart 2 of 3\n\n---\n\npiece");
    auto none = sp::reduction_messages(in, {});
    // No evidence gives an empty array, not an error.
    EXPECT_EQ(ok(none)[1].content, "Title: T\n\nOrdered evidence:\n[]");
    sp::OrderedSummaryEvidence e{1, 2, {"川が増水"}, {}, {"\"quoted\""}};
    // Evidence goes out as compact JSON with its keys in this order, and the empty facts array is
    // kept. Japanese stays plain UTF-8, while the quotes are escaped so that the text remains
    // valid JSON.
    EXPECT_EQ(ok(sp::reduction_messages(in, {e}))[1].content,
              "Title: T\n\nOrdered evidence:\n[{\"part\":1,\"total_parts\":2,\"claims\":[\"川が増水\"],\"facts\":[],\"caveats\":[\"\\\"quoted\\\"\"]}]");
    // The persona is still set at this point, so finding the bare kRepairSystem below shows that a
    // repair leaves it out.
    in.language = "";
    EXPECT_EQ(sp::repair_messages(in, "S")[0].content, sp::kRepairSystem);
    EXPECT_EQ(sp::repair_messages(in, "S")[1].content, "Summary to shorten:\nS");
}

// A client that answers from a script and records what it was asked.
class ScriptedClient : public sp::SummaryCompletionClient {
public:
    // Used from the front, one for each request.
    std::deque<sp::Outcome<sp::Completed>> answers;
    std::vector<std::vector<llm::Message>> asked;
    // Runs before the request is stored, so asked.size() is then the number of earlier requests.
    std::function<void()> before_each;
    // Takes the messages by value, so the coroutine owns them, and stores them even when no answer
    // is left. The float is ignored here; the end-to-end test checks the temperature in the
    // request body.
    runtime::Task<sp::Outcome<sp::Completed>> complete(std::vector<llm::Message> messages, std::optional<float>) override {
        if (before_each) before_each();
        asked.push_back(std::move(messages));
        // An unplanned request gets an error outcome, since reading the front of an empty deque
        // would be undefined.
        if (answers.empty()) co_return llm::SummaryError::make("api_error", "script ran out");
        auto a = std::move(answers.front());
        answers.pop_front();
        co_return a;
    }
    void say(json value, std::optional<llm::TokenUsage> usage = llm::TokenUsage{1, 1, 2}) {
        answers.push_back(sp::Completed{std::move(value), usage});
    }
};

// Counts copies of ch and not bytes: 280 copies of a three-byte Japanese character make 840 bytes.
std::string chars(size_t n, const std::string& ch = "a") {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += ch;
    return s;
}

TEST(SummaryRun, ValidationTable) {
    const sp::SummaryModelBudget big{64000, 2048, 4};
    const sp::SummaryModelBudget tiny{8192, 2048, 4};  // chunked for a long article
    // Estimated at 20000 / 4 * 1.25 = 6250 tokens, more than the 8192 - 2048 - 819 = 5325 that
    // tiny leaves, so a direct prompt cannot hold it.
    std::string long_article(20000, 'a');
    struct Case {
        const char* name;
        std::string article;
        sp::SummaryModelBudget budget;
        std::vector<json> answers;
        std::string want;  // the summary, or "!kind"
        // Shows where the run stopped: 1 for bad evidence means that the second part was never
        // sent.
        size_t requests;
    };
    // Leaves out claims and caveats, which is accepted as long as some evidence remains.
    json ev = {{"facts", {"a fact"}}};
    // A summary is trimmed before it is measured: the first row has 284 characters raw and 280
    // after. The limit counts characters, so 840 bytes of Japanese pass. A summary of 281 earns
    // one repair request, and the repaired text is checked again without another try. Evidence
    // gets no repair: blank strings, three empty arrays, a third claim or a fact of 73 characters
    // end the run at the first part, while 72 characters pass in the last row.
    for (const auto& c : std::vector<Case>{
             {"280 accepted", "Body", big, {{{"summary", "  " + chars(280) + "  "}}}, chars(280), 1},
             {"281 repaired once", "Body", big, {{{"summary", chars(281)}}, {{"summary", "short"}}}, "short", 2},
             {"repair still long", "Body", big, {{{"summary", chars(281)}}, {{"summary", chars(281)}}}, "!summary_too_long", 2},
             {"empty repair", "Body", big, {{{"summary", chars(281)}}, {{"summary", " "}}}, "!invalid_summary", 2},
             {"a number", "Body", big, {{{"summary", 7}}}, "!json_parse_failed", 1},
             {"Japanese 280", "Body", big, {{{"summary", chars(280, "\xE6\x97\xA5")}}}, chars(280, "\xE6\x97\xA5"), 1},
             {"only blanks", " \n\t ", big, {}, "!content_not_found", 0},
             {"example copied back", long_article, tiny, {{{"claims", {""}}, {"facts", {""}}, {"caveats", {""}}}}, "!summary_evidence_invalid", 1},
             {"three claims", long_article, tiny, {{{"claims", {"a", "b", "c"}}}}, "!summary_evidence_invalid", 1},
             {"73 characters", long_article, tiny, {{{"facts", {chars(73)}}}}, "!summary_evidence_invalid", 1},
             {"three empty arrays", long_article, tiny, {{{"claims", json::array()}, {"facts", json::array()}, {"caveats", json::array()}}}, "!summary_evidence_invalid", 1},
             {"parts then reduction", long_article, tiny, {ev, {{"facts", {chars(72)}}}, {{"summary", "Reduced."}}}, "Reduced.", 3},
         }) {
        ScriptedClient client;
        for (const auto& a : c.answers) client.say(a);
        auto run = runtime::block_on(sp::summarize_article_with_client(client, {"T", c.article, "", ""}, c.budget, nullptr, nullptr));
        if (c.want.rfind("!", 0) == 0) {
            // This can fail because the run succeeded, so the message is read only once kind() has
            // shown that there is an error.
            EXPECT_EQ(kind(run), c.want.substr(1)) << c.name << ": " << (kind(run).empty() ? "" : std::get<llm::SummaryError>(run).message);
        }
        else {
            // The streamed text is evaluated only if the assertion fails, and then run does hold
            // an error. On a success std::get would throw.
            ASSERT_EQ(kind(run), "") << c.name << ": " << llm::debug_text(std::get<llm::SummaryError>(run));
            EXPECT_EQ(ok(run), c.want) << c.name;
        }
        EXPECT_EQ(client.asked.size(), c.requests) << c.name;
    }
}

TEST(SummaryRun, CounterCancellationUsageAndTheOneRangeMend) {
    // The counter refuses a seventh request.
    ScriptedClient client;
    // An answer is ready, so the refusal cannot come from an empty script.
    client.say(json{{"summary", "x"}});
    // Six covers the longest run: four parts, one reduction and one repair. The refusal comes
    // before the client is called, so asked stays empty.
    uint64_t requests = 6;
    auto refused = runtime::block_on(sp::complete_value(client, {}, requests, nullptr, nullptr));
    EXPECT_EQ(kind(refused), "summary_budget_exceeded");
    EXPECT_TRUE(client.asked.empty());

    // The clip goes during part 2 of 4: nothing more is sent.
    ScriptedClient parts;
    // More answers than the two requests below use, so the stop cannot come from a script that ran
    // out.
    for (int i = 0; i < 4; ++i) parts.say(json{{"facts", {"f"}}});
    bool there = true;
    parts.before_each = [&] {
        // The second request has already been let through when the flag drops, so it takes a check
        // made after its answer to end the run.
        if (parts.asked.size() == 1) there = false;  // asked for part 2 now
    };
    std::vector<llm::TokenUsage> recorded;
    const sp::SummaryModelBudget tiny{8192, 2048, 4};
    auto cancelled = runtime::block_on(sp::summarize_article_with_client(parts, {"T", std::string(20000, 'a'), "", ""}, tiny,
                                                                         [&] { return there; },
                                                                         [&](const llm::TokenUsage& u) { recorded.push_back(u); }));
    EXPECT_EQ(kind(cancelled), "clip_cancelled");
    EXPECT_EQ(parts.asked.size(), 2u);
    // Part 2 counts as well: its tokens were spent even though the clip was gone by the time its
    // answer came.
    EXPECT_EQ(recorded.size(), 2u);

    // No usage reported: nothing recorded.
    ScriptedClient quiet;
    quiet.say(json{{"summary", "ok"}}, std::nullopt);
    // Drops the two entries of the cancelled run, which would fail the check below.
    recorded.clear();
    (void)runtime::block_on(sp::summarize_article_with_client(quiet, {"T", "Body", "", ""}, {64000, 2048, 4}, nullptr,
                                                              [&](const llm::TokenUsage& u) { recorded.push_back(u); }));
    EXPECT_TRUE(recorded.empty());

    // A persona too long for the direct prompt, an article that fits one part:
    // one extraction and the reduction.
    ScriptedClient one;
    one.say(json{{"claims", {"c"}}});
    one.say(json{{"summary", "From one part."}});
    // Persona and article make 19200 letters or 6000 tokens, against 5325 available, so the direct
    // prompt does not fit. Extraction leaves the persona out, and the article's own 3000 tokens
    // fit one part.
    std::string persona = "\nUser Persona Context:\n" + std::string(9600, 'p');
    std::string article(9600, 'a');
    auto single = runtime::block_on(sp::summarize_article_with_client(one, {"T", article, "", persona}, tiny, nullptr, nullptr));
    ASSERT_EQ(kind(single), "") << std::get<llm::SummaryError>(single).message;
    EXPECT_EQ(ok(single), "From one part.");
    ASSERT_EQ(one.asked.size(), 2u);
    EXPECT_EQ(one.asked[0][1].content, "Title: T\nPart 1 of 1\n\n---\n\n" + article);
}

// Whole runs against the fake provider: the requests as they leave.
class SummaryEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The gate's state lives outside the fixture, so it is reset before the test clock goes in
        // and again after the test.
        llm::reset_gate_for_tests();
        // The clock reads a day ahead of the real one, and the wait finishes at once, so a pause
        // asked for by the gate costs no real time.
        llm::set_gate_clock_for_tests({[] { return std::chrono::steady_clock::now() + std::chrono::hours(24); },
                                       [](std::chrono::steady_clock::duration) -> runtime::Task<void> { co_return; }});
    }
    void TearDown() override { llm::reset_gate_for_tests(); }
    // The endpoint stops at /v1, and the client adds the /chat/completions that the test scripts
    // on the server.
    llm::LlmProvider custom(std::string model) {
        llm::LlmProvider p;
        p.id = "p";
        p.type = "custom";
        p.endpoint = "http://127.0.0.1:" + std::to_string(provider.port()) + "/v1";
        p.model = std::move(model);
        return p;
    }
    // Covers all requests the server has seen, oldest first, including those of earlier runs in
    // the same test.
    std::vector<json> bodies() const {
        std::vector<json> out;
        for (const auto& r : provider.requests()) out.push_back(json::parse(r.body));
        return out;
    }
    // Declared before the server, so it is set up before the server exists and undone after the
    // server is gone.
    ScopedNoProxy no_proxy;
    FeedServer provider;
};

TEST_F(SummaryEndToEnd, ALongArticleInOrderedParts) {
    std::string article;
    // The blank line after each paragraph gives the planner places to cut, and the numbering makes
    // a lost or swapped part show up in the joined text.
    for (int i = 0; article.size() < 26000; ++i) article += "Paragraph " + std::to_string(i) + " tells of the river.\n\n";
    // As many evidence answers as the run will ask for parts.
    auto budget_of = ok(sp::summary_model_budget(custom("llama-3")));
    sp::SummaryInput probe{"River", "", "", ""};
    // The cost of an extraction prompt without its piece comes off the available tokens, and the
    // planner gets the rest. These sums must stay in step with the pipeline's, or n would be wrong
    // and evidence answers would no longer line up with the parts.
    uint64_t q = sp::estimated_message_tokens(sp::extraction_messages(probe, "", 4, 4));
    size_t n = ok(sp::plan_summary_input(article, sp::available_tokens(budget_of) - q, 4)).ranges.size();
    ASSERT_GE(n, 2u);
    // Replies are used in order: n pieces of evidence, a summary of 300 characters that breaks the
    // limit of 280 and forces a repair, then the short one. That makes n + 2 requests.
    std::vector<Route> replies;
    for (size_t i = 0; i < n; ++i) replies.push_back(openai_reply(json({{"claims", {"Claim " + std::to_string(i)}}}).dump()));
    replies.push_back(openai_reply(json({{"summary", chars(300)}}).dump()));
    replies.push_back(openai_reply(json({{"summary", "The river rose."}}).dump()));
    provider.script("POST", "/v1/chat/completions", replies);
    sp::ProviderSummaryClient client(custom("llama-3"));
    auto budget = ok(sp::summary_model_budget(custom("llama-3")));
    size_t usage_calls = 0;
    auto run = runtime::block_on(sp::summarize_article_with_client(client, {"River", article, "", ""}, budget, nullptr,
                                                                   [&](const llm::TokenUsage&) { ++usage_calls; }));
    ASSERT_EQ(kind(run), "") << llm::debug_text(std::get<llm::SummaryError>(run));
    EXPECT_EQ(ok(run), "The river rose.");
    auto sent = bodies();
    ASSERT_LE(sent.size(), 6u);
    std::string joined;
    size_t parts = 0;
    for (const auto& b : sent) {
        ASSERT_EQ(b["messages"].size(), 2u);
        EXPECT_EQ(b["messages"][0]["role"], "system");
        // Compared as the start of the printed number, because a float 0.3 widened to double
        // prints as 0.30000001192092896 and would not equal 0.3.
        EXPECT_NE(b.dump().find("\"temperature\":0.3"), std::string::npos);
        std::string user = b["messages"][1]["content"];
        // Picks out the extraction requests: a reduction has a blank line after the title, and a
        // repair starts with "Summary to shorten:".
        if (user.rfind("Title: River\nPart ", 0) == 0) {
            ++parts;
            // 7 is the length of the separator. The first match is the template's own, since it
            // stands before the article text.
            joined += user.substr(user.find("\n\n---\n\n") + 7);
        }
    }
    EXPECT_GE(parts, 2u);
    EXPECT_LE(parts, 4u);
    EXPECT_EQ(joined, article);  // the parts are the article, byte for byte
    // The extractions are sent first, so the index parts is that of the reduction.
    std::string reduction = sent[parts]["messages"][1]["content"];
    EXPECT_EQ(reduction.rfind("Title: River\n\nOrdered evidence:\n[{\"part\":1,", 0), 0u);
    EXPECT_EQ(sent.back()["messages"][1]["content"], "Summary to shorten:\n" + chars(300));
    EXPECT_EQ(hashing::sha256_hex(sent.back()["messages"][0]["content"].get<std::string>()),
              "575a390f0dfbcf6c57cd80c1594867f855b73abb40eb4c12a0a6be334103389b");
    // Usage is reported once for each request, the reduction and the repair included.
    EXPECT_EQ(usage_calls, sent.size());

    // A reasoning model is asked without a temperature.
    provider.script("POST", "/v1/chat/completions", {openai_reply(json({{"summary", "Fine."}}).dump())});
    sp::ProviderSummaryClient o3(custom("o3"));
    auto reasoned = runtime::block_on(sp::summarize_article_with_client(o3, {"T", "Short.", "", ""}, ok(sp::summary_model_budget(custom("o3"))), nullptr, nullptr));
    ASSERT_EQ(kind(reasoned), "");
    // The field has to be absent altogether, as contains() is also true for a null value.
    EXPECT_FALSE(bodies().back().contains("temperature"));
}

}  // namespace
