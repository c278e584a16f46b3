// The clip commands through the real command table, in process, over a real
// library file and the fixture model: replies, error texts, events (only
// after success, never under the database lock) and the profile marking.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "clip_fixture.h"
#include "clips/mod.h"
#include "platform/event_bus.h"
#include "score_persistence/score_persistence.h"
#include "support/log_capture.h"

namespace {

using clip_test::Library;
using nlohmann::json;

// Builds the add_clip argument object. An omitted optional argument still appears under its key,
// as JSON null. Title and markdown are taken as json so that a test can pass null for them too.
json add_args(const std::string& url, const json& title, const json& markdown, const json& og_image = nullptr,
              const json& oembed = nullptr, const json& published = nullptr) {
    return {{"url", url},         {"title", title},         {"markdown", markdown},
            {"ogImage", og_image}, {"oembedUrl", oembed}, {"publishedAt", published}};
}

// Member order matters: commands is built from lib.state, and members are destroyed in reverse, so
// Commands closes its timers and drains its detached work while the library and its folder still
// exist. The embedding model is not part of the fixture; a test that needs it installs
// FixtureModel itself.
class ClipCommands : public ::testing::Test {
protected:
    int64_t vectors() { return lib.scalar<int64_t>("SELECT COUNT(*) FROM clip_embeddings"); }

    Library lib;
    clip_test::Commands commands{lib.state};
};

TEST_F(ClipCommands, AddClipSavesEmbedsAnnouncesAndMarksTheProfile) {
    clip_test::FixtureModel model;
    // The epoch is a counter outside the fixture, so other tests in the same process may already
    // have advanced it. Only the difference from this reading is compared.
    uint64_t epoch = score_persistence::profile_epoch();
    json first = commands.call("add_clip", add_args("https://news.example/a?utm_source=rss", "Story", "Body",
                                                    "https://news.example/a.png", nullptr, 1000));
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    int64_t id = first["ok"].get<int64_t>();
    // The reply came after the vector was stored.
    EXPECT_EQ(vectors(), 1);
    EXPECT_EQ(lib.scalar<std::string>("SELECT url FROM clips"), "https://news.example/a");
    // A NULL column arrives as an empty optional and becomes -1 here. Together with the next check
    // it shows that a clip added without a Read Later request starts archived.
    EXPECT_TRUE(lib.scalar<std::optional<int64_t>>("SELECT read_later_at FROM clips").value_or(-1) == -1);
    EXPECT_TRUE(lib.scalar<std::optional<int64_t>>("SELECT archived_at FROM clips").has_value());
    // Comparing the whole vector pins both the payload and the number of events: a second
    // clip-added broadcast would fail as well.
    EXPECT_EQ(commands.events("clip-added"),
              (std::vector<json>{{{"id", id}, {"isNew", true}, {"oembedUrl", nullptr}, {"title", "Story"}}}));
    EXPECT_EQ(score_persistence::profile_epoch(), epoch + 1);

    // The same cleaned address again: refreshed, not embedded again; the
    // event carries the arguments as given.
    lib.exec("UPDATE clip_embeddings SET updated_at = 1");
    // Drops the first save's event so that the later comparison sees the second one alone.
    commands.clear_events();
    // The tracking parameter differs from the first call, yet both addresses clean to the same
    // one, so the reply must repeat the first id. Markdown, image and publish time are null here
    // to show which columns a null overwrites.
    json second = commands.call("add_clip", add_args("https://news.example/a?utm_medium=mail", "Story, updated", nullptr,
                                                     nullptr, "https://publish.x.com/oembed?url=a"));
    ASSERT_EQ(second, json({{"ok", id}}));
    EXPECT_EQ(vectors(), 1);
    // Still the 1 planted before this call, so the vector row was not written again. The count
    // alone could not tell a kept row from a replaced one.
    EXPECT_EQ(lib.scalar<int64_t>("SELECT updated_at FROM clip_embeddings"), 1);
    // A null image and a null publish time keep the stored values, whereas the null markdown two
    // checks below empties the body.
    EXPECT_EQ(lib.scalar<std::string>("SELECT og_image FROM clips"), "https://news.example/a.png");
    EXPECT_EQ(lib.scalar<int64_t>("SELECT published_at FROM clips"), 1000);
    EXPECT_EQ(lib.scalar<std::string>("SELECT content FROM clips"), "");
    EXPECT_EQ(commands.events("clip-added"), (std::vector<json>{{{"id", id},
                                                                  {"isNew", false},
                                                                  {"oembedUrl", "https://publish.x.com/oembed?url=a"},
                                                                  {"title", "Story, updated"}}}));
    // A refresh marks the profile just as an insert does, so two successful saves give epoch + 2.
    EXPECT_EQ(score_persistence::profile_epoch(), epoch + 2);
}

TEST_F(ClipCommands, AddClipWithNothingToEmbedStillSavesWithAWarning) {
    clip_test::FixtureModel model;
    // The capture has to exist before the call, because the warning is logged while the command
    // runs.
    testing_support::LogCapture logs;
    // An empty title and a null body leave the embedder no text. The model itself is installed, so
    // the failure comes from the input, and the reply must still be ok.
    json reply = commands.call("add_clip", add_args("https://news.example/empty", "", nullptr));
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_EQ(vectors(), 0);
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM clips"), 1);
    auto warned = logs.matching("Embedding generation failed (non-fatal)");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("Text is empty"), std::string::npos) << warned[0];
    EXPECT_EQ(commands.events("clip-added").size(), 1u);
}

