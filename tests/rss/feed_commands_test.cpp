// The feed commands through farrowlune-driver (the real core, headless)
// against loopback feed servers that the tests start.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clips/db/clips_state.h"
#include "support/feed_server.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
using testing_support::call;
using testing_support::FeedServer;
using testing_support::Route;

std::string rss_doc(int items, const std::string& prefix = "item") {
    std::string doc = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Loop Feed</title>"
                      "<link>https://loop.example/</link><image><url>https://loop.example/i.png</url></image>";
    for (int i = 0; i < items; ++i) {
        doc += "<item><title>" + prefix + " " + std::to_string(i) + " &amp;amp; more</title><link>https://loop.example/" +
               prefix + "/" + std::to_string(i) + "</link><guid>" + prefix + "-" + std::to_string(i) +
               "</guid><description>50% of " + std::to_string(i) + "</description><pubDate>2024-01-01T00:" +
               (i < 10 ? "0" : "") + std::to_string(i) + ":00Z</pubDate></item>";
    }
    return doc + "</channel></rss>";
}

Route feed_route(std::string body) {
    Route r;
    r.body = std::move(body);
    return r;
}

std::map<std::string, std::string> driver_env(const testing_support::ScopedHome& home) {
    auto env = home.env();
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) env[v] = "\x01";
    return env;
}

std::vector<json> events_named(const testing_support::ProcessResult& r, const std::string& name) {
    std::vector<json> out;
    for (const auto& e : r.events())
        if (e["event"] == name) out.push_back(e["payload"]);
    return out;
}

class FeedCommands : public ::testing::Test {
protected:
    testing_support::ScopedNoProxy no_proxy;
    testing_support::ScopedHome home;
    FeedServer server;
};

TEST_F(FeedCommands, AddFeedCases) {
    server.route("/feed.xml", feed_route(rss_doc(20)));
    std::string feed = server.url("/feed.xml");
    auto r = testing_support::run_driver(
        {
            call("add_feed", {{"url", "  " + feed + "  "}}),
            call("add_feed", {{"url", feed}}),
            call("add_feed", {{"url", "example.com/feed.xml"}}),
            call("add_feed", {{"url", "ftp://files.example/feed.xml"}}),
            call("add_feed", {{"url", "farrowlune://mock/1"}}),
            call("add_feed", {{"url", "HTTP://127.0.0.1:1/Other"}, {"autoFetch", false}}),
            call("add_feed", {{"url", "http://127.0.0.1:1/unreachable"}}),
            call("get_all_feeds"),
        },
        driver_env(home));
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 8u) << r.err;
    const json& added = replies[0]["ok"];
    EXPECT_EQ(added["url"], feed);
    EXPECT_EQ(added["title"], "Loop Feed");
    EXPECT_EQ(added["siteUrl"], "https://loop.example/");
    EXPECT_EQ(added["iconUrl"], "https://loop.example/i.png");
    EXPECT_EQ(added["unreadCount"], 20);
    EXPECT_TRUE(added["lastFetchedAt"].is_number());
    EXPECT_TRUE(added["searchHitCount"].is_null());
    // The reply keeps the record's key order on the wire.
    EXPECT_NE(r.out.find(R"({"ok":{"id":1,"url":)"), std::string::npos);
    EXPECT_NE(r.out.find(R"("isEnabled":true,"unreadCount":20,"searchHitCount":null,"folderId":null})"), std::string::npos);
    EXPECT_EQ(replies[1]["err"], "Feed already exists with id: " + std::to_string(added["id"].get<int64_t>()));
    EXPECT_EQ(replies[2]["err"], "Invalid feed URL: relative URL without a base");
    EXPECT_EQ(replies[3]["err"], "Invalid feed URL scheme: ftp://files.example/feed.xml");
    EXPECT_EQ(replies[4]["err"], "Invalid feed URL scheme: farrowlune://mock/1");
    const json& bare = replies[5]["ok"];
    EXPECT_EQ(bare["url"], "HTTP://127.0.0.1:1/Other");
    EXPECT_TRUE(bare["title"].is_null());
    EXPECT_EQ(bare["unreadCount"], 0);
    const json& unreachable = replies[6]["ok"];
    EXPECT_TRUE(unreachable["title"].is_null());
    EXPECT_NE(r.err.find("Fetch-on-Register failed (feed registered without metadata)"), std::string::npos);
    EXPECT_EQ(replies[7]["ok"].size(), 3u);

    auto fetched = events_named(r, "feed-fetched");
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0]["insertedCount"], 20);
    auto complete = events_named(r, "feed-refresh-complete");
    ASSERT_FALSE(complete.empty());
    EXPECT_EQ(complete[0], json({{"totalInserted", 20}, {"id", 1}}));
    auto added_events = events_named(r, "feed-added");
    EXPECT_EQ(added_events.size(), 2u);  // not for autoFetch false
    EXPECT_EQ(server.hits("/feed.xml"), 1u);
    EXPECT_EQ(server.requests()[0].headers["User-Agent"], "Farrowlune/1.0 (compatible; +https://farrowlune.app)");
}

