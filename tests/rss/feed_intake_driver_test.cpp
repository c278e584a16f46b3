// The feed intake commands as the front end reaches them, through
// farrowlune-driver: discovery and preview on loopback servers (one standing
// for a public host), an OPML file imported, exported and read back, and a
// feed item saved as a clip with the fixture embedding model.
#include <gtest/gtest.h>

#include <fstream>

#include "embeddings/fixture.h"
#include "rss/feed_library.h"
#include "support/feed_server.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
using testing_support::call;
using testing_support::FeedServer;
using testing_support::Route;

// One driver run answers five commands in order, and a second run on the same home imports what
// the first one parsed. Because the database file persists between the runs, the counts in the
// second depend on the first having left the parsed feeds out of the library.
TEST(FeedIntakeDriver, DiscoverPreviewOpmlAndSave) {
    testing_support::ScopedNoProxy no_proxy;
    testing_support::ScopedHome home;
    testing_support::TempDir models;
    embeddings_fixture::install(models.path());
    int64_t item = 0;
    {
        // The inner scope closes this connection before the driver process opens the same file;
        // only the item's id is carried out of it.
        feed_library::Library lib(home.data_dir() / "farrowlune.db");
        int64_t feed = lib.feed("Source");
        item = lib.item({.feed_id = feed, .title = "Saved &amp; read", .published_at = 99});
    }
    FeedServer local;
    local.route("/secret.xml", Route{.body = "<rss version=\"2.0\"><channel><title>Local</title></channel></rss>"});
    FeedServer pub("127.0.0.2");
    pub.route("/page", Route{.content_type = "text/html",
                             .body = "<link rel=\"alternate\" type=\"application/rss+xml\" href=\"" + local.url("/secret.xml") +
                                     "\"><link rel=\"alternate\" type=\"application/rss+xml\" href=\"feed.xml\">"});
    pub.route("/feed.xml", Route{.body = "<rss version=\"2.0\"><channel><title>Pub</title><description>D</description>"
                                         "<item><title>One</title></item></channel></rss>"});

    std::string opml = (home.data_dir() / "in.opml").string();
    std::ofstream(opml) << "<opml version=\"2.0\"><head><title>Mine</title></head><body><outline text=\"News\">"
                           "<outline text=\"Pub\" xmlUrl=\"" + pub.url("/feed.xml") + "\"/></outline></body></opml>";
    std::string exported = (home.data_dir() / "out.opml").string();

    auto env = home.env();
    // Points the driver's model lookup at the folder where the fixture model was installed above.
    env["HF_HOME"] = models.path().string();
    auto r = testing_support::run_driver(
        {
            call("discover_feed", {{"url", pub.url("/page")}}),
            call("preview_feed", {{"url", pub.url("/feed.xml")}}),
            call("parse_opml", {{"filePath", opml}}),
            call("save_feed_item_as_clip", {{"args", {item, false, true, "Body", nullptr, nullptr, nullptr, nullptr}}}),
            call("export_opml_feeds", {{"filePath", exported}}),
        },
        env, {"--public-address", "127.0.0.2"});
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 5u) << r.err;
    // One candidate is left of the two links. The relative "feed.xml" is resolved against /page,
    // and the title "Pub" comes from the feed document, since the link tag carries none.
    EXPECT_EQ(replies[0], json({{"ok", {{{"url", pub.url("/feed.xml")}, {"title", "Pub"}, {"feedType", "rss"}}}}}));
    // The loopback link is not merely left out of the reply: no request reached that server at
    // all.
    EXPECT_TRUE(local.requests().empty());
    EXPECT_EQ(replies[1]["ok"]["description"], "D");
    EXPECT_EQ(replies[1]["ok"]["items"], json({{{"title", "One"}, {"url", nullptr}, {"publishedAt", nullptr}}}));
    json feeds = replies[2]["ok"]["feeds"];
    EXPECT_EQ(feeds, json({{{"url", pub.url("/feed.xml")}, {"title", "Pub"}, {"folderPath", {"News"}}}}));
    json saved = replies[3]["ok"];
    EXPECT_EQ(saved["isNew"], true);
    EXPECT_EQ(saved["title"], "Saved & read");
    EXPECT_EQ(saved["publishedAt"], 99);
    // parse_opml stored nothing, so the export counts just the "Source" feed written by SQL.
    EXPECT_EQ(replies[4], json({{"ok", 1}}));  // the library's own feed

    std::vector<std::string> order;
    for (const auto& e : r.events())
        if (e["event"] == "clip-updated" || e["event"] == "clip-added") order.push_back(e["event"]);
    // Compares the order as well as the names: the update event comes before the added event.
    EXPECT_EQ(order, (std::vector<std::string>{"clip-updated", "clip-added"}));

    // The parsed feeds go back in as the front end sends them.
    auto second = testing_support::run_driver(
        {call("import_opml_feeds", {{"feeds", feeds}}), call("import_opml_feeds", {{"feeds", feeds}}),
         call("get_feed_folders")},
        home.env());
    auto again = second.replies();
    ASSERT_EQ(again.size(), 3u) << second.err;
    EXPECT_EQ(again[0], json({{"ok", {{"feedsAdded", 1}, {"feedsSkipped", 0}, {"foldersCreated", 1}}}}));
    // The same list again: the feed is skipped and the "News" folder is reused, so nothing is
    // created.
    EXPECT_EQ(again[1], json({{"ok", {{"feedsAdded", 0}, {"feedsSkipped", 1}, {"foldersCreated", 0}}}}));
    ASSERT_EQ(again[2]["ok"].size(), 1u);
    EXPECT_EQ(again[2]["ok"][0]["name"], "News");
    std::vector<json> added;
    for (const auto& e : second.events())
        if (e["event"] == "feed-added") added.push_back(e["payload"]);
    // The event is sent once per import, even when the second import added no feed and the count
    // is 0.
    EXPECT_EQ(added, (std::vector<json>{{{"count", 1}, {"batch", true}}, {{"count", 0}, {"batch", true}}}));
}

}  // namespace
