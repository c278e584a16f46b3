// Cluster naming and the persona against a loopback provider speaking the
// OpenAI dialect, through the real AI queue: retries, refusals, replies of
// the wrong shape, missing ids, no provider; what is cached and shown is
// bounded; the prompts are byte-exact.
#include "clustering/naming.h"

#include <gtest/gtest.h>

#include <set>

#include "clips/clip_fixture.h"
#include "config/app_config.h"
#include "config/kv_store.h"
#include "llm/fake_provider.h"
#include "llm/gate.h"
#include "llm/structured.h"
#include "llm_queue/llm_queue.h"
#include "recommendation/persona.h"
#include "support/feed_server.h"

namespace {

using nlohmann::json;
using namespace testing_support;
using clustering::ClusterToName;

// Joins a scripted local provider, a clip library and the process-wide AI queue and gate. Queue,
// gate and retry sleep outlive a test, so they are reset on the way in and again on the way out.
class Naming : public ::testing::Test {
protected:
    Naming() {
        llm_queue::reset_queue_for_tests();
        llm::reset_gate_for_tests();
        // The gate sees a clock 24 hours ahead, and its sleep returns at once, so a wait in the
        // gate costs the test no real time.
        llm::set_gate_clock_for_tests({[] { return std::chrono::steady_clock::now() + std::chrono::hours(24); },
                                       [](std::chrono::steady_clock::duration) -> runtime::Task<void> { co_return; }});
        // Records the requested pause instead of waiting, which lets a test check the retry
        // schedule exactly. The lambda holds this, so it must not stay installed after the fixture
        // is gone.
        llm::set_retry_sleep_for_tests([this](std::chrono::seconds s) -> runtime::Task<void> {
            backoff.push_back(s);
            co_return;
        });
        configure(true);
    }
    ~Naming() override {
        llm::reset_gate_for_tests();
        // Puts a real sleep back in place of the lambda that writes to backoff; the destructor
        // body runs before the members are destroyed, so that lambda is replaced while backoff
        // still exists.
        llm::set_retry_sleep_for_tests([](std::chrono::seconds s) { return runtime::sleep_for(s); });
        llm_queue::reset_queue_for_tests();
    }
    // With active false the provider entry is still stored, but the active id "none" matches no
    // entry. The ASSERT macros return from this helper alone, so after a fatal failure here the
    // caller goes on running; check such a failure first.
    void configure(bool active, const std::string& language = "en") {
        auto store = config::open_settings_store();
        ASSERT_TRUE(store.ok()) << store.error();
        json p = {{"id", "p1"}, {"name", "P"}, {"type", "openai"}, {"apiFormat", nullptr},
                  {"endpoint", "http://127.0.0.1:" + std::to_string(provider.port()) + "/v1"},
                  {"apiKey", "sk-test"}, {"model", "m"}, {"availableModels", nullptr}, {"modelsLastFetched", nullptr},
                  {"createdAt", 1}, {"updatedAt", 2}};
        (*store)->set("llmConfig", nlohmann::ordered_json{{"providers", {p}}, {"activeProviderId", active ? "p1" : "none"}});
        config::AppConfig cfg;
        cfg.preferred_language = language;
        ASSERT_TRUE(config::save_app_config(cfg).ok());
    }
    // The ids skip from 0 to 2 on purpose: an id filled in for a reply without one must come from
    // the cluster at that position in the request, since counting up from 0 would give cluster_1
    // for the second.
    std::vector<ClusterToName> two() {
        return {{"cluster_0", "h0", "- Pasta with garlic\n- Tomato sauce"}, {"cluster_2", "h2", "- Chess openings"}};
    }
    // Runs the naming coroutine to its end on this thread. Without a job id the call starts with
    // no planned job; with one, the tests follow what becomes of that job.
    util::Result<clustering::NamingOutcome> name(std::vector<ClusterToName> clusters, std::optional<uint64_t> job = std::nullopt) {
        return runtime::block_on(clustering::call_llm_for_batch_naming(commands.app(), std::nullopt, job, std::move(clusters)));
    }
    // The snapshot holds ids as strings, hence the conversion. An empty result means that the job
    // is no longer in the queue, which is how the tests recognise both completed and cancelled
    // jobs.
    std::optional<llm_queue::AiJobStatus> status_of(uint64_t id) {
        for (const auto& j : llm_queue::current_snapshot())
            if (j.id == std::to_string(id)) return j.status;
        return std::nullopt;
    }