TEST_F(FeedCommands, ResolvedAddressesAreStoredAsTheirFeed) {
    auto r = testing_support::run_driver(
        {
            call("add_feed", {{"url", " https://www.youtube.com/channel/UCabc_-1/videos "}, {"autoFetch", false}}),
            call("add_feed", {{"url", "https://www.youtube.com/feeds/videos.xml?channel_id=UCabc_-1"}, {"autoFetch", false}}),
            call("add_feed", {{"url", "https://www.reddit.com/r/Cpp/comments/x/y/"}, {"autoFetch", false}}),
        },
        driver_env(home));
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 3u) << r.err;
    EXPECT_EQ(replies[0]["ok"]["url"], "https://www.youtube.com/feeds/videos.xml?channel_id=UCabc_-1");
    EXPECT_EQ(replies[1]["err"], "Feed already exists with id: 1");
    EXPECT_EQ(replies[2]["ok"]["url"], "https://www.reddit.com/r/cpp.rss");
    EXPECT_TRUE(r.events().empty());
}

TEST_F(FeedCommands, FetchFeedErrorTexts) {
    server.route("/404", [] { Route r; r.status = 404; return r; }());
    server.route("/500", [] { Route r; r.status = 500; return r; }());
    server.route("/304", [] { Route r; r.status = 304; return r; }());
    Route html;
    html.content_type = "text/html";
    html.body = "<!DOCTYPE html><html><head><title>Not a feed</title></head><body>Hello</body></html>";
    server.route("/html", html);
    Route wrong_type = feed_route(rss_doc(2));
    wrong_type.content_type = "image/png";
    server.route("/png", wrong_type);
    for (int i = 0; i <= 11; ++i) {
        Route hop;
        hop.status = 302;
        hop.location = "/hop" + std::to_string(i + 1);
        server.route("/hop" + std::to_string(i), hop);
    }
    Route to_file;
    to_file.status = 302;
    to_file.location = "file:///etc/passwd";
    server.route("/to-file", to_file);
    Route to_gopher;
    to_gopher.status = 301;
    to_gopher.location = "gopher://127.0.0.1:70/1";
    server.route("/to-gopher", to_gopher);
    Route huge = feed_route(std::string(1 << 20, ' '));
    huge.endless = true;
    server.route("/huge", huge);

    std::vector<std::string> paths = {"/404", "/500", "/304", "/html", "/png", "/hop0", "/to-file", "/to-gopher", "/huge"};
    std::vector<json> reqs;
    for (const auto& p : paths) reqs.push_back(call("add_feed", {{"url", server.url(p)}, {"autoFetch", false}}));
    for (size_t i = 0; i < paths.size(); ++i) reqs.push_back(call("fetch_feed", {{"feedId", i + 1}}));
    reqs.push_back(call("fetch_feed", {{"feedId", 999}}));
    reqs.push_back(call("get_all_feeds"));
    auto r = testing_support::run_driver(reqs, driver_env(home));
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), reqs.size()) << r.err;
    auto fetch = [&](size_t i) { return replies[paths.size() + i]; };
    EXPECT_EQ(fetch(0)["err"], "HTTP error: 404 Not Found");
    EXPECT_EQ(fetch(1)["err"], "HTTP error: 500 Internal Server Error");
    EXPECT_EQ(fetch(2)["err"], "HTTP error: 304 Not Modified");
    EXPECT_EQ(fetch(3)["err"], "Failed to parse feed: not a feed document (root element <html>)");
    EXPECT_EQ(fetch(4)["ok"], 2);  // the content type is not consulted
    for (size_t i : {5u, 6u, 7u}) {
        ASSERT_TRUE(fetch(i).contains("err")) << paths[i];
        EXPECT_EQ(fetch(i)["err"].get<std::string>().rfind("Failed to fetch feed: ", 0), 0u) << fetch(i);
    }
    EXPECT_NE(fetch(5)["err"].get<std::string>().find("too many redirects"), std::string::npos);
    EXPECT_EQ(fetch(6)["err"].get<std::string>().find("root:"), std::string::npos);
    EXPECT_EQ(fetch(8)["err"].get<std::string>().rfind("error reading response body for url (", 0), 0u) << fetch(8);
    EXPECT_NE(fetch(8)["err"].get<std::string>().find("exceeds the limit of 33554432 bytes"), std::string::npos);
    EXPECT_EQ(fetch(9)["err"], "Feed not found: Query returned no rows");
    // Failed fetches leave their feeds untouched.
    for (const auto& f : replies.back()["ok"]) {
        if (f["url"] == server.url("/png")) continue;
        EXPECT_TRUE(f["lastFetchedAt"].is_null()) << f;
    }
    EXPECT_EQ(events_named(r, "feed-fetched").size(), 1u);
    EXPECT_EQ(server.hits("/hop10"), 1u);
    EXPECT_EQ(server.hits("/hop11"), 0u);
}

