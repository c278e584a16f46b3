// The AI automation of clips against a loopback provider speaking the OpenAI
// dialect, through the real AI queue and a real library file: the automatic
// summary step and the manual command end every summary with exactly one
// "clip-summary-generated", never write over a summary the user saved,
// store before the job completes, stop at the time limit with the stalled
// request closed, and the pipeline plans, runs and cancels its jobs.
#include "clips/automation/automation.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "clips/clip_fixture.h"
#include "clips/interest.h"
#include "clips/mod.h"
#include "config/app_config.h"
#include "config/kv_store.h"
#include "llm/fake_provider.h"
#include "llm/gate.h"
#include "llm/structured.h"
#include "llm_queue/llm_queue.h"
#include "score_persistence/profile_fixture.h"
#include "support/feed_server.h"
#include "support/log_capture.h"

namespace {

using nlohmann::json;
using namespace testing_support;
using namespace std::chrono_literals;
using clips::automation::JobSlot;
using llm_queue::AiJobStatus;

// The same key goes into the stored provider settings and into the manual command's arguments, so
// one search string covers whatever either path might print in errors, job rows or logs.
constexpr const char* kKey = "sk-test-secret-key";
const std::string kSummary = "A short summary of the article.";

// The model's answer is itself JSON text holding a "summary" field, so it is dumped to a string
// before being wrapped as a chat reply. A delay keeps the request in flight long enough for a test
// to act during it.
Route summary_reply(const std::string& text = kSummary, std::chrono::milliseconds delay = 0ms) {
    Route r = openai_reply(json{{"summary", text}}.dump());
    r.delay = delay;
    return r;
}

// Polls every 10 ms on the calling thread. The last check after the deadline catches a condition
// that came true during the final sleep, and it also means done() runs at least once even with a
// limit of zero.
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

class Automation : public ::testing::Test {
public:
    // The queue, the gate, the retry sleep, the scorer loader and the summary time limit outlive a
    // single fixture, so each test begins by resetting or replacing what an earlier one may have
    // left. Provider settings and switches are written last and form the default that tests then
    // change.
    Automation() {
        llm_queue::reset_queue_for_tests();
        llm::reset_gate_for_tests();
        // The gate sees a clock 24 hours ahead and its sleep returns at once, so no test spends
        // real time on the gate's pacing.
        llm::set_gate_clock_for_tests({[] { return std::chrono::steady_clock::now() + std::chrono::hours(24); },
                                       [](std::chrono::steady_clock::duration) -> runtime::Task<void> { co_return; }});
        // Retries of failed requests follow each other without a pause, which keeps the error
        // cases quick.
        llm::set_retry_sleep_for_tests([](std::chrono::seconds) -> runtime::Task<void> { co_return; });
        score_persistence::reset_for_tests();
        // The loader reads centroids when it is called and copies score into the scorer it
        // returns, so a test can change either field up to the moment of scoring. With centroids
        // false it reports success with no scorer, which is not the same as a load error. The
        // previous loader is kept for the destructor.
        m_loader = clips::interest::set_scorer_loader([this](clips::db::Connection&)
                                                          -> util::Result<std::optional<clips::interest::ClipScorer>> {
            if (!centroids) return std::optional<clips::interest::ClipScorer>();
            float s = score;
            return std::optional<clips::interest::ClipScorer>([s](std::span<const float>) { return s; });
        });
        use_provider("openai", provider.url("/v1"));
        switches(true, true);
        provider.route("/v1/chat/completions", summary_reply());
    }
    // The installed loader captures this fixture, so it has to be replaced before the members are
    // destroyed. The time limit override is cleared as well, and retries get their real sleep back
    // for the tests that follow.
    ~Automation() override {
        clips::interest::set_scorer_loader(m_loader);
        clips::automation::set_summary_time_limit_for_tests(std::nullopt);
        llm::reset_gate_for_tests();
        llm::set_retry_sleep_for_tests([](std::chrono::seconds s) { return runtime::sleep_for(s); });
    }

