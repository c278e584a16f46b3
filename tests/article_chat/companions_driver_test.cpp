// The seven companion commands through farrowlune-driver against a loopback
// provider: the streamed pieces reach the window as numbered channel lines
// ending in the closing notice, and everything asked for is kept.
#include <gtest/gtest.h>

#include "config/app_config.h"
#include "config/kv_store.h"
#include "llm/fake_provider.h"
#include "support/feed_server.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
using testing_support::call;

// Two driver runs share one temporary home: the first stores the clip and the exchange, the second
// finds them by clip id 1, so what passes between the runs has to come from disk. The provider
// stays up throughout, and its route is swapped between the runs.
TEST(CompanionsDriver, ChatAndPerspectivesOfASavedArticle) {
    testing_support::ScopedNoProxy no_proxy;
    testing_support::ScopedHome home;
    testing_support::FeedServer provider;
    provider.route("/v1/chat/completions",
                   testing_support::sse_reply({testing_support::openai_delta("Tides "), testing_support::openai_delta("follow the Moon."),
                                               "data: [DONE]\n\n"}));
    {
        config::AppConfig cfg;
        // With both automatic steps off and the profile recalculation put off for an hour, adding
        // the clip starts no extra model request that would meet a reply meant for the chat.
        cfg.profile_recalc_debounce_secs = 3600;
        cfg.profile_recalc_max_wait_secs = 3600;
        cfg.enable_auto_summary = false;
        cfg.enable_auto_perspectives = false;
        ASSERT_TRUE(config::save_app_config(cfg).ok());
        auto store = config::open_settings_store();
        ASSERT_TRUE(store.ok()) << store.error();
        json p = {{"id", "p1"}, {"name", "P"}, {"type", "custom"}, {"apiFormat", "openai"}, {"endpoint", provider.url("/v1")},
                  {"apiKey", nullptr}, {"model", "local"}, {"availableModels", nullptr}, {"modelsLastFetched", nullptr},
                  {"createdAt", 1}, {"updatedAt", 2}};
        (*store)->set("llmConfig", nlohmann::ordered_json{{"providers", {p}}, {"activeProviderId", "p1"}});
        // The driver reads its settings from the home directory, so the provider must be written
        // there before the first run starts. The enclosing block also ends the store's lifetime
        // before then.
        ASSERT_TRUE((*store)->save().ok());
    }
    auto first = testing_support::run_driver(
        {call("add_clip", {{"url", "https://example.org/tides"}, {"title", "Tides"}, {"markdown", "The Moon pulls the sea."},
                           {"ogImage", nullptr}, {"oembedUrl", nullptr}, {"publishedAt", nullptr}}),
         call("send_article_chat_message", {{"clipId", 1}, {"userMessage", "What moves the tides?"}, {"onChunk", "__CHANNEL__:3"}}),
         call("has_article_chat_history", {{"clipId", 1}}), call("get_article_chat_history", {{"clipId", 1}})},
        home.env());
    auto replies = first.replies();
    ASSERT_EQ(replies.size(), 4u) << first.err;
    ASSERT_TRUE(replies[1].contains("ok")) << replies[1];
    // The two pieces "Tides " and "follow the Moon." are joined as they came; the space between
    // them belongs to the first piece.
    EXPECT_EQ(replies[1]["ok"]["content"], "Tides follow the Moon.");
    EXPECT_EQ(replies[2], (json{{"ok", true}}));
    ASSERT_EQ(replies[3]["ok"].size(), 2u);
    // Row 0 is the question and row 1 the answer. Equality with the send reply shows that the
    // command returns the record as stored, its id and time included.
    EXPECT_EQ(replies[3]["ok"][1], replies[1]["ok"]);

    std::vector<json> channel;
    // Replies and channel lines share the driver's output, so the channel lines are picked out
    // here in the order they were printed.
    for (const json& l : first.lines())
        if (l.contains("channel")) channel.push_back(l);
    ASSERT_EQ(channel.size(), 3u) << first.out;
    EXPECT_EQ(channel[0], (json{{"channel", 3}, {"index", 0}, {"message", "Tides "}, {"window", "main"}}));
    EXPECT_EQ(channel[1], (json{{"channel", 3}, {"index", 1}, {"message", "follow the Moon."}, {"window", "main"}}));
    // The closing line takes the next number after the pieces: messages 0 and 1, then the end at
    // 2. A reader can therefore notice a lost piece by a gap.
    EXPECT_EQ(channel[2], (json{{"channel", 3}, {"end", true}, {"index", 2}, {"window", "main"}}));

    provider.route("/v1/chat/completions",
                   testing_support::openai_reply(json{{"perspectives", {{{"label", "Sailor"}, {"emoji", "⛵"}, {"content", "Timing matters."}, {"anchor", "The Moon pulls the sea."}}}}}.dump()));
    auto second = testing_support::run_driver(
        {call("generate_article_perspectives", {{"clipId", 1}}), call("get_article_perspectives", {{"clipId", 1}}),
         call("delete_article_perspectives", {{"clipId", 1}}), call("get_article_perspectives", {{"clipId", 1}}),
         call("delete_article_chat_history", {{"clipId", 1}}), call("has_article_chat_history", {{"clipId", 1}})},
        home.env());
    replies = second.replies();
    ASSERT_EQ(replies.size(), 6u) << second.err;
    ASSERT_TRUE(replies[0].contains("ok")) << replies[0];
    ASSERT_EQ(replies[0]["ok"].size(), 1u);
    // The model's "anchor" comes back as "anchorText". It survives because the sentence stands
    // word for word in the clip's markdown.
    EXPECT_EQ(replies[0]["ok"][0]["anchorText"], "The Moon pulls the sea.");
    EXPECT_EQ(replies[1], replies[0]);
    EXPECT_EQ(replies[2], (json{{"ok", nullptr}}));
    EXPECT_EQ(replies[3], (json{{"ok", json::array()}}));
    EXPECT_EQ(replies[4], (json{{"ok", nullptr}}));
    EXPECT_EQ(replies[5], (json{{"ok", false}}));
    // The record keys in their order.
    auto ordered = second.ordered_replies();
    // Key order is read from the ordered replies because a plain nlohmann::json object sorts its
    // keys, which would put "anchorText" first whatever the driver printed.
    std::vector<std::string> keys;
    for (auto it = ordered[0]["ok"][0].begin(); it != ordered[0]["ok"][0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "clipId", "label", "emoji", "content", "anchorText", "model", "tokensUsed",
                                              "createdAt"}));
}

}  // namespace
