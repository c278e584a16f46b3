// The clip commands as the front end meets them: the real core run headless
// by farrowlune-driver over a library file in a temporary home, with the
// fixture model as the embedding cache. Checks the wire text: record key
// order, alphabetical event payloads, the replies and error texts.
#include <gtest/gtest.h>

#include "clip_fixture.h"

namespace {

using nlohmann::json;
using testing_support::call;
using testing_support::lines_with;

// All ten calls go to one driver process, and the replies are read by position, so reply N answers
// call N. Later calls work on the state the earlier ones left: clip 1 exists only because the
// first call created it, and inserting or moving a call shifts the index of each reply after it.
TEST(ClipDriver, AddReadEditAndDiagnoseOverTheWire) {
    testing_support::ScopedHome home;
    clip_test::FixtureModel model;
    auto env = home.env();
    for (auto& [k, v] : model.env()) env[k] = v;
    auto r = testing_support::run_driver(
        {
            call("add_clip", {{"url", "https://news.example/a?utm_source=rss"},
                              {"title", "Story"},
                              {"markdown", "Body !\\[logo\\](l.png)"},
                              {"ogImage", nullptr},
                              {"oembedUrl", nullptr},
                              {"publishedAt", 1000}}),
            call("get_clip", {{"clipId", 1}}),
            call("get_clip_content", {{"clipId", 1}}),
            call("check_clip_exists", {{"url", "https://news.example/a?utm_campaign=x"}}),
            call("update_clip_content", {{"clipId", 1}, {"content", "New"}, {"publishedAt", 2000}}),
            call("update_clip_content", {{"clipId", 17}, {"content", "New"}}),
            call("update_clip_title", {{"clipId", 1}, {"title", "   "}}),
            call("get_clips", {{"limit", nullptr}, {"offset", nullptr}, {"sortBy", "UPDATED_AT"}}),
            call("get_clips_by_ids", {{"ids", {1, 2, 1}}}),
            call("get_db_debug_stats"),
        },
        env);
    auto replies = r.replies();
    // The count is asserted rather than expected because the lines below index up to replies[9]; a
    // driver that stopped early would otherwise be read past the end. Its stderr is printed to
    // show why.
    ASSERT_EQ(replies.size(), 10u) << r.err;
    EXPECT_EQ(replies[0], json({{"ok", 1}})) << r.err;
    const json& clip = replies[1]["ok"];
    // The tracking parameter is gone from the stored address. The existence check further down
    // asks with a different one, utm_campaign=x, and still finds clip 1, so the lookup reduces its
    // argument in the same way.
    EXPECT_EQ(clip["url"], "https://news.example/a");
    EXPECT_EQ(clip["publishedAt"], 1000);
    // The markdown went in as !\[logo\](l.png); the backslashes before the brackets are dropped,
    // so it is an image link again when read back.
    EXPECT_EQ(replies[2], json({{"ok", "Body ![logo](l.png)"}}));
    EXPECT_EQ(replies[3], json({{"ok", 1}}));
    EXPECT_EQ(replies[4], json({{"ok", nullptr}}));
    EXPECT_EQ(replies[5], json({{"err", "Clip not found: 17"}}));
    EXPECT_EQ(replies[6], json({{"err", "Title cannot be empty"}}));
    // Null limit and offset are accepted, and so is the sort key in capitals.
    ASSERT_EQ(replies[7]["ok"].size(), 1u);
    // The request named ids 1, 2 and 1: the unknown id is left out without an error and the
    // repeated one yields a single record.
    EXPECT_EQ(replies[8]["ok"].size(), 1u);
    EXPECT_EQ(replies[9]["ok"]["clip_embeddings_count"], 1);
    EXPECT_EQ(replies[9]["ok"]["db_path"], (home.data_dir() / "farrowlune.db").string());

    // The wire text keeps the record's order and sorts event payloads.
    auto added = lines_with(r.out, "\"clip-added\"");
    ASSERT_EQ(added.size(), 1u);
    // These checks use the raw output because nlohmann::json keeps object keys sorted, so a parsed
    // reply can no longer show the order in which they were written.
    EXPECT_EQ(added[0], R"({"event":"clip-added","payload":{"id":1,"isNew":true,"oembedUrl":null,"title":"Story"}})");
    auto updated = lines_with(r.out, "\"clip-updated\"");
    // Three update calls were made but only one succeeded; the unknown clip and the blank title
    // are refused without an event.
    ASSERT_EQ(updated.size(), 1u);
    // The edit sent publishedAt 2000, yet the event reports 1000, the date given when the clip was
    // added: an existing date wins over the one in the edit.
    EXPECT_EQ(updated[0], R"({"event":"clip-updated","payload":{"contentUpdated":true,"id":1,"publishedAt":1000}})");
    // Only the get_clip reply can start like this, since the list replies open with an array after
    // "ok".
    auto clip_lines = lines_with(r.out, R"({"ok":{"id":1,"url":)");
    ASSERT_EQ(clip_lines.size(), 1u);
    EXPECT_NE(clip_lines[0].find(R"("title":"Story","createdAt":)"), std::string::npos) << clip_lines[0];
    // The closing braces are part of the match, so a field added after totalParagraphs would fail
    // here.
    EXPECT_NE(clip_lines[0].find(R"("hasHighlight":false,"hasChat":false,"interestScore":null,"oembedUrl":null,)"
                                 R"("readingParagraphIndex":null,"readingMaxIndex":null,"totalParagraphs":null}})"),
              std::string::npos)
        << clip_lines[0];
    auto stats = lines_with(r.out, "\"db_path\"");
    ASSERT_EQ(stats.size(), 1u);
    // The match starts after the path, which changes with each temporary home, and runs to the end
    // of the reply.
    EXPECT_NE(stats[0].find(R"(,"journal_mode":"delete","clips_count":1,"clips_fts_count":0,)"
                            R"("clip_embeddings_count":1,"feed_item_embeddings_count":0,"unread_feed_items_count":0,)"
                            R"("pending_feed_embeddings_count":0}})"),
              std::string::npos)
        << stats[0];
}

// The commands the first run leaves out, in the order a user meets them:
// summaries, counts, Read Later ids, the bump, a title edit, pinned clips
// and the paused tag generation (whose key never reaches the log).
TEST(ClipDriver, SummaryCountsBumpTitleAndPausedTagsOverTheWire) {
    testing_support::ScopedHome home;
    clip_test::FixtureModel model;
    auto env = home.env();
    for (auto& [k, v] : model.env()) env[k] = v;
    // The key is a distinctive string so that the search of the log at the end cannot match
    // anything else.
    const json tag_args = {{"clipId", 1},  {"apiKey", "sk-driver-secret"}, {"endpoint", "https://llm.example"},
                           {"model", "m"}, {"providerType", "openai"}};
    auto r = testing_support::run_driver(
        {
            call("add_clip", {{"url", "https://news.example/a"},
                              {"title", "Story"},
                              {"markdown", nullptr},
                              {"ogImage", nullptr},
                              {"oembedUrl", nullptr},
                              {"publishedAt", nullptr}}),
            call("get_clip_summary", {{"clipId", 1}}),
            call("save_clip_summary", {{"clipId", 1}, {"summary", "Short"}}),
            call("get_clip_summary", {{"clipId", 1}}),
            call("get_clip_count"),
            call("get_read_later_ids"),
            call("bump_clip", {{"clipId", 1}}),
            call("bump_clip", {{"clipId", 404}}),
            call("update_clip_title", {{"clipId", 1}, {"title", "  Better story "}}),
            call("get_pinned_clips"),
            call("generate_clip_tags", tag_args),
            call("generate_clip_tags", {{"clipId", "1"}, {"apiKey", "k"}, {"endpoint", "e"}, {"model", "m"},
                                        {"providerType", "p"}}),
            call("get_clips", {{"limit", 1}, {"offset", 0}, {"sortBy", "updated_at"}}),
        },
        env);
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 13u) << r.err;
    EXPECT_EQ(replies[0], json({{"ok", 1}}));
    // The summary is read before and after it is saved: null first, then "Short". The save itself
    // replies null.
    EXPECT_EQ(replies[1], json({{"ok", nullptr}}));
    EXPECT_EQ(replies[2], json({{"ok", nullptr}}));
    EXPECT_EQ(replies[3], json({{"ok", "Short"}}));
    EXPECT_EQ(replies[4], json({{"ok", 1}}));
    EXPECT_EQ(replies[5], json({{"ok", json::array()}}));  // saved archived, not in Read Later
    EXPECT_EQ(replies[6], json({{"ok", nullptr}}));
    // Bumping clip 404, which does not exist, succeeds quietly, unlike a content edit of an
    // unknown clip, which replies with an error.
    EXPECT_EQ(replies[7], json({{"ok", nullptr}}));
    EXPECT_EQ(replies[8], json({{"ok", nullptr}}));
    EXPECT_EQ(replies[9], json({{"ok", json::array()}}));
    EXPECT_EQ(replies[10], json({{"ok", json::array()}}));
    // This call passed clipId as the string "1" instead of a number. Only the presence of an error
    // is checked, not its wording.
    ASSERT_TRUE(replies[11].contains("err")) << replies[11];
    const json& listed = replies[12]["ok"];
    ASSERT_EQ(listed.size(), 1u);
    // Sent as "  Better story ", so the title is trimmed before it is stored.
    EXPECT_EQ(listed[0]["title"], "Better story");
    EXPECT_EQ(listed[0]["summary"], "Short");

    auto updated = lines_with(r.out, "\"clip-updated\"");
    // Saving a summary and bumping a clip send no clip-updated event; the title edit accounts for
    // the only one.
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0], R"({"event":"clip-updated","payload":{"id":1,"title":"Better story"}})");
    // Two tag calls were made but one message is logged: the call with the malformed clipId fails
    // before it gets that far.
    EXPECT_EQ(lines_with(r.err, "AI tag generation paused: source retained but disabled").size(), 1u) << r.err;
    EXPECT_TRUE(lines_with(r.err, "sk-driver-secret").empty());
}

}  // namespace