    // With active false the provider stays in the list, but the active id names no entry, so the
    // automation finds no active provider while the manual command, which brings its own settings,
    // still works. The ASSERT leaves just this helper, not the calling test.
    void use_provider(const std::string& type, const std::string& endpoint, bool active = true) {
        auto store = config::open_settings_store();
        ASSERT_TRUE(store.ok()) << store.error();
        json p = {{"id", "p1"}, {"name", "P"}, {"type", type}, {"apiFormat", nullptr}, {"endpoint", endpoint},
                  {"apiKey", kKey}, {"model", "gpt-4"}, {"availableModels", nullptr}, {"modelsLastFetched", nullptr},
                  {"createdAt", 1}, {"updatedAt", 2}};
        (*store)->set("llmConfig", nlohmann::ordered_json{{"providers", {p}}, {"activeProviderId", active ? "p1" : "none"}});
    }
    // Starts from a default AppConfig, so each call also puts every other setting back to its
    // default.
    void switches(bool summary, bool perspectives) {
        config::AppConfig cfg;
        cfg.enable_summary_feature = summary;
        cfg.enable_perspectives_feature = perspectives;
        ASSERT_TRUE(config::save_app_config(cfg).ok());
    }
    // A clip titled "Clip {id}" with a feature vector.
    int64_t clip(int64_t id, std::optional<std::string> content = std::string("Some article text."),
                 std::optional<std::string> summary = std::nullopt) {
        lib.insert_clip(id, "https://site.example/" + std::to_string(id));
        // An empty optional is bound as NULL, which lets a test tell a missing text from a blank
        // one. The statement names the summary column even when it writes NULL, so a trigger on
        // that column fires here too.
        EXPECT_TRUE(lib.state.lock()->execute("UPDATE clips SET content = ?1, summary = ?2 WHERE id = ?3", content, summary, id).ok());
        profile_test::put_vector(lib, "clip_embeddings", id, profile_test::axis(0));
        return id;
    }
    // Blocks until the step has ended, so tests that act in the meantime run it on another thread.
    // The empty slot means no job was planned ahead, and the step enqueues its own.
    util::Status auto_step(int64_t id) {
        JobSlot slot;
        return runtime::block_on(clips::automation::generate_summary_if_empty(commands.app(), lib.state, slot, id));
    }
    // Everything about the provider travels in the call itself, so the manual command does not
    // depend on which provider is active in the settings.
    json manual_args(int64_t id) {
        return {{"clipId", id}, {"apiKey", kKey}, {"model", "gpt-4"}, {"endpoint", provider.url("/v1")},
                {"providerType", "openai"}, {"apiFormat", nullptr}};
    }
    json manual(int64_t id) { return commands.call("generate_summary", manual_args(id)); }
    void run_pipeline(int64_t id, bool summary, bool perspectives, bool tagging = false) {
        runtime::block_on(clips::automation::run_auto_ai_pipeline(commands.app(), lib.state, id, summary, perspectives, tagging));
    }

    // The events of the automation, shortened: "clip-summary-generated{id,summary}",
    // "ai-error:auth_failed", ...
    std::vector<std::string> trail() const {
        // Only the listed events are kept and their order is preserved. Others, such as
        // "ai-queue-updated", are dropped, so the expected trails do not depend on how often the
        // queue reports.
        std::vector<std::string> out;
        for (const json& e : commands.all_events()) {
            const std::string name = e.value("event", "");
            const json& p = e["payload"];
            static const std::set<std::string> kept = {"summary-started", "clip-summary-generated", "ai-error",
                                                       "clip-updated", "ai-pipeline-queued", "ai-pipeline-completed"};
            if (!kept.count(name)) continue;
            if (name == "ai-error") {
                out.push_back("ai-error:" + p.value("error_type", ""));
            } else if (name == "clip-summary-generated") {
                // Joins the payload's key names with commas. The json type keeps keys sorted, so a
                // payload with an id and an error reads "{error,id}" whatever order it was built
                // in. The keys tell the three endings apart: stored, failed, or the bare "{id}".
                std::string keys;
                for (auto it = p.begin(); it != p.end(); ++it) keys += (keys.empty() ? "" : ",") + it.key();
                out.push_back(name + "{" + keys + "}");
            } else {
                out.push_back(name);
            }
        }
        return out;
    }
    // A NULL summary comes back as an empty optional, so "no summary" and "empty summary" stay
    // distinct. The clip's row has to exist.
    std::optional<std::string> stored_summary(int64_t id) {
        auto db = lib.state.lock();
        return db->query_scalar<std::optional<std::string>>("SELECT summary FROM clips WHERE id = ?1", id).value();
    }
    std::vector<llm_queue::AiQueueJobSnapshot> jobs() { return llm_queue::current_snapshot(); }
    // The highest sequence is the newest job of that kind, so a loop over several clips reads the
    // job of its current round. COALESCE turns a NULL error message into "" because the result is
    // read as a plain string.
    std::string job_row(const std::string& column, const std::string& kind = "summary") {
        return lib.scalar<std::string>("SELECT COALESCE(" + column + ", '') FROM ai_jobs WHERE kind = '" + kind +
                                       "' ORDER BY sequence DESC LIMIT 1");
    }
    // A job running in the queue, so every other one waits behind it.
    uint64_t hold_queue() {
        // The job is started by hand and stays running until release() completes it. Each test
        // that calls this must release the queue before it waits for work that needs a turn, or
        // that wait does not end.
        llm_queue::AiJobDescriptor d;
        d.kind = llm_queue::AiJobKind::Chat;
        d.priority = llm_queue::AiJobPriority::Interactive;
        uint64_t id = runtime::block_on(llm_queue::enqueue_ai_job(commands.app(), d));
        auto started = runtime::block_on(llm_queue::try_start_job(commands.app(), id, true));
        EXPECT_EQ(started.kind, llm_queue::StartOutcome::Kind::Started);
        return id;
    }
    void release(uint64_t held) { runtime::block_on(llm_queue::complete_job(commands.app(), held)); }
    // Counts queued jobs alone. The held job is running and planned jobs are not yet due, so with
    // the queue held and one summary waiting the result is 1.
    size_t waiting_jobs() {
        size_t n = 0;
        for (const auto& j : jobs())
            if (j.status == AiJobStatus::Queued) ++n;
        return n;
    }
    bool saw(const std::string& entry) const {
        auto t = trail();
        return std::find(t.begin(), t.end(), entry) != t.end();
    }