TEST_F(ClipCommands, AFailedSaveRepliesTheDatabaseTextAndAnnouncesNothing) {
    // RAISE(ABORT, text) makes SQLite report that text as the error message. The reply has to
    // carry it unchanged, without a prefix.
    lib.exec("CREATE TRIGGER refuse BEFORE INSERT ON clips BEGIN SELECT RAISE(ABORT, 'library is read-only'); END");
    uint64_t epoch = score_persistence::profile_epoch();
    EXPECT_EQ(commands.call("add_clip", add_args("https://news.example/x", "T", "B")),
              json({{"err", "library is read-only"}}));
    EXPECT_TRUE(commands.events("clip-added").empty());
    EXPECT_EQ(score_persistence::profile_epoch(), epoch);
}

TEST_F(ClipCommands, UpdateClipTitle) {
    lib.insert_clip(1, "https://a.example/1");
    // Records for each clip-updated event whether another thread could take the database lock
    // within two seconds. A command that sent the event while holding the lock would leave a false
    // here.
    clip_test::DatabaseListener listener("clip-updated", lib.state);
    // The last value is an ideographic space and a newline, so the blank check has to recognise
    // Unicode whitespace and not just ASCII.
    for (const char* blank : {"", "   ", "\u3000\n"})
        EXPECT_EQ(commands.call("update_clip_title", {{"clipId", 1}, {"title", blank}}),
                  json({{"err", "Title cannot be empty"}}));
    EXPECT_TRUE(commands.events("clip-updated").empty());

    EXPECT_EQ(commands.call("update_clip_title", {{"clipId", 1}, {"title", "  New title \n"}}), json({{"ok", nullptr}}));
    EXPECT_EQ(lib.scalar<std::string>("SELECT title FROM clips"), "New title");
    // insert_clip stores 100 as the update time, so a current Unix time is certain to be larger.
    EXPECT_GT(lib.scalar<int64_t>("SELECT updated_at FROM clips"), 100);
    // An id without a clip is no error and is still announced.
    EXPECT_EQ(commands.call("update_clip_title", {{"clipId", 404}, {"title", "x"}}), json({{"ok", nullptr}}));
    EXPECT_EQ(commands.events("clip-updated"),
              (std::vector<json>{{{"id", 1}, {"title", "New title"}}, {{"id", 404}, {"title", "x"}}}));
    // Two entries for the two accepted updates. The three rejected titles sent no event and so add
    // nothing.
    EXPECT_EQ(listener.results(), (std::vector<bool>{true, true}));
}