    // Members are built in this order and destroyed in reverse. The commands are made from
    // lib.state, so lib must come before them, and the provider exists by the time the constructor
    // body asks for its port.
    ScopedHome home;
    ScopedNoProxy no_proxy;
    FeedServer provider;
    std::vector<std::chrono::seconds> backoff;
    clip_test::Library lib;
    clip_test::Commands commands{lib.state};
};

TEST_F(Naming, ProviderAnswersAsOneTable) {
    using namespace std::chrono_literals;
    const std::string good = R"([{"id":"cluster_0","label":"  Italian Cooking  ","emoji":"ChefHat","description":"Pasta."},
                                 {"id":"cluster_2","label":"Chess","emoji":"🔥 fire","description":"Games."}])";
    // One scripted conversation: the replies served in turn, the start of the expected error and
    // the pauses expected between attempts.
    struct Case {
        const char* name;
        std::vector<Route> replies;
        std::string error;  // "" for success
        std::vector<std::chrono::seconds> backoff;
    };
    // The two 503 replies must cause pauses of 2 and 4 seconds. The 401 and the unreadable replies
    // must record no pause. For missing ids, a reply as long as the request is matched by
    // position, but a third item has no cluster at index 2 and fails the whole batch.
    const std::vector<Case> cases = {
        {"503, 503, then OK", {status_reply(503, "{}"), status_reply(503, "{}"), openai_reply(good)}, "", {2s, 4s}},
        {"401", {status_reply(401, R"({"error":{"message":"bad key"}})")}, "LLM API error: SummaryError", {}},
        {"malformed JSON", {openai_reply("no json here"), openai_reply("no json here"), openai_reply("no json here")},
         "LLM API error: SummaryError", {}},
        {"ids missing", {openai_reply(R"([{"label":"A","emoji":"Book","description":"d"},{"label":"B","emoji":"Cpu","description":"e"}])")},
         "", {}},
        {"an item too many without id",
         {openai_reply(R"([{"label":"A","emoji":"Book","description":"d"},{"label":"B","emoji":"Cpu","description":"e"},)"
                       R"({"label":"C","emoji":"Cpu","description":"f"}])")},
         "Failed to infer cluster id for batch result at index 2", {}},
        {"emoji missing", {openai_reply(R"([{"id":"cluster_0","label":"A","description":"d"}])")},
         "Failed to parse JSON object at index 0: missing field `emoji`", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list grows through the sleep hook, so pauses of the previous case must be dropped
        // before the next comparison.
        backoff.clear();
        provider.script("POST", "/v1/chat/completions", c.replies);
        auto r = name(two());
        EXPECT_EQ(backoff, c.backoff);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok());
            // Compares just the leading part, as long as the expected text, so an error may carry
            // more detail after it.
            EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_EQ(r->labels.size(), 2u);
        EXPECT_EQ(r->labels[0].id, "cluster_0");
        EXPECT_EQ(r->labels[1].id, "cluster_2");
        EXPECT_EQ(r->usage, (llm::TokenUsage{3, 4, 7}));
        // The label and emoji checks belong to the first reply; the other successful case sends
        // labels A and B.
        if (std::string(c.name) == "503, 503, then OK") {
            EXPECT_EQ(r->labels[0].label, "Italian Cooking") << "trimmed";
            EXPECT_EQ(r->labels[1].emoji, "HelpCircle") << "not an icon name";
            // The cache row is keyed by the hash passed in with the cluster, here h0, and must
            // hold the trimmed label, not the text as the provider sent it.
            EXPECT_EQ(lib.scalar<std::string>("SELECT label FROM cluster_labels_cache WHERE text_hash = 'h0'"),
                      "Italian Cooking");
        }
    }
    // The prompt as sent: the clusters' JSON in place, keys "articles", "id".
    const json sent = json::parse(provider.requests().back().body);
    // The last recorded request comes from the final case, but each case sends the same two
    // clusters, so its prompt stands for them all. The user prompt is the last message and the
    // system prompt the first.
    const std::string prompt = sent["messages"].back()["content"];
    EXPECT_NE(prompt.find("  {\n    \"articles\": \"- Pasta with garlic\\n- Tomato sauce\",\n    \"id\": \"cluster_0\"\n  },"),
              std::string::npos)
        << prompt;
    EXPECT_EQ(sent["messages"][0]["role"], "system");
}