    // Read by the scorer loader set in the constructor. Tests flip it to stand for a library
    // without centroids.
    bool centroids = true;
    float score = 42.5f;
    // Declaration order matters: the home and proxy guards are built before the server, the
    // library and the commands and outlive them, and commands needs lib.state to exist already.
    ScopedHome home;
    ScopedNoProxy no_proxy;
    FeedServer provider;
    clip_test::Library lib;
    clip_test::Commands commands{lib.state};

private:
    clips::interest::ScorerLoader m_loader;
};

const std::vector<std::string> kStarted = {"summary-started"};

TEST_F(Automation, EndsOfASummaryAsOneTable) {
    struct Case {
        std::string name;
        // An empty function leaves the defaults alone. Otherwise it runs after the clip has been
        // created, so it can change that clip's row as well as the settings or the route.
        std::function<void(Automation&, int64_t)> arrange;
        std::vector<std::string> auto_trail;
        std::string auto_error;  // "" for success; else the start of the error text
        std::vector<std::string> manual_trail;
        std::string manual_error;
    };
    const std::string stored = "clip-summary-generated{id,summary}";
    const std::string failed = "clip-summary-generated{error,id}";
    // The two paths differ in a few rows. A successful automatic run adds "clip-updated" after the
    // stored summary, while the manual one stops at the summary. Without an active provider the
    // automatic run succeeds with just an error event, while the manual one completes. With the
    // feature off or blank content the automatic run is silently fine, while the manual one
    // returns an error.
    const std::vector<Case> cases = {
        {"success", nullptr, {"summary-started", stored, "clip-updated"}, "", {"summary-started", stored}, ""},
        {"no active provider", [](Automation& t, int64_t) { t.use_provider("openai", t.provider.url("/v1"), false); },
         {"ai-error:no_provider"}, "", {"summary-started", stored}, ""},
        {"feature off", [](Automation& t, int64_t) { t.switches(false, true); }, {}, "", {},
         "AI Summary is disabled in settings."},
        {"401", [](Automation& t, int64_t) { t.provider.route("/v1/chat/completions", status_reply(401, R"({"error":"bad key"})")); },
         {"summary-started", "ai-error:auth_failed", failed}, "LLM error: Authentication failed.",
         {"summary-started", "ai-error:auth_failed", failed}, "LLM error: Authentication failed."},
        {"store refused",
         [](Automation& t, int64_t) {
             // The trigger makes any UPDATE that names the summary column fail, so the model's
             // reply arrives normally and the failure happens at the store.
             t.lib.exec("CREATE TRIGGER refuse_summary BEFORE UPDATE OF summary ON clips BEGIN "
                        "SELECT RAISE(ABORT, 'summary store refused'); END");
         },
         {"summary-started", "ai-error:db_error", failed}, "Failed to save summary for clip ",
         {"summary-started", "ai-error:db_error", failed}, "Failed to save summary for clip "},
        {"blank summary counts as none",
         [](Automation& t, int64_t id) { t.lib.exec("UPDATE clips SET summary = '  \n ' WHERE id = " + std::to_string(id)); },
         {"summary-started", stored, "clip-updated"}, "", {"summary-started", stored}, ""},
        {"blank content is no content",
         [](Automation& t, int64_t id) { t.lib.exec("UPDATE clips SET content = ' \t\n' WHERE id = " + std::to_string(id)); },
         {}, "", {}, "content_not_found"},
    };
    // Every run gets a new clip, so the manual round of a case does not meet the summary that its
    // automatic round stored.
    int64_t next = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool is_manual : {false, true}) {
            SCOPED_TRACE(is_manual ? "manual" : "automatic");
            // Undoes what the previous case arranged. The trigger has to go before clip() is
            // called, because clip() itself updates the summary column and would be refused.
            lib.exec("DROP TRIGGER IF EXISTS refuse_summary");
            use_provider("openai", provider.url("/v1"));
            switches(true, true);
            provider.route("/v1/chat/completions", summary_reply());
            const int64_t id = clip(next++);
            if (c.arrange) c.arrange(*this, id);
            // Cleared after arranging, so the trail holds nothing but the events of the run under
            // test.
            commands.clear_events();
            std::string error;
            if (is_manual) {
                json reply = manual(id);
                if (reply.contains("err")) error = reply["err"].get<std::string>();
                else EXPECT_EQ(reply["ok"], kSummary);
            } else {
                util::Status s = auto_step(id);
                if (!s.ok()) error = s.error();
            }
            const std::string& expected_error = is_manual ? c.manual_error : c.auto_error;
            // An expected text is compared as a prefix: rfind with position 0 yields 0 only when
            // the error starts with it. The tail may vary, for example the clip id after "Failed
            // to save summary for clip ".
            if (expected_error.empty()) EXPECT_EQ(error, "");
            else EXPECT_EQ(error.rfind(expected_error, 0), 0u) << error;
            EXPECT_EQ(trail(), is_manual ? c.manual_trail : c.auto_trail);
            for (const json& e : commands.events("ai-error")) {
                EXPECT_EQ(e["clip_id"], id);
                EXPECT_EQ(e["operation"], is_manual ? "summary" : "auto_summary");
                // Only the provider-less skip has no status.
                EXPECT_EQ(e.contains("status_code"), e["error_type"] != "no_provider");
                if (e["error_type"] == "auth_failed") {
                    EXPECT_EQ(e["status_code"], 401);
                }
            }
            if (c.name == "success" && !is_manual) {
                auto updated = commands.events("clip-updated");
                ASSERT_EQ(updated.size(), 1u);
                // The whole payload is compared, so an added or missing field fails too. The 42.5
                // is the fixture's score passed through the replaced scorer, and the three unset
                // timestamps must be present as null.
                EXPECT_EQ(updated[0], (json{{"id", id}, {"interestScore", 42.5}, {"starredAt", nullptr},
                                            {"readLaterAt", nullptr}, {"archivedAt", nullptr}}));
            }
            if (c.name == "success" || c.name == "blank summary counts as none") {
                EXPECT_EQ(stored_summary(id), kSummary);
                EXPECT_EQ(job_row("status"), "completed");
            }
            if (c.name == "store refused") {
                // The reply had arrived by then, so a failed job here shows that the store is
                // attempted before the job is completed. With the reverse order the row would read
                // "completed".
                EXPECT_EQ(job_row("status"), "failed");
            }
            // Taking the mark succeeds only if the run gave it back, on error paths as well. A
            // mark left behind would have later summaries of this clip refused as already in
            // progress.
            EXPECT_FALSE(clips::mark_summary_start(id) == false) << "the in-progress mark was left";
            // Gives back the mark that the check above has just taken.
            clips::mark_summary_end(id);
        }
    }
}