TEST_F(ClipCommands, UpdateClipContent) {
    // Clip 1 is an X post with an oEmbed address and a publish time already stored; clip 2 has
    // neither. The same command has to treat them differently.
    lib.insert_clip(1, "https://x.com/someone/status/5", ", oembed_url, published_at",
                    ", 'https://publish.x.com/oembed?url=old', 500");
    lib.insert_clip(2, "https://blog.example/2");
    clip_test::DatabaseListener listener("clip-updated", lib.state);

    // Unlike a title change, a content change for an id without a clip is an error, and it
    // announces nothing.
    EXPECT_EQ(commands.call("update_clip_content", {{"clipId", 17}, {"content", "x"}}),
              json({{"err", "Clip not found: 17"}}));
    EXPECT_TRUE(commands.events("clip-updated").empty());

    EXPECT_EQ(commands.call("update_clip_content", {{"clipId", 1},
                                                    {"content", "New"},
                                                    {"oembedUrl", "https://video.example/oembed"},
                                                    {"publishedAt", 900}}),
              json({{"ok", nullptr}}));
    // Leaves publishedAt out altogether and passes oembedUrl as null; both forms count as not
    // given.
    EXPECT_EQ(commands.call("update_clip_content", {{"clipId", 2}, {"content", "Two"}, {"oembedUrl", nullptr}}),
              json({{"ok", nullptr}}));
    // The event reports the stored publish time, not the requested one: clip 1 was asked for 900
    // but keeps 500, and clip 2 has none. The body is not sent, only the flag that it changed.
    EXPECT_EQ(commands.events("clip-updated"),
              (std::vector<json>{{{"contentUpdated", true}, {"id", 1}, {"publishedAt", 500}},
                                 {{"contentUpdated", true}, {"id", 2}, {"publishedAt", nullptr}}}));
    // An X address clears its stored oEmbed address even though the request supplied one from
    // another site.
    EXPECT_EQ(lib.scalar<std::optional<std::string>>("SELECT oembed_url FROM clips WHERE id = 1"), std::nullopt);
    EXPECT_EQ(listener.results(), (std::vector<bool>{true, true}));
}

TEST_F(ClipCommands, SingleStatementReads) {
    lib.insert_clip(1, "https://news.example/a?id=3", ", summary, content", ", 'Sum', 'Body'");
    lib.insert_clip(2, "https://news.example/b", ", content", ", NULL");
    lib.insert_clip(3, "https://news.example/c");
    lib.exec("INSERT INTO pending_clip_deletions (clip_id, requested_at, expires_at) VALUES (3, 1, 4102444800)");
    // Each row is a command, its arguments and the complete reply. A NULL body reads as an empty
    // string while a missing clip gives null, so a caller can tell them apart; a NULL summary
    // gives null. The count is 2 because clip 3 is pending deletion.
    struct Case {
        const char* command;
        json args;
        json reply;
    } cases[] = {
        {"get_clip_content", {{"clipId", 1}}, {{"ok", "Body"}}},
        {"get_clip_content", {{"clipId", 2}}, {{"ok", ""}}},
        {"get_clip_content", {{"clipId", 404}}, {{"ok", nullptr}}},
        {"get_clip_summary", {{"clipId", 1}}, {{"ok", "Sum"}}},
        {"get_clip_summary", {{"clipId", 2}}, {{"ok", nullptr}}},
        {"get_clip_count", json::object(), {{"ok", 2}}},
        {"check_clip_exists", {{"url", "https://news.example/a?id=3&utm_source=feed"}}, {{"ok", 1}}},
        {"check_clip_exists", {{"url", "https://news.example/c"}}, {{"ok", 3}}},  // pending clips are found
        {"check_clip_exists", {{"url", "https://news.example/d"}}, {{"ok", nullptr}}},
        {"get_clip", {{"clipId", 404}}, {{"ok", nullptr}}},
        {"get_pinned_clips", json::object(), {{"ok", json::array()}}},
        {"save_clip_summary", {{"clipId", 404}, {"summary", "s"}}, {{"ok", nullptr}}},
        {"get_read_later_ids", json::object(), {{"ok", json::array()}}},
        {"bump_clip", {{"clipId", 404}}, {{"ok", nullptr}}},
    };
    for (const auto& c : cases) EXPECT_EQ(commands.call(c.command, c.args), c.reply) << c.command << " " << c.args;
    // Fetching by id still returns a clip that is pending deletion, although the count above
    // leaves it out.
    json pending = commands.call("get_clip", {{"clipId", 3}});
    EXPECT_EQ(pending["ok"]["id"], 3);
    EXPECT_EQ(commands.call("save_clip_summary", {{"clipId", 2}, {"summary", "Short"}}), json({{"ok", nullptr}}));
    EXPECT_EQ(commands.call("get_clip_summary", {{"clipId", 2}}), json({{"ok", "Short"}}));
    // Clip 3 is dropped as pending and the repeated 2 is returned once, leaving 2 and then 1 in
    // the order asked.
    json by_ids = commands.call("get_clips_by_ids", {{"ids", {3, 2, 1, 2}}});
    ASSERT_EQ(by_ids["ok"].size(), 2u);
    EXPECT_EQ(by_ids["ok"][0]["id"], 2);
    EXPECT_EQ(by_ids["ok"][1]["id"], 1);
}