TEST_F(FeedCommands, FetchStoresOnlyNewItemsAndRespectsTheCap) {
    server.route("/f", feed_route(rss_doc(5, "a")));
    std::string cfg_dir = (home.data_dir()).string();
    auto r = testing_support::run_driver(
        {
            call("add_feed", {{"url", server.url("/f")}, {"autoFetch", false}}),
            call("fetch_feed", {{"feedId", 1}}),
            call("fetch_feed", {{"feedId", 1}}),
            call("get_all_feeds", {{"query", "50%"}}),
            call("get_all_feeds", {{"query", "   "}}),
        },
        driver_env(home));
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 5u) << r.err;
    EXPECT_EQ(replies[1]["ok"], 5);
    EXPECT_EQ(replies[2]["ok"], 0);
    EXPECT_EQ(replies[3]["ok"][0]["searchHitCount"], 5);
    EXPECT_EQ(replies[3]["ok"][0]["title"], "Loop Feed");
    EXPECT_TRUE(replies[4]["ok"][0]["searchHitCount"].is_null());
    auto fetched = events_named(r, "feed-fetched");
    ASSERT_EQ(fetched.size(), 2u);
    EXPECT_EQ(fetched[1]["insertedCount"], 0);
    auto complete = events_named(r, "feed-refresh-complete");
    ASSERT_EQ(complete.size(), 2u);
    EXPECT_EQ(complete[0], json({{"totalInserted", 5}, {"id", 1}}));
}

TEST_F(FeedCommands, ListIntervalAndRemoval) {
    server.route("/a", feed_route(rss_doc(3, "a")));
    server.route("/b", feed_route(rss_doc(2, "b")));
    auto r = testing_support::run_driver(
        {
            call("add_feed", {{"url", server.url("/a")}}),
            call("add_feed", {{"url", server.url("/b")}, {"autoFetch", false}}),
            call("update_feed_interval", {{"feedId", 1}, {"intervalSecs", -5}}),
            call("remove_feeds_batch", {{"feedIds", json::array()}}),
            call("remove_feeds_batch", {{"feedIds", {2, 2, 99}}}),
            call("get_all_feeds", {{"unreadOnly", true}}),
            call("remove_feed", {{"feedId", 1}}),
            call("remove_feed", {{"feedId", 12345}}),
            call("get_all_feeds"),
            call("add_feed", {{"url", server.url("/b")}, {"autoFetch", false}}),
            call("clear_all_feed_data"),
            call("get_all_feeds"),
        },
        driver_env(home));
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 12u) << r.err;
    EXPECT_TRUE(replies[2]["ok"].is_null());
    EXPECT_EQ(replies[3]["ok"], 0);
    EXPECT_EQ(replies[4]["ok"], 3);
    ASSERT_EQ(replies[5]["ok"].size(), 1u);
    EXPECT_EQ(replies[5]["ok"][0]["unreadCount"], 3);
    EXPECT_TRUE(replies[6]["ok"].is_null());
    EXPECT_TRUE(replies[7]["ok"].is_null());
    EXPECT_EQ(replies[8]["ok"], json::array());
    EXPECT_EQ(replies[11]["ok"], json::array());
    auto removed = events_named(r, "feed-removed");
    ASSERT_EQ(removed.size(), 3u);
    EXPECT_EQ(removed[0], json({{"ids", {2, 2, 99}}}));
    EXPECT_EQ(removed[1], json({{"ids", {1}}}));
    EXPECT_EQ(events_named(r, "feed-refreshed").size(), 1u);
}