TEST_F(Automation, ASecondSummaryOfAClipWaitingInTheQueueIsRefused) {
    const int64_t id = clip(1);
    const uint64_t held = hold_queue();
    auto background = std::async(std::launch::async, [&] { return auto_step(id); });
    // Once its job is counted as queued, the background run is known to hold the clip, so the
    // calls below cannot overtake it.
    ASSERT_TRUE(wait_until([&] { return waiting_jobs() == 1; }));
    // The waiting automatic run holds the clip: a manual request and a
    // further automatic one are turned away at once.
    EXPECT_EQ(manual(id), (json{{"err", "already_in_progress"}}));
    // The automatic path treats a busy clip as nothing to do and reports success, where the manual
    // path returns an error for the user. The count below stays at 1 because neither attempt
    // enqueued a job.
    EXPECT_TRUE(auto_step(id).ok());
    EXPECT_EQ(waiting_jobs(), 1u);
    release(held);
    EXPECT_TRUE(background.get().ok());
    EXPECT_EQ(trail(), (std::vector<std::string>{"summary-started", "clip-summary-generated{id,summary}", "clip-updated"}));
    EXPECT_EQ(provider.hits("/v1/chat/completions"), 1u);
}

TEST_F(Automation, AClipDeletedWhileItsJobWaitsEndsWithTheBareEvent) {
    for (bool is_manual : {false, true}) {
        SCOPED_TRACE(is_manual ? "manual" : "automatic");
        commands.clear_events();
        const int64_t id = clip(is_manual ? 2 : 1);
        const uint64_t held = hold_queue();
        auto run = std::async(std::launch::async, [&]() -> json {
            if (is_manual) return manual(id);
            util::Status s = auto_step(id);
            return s.ok() ? json{{"ok", nullptr}} : json{{"err", s.error()}};
        });
        ASSERT_TRUE(wait_until([&] { return waiting_jobs() == 1; }));
        EXPECT_EQ(commands.call("delete_clip", {{"clipId", id}}), (json{{"ok", nullptr}}));
        // The run returns while the queue is still held, so it is the deletion that ends the wait
        // and not the job's turn. Moving release() above this line would no longer show that.
        EXPECT_EQ(run.get(), (json{{"ok", nullptr}}));
        release(held);
        // A vanished clip is no failure: the summary that was announced is closed by an event
        // carrying just the id, without a summary, an error or an "ai-error" before it.
        EXPECT_EQ(trail(), (std::vector<std::string>{"summary-started", "clip-summary-generated{id}"}));
        EXPECT_EQ(job_row("status"), "cancelled");
    }
    EXPECT_EQ(provider.hits("/v1/chat/completions"), 0u);
}

TEST_F(Automation, AClipDeletedDuringPartTwoOfFourSendsNoThirdRequest) {
    std::string article;
    // Each paragraph is a little over 900 characters: 916 for a one-digit number, 917 for two
    // digits. The loop stops after 62 of them, at 56844 characters. The blank lines between them
    // offer places to split.
    for (int i = 0; article.size() < 56000; ++i)
        article += "Paragraph " + std::to_string(i) + ": " + std::string(900, 'a' + i % 26) + ".\n\n";
    const int64_t id = clip(1, article);
    llm::LlmProvider p;
    p.type = "openai";
    p.model = "gpt-4";
    auto budget = std::get<clips::summary_pipeline::SummaryModelBudget>(clips::summary_pipeline::summary_model_budget(p));
    auto plan = clips::summary_pipeline::plan_summary_input(article, clips::summary_pipeline::available_tokens(budget) - 600, 4);
    // Checks the fixture rather than the automation. If the budget or the splitting changes so
    // that the text no longer gives four parts, the test stops here instead of passing for the
    // wrong reason.
    ASSERT_EQ(std::get<clips::summary_pipeline::SummaryInputPlan>(plan).ranges.size(), 4u) << "the fixture needs four parts";

    Route evidence = openai_reply(R"({"claims":["a claim"],"facts":["a fact"],"caveats":[]})");
    Route slow = evidence;
    slow.delay = 700ms;
    // A full run would use five replies, one for each part and a last one for the summary built
    // from them. The second is slow so that the deletion can be recorded while its request is in
    // flight.
    provider.script("POST", "/v1/chat/completions", {evidence, slow, evidence, evidence, summary_reply()});
    auto run = std::async(std::launch::async, [&] { return auto_step(id); });
    ASSERT_TRUE(wait_until([&] { return provider.hits("/v1/chat/completions") == 2; }));
    // The clip's row stays in place and only a pending deletion is recorded, with an expiry far
    // ahead. The run must treat that as deleted and stop before part three.
    lib.exec("INSERT INTO pending_clip_deletions (clip_id, requested_at, expires_at) VALUES (1, 1, 99999999999)");
    EXPECT_TRUE(run.get().ok());
    EXPECT_EQ(provider.hits("/v1/chat/completions"), 2u);
    EXPECT_EQ(trail(), (std::vector<std::string>{"summary-started", "clip-summary-generated{id}"}));
    // A job cancelled while waiting ends as "cancelled". This one was already running, so it ends
    // as "failed" with the reason in its message, although the step itself reports success.
    EXPECT_EQ(job_row("status"), "failed");
    EXPECT_NE(job_row("error_message").find("clip_cancelled"), std::string::npos);
}

