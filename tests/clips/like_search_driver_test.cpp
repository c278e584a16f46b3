// The older substring searches as the front end's wrappers call them: the
// real core run headless by farrowlune-driver over a library file in a
// temporary home. Checks the replies, the record's wire text (key order, the
// scores in their shortest form) and the argument errors.
#include <gtest/gtest.h>

#include "clips/db/connection.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
using testing_support::call;

// "id matchType score" per hit of a reply, or its error.
std::string hits_of(const json& reply) {
    if (reply.contains("err")) return "err: " + reply["err"].get<std::string>();
    std::string out;
    for (const json& h : reply["ok"])
        out += (out.empty() ? "" : ", ") + std::to_string(h["id"].get<int64_t>()) + " " +
               h["matchType"].get<std::string>() + " " + h["score"].dump();
    return out;
}

TEST(LikeSearchDriver, LegacySearchesOverTheWire) {
    testing_support::ScopedHome home;
    auto env = home.env();
    ASSERT_EQ(testing_support::run_driver({call("get_startup_mode")}, env).exit_code, 0);
    {
        auto conn = clips::db::Connection::open((home.data_dir() / "farrowlune.db").string(),
                                                clips::db::Connection::default_open_flags());
        ASSERT_TRUE(conn.ok()) << conn.error();
        auto s = conn->execute_batch(
            "INSERT INTO clips (id, url, title, content, created_at, updated_at) VALUES "
            "(1, 'https://news.example/solar-1', 'Solar power', 'cheap solar panels', 10, 100), "
            "(2, 'https://news.example/2', 'Panels', 'solar panels at home', 20, 200), "
            "(3, 'https://news.example/solar-3', 'Solar pending', 'solar panels', 30, 300);"
            "INSERT INTO pending_clip_deletions (clip_id, requested_at, expires_at) VALUES (3, 1, 4000000000);"
            "INSERT INTO tags (id, name, created_at) VALUES (1, 'beta', 5), (2, 'Alpha', 6);"
            "INSERT INTO clip_tags (clip_id, tag_id, created_at) VALUES (1, 1, 7), (1, 2, 7);");
        ASSERT_TRUE(s.ok()) << s.error();
    }
    auto r = testing_support::run_driver(
        {
            call("search_clips", {{"query", "solar"}, {"limit", nullptr}, {"useFts", nullptr}}),
            call("search_clips_like", {{"query", " solar "}, {"limit", nullptr}, {"offset", nullptr}}),
            call("search_clips_by_url", {{"query", "SOLAR"}, {"limit", 10}, {"offset", 0}}),
            call("search_clips_url_and_text", {{"urlQuery", "news.example"}, {"textQuery", "solar"}}),
            call("search_clips_fts", {{"query", "solar panels"}, {"excludeIds", {2}}}),
            call("search_clips_with_access_time",
                 {{"query", "solar"}, {"limit", nullptr}, {"offset", 10}, {"enableFts", true}, {"account", "a"}}),
            call("search_clips", {{"query", " \t "}}),
            call("search_clips_like", {{"query", "solar"}, {"limit", -1}}),
            call("search_clips_url_and_text", {{"urlQuery", "news"}}),
            call("search_clips_fts", {{"query", "solar"}, {"limit", "ten"}}),
        },
        env);
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 10u) << r.err;
    const std::vector<std::string> expected{
        "1 title 1.0, 2 content 0.5",
        "1 title 1.0",
        "1 title 0.95",
        "1 url+title 1.0, 2 url+content 0.9",
        "1 content 0.5",
        "2 content 0.5, 1 title 1.0",
        "",
        "",
        "err: invalid args `textQuery` for command `search_clips_url_and_text`: command search_clips_url_and_text missing "
        "required key textQuery",
    };
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(hits_of(replies[i]), expected[i]) << "call " << i;
    EXPECT_EQ(replies[9]["err"].get<std::string>().rfind("invalid args `limit` for command `search_clips_fts`: ", 0),
              0u)
        << replies[9];

    // The record as the wire carries it: the clip's keys, then the score in
    // its shortest form and the match type.
    EXPECT_NE(r.out.find(
                  R"({"ok":[{"id":1,"url":"https://news.example/solar-1","title":"Solar power","createdAt":10,)"
                  R"("updatedAt":100,"ogImage":null,"summary":null,"publishedAt":null,"mediaUrl":null,)"
                  R"("mediaType":null,"starredAt":null,"readLaterAt":null,"archivedAt":null,"hasHighlight":false,)"
                  R"("hasChat":false,"interestScore":null,"oembedUrl":null,"readingParagraphIndex":null,)"
                  R"("readingMaxIndex":null,"totalParagraphs":null,"score":0.95,"matchType":"title"}]})"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(R"("score":0.9,"matchType":"url+content")"), std::string::npos) << r.out;
    // Tags after the match type, by name under NOCASE; an empty list for a clip without.
    EXPECT_NE(r.out.find(R"("score":0.5,"matchType":"content","tags":[]})"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"("matchType":"title","tags":[{"id":2,"name":"Alpha","createdAt":6},)"
                         R"({"id":1,"name":"beta","createdAt":5}]})"),
              std::string::npos)
        << r.out;
}

}  // namespace
