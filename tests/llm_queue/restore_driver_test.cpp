// Interrupted AI work across a restart, through farrowlune-driver: a saved
// clip's summary request is held by the provider when the process is killed
// (or quits); the next start finishes it exactly once, and a job the user
// asks for at once gets a fresh id whose row is written.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "clustering/cache.h"
#include "config/app_config.h"
#include "config/kv_store.h"
#include "embeddings/fixture.h"
#include "llm/fake_provider.h"
#include "rss/feed_library.h"
#include "support/feed_server.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
using testing_support::call;
using namespace std::chrono_literals;
using testing_support::Route;

// Runs one statement on the library file from outside the application.
std::string sql(const std::filesystem::path& db, const std::string& statement) {
    // Each call opens and closes its own handle, so nothing stays open on the library file between
    // checks or when a driver process starts.
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    std::string out;
    char* err = nullptr;
    sqlite3_exec(
        h, statement.c_str(),
        [](void* o, int n, char** values, char**) {
            auto* s = static_cast<std::string*>(o);
            // Columns are joined with "|", rows with a line break, and NULL becomes empty text.
            // Two one-column rows a and b give "a\nb", which is how the cancelled reasons of two
            // jobs are compared in one string below.
            for (int i = 0; i < n; ++i) *s += std::string(i ? "|" : (s->empty() ? "" : "\n")) + (values[i] ? values[i] : "");
            return 0;
        },
        &out, &err);
    EXPECT_EQ(err, nullptr) << (err ? err : "") << " in " << statement;
    sqlite3_free(err);
    sqlite3_close(h);
    return out;
}

// Counts requests by the title line in their body. Both clips use the same provider route, so a
// plain hit count could not tell a repeated request for clip 1 from the one for clip 2.
size_t requests_for(const testing_support::FeedServer& provider, const std::string& title) {
    size_t n = 0;
    for (const auto& r : provider.requests())
        if (r.body.find("Title: " + title) != std::string::npos) ++n;
    return n;
}

// The parameter is true when the first process is killed and false when it ends because its input
// closes.
class Restart : public ::testing::TestWithParam<bool> {};