TEST_F(Automation, AStallPastTheLimitTimesOutAndItsRequestIsClosedBeforeTheNext) {
    clips::automation::set_summary_time_limit_for_tests(400ms);
    Route stall = openai_reply("{");
    // The reply trickles on every 50 ms without end, so the connection is never silent for long. A
    // timeout on idle time would not trigger; the limit on the whole summary has to.
    stall.endless = true;
    stall.drip_every = 50ms;
    provider.script("POST", "/v1/chat/completions", {stall, summary_reply()});
    clip(1);
    clip(2);
    const auto start = std::chrono::steady_clock::now();
    util::Status first = auto_step(1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The message names 180 seconds although the test runs with 400 ms: the override changes the
    // limit but not the text.
    EXPECT_EQ(first.error(), "LLM error: Summary generation exceeded its 180 second time limit.");
    EXPECT_EQ(trail(), (std::vector<std::string>{"summary-started", "ai-error:summary_timeout", "clip-summary-generated{error,id}"}));
    EXPECT_NE(job_row("error_message").find("summary_timeout"), std::string::npos);

    EXPECT_TRUE(auto_step(2).ok());
    EXPECT_EQ(stored_summary(2), kSummary);
    auto sent = provider.requests();
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_TRUE(sent[0].ended.has_value()) << "the stalled request is still open";
    // The next request may arrive only after the stalled one was closed. Returning the timeout
    // error while the old request lingered would leave two open at the provider.
    EXPECT_LE(*sent[0].ended, sent[1].at);
}

TEST_F(Automation, ASummaryTheUserSavesMeanwhileIsKeptByTheAutomaticRunOnly) {
    const int64_t id = clip(1);
    provider.route("/v1/chat/completions", summary_reply(kSummary, 600ms));
    LogCapture logs;
    auto run = std::async(std::launch::async, [&] { return auto_step(id); });
    // Waiting for the request to arrive puts the user's save after the run's first look for an
    // existing summary, so it is the second check, just before storing, that protects the text.
    ASSERT_TRUE(wait_until([&] { return provider.hits("/v1/chat/completions") == 1; }));
    EXPECT_EQ(commands.call("save_clip_summary", {{"clipId", id}, {"summary", "Mine."}}), (json{{"ok", nullptr}}));
    EXPECT_TRUE(run.get().ok());
    EXPECT_EQ(stored_summary(id), "Mine.");
    EXPECT_EQ(logs.matching("Skipping auto-summary save: summary already exists").size(), 1u);
    EXPECT_EQ(trail(), (std::vector<std::string>{"summary-started", "clip-summary-generated{id}"}));
    // The job did its work even though the result was discarded, so it counts as completed. The
    // event carries no summary, since the generated text was not stored.
    EXPECT_EQ(job_row("status"), "completed");

    // An explicit request is allowed to replace the user's text: "Mine." gives way to the
    // generated summary.
    EXPECT_EQ(manual(id), (json{{"ok", kSummary}}));
    EXPECT_EQ(stored_summary(id), kSummary);
}

TEST_F(Automation, RescoringReadsOnlyAUsableFeatureVector) {
    struct Case {
        std::string name;
        std::function<void(Automation&, int64_t)> arrange;
        bool updated;
        // The warning tells that the clip's own vector was unusable, not that a feed item's was
        // found. It is therefore expected in the rows that end without a score as well.
        bool fallback_warning;
    };
    const std::vector<Case> cases = {
        {"feature vector", nullptr, true, false},
        {"vector of another model, feed item's used",
         [](Automation& t, int64_t id) {
             t.lib.exec("DELETE FROM clip_embeddings WHERE clip_id = " + std::to_string(id));
             profile_test::put_vector(t.lib, "clip_embeddings", id, profile_test::axis(0), "other-model");
             t.lib.insert_feed_item(id, "https://feed.example/" + std::to_string(id), std::to_string(id));
             // This vector belongs to the usual model, unlike the clip's, so the score can be
             // computed from it after the warning.
             profile_test::put_vector(t.lib, "feed_item_embeddings", id, profile_test::axis(1));
         },
         true, true},
        {"383 floats, no feed item",
         [](Automation& t, int64_t id) {
             profile_test::put_vector(t.lib, "clip_embeddings", id, std::vector<float>(383, 0.5f));
         },
         false, true},
        {"no vector at all",
         [](Automation& t, int64_t id) { t.lib.exec("DELETE FROM clip_embeddings WHERE clip_id = " + std::to_string(id)); },
         false, true},
        {"no centroids", [](Automation& t, int64_t) { t.centroids = false; }, false, false},
        {"score not finite", [](Automation& t, int64_t) { t.score = std::nanf(""); }, false, false},
    };
    int64_t next = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last two cases change these fields, so both are restored before every round.
        centroids = true;
        score = 42.5f;
        const int64_t id = clip(next++);
        if (c.arrange) c.arrange(*this, id);
        commands.clear_events();
        LogCapture logs;
        util::Status s = runtime::block_on(clips::automation::recalculate_and_emit_score(commands.app(), lib.state, id));
        EXPECT_EQ(s.ok(), c.updated) << (s.ok() ? "" : s.error());
        EXPECT_EQ(commands.events("clip-updated").size(), c.updated ? 1u : 0u);
        // A run that fails leaves the score of the new clip NULL and emits no update. That
        // includes the case where the scorer yields NaN, which must not reach the library.
        EXPECT_EQ(lib.scalar<std::optional<double>>("SELECT interest_score FROM clips WHERE id = ?1", id),
                  c.updated ? std::optional<double>(42.5) : std::nullopt);
        EXPECT_EQ(logs.matching("falling back to feed embedding").size(), c.fallback_warning ? 1u : 0u);
    }
}