TEST_F(ClipCommands, DbDebugStats) {
    const std::string path = lib.path().string();
    // The whole reply is compared, so adding, renaming or dropping a field breaks this check. It
    // also pins the journal mode to SQLite's rollback journal.
    EXPECT_EQ(commands.call("get_db_debug_stats"),
              json({{"ok",
                     {{"db_path", path},
                      {"journal_mode", "delete"},
                      {"clips_count", 0},
                      {"clips_fts_count", 0},
                      {"clip_embeddings_count", 0},
                      {"feed_item_embeddings_count", 0},
                      {"unread_feed_items_count", 0},
                      {"pending_feed_embeddings_count", 0}}}}));

    lib.insert_clip(1, "https://a.example/1");
    lib.insert_clip(2, "https://a.example/2");
    lib.exec("INSERT INTO pending_clip_deletions (clip_id, requested_at, expires_at) VALUES (2, 1, 4102444800);"
             "INSERT INTO clip_embeddings VALUES (1, 'farrowembed:older-model', 3, x'00', 1)");
    lib.insert_feed_item(1, "https://a.example/f1");          // unread, embedded only under another key
    lib.insert_feed_item(2, "https://a.example/f2");          // unread, embedded under the feature key
    lib.insert_feed_item(3, "https://a.example/f3", "NULL", 1);  // read, no embedding
    lib.insert_feed_item(4, "https://a.example/f4");          // unread, only an old all-zero sentinel
    lib.exec("INSERT INTO feed_item_embeddings (feed_item_id, model, dim, vector, updated_at) VALUES "
             "(1, 'farrowembed:older-model', 1, x'00000000', 1), (2, '" + embeddings::FEATURE_MODEL_KEY +
             "', 1, x'0000803f', 1), (4, '" + embeddings::FEATURE_MODEL_KEY + "', 1, x'00000000', 1)");
    // Items 1, 2 and 4 are unread. Of these only item 2 has a non-zero vector under the feature
    // key, so items 1 and 4 are pending, which gives 2. The embeddings count takes all three rows,
    // whatever their key.
    json stats = commands.call("get_db_debug_stats")["ok"];
    EXPECT_EQ(stats["clips_count"], 2);
    EXPECT_EQ(stats["clip_embeddings_count"], 1);
    EXPECT_EQ(stats["feed_item_embeddings_count"], 3);
    EXPECT_EQ(stats["unread_feed_items_count"], 3);
    EXPECT_EQ(stats["pending_feed_embeddings_count"], 2);

    // A table that cannot be read gives its fallback; the rest still count.
    lib.exec("PRAGMA foreign_keys = OFF; DROP TABLE feed_item_embeddings");
    stats = commands.call("get_db_debug_stats")["ok"];
    EXPECT_EQ(stats["feed_item_embeddings_count"], 0);
    // The pending figure depends on the dropped table too, so it falls back to 0 although three
    // items are still unread.
    EXPECT_EQ(stats["pending_feed_embeddings_count"], 0);
    EXPECT_EQ(stats["unread_feed_items_count"], 3);
    EXPECT_EQ(stats["clips_count"], 2);
    EXPECT_EQ(stats["journal_mode"], "delete");
}

TEST_F(ClipCommands, GenerateClipTagsIsPausedAndKeepsTheKeyToItself) {
    testing_support::LogCapture logs;
    // Clip 404 does not exist, yet the paused command answers with an empty list instead of an
    // error.
    const json args = {{"clipId", 404},       {"apiKey", "sk-very-secret"}, {"endpoint", "https://llm.example"},
                       {"model", "m"},        {"providerType", "openai"}};
    EXPECT_EQ(commands.call("generate_clip_tags", args), json({{"ok", json::array()}}));
    // An explicit null for apiFormat must be accepted just like a missing key.
    json with_format = args;
    with_format["apiFormat"] = nullptr;
    EXPECT_EQ(commands.call("generate_clip_tags", with_format), json({{"ok", json::array()}}));
    auto lines = logs.matching("AI tag generation paused: source retained but disabled");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" INFO farrowlune::clips: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("clip_id=404"), std::string::npos) << lines[0];
    // Searches every captured line, not just the two pause messages, so a key logged anywhere
    // during the calls is found.
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find("sk-very-secret"), std::string::npos) << l;

    logs.clear();
    // args is const, so the id is removed from a copy. The call must fail on its arguments before
    // the pause message is logged, hence the count of zero.
    json no_id = args;
    no_id.erase("clipId");
    EXPECT_TRUE(commands.call("generate_clip_tags", no_id).contains("err"));
    EXPECT_EQ(logs.count("AI tag generation paused"), 0u);
}

}  // namespace