TEST_F(FeedCommands, MockFeeds) {
    server.route("/real", feed_route(rss_doc(1)));
    auto r = testing_support::run_driver(
        {
            call("create_mock_feed", {{"title", "Mock A"}}),
            call("add_mock_items_to_feed", {{"feedId", 1}, {"count", 3}, {"ageMinutes", 30}, {"isHot", false}}),
            call("queue_mock_items", {{"feedId", 1}, {"count", 2}}),
            call("queue_mock_items", {{"feedId", 1}, {"count", 3}}),
            call("fetch_feed", {{"feedId", 1}}),
            call("fetch_feed", {{"feedId", 1}}),
            call("queue_mock_items", {{"feedId", 1}, {"count", 2}}),
            call("fetch_feed", {{"feedId", 1}}),
            call("get_mock_feeds"),
            call("clear_mock_feed_items", {{"feedId", 1}}),
            call("add_feed", {{"url", server.url("/real")}, {"autoFetch", false}}),
            call("add_mock_items_to_feed", {{"feedId", 2}, {"count", 1}, {"isHot", true}}),
            call("delete_mock_feed", {{"feedId", 77}}),
            call("add_mock_items_to_feed", {{"feedId", 1}, {"count", 3}}),
            call("queue_mock_items", {{"feedId", 1}, {"count", -1}}),
            call("add_mock_items_to_feed", {{"feedId", 1}, {"count", 5000}, {"isHot", true}}),
            call("delete_mock_feed", {{"feedId", 1}}),
            call("get_mock_feeds"),
        },
        driver_env(home));
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 18u) << r.err;
    EXPECT_EQ(replies[0]["ok"], 1);
    EXPECT_EQ(replies[1]["ok"], 3);
    EXPECT_EQ(replies[4]["ok"], 5);
    EXPECT_EQ(replies[5]["ok"], 0);
    EXPECT_EQ(replies[7]["ok"], 2);  // unique guids also within the same second
    replies.erase(replies.begin() + 6, replies.begin() + 8);
    ASSERT_EQ(replies[6]["ok"].size(), 1u);
    EXPECT_EQ(replies[6]["ok"][0]["unreadCount"], 0);
    EXPECT_EQ(replies[6]["ok"][0]["title"], "Mock A");
    EXPECT_EQ(replies[6]["ok"][0]["url"].get<std::string>().rfind("farrowlune://mock/", 0), 0u);
    EXPECT_EQ(replies[7]["ok"], 10);
    EXPECT_EQ(replies[9]["err"], "Operation not allowed on non-mock feed (ID: 2, URL: " + server.url("/real") + ")");
    EXPECT_EQ(replies[10]["err"], "Feed 77 not found: Query returned no rows");
    EXPECT_NE(replies[11]["err"].get<std::string>().find("missing required key isHot"), std::string::npos);
    EXPECT_TRUE(replies[12].contains("err"));
    EXPECT_EQ(replies[13]["ok"], 1000);
    EXPECT_EQ(replies[15]["ok"], json::array());
    auto fetched = events_named(r, "feed-fetched");
    ASSERT_GE(fetched.size(), 2u);
    EXPECT_EQ(fetched[0], json({{"id", 1}, {"insertedCount", 3}}));
    EXPECT_EQ(fetched[1], json({{"id", 1}, {"insertedCount", 0}, {"isClear", true}}));
    EXPECT_EQ(server.hits("/real"), 0u);
}

TEST_F(FeedCommands, MockItemTimesAndTitles) {
    auto r = testing_support::run_driver(
        {
            call("create_mock_feed", {{"title", ""}}),
            call("add_mock_items_to_feed", {{"feedId", 1}, {"count", 3}, {"ageMinutes", 30}, {"isHot", false}}),
        },
        driver_env(home));
    ASSERT_EQ(r.replies().size(), 2u) << r.err;
    auto opened = clips::db::ClipsState::open_at(home.data_dir() / "farrowlune.db");
    ASSERT_TRUE(std::holds_alternative<clips::db::ClipsState>(opened));
    auto state = std::get<clips::db::ClipsState>(std::move(opened));
    auto db = state.lock();
    auto rows = db->query_all("SELECT guid, url, title, published_at, fetched_at FROM feed_items ORDER BY id",
                              [](const clips::db::Statement& st) {
                                  return std::make_tuple(st.column_text(0), st.column_text(1), st.column_text(2),
                                                         st.column_int64(3), st.column_int64(4));
                              });
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 3u);
    for (int i = 0; i < 3; ++i) {
        auto [guid, url, title, published, fetched] = (*rows)[i];
        EXPECT_EQ(guid, "mock-" + std::to_string(fetched) + "-" + std::to_string(i));
        EXPECT_EQ(url, "https://mock-articles.farrowlune.invalid/1/" + guid);
        EXPECT_EQ(title.rfind("[Mock] Article #" + std::to_string(i + 1) + " - ", 0), 0u) << title;
        EXPECT_EQ(published, fetched - i * 600);
    }
    EXPECT_EQ(db->query_scalar<std::string>("SELECT title FROM feeds WHERE id = 1").value_or("?"), "");
}

}  // namespace