TEST_F(Automation, AKeyNeverShowsInErrorsJobsOrLogs) {
    int closed_port;
    {
        // The server exists just long enough to be given a port. Once it is gone nothing listens
        // there, so the connection is refused quickly and without outside traffic.
        FeedServer gone;
        closed_port = gone.port();
    }
    // The key sits in the address as well as in the key field, so an error that quotes the address
    // it failed to reach would expose it unless it is removed first.
    use_provider("gemini", "http://127.0.0.1:" + std::to_string(closed_port) + "/?key=" + std::string(kKey));
    const int64_t id = clip(1);
    LogCapture logs;
    util::Status s = auto_step(id);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().find(kKey), std::string::npos) << s.error();
    auto errors = commands.events("ai-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["error_type"], "connection_failed");
    EXPECT_EQ(errors[0].dump().find(kKey), std::string::npos) << errors[0].dump();
    EXPECT_EQ(job_row("status"), "failed");
    EXPECT_EQ(job_row("error_message").find(kKey), std::string::npos) << job_row("error_message");
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

TEST_F(Automation, TheManualEndpointNeverBorrowsAnotherKindsAddress) {
    llm::LlmProvider active;
    active.type = "anthropic";
    active.endpoint = "https://proxy.example/anthropic";
    // For the custom type a matching type is not enough, so this one also sets the API format,
    // which the rows below vary.
    llm::LlmProvider custom = active;
    custom.type = "custom";
    custom.api_format = "openai";
    custom.endpoint = "http://127.0.0.1:8080/v1";
    struct Case {
        std::optional<std::string> endpoint;
        std::string type;
        std::optional<std::string> format;
        std::optional<llm::LlmProvider> active;
        std::string expected;
    };
    // A given address wins and is passed on unchanged, padding included, while a blank one counts
    // as missing. The active provider's address is used if its type matches, and for "custom" its
    // format too. Otherwise the default applies: asked for "openai" with "anthropic" active, the
    // result is OpenAI's public address and not the proxy.
    const std::vector<Case> cases = {
        {"https://given.example/v1", "openai", std::nullopt, active, "https://given.example/v1"},
        {"  https://padded.example/v1 ", "openai", std::nullopt, active, "  https://padded.example/v1 "},
        {"   ", "anthropic", std::nullopt, active, "https://proxy.example/anthropic"},
        {std::nullopt, "anthropic", std::nullopt, active, "https://proxy.example/anthropic"},
        {std::nullopt, "openai", std::nullopt, active, "https://api.openai.com/v1"},
        {std::nullopt, "gemini", std::nullopt, active, "https://generativelanguage.googleapis.com"},
        {std::nullopt, "custom", std::string("openai"), custom, "http://127.0.0.1:8080/v1"},
        {std::nullopt, "custom", std::string("anthropic"), custom, "https://api.openai.com/v1"},
        {std::nullopt, "anthropic", std::nullopt, std::nullopt, "https://api.anthropic.com/v1"},
        {std::nullopt, "foundation", std::nullopt, std::nullopt, "http://127.0.0.1:9999/v1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clips::automation::resolve_summary_endpoint(c.endpoint, c.type, c.format, c.active), c.expected)
            << c.type << " " << c.endpoint.value_or("(none)");
}

TEST_F(Automation, ThePlanFollowsTheSwitchesAndWhatTheClipHas) {
    struct Case {
        std::string name;
        bool summary, perspectives;
        std::optional<std::string> content, stored_summary;
        bool has_perspectives;
        // Kind, status and order are all compared. The summary is queued straight away, whereas
        // perspectives is merely planned, even when it is the single job.
        std::vector<std::pair<llm_queue::AiJobKind, AiJobStatus>> planned;
    };
    using K = llm_queue::AiJobKind;
    const std::vector<Case> cases = {
        {"both", true, true, "Text.", std::nullopt, false, {{K::Summary, AiJobStatus::Queued}, {K::Perspectives, AiJobStatus::Planned}}},
        {"summary there", true, true, "Text.", "Done.", false, {{K::Perspectives, AiJobStatus::Planned}}},
        {"blank summary", true, false, "Text.", "  ", false, {{K::Summary, AiJobStatus::Queued}}},
        {"both there", true, true, "Text.", "Done.", true, {}},
        {"perspectives off", true, false, "Text.", std::nullopt, false, {{K::Summary, AiJobStatus::Queued}}},
        {"null content", true, true, std::nullopt, std::nullopt, false, {}},
        {"blank content", true, true, " \n\t", std::nullopt, false, {}},
    };
    int64_t next = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the queue so that the snapshot below holds the jobs of this case alone.
        llm_queue::reset_queue_for_tests();
        const int64_t id = clip(next++, c.content, c.stored_summary);
        if (c.has_perspectives)
            lib.exec("INSERT INTO article_perspectives (clip_id, label, emoji, content, created_at) VALUES (" +
                     std::to_string(id) + ", 'L', 'E', 'C', 1)");
        auto plan = runtime::block_on(
            clips::automation::plan_auto_ai_jobs(commands.app(), lib.state, id, c.summary, c.perspectives, true));
        // Tagging is asked for in every case, yet it never gets a job.
        EXPECT_FALSE(plan.tagging.has_value());
        std::vector<std::pair<K, AiJobStatus>> got;
        for (const auto& j : jobs()) {
            got.emplace_back(j.kind, j.status);
            EXPECT_EQ(j.clip_id, id);
            EXPECT_EQ(j.title, "Clip " + std::to_string(id));
        }
        EXPECT_EQ(got, c.planned);
    }
    // Nothing planned: no event at all, no request.
    commands.clear_events();
    // Clip 6 is the row with NULL content, and no clip 99 was created. Both have nothing to plan,
    // so even the queued and completed events stay away.
    run_pipeline(6, true, true, true);
    run_pipeline(99, true, true, true);
    EXPECT_EQ(trail(), std::vector<std::string>{});
    EXPECT_EQ(provider.hits("/v1/chat/completions"), 0u);
}

TEST_F(Automation, StepsThatSkipHaveTheirJobsCancelledAndTaggingIsPaused) {
    use_provider("openai", provider.url("/v1"), false);
    const int64_t id = clip(1);
    LogCapture logs;
    run_pipeline(id, true, true, true);
    EXPECT_EQ(trail(), (std::vector<std::string>{"ai-pipeline-queued", "ai-error:no_provider", "ai-pipeline-completed"}));
    // The snapshot no longer lists the jobs, but their rows remain in the table. There are two,
    // for summary and perspectives, both cancelled. Tagging adds none, and the missing provider is
    // reported once for the whole pipeline.
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM ai_jobs WHERE status <> 'cancelled'"), 0);
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM ai_jobs"), 2);
    EXPECT_EQ(logs.matching("Auto-tagging skipped or failed (pipeline)").size(), 1u);
    EXPECT_EQ(commands.events("ai-pipeline-queued")[0], (json{{"id", id}, {"title", "Clip 1"}}));

    // An arbitrary job id. It must come back unchanged, which shows that the paused step returns
    // without using or clearing the caller's slot.
    JobSlot slot = 77;
    util::Status tagged = runtime::block_on(clips::automation::generate_tags_for_untagged_clip(commands.app(), lib.state, slot, id));
    EXPECT_EQ(tagged.error(), "Skipping auto-tagging: feature paused until tag quality is redesigned");
    EXPECT_EQ(slot, JobSlot(77));
}

TEST_F(Automation, AFreshSummaryJobNeverWaitsBehindItsOwnPipelinesPerspectivesJob) {
    // Planned with a summary in place, the summary step finds it gone and
    // enqueues afresh; the planned perspectives job is no pick meanwhile.
    const int64_t id = clip(1, std::string("Text."), std::string("Old."));
    // The event falls between planning and the first step. Removing the summary there leaves a
    // plan with perspectives alone and a clip that needs a summary after all.
    commands.on_event([this, id](const json& e) {
        if (e["event"] == "ai-pipeline-queued") lib.exec("UPDATE clips SET summary = NULL WHERE id = " + std::to_string(id));
    });
    auto run = std::async(std::launch::async, [&] { run_pipeline(id, true, true); });
    // If the new summary job had to wait for the planned perspectives job, and that one for the
    // summary step before it, neither would move. The bounded wait turns such a deadlock into a
    // failure message.
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready) << "the pipeline is stuck";
    commands.on_event(nullptr);
    EXPECT_EQ(stored_summary(id), kSummary);
    EXPECT_EQ(trail().back(), "ai-pipeline-completed");
    for (const auto& j : jobs()) EXPECT_FALSE(j.status == AiJobStatus::Planned || j.status == AiJobStatus::Queued);
}

TEST_F(Automation, AFailedProbeEndsThePipelineWithOneDatabaseError) {
    const int64_t id = clip(1);
    commands.on_event([this](const json& e) {
        // With the table renamed after planning, every query on clips fails, so the pipeline's own
        // look at the clip breaks before a step has begun.
        if (e["event"] == "ai-pipeline-queued") lib.exec("ALTER TABLE clips RENAME TO clips_hidden");
    });
    run_pipeline(id, true, true);
    commands.on_event(nullptr);
    // The name is put back so that the library is whole again for whatever still uses it.
    lib.exec("ALTER TABLE clips_hidden RENAME TO clips");
    EXPECT_EQ(trail(), (std::vector<std::string>{"ai-pipeline-queued", "ai-error:db_error", "ai-pipeline-completed"}));
    json error = commands.events("ai-error").at(0);
    // The error belongs to the pipeline and not to a step. It has no status code because no HTTP
    // reply was involved, and the planned jobs are gone afterwards.
    EXPECT_EQ(error["operation"], "auto_ai_pipeline");
    EXPECT_FALSE(error.contains("status_code"));
    EXPECT_NE(error["message"].get<std::string>().find("no such table"), std::string::npos) << error;
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(provider.hits("/v1/chat/completions"), 0u);
}

TEST_F(Automation, AClipDeletedBeforePerspectivesEndsThePipelineQuietly) {
    const int64_t id = clip(1);
    commands.on_event([this, id](const json& e) {
        // The row is removed directly, without the delete command, so nothing cancels the jobs
        // from outside. The pipeline has to notice the missing clip itself and clear its planned
        // job.
        if (e["event"] == "ai-pipeline-queued") lib.exec("DELETE FROM clips WHERE id = " + std::to_string(id));
    });
    LogCapture logs;
    run_pipeline(id, false, true);
    commands.on_event(nullptr);
    EXPECT_EQ(trail(), (std::vector<std::string>{"ai-pipeline-queued", "ai-pipeline-completed"}));
    EXPECT_EQ(logs.matching("AI pipeline aborted: clip deleted before perspectives").size(), 1u);
    EXPECT_TRUE(jobs().empty());
}

TEST_F(Automation, FiveClipsSavedInARowAreSummarisedOneRequestAtATime) {
    // The delay makes overlapping requests visible: with instant replies, max_in_flight could stay
    // at 1 even if the pipelines ran side by side.
    provider.route("/v1/chat/completions", summary_reply(kSummary, 80ms));
    switches(true, false);
    for (int64_t id = 1; id <= 5; ++id) {
        clip(id);
        // Returns without waiting for the pipeline, so all five are under way together and it is
        // the queue that puts their requests in line.
        clips::automation::spawn_auto_ai_pipeline(commands.app(), lib.state, id, true, false);
    }
    ASSERT_TRUE(wait_until([&] { return commands.events("ai-pipeline-completed").size() == 5; }, 30s));
    EXPECT_EQ(provider.max_in_flight(), 1);
    EXPECT_EQ(provider.hits("/v1/chat/completions"), 5u);
    for (int64_t id = 1; id <= 5; ++id) {
        SCOPED_TRACE(id);
        std::vector<std::string> mine;
        for (const json& e : commands.all_events()) {
            const json& p = e["payload"];
            // Leaves queue reports out, so each clip's list holds just its own steps. An event
            // without an id falls back to -1, which matches none of the clips 1 to 5. Order is
            // checked within a clip, not between clips.
            if (e["event"] == "ai-queue-updated") continue;
            if (p.value("id", int64_t{-1}) == id) mine.push_back(e["event"].get<std::string>());
        }
        EXPECT_EQ(mine, (std::vector<std::string>{"ai-pipeline-queued", "summary-started", "clip-summary-generated",
                                                  "clip-updated", "ai-pipeline-completed"}));
        EXPECT_EQ(stored_summary(id), kSummary);
    }
}

TEST_F(Automation, RequestsFollowPriorityAndTheReadersFocus) {
    for (int64_t id = 1; id <= 4; ++id) clip(id);
    // While the queue is held none of the four summaries can start, so the choice is made with all
    // of them waiting.
    const uint64_t held = hold_queue();
    std::vector<std::future<util::Status>> background;
    for (int64_t id = 1; id <= 3; ++id) {
        background.push_back(std::async(std::launch::async, [this, id] { return auto_step(id); }));
        // Threads may start in any order. Waiting for each job to be counted before launching the
        // next fixes the arrival order as 1, 2, 3.
        ASSERT_TRUE(wait_until([&] { return waiting_jobs() == static_cast<size_t>(id); }));
    }
    auto asked = std::async(std::launch::async, [this] { return manual(4); });
    ASSERT_TRUE(wait_until([&] { return waiting_jobs() == 4; }));
    EXPECT_EQ(commands.call("set_ai_queue_focus_clip", {{"clipId", 2}, {"focusSequence", 1}})["ok"], nullptr);
    release(held);
    EXPECT_EQ(asked.get(), (json{{"ok", kSummary}}));
    for (auto& b : background) EXPECT_TRUE(b.get().ok());
    std::vector<std::string> order;
    for (const auto& r : provider.requests()) {
        auto at = r.body.find("Title: Clip ");
        ASSERT_NE(at, std::string::npos);
        // The searched text is 12 characters long, so the character after it is the clip's number.
        // This works because the ids here have one digit.
        order.push_back(r.body.substr(at + 12, 1));
    }
    // Clip 4 arrived last but was asked for by the user, so it goes first. Clip 2 follows because
    // the reader is on it, and 1 and 3 keep their order of arrival.
    EXPECT_EQ(order, (std::vector<std::string>{"4", "2", "1", "3"}));
}

}  // namespace
