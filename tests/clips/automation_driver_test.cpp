// The road of a saved article through farrowlune-driver: a feed item saved
// as a clip is summarised by a loopback provider in the background,
// rescored against the stored profile and given its perspectives; the
// manual command answers with the summary it stored.
#include <gtest/gtest.h>

#include "clustering/cache.h"
#include "config/app_config.h"
#include "config/kv_store.h"
#include "embeddings/embedding_model.h"
#include "embeddings/fixture.h"
#include "llm/fake_provider.h"
#include "rss/feed_library.h"
#include "support/feed_server.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
using testing_support::call;

// Prepares database, settings and model in this process, then runs the driver twice on the same
// home. The first run saves the item and lets the background jobs finish, and the second relies on
// the clip and perspectives that the first one stored.
TEST(AutomationDriver, ASavedFeedItemIsSummarisedAndRescored) {
    // Keeps requests to the loopback provider from being sent through a proxy set on the machine.
    testing_support::ScopedNoProxy no_proxy;
    testing_support::ScopedHome home;
    testing_support::TempDir models;
    embeddings_fixture::install(models.path());
    testing_support::FeedServer provider;
    const std::string summary = "The story in two sentences.";
    const json perspectives = {{"perspectives", {{{"label", "Gardener"}, {"emoji", "🌱"}, {"content", "Worth trying."}, {"anchor", "about gardens"}}}}};
    // The replies are handed out in order, so the summary has to be first and the perspectives
    // second, as the pipeline asks for them.
    provider.script("POST", "/v1/chat/completions",
                    {testing_support::openai_reply(json{{"summary", summary}}.dump()),
                     testing_support::openai_reply(perspectives.dump())});

    int64_t item = 0;
    {
        // The inner block closes the library and releases its lock before the driver process opens
        // the same database.
        feed_library::Library lib(home.data_dir() / "farrowlune.db");
        item = lib.item({.feed_id = lib.feed("Source"), .title = "Saved story", .published_at = 99});
        // A profile of one topic, so the clip can be scored.
        clustering::Cluster c;
        c.id = "cluster_0";
        c.label = "Topic";
        // The vector must have the model's full dimension so that it can be compared with the
        // clip's embedding.
        c.centroid = std::vector<float>(embeddings::EMBEDDING_DIM, 0.05f);
        c.scoring_context = scoring::ScoringContext{0.8f, 20.0f};
        c.weight = 5.0f;
        clustering::ClusteringResult profile;
        profile.clusters = {c};
        auto db = lib.state.lock();
        ASSERT_TRUE(clustering::save_structure_cache(*db, std::string(clustering::kUserSignalsKeyPrefix) + "fixture",
                                                     profile, std::nullopt, std::nullopt)
                        .ok());
    }
    config::AppConfig cfg;
    cfg.profile_recalc_debounce_secs = 3600;  // no profile session during the test
    cfg.profile_recalc_max_wait_secs = 3600;
    ASSERT_TRUE(config::save_app_config(cfg).ok());
    auto store = config::open_settings_store();
    ASSERT_TRUE(store.ok()) << store.error();
    json p = {{"id", "p1"}, {"name", "P"}, {"type", "openai"}, {"apiFormat", nullptr}, {"endpoint", provider.url("/v1")},
              {"apiKey", "sk-driver"}, {"model", "gpt-4"}, {"availableModels", nullptr}, {"modelsLastFetched", nullptr},
              {"createdAt", 1}, {"updatedAt", 2}};
    (*store)->set("llmConfig", nlohmann::ordered_json{{"providers", {p}}, {"activeProviderId", "p1"}});
    // The driver is another process and sees only what has been written to disk.
    ASSERT_TRUE((*store)->save().ok());

    auto env = home.env();
    // Points the driver at the fixture model installed above.
    env["HF_HOME"] = models.path().string();
    // Contains "about gardens", the anchor that the scripted perspective refers to.
    const std::string body = "A saved article about gardens, written at some length for its readers.";
    // The saved clip is the reader's: its background jobs run although the
    // profile waits for its session.
    auto r = testing_support::run_driver(
        {call("save_feed_item_as_clip", {{"args", {item, false, true, body, nullptr, nullptr, nullptr, nullptr}}}),
         call("set_ai_queue_focus_clip", {{"clipId", 1}, {"focusSequence", 1}})},
        env, {}, [](const testing_support::ProcessResult& so_far) {
            // Keeps the run going until the pipeline reports its end. The replies to the two calls
            // alone wouldn't show that the background work is done.
            return so_far.out.find("\"ai-pipeline-completed\"") != std::string::npos;
        });
    ASSERT_EQ(r.replies().size(), 2u) << r.err;
    EXPECT_EQ(r.replies()[0]["ok"]["clipId"], 1);

    std::vector<std::string> road;
    json rescored;
    bool summarised = false;
    for (const json& e : r.events()) {
        const std::string name = e["event"];
        if (name == "clip-summary-generated") {
            EXPECT_EQ(e["payload"], (json{{"id", 1}, {"summary", summary}}));
            summarised = true;
        }
        // An update sent before the summary could not show a rescoring, so only later ones count,
        // and the last of them is kept.
        if (name == "clip-updated" && summarised) rescored = e["payload"];
        // ai-error is collected too, although it isn't expected: a failed step then shows up in
        // the comparison below.
        if (name == "ai-pipeline-queued" || name == "summary-started" || name == "clip-summary-generated" ||
            name == "ai-pipeline-completed" || name == "ai-error" || name == "perspectives-started" ||
            name == "perspectives-generated")
            road.push_back(name);
        if (name == "perspectives-generated") {
            EXPECT_EQ(e["payload"]["perspectives"].size(), 1u);
            EXPECT_EQ(e["payload"]["perspectives"][0]["anchorText"], "about gardens");
        }
    }
    EXPECT_EQ(road, (std::vector<std::string>{"ai-pipeline-queued", "summary-started", "clip-summary-generated",
                                              "perspectives-started", "perspectives-generated", "ai-pipeline-completed"}))
        << r.out;
    // Still null, and so not an object, if no such update came.
    ASSERT_TRUE(rescored.is_object()) << "no clip-updated after the summary";
    EXPECT_TRUE(rescored["interestScore"].is_number());
    EXPECT_EQ(rescored["readLaterAt"].is_number(), true);
    // One request for the summary and one for the perspectives, with no repeats.
    ASSERT_EQ(provider.hits("/v1/chat/completions"), 2u);
    EXPECT_NE(provider.requests()[0].body.find("Title: Saved story"), std::string::npos);

    // The reader asks again: the command replaces the summary and says so.
    provider.script("POST", "/v1/chat/completions", {testing_support::openai_reply(json{{"summary", "A newer take."}}.dump())});
    // The endpoint is passed as null, yet the scripted text comes back, which only the loopback
    // server of the stored provider can give.
    auto again = testing_support::run_driver(
        {call("generate_summary", {{"clipId", 1}, {"apiKey", "sk-driver"}, {"model", "gpt-4"}, {"endpoint", nullptr},
                                   {"providerType", "openai"}, {"apiFormat", nullptr}}),
         call("get_clip", {{"clipId", 1}}), call("get_article_perspectives", {{"clipId", 1}})},
        env);
    auto replies = again.replies();
    ASSERT_EQ(replies.size(), 3u) << again.err;
    // The perspective from the first run is still there, and still just one, after the summary has
    // been replaced.
    ASSERT_EQ(replies[2]["ok"].size(), 1u);
    EXPECT_EQ(replies[2]["ok"][0]["label"], "Gardener");
    EXPECT_EQ(replies[0], (json{{"ok", "A newer take."}}));
    // Reads the clip back, so the reply and the stored summary are known to agree.
    EXPECT_EQ(replies[1]["ok"]["summary"], "A newer take.");
}

}  // namespace