TEST_F(Naming, JobsAreUsedOrEndedOnEveryPath) {
    // Puts a job in the queue in the Planned state and returns its id. Naming must then take this
    // job over or end it; otherwise it would remain listed as planned.
    auto plan = [&] {
        llm_queue::AiJobDescriptor d;
        d.kind = llm_queue::AiJobKind::Clustering;
        d.priority = llm_queue::AiJobPriority::Analysis;
        d.detail = "Naming interest clusters";
        return runtime::block_on(llm_queue::enqueue_job(commands.app(), d, llm_queue::AiJobStatus::Planned));
    };
    // Nothing to name: the planned job is cancelled.
    uint64_t job = plan();
    // An empty list is a success, not an error, yet the job handed in must still leave the queue.
    EXPECT_TRUE(name({}, job).ok());
    EXPECT_FALSE(status_of(job));
    // A successful call completes it.
    provider.script("POST", "/v1/chat/completions", {openai_reply(R"([{"label":"A","emoji":"Book","description":"d"}])")});
    job = plan();
    ASSERT_TRUE(name({two()[0]}, job).ok());
    EXPECT_FALSE(status_of(job)) << "completed jobs leave the queue";
    // No provider: the job shows the failure.
    configure(false);
    job = plan();
    auto none = name(two(), job);
    EXPECT_EQ(none.error(), "No active AI provider configured");
    // Unlike a completed or cancelled job, a failed one stays in the snapshot, where its status
    // can still be read.
    EXPECT_EQ(status_of(job), llm_queue::AiJobStatus::Failed);
    // A job cancelled before its activation: no call.
    configure(true);
    job = plan();
    runtime::block_on(llm_queue::cancel_ai_job(commands.app(), job));
    // Counting requests before and after proves that the provider was not contacted; the error
    // text alone would not show that.
    const size_t before = provider.requests().size();
    EXPECT_EQ(name(two(), job).error(), "Planned cluster naming job was cancelled before activation");
    EXPECT_EQ(provider.requests().size(), before);
}

TEST_F(Naming, PromptsAreByteExact) {
    // For an empty list the sum is 2 + 407 - 17 = 392 bytes, so the fixed text around the JSON
    // takes 390. A changed space or line break in the prompt fails here.
    EXPECT_EQ(recommendation::persona_prompt({}).size(), std::string("[]").size() + 407 - 17);
    // The labels appear as JSON indented by two spaces, and the offset fixes the length of the
    // text before them at 108 bytes.
    EXPECT_EQ(recommendation::persona_prompt({"A", "B"}).find("Input:\n[\n  \"A\",\n  \"B\"\n]\n\nConstraints:"), 108u);
    provider.script("POST", "/v1/chat/completions", {openai_reply(R"([{"label":"A","emoji":"Book","description":"d"}])")});
    ASSERT_TRUE(name({{"cluster_0", "h", "x"}}).ok());
    const std::string prompt = json::parse(provider.requests().back().body)["messages"].back()["content"];
    const std::string shown = clustering::clusters_prompt_json({{"cluster_0", "h", "x"}});
    // Taking away the clusters' JSON leaves the fixed text, 898 - 17 = 881 bytes, whatever the
    // length of the cluster used. The prompt is read from the request body, so this measures what
    // was really sent.
    EXPECT_EQ(prompt.size() - shown.size() + 17, 898u);
}