// The first run leaves a job marked running, the test then edits the file while no process has it
// open, and the second run must restore that job and take a new one. The steps depend on each
// other, which is why counts and ids are read between the two runs.
TEST_P(Restart, InterruptedWorkIsFinishedOnceAfterTheNextStart) {
    const bool crash = GetParam();
    testing_support::ScopedNoProxy no_proxy;
    testing_support::ScopedHome home;
    testing_support::TempDir models;
    embeddings_fixture::install(models.path());
    testing_support::FeedServer provider;
    Route held = testing_support::openai_reply(json{{"summary", "Never sent."}}.dump());
    // The long delay keeps the answer outstanding, so the first process ends while its job is
    // still in work.
    held.delay = 30s;
    provider.route("/v1/chat/completions", held);

    const auto db = home.data_dir() / "farrowlune.db";
    int64_t item = 0;
    {
        // The block closes this library before the driver process opens the same file.
        feed_library::Library lib(db);
        item = lib.item({.feed_id = lib.feed("Source"), .title = "First story", .published_at = 99});
    }
    config::AppConfig cfg;
    cfg.enable_perspectives_feature = false;
    // An hour of debounce keeps profile recalculation out of this short run, where an extra job
    // would upset the exact counts below.
    cfg.profile_recalc_debounce_secs = 3600;
    cfg.profile_recalc_max_wait_secs = 3600;
    ASSERT_TRUE(config::save_app_config(cfg).ok());
    auto store = config::open_settings_store();
    ASSERT_TRUE(store.ok());
    json p = {{"id", "p1"}, {"name", "P"}, {"type", "openai"}, {"apiFormat", nullptr}, {"endpoint", provider.url("/v1")},
              {"apiKey", nullptr}, {"model", "gpt-4"}, {"availableModels", nullptr}, {"modelsLastFetched", nullptr},
              {"createdAt", 1}, {"updatedAt", 2}};
    (*store)->set("llmConfig", nlohmann::ordered_json{{"providers", {p}}, {"activeProviderId", "p1"}});
    ASSERT_TRUE((*store)->save().ok());
    auto env = home.env();
    env["HF_HOME"] = models.path().string();

    // The first run ends while the provider holds the request.
    auto request_held = [&](const testing_support::ProcessResult&) { return provider.hits("/v1/chat/completions") >= 1; };
    // A crash run never closes the input and is ended by the last predicate. A quit run closes the
    // input through the fourth argument and has an empty last one. Both wait for the same moment,
    // the first hit on the provider.
    auto first = testing_support::run_driver(
        {call("save_feed_item_as_clip", {{"args", {item, false, true, "A first article body.", nullptr, nullptr, nullptr, nullptr}}}),
         call("set_ai_queue_focus_clip", {{"clipId", 1}, {"focusSequence", 1}})},
        env, {}, crash ? [](const testing_support::ProcessResult&) { return false; } : testing_support::InputCloser(request_held),
        crash ? testing_support::InputCloser(request_held) : testing_support::InputCloser());
    ASSERT_EQ(requests_for(provider, "First story"), 1u) << first.err;
    EXPECT_EQ(first.out.find("\"ai-error\""), std::string::npos) << first.out;
    // The id is kept to prove that the second run finishes this very row and does not add another
    // for clip 1. The row still says running in both variants, so quitting does not tidy it up
    // either.
    const std::string old_id = sql(db, "SELECT id FROM ai_jobs WHERE clip_id = 1");
    EXPECT_EQ(sql(db, "SELECT status FROM ai_jobs WHERE id = '" + old_id + "'"), "running");

    // Rows the next start cannot replay, and a second clip to ask for.
    sql(db, "INSERT INTO ai_jobs (id, kind, priority, status, created_at, sequence) VALUES "
            "('90', 'chat', 'interactive', 'queued', 1, 90), ('91', 'persona', 'analysis', 'queued', 1, 91)");
    // The clip is written straight to the table, so no save command runs for it and its job comes
    // from the explicit request in the second run.
    sql(db, "INSERT INTO clips (id, url, title, content, created_at, updated_at) VALUES "
            "(2, 'https://site.example/2', 'Second story', 'A second article body.', 1, 1)");
    sql(db, "UPDATE ai_jobs SET detail = 'Learning preferences' WHERE id = '91'");
    provider.route("/v1/chat/completions", testing_support::openai_reply(json{{"summary", "Done at last."}}.dump()));
    // The server still remembers the first run's request, so the later check subtracts this count.
    const size_t before = requests_for(provider, "First story");

    auto second = testing_support::run_driver(
        {call("get_ai_queue_snapshot"), call("set_ai_queue_focus_clip", {{"clipId", 1}, {"focusSequence", 1}}),
         call("generate_summary", {{"clipId", 2}, {"apiKey", nullptr}, {"model", "gpt-4"}, {"endpoint", nullptr},
                                   {"providerType", "openai"}, {"apiFormat", nullptr}})},
        env, {}, [](const testing_support::ProcessResult& so_far) {
            // Input stays open until both the reply for clip 2 and the output for clip 1 have
            // appeared, in whichever order they come. Closing it sooner could end the process with
            // work still waiting, as the quit variant does on purpose.
            return so_far.out.find("\"Done at last.\"}") != std::string::npos &&
                   so_far.out.find("{\"ok\":\"Done at last.\"}") != std::string::npos &&
                   so_far.out.find("{\"id\":1,\"summary\"") != std::string::npos;
        });
    auto replies = second.replies();
    ASSERT_EQ(replies.size(), 3u) << second.err;
    // The first answer already shows the restored job, and only it.
    json shown = replies[0]["ok"]["jobs"];
    // One job means that rows 90 and 91 were already cancelled when the first command was
    // answered.
    ASSERT_EQ(shown.size(), 1u) << shown;
    EXPECT_EQ(shown[0]["id"], old_id);
    EXPECT_EQ(shown[0]["status"], "queued");
    EXPECT_EQ(replies[2], (json{{"ok", "Done at last."}}));

    EXPECT_EQ(requests_for(provider, "First story") - before, 1u);
    EXPECT_EQ(sql(db, "SELECT summary FROM clips WHERE id = 1"), "Done at last.");
    // Claimed again after the restart (a claim lost to a start race also
    // counts an attempt).
    EXPECT_EQ(sql(db, "SELECT status FROM ai_jobs WHERE id = '" + old_id + "'"), "completed");
    // The first run's claim counted one attempt and the claim after the restart makes it two.
    EXPECT_GE(std::stoi(sql(db, "SELECT attempts FROM ai_jobs WHERE id = '" + old_id + "'")), 2);
    const std::string new_id = sql(db, "SELECT id FROM ai_jobs WHERE clip_id = 2");
    ASSERT_FALSE(new_id.empty()) << "the new job's row was not written";
    // Row 91 holds the highest id in the table, so a new job must start at 92 or above. A lower id
    // could clash with an existing row and its insert would be lost.
    EXPECT_GT(std::stoull(new_id), 91u);
    EXPECT_EQ(sql(db, "SELECT cancelled_reason FROM ai_jobs WHERE id IN ('90', '91') ORDER BY id"),
              "unreplayable_on_startup\nunreplayable_on_startup");
    EXPECT_EQ(second.out.find("\"ai-error\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(CrashAndQuit, Restart, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("AfterSigkill") : std::string("AfterQuit"); });

}  // namespace