TEST_F(Naming, ThePersonaInTheUsersLanguage) {
    configure(true, "ja");
    provider.script("POST", "/v1/chat/completions",
                    {openai_reply(R"({"persona":"料理好き","tagline":"塩が先。","extra":1})")});
    auto r = runtime::block_on(recommendation::generate_user_persona(commands.app(), {"Cooking", "Chess"}, std::nullopt));
    ASSERT_TRUE(r.ok()) << r.error();
    // Two layers are checked: the outer result tells whether the call failed, the inner optional
    // whether there is a persona. The unknown key "extra" in the reply must not matter.
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->first, "料理好き");
    const json sent = json::parse(provider.requests().back().body);
    const std::string system = sent["messages"][0]["content"];
    // A search backwards from position 0 can match at the start alone, so this tests for a prefix.
    EXPECT_EQ(system.rfind("You are a helpful assistant.", 0), 0u);
    EXPECT_NE(system.find("Japanese"), std::string::npos);
    // A reply without "tagline": no persona.
    provider.script("POST", "/v1/chat/completions",
                    {openai_reply(R"({"persona":"x"})"), openai_reply(R"({"persona":"x"})"), openai_reply(R"({"persona":"x"})")});
    auto missing = runtime::block_on(recommendation::generate_user_persona(commands.app(), {"Cooking"}, std::nullopt));
    ASSERT_TRUE(missing.ok());
    // An unusable reply is reported as a success with no persona, so callers must test the inner
    // optional as well as ok().
    EXPECT_FALSE(*missing);
    // No labels: no call.
    const size_t before = provider.requests().size();
    EXPECT_FALSE(runtime::block_on(recommendation::generate_user_persona(commands.app(), {}, std::nullopt)).value());
    EXPECT_EQ(provider.requests().size(), before);
}

}  // namespace

#include "score_persistence/profile_fixture.h"
#include "score_persistence/scheduler.h"

namespace {

// One signal on a library with a provider: one fresh session, named
// clusters, a persona, rewritten scores.
TEST_F(Naming, OneSessionWithAProviderNamesTheProfile) {
    profile_test::ProfileStateReset reset;
    int64_t id = 1;
    // Creates 12 clips in two groups, ids 1 to 6 for the first topic and 7 to 12 for the second;
    // id advances in the inner loop and is not reset between topics.
    for (size_t topic = 0; topic < 2; ++topic)
        for (int i = 0; i < 6; ++i, ++id) {
            lib.insert_clip(id, "https://c.example/" + std::to_string(id), ", starred_at", ", 10");
            std::vector<float> v = profile_test::axis(topic);
            // Each clip of a topic gets 0.05 in a component of its own, 5 to 10, so the six
            // vectors are close together without being equal.
            v[5 + static_cast<size_t>(i)] = 0.05f;
            profile_test::put_vector(lib, "clip_embeddings", id, v);
        }
    // Both calls go to the same path, so the order of the replies must follow the session: names
    // for the clusters first, then the persona.
    provider.script("POST", "/v1/chat/completions",
                    {openai_reply(R"([{"id":"cluster_0","label":"Topic A","emoji":"Book","description":"A."},)"
                                  R"({"id":"cluster_1","label":"Topic B","emoji":"Cpu","description":"B."}])"),
                     openai_reply(R"({"persona":"A reader of A and B.","tagline":"Both."})")});
    score_persistence::mark_profile_dirty(commands.app());
    const auto epoch = score_persistence::start_recalculation();
    // The epoch identifies the session; without one there is nothing to run, so the test stops
    // here. The guard and the run below must be given the same value.
    ASSERT_TRUE(epoch);
    score_persistence::SessionOutcome o;
    {
        // The inner block ends the guard before the checks begin. Completion is reported with the
        // counts of the outcome, and o is declared outside so that it can still be examined.
        score_persistence::RecalcSessionGuard guard(commands.app(), *epoch);
        o = runtime::block_on(score_persistence::run_recalc_session(commands.app(), lib.state, *epoch));
        guard.complete_fresh(o.updated_clips, o.updated_feeds);
    }
    ASSERT_EQ(o.kind, score_persistence::SessionOutcome::Kind::Fresh) << o.error;
    EXPECT_EQ(o.updated_clips, 12u);
    auto stored = clustering::get_latest_user_signals_cache(*lib.state.lock()).value();
    ASSERT_TRUE(stored);
    // A set is compared because which topic becomes cluster_0 is not part of the promise.
    std::set<std::string> labels;
    for (const auto& c : stored->clusters) labels.insert(c.label);
    EXPECT_EQ(labels, (std::set<std::string>{"Topic A", "Topic B"}));
    EXPECT_EQ(recommendation::format_persona_context(*lib.state.lock()), "\nUser Persona Context:\nA reader of A and B.");
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM clips WHERE interest_score IS NOT NULL"), 12);
    // One usage row for the naming call and one for the persona.
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM ai_usage_logs WHERE operation IN ('cluster_naming', 'persona')"), 2);
    EXPECT_EQ(commands.events("profile-recalc-complete").back()["status"], "fresh");
}

}  // namespace
