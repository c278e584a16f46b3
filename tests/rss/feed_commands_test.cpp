// The feed commands through farrowlune-driver (the real core, headless)
// against loopback feed servers that the tests start.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clips/db/clips_state.h"
#include "feed_core.h"
#include "support/feed_server.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
using testing_support::call;
using testing_support::FeedServer;
using testing_support::Route;

// Builds an RSS document with a fixed channel head and numbered items, so rss_doc(5, "a") gives
// guids a-0 to a-4. The item index is also the minute of its pubDate, so the dates are valid times
// for up to 60 items. The prefix keeps guids and links of two documents apart.
std::string rss_doc(int items, const std::string& prefix = "item") {
    std::string doc = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Loop Feed</title>"
                      "<link>https://loop.example/</link><image><url>https://loop.example/i.png</url></image>";
    for (int i = 0; i < items; ++i) {
        // The title text is escaped twice: XML parsing turns "&amp;amp;" into "&amp;", which still
        // has to be decoded as HTML. The description starts with "50%" for the search test, which
        // needs a percent sign in stored text.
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

// Starts from the temporary home's environment and gives the proxy variables one common value,
// replacing entries already in the map. Both spellings are covered because HTTP clients differ in
// whether they read the lower or the upper case name.
std::map<std::string, std::string> driver_env(const testing_support::ScopedHome& home) {
    auto env = home.env();
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) env[v] = "\x01";
    return env;
}

// Filters the run's events by name and returns their payloads in the order they were emitted, so
// index 0 is the earliest. A name that did not occur gives an empty vector, which is why tests
// check the size before they index.
std::vector<json> events_named(const testing_support::ProcessResult& r, const std::string& name) {
    std::vector<json> out;
    for (const auto& e : r.events())
        if (e["event"] == name) out.push_back(e["payload"]);
    return out;
}

// GoogleTest builds a new fixture object for each test, so a test starts with its own home and
// server and can count on its first feed getting id 1. Members are constructed in declaration
// order and destroyed in reverse, so no_proxy is in place before the server starts and outlives
// it.
class FeedCommands : public ::testing::Test {
protected:
    testing_support::ScopedNoProxy no_proxy;
    testing_support::ScopedHome home;
    FeedServer server;
};

// All calls go to one driver process in order, so a later call sees the rows of an earlier one,
// and reply i answers call i. Calls 0, 5 and 6 register feeds, calls 1 to 4 are refused, and the
// last one lists what is left.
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
    // The request had two blanks on both sides of the address, so equality shows that it is
    // trimmed before it is stored.
    EXPECT_EQ(added["url"], feed);
    EXPECT_EQ(added["title"], "Loop Feed");
    EXPECT_EQ(added["siteUrl"], "https://loop.example/");
    EXPECT_EQ(added["iconUrl"], "https://loop.example/i.png");
    // The count is already 20 in the reply to add_feed, so the fetch has finished and stored its
    // items before the command answers.
    EXPECT_EQ(added["unreadCount"], 20);
    EXPECT_TRUE(added["lastFetchedAt"].is_number());
    EXPECT_TRUE(added["searchHitCount"].is_null());
    // The reply keeps the record's key order on the wire.
    EXPECT_NE(r.out.find(R"({"ok":{"id":1,"url":)"), std::string::npos);
    // This looks at the raw output because json sorts object keys by default, so a parsed reply
    // could not show the order in which they were written.
    EXPECT_NE(r.out.find(R"("isEnabled":true,"unreadCount":20,"searchHitCount":null,"folderId":null})"), std::string::npos);
    EXPECT_EQ(replies[1]["err"], "Feed already exists with id: " + std::to_string(added["id"].get<int64_t>()));
    EXPECT_EQ(replies[2]["err"], "Invalid feed URL: relative URL without a base");
    EXPECT_EQ(replies[3]["err"], "Invalid feed URL scheme: ftp://files.example/feed.xml");
    EXPECT_EQ(replies[4]["err"], "Invalid feed URL scheme: farrowlune://mock/1");
    const json& bare = replies[5]["ok"];
    // The scheme is accepted in upper case, and the address is stored as typed rather than in a
    // normalised spelling.
    EXPECT_EQ(bare["url"], "HTTP://127.0.0.1:1/Other");
    EXPECT_TRUE(bare["title"].is_null());
    EXPECT_EQ(bare["unreadCount"], 0);
    // Nothing is expected to listen on port 1, so the fetch fails, yet the reply is ok and the
    // feed stays registered without a title. The failure shows up in the log on stderr, not in the
    // reply.
    const json& unreachable = replies[6]["ok"];
    EXPECT_TRUE(unreachable["title"].is_null());
    EXPECT_NE(r.err.find("Fetch-on-Register failed (feed registered without metadata)"), std::string::npos);
    // Three rows: the served feed, the one added with autoFetch false and the unreachable one. The
    // refused calls left nothing behind.
    EXPECT_EQ(replies[7]["ok"].size(), 3u);

    auto fetched = events_named(r, "feed-fetched");
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0]["insertedCount"], 20);
    auto complete = events_named(r, "feed-refresh-complete");
    // Just the first completion event is pinned down, because the number of them is left open
    // here.
    ASSERT_FALSE(complete.empty());
    EXPECT_EQ(complete[0], json({{"totalInserted", 20}, {"id", 1}}));
    auto added_events = events_named(r, "feed-added");
    EXPECT_EQ(added_events.size(), 2u);  // not for autoFetch false
    // A single request for two add_feed calls on this address: the duplicate is refused without
    // fetching the document again.
    EXPECT_EQ(server.hits("/feed.xml"), 1u);
    EXPECT_EQ(server.requests()[0].headers["User-Agent"], "Farrowlune/1.0 (compatible; +https://farrowlune.app)");
}

// Page addresses are turned into feed addresses before the duplicate check: the second call passes
// the feed address itself and collides with the row made from the channel page. With autoFetch
// false nothing is fetched, so the real hosts are not contacted and no events appear.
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
    // The subreddit name is lower-cased and the path to the comments is dropped, so different
    // links into one subreddit end up as the same feed.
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
    // Hops 0 to 11 each redirect to the next number. Starting at /hop0, ten redirects lead to
    // /hop10, and its answer would be the eleventh, which is refused. So /hop10 is requested once
    // and /hop11 not at all, as the hit counts at the end of the test check.
    for (int i = 0; i <= 11; ++i) {
        Route hop;
        hop.status = 302;
        hop.location = "/hop" + std::to_string(i + 1);
        server.route("/hop" + std::to_string(i), hop);
    }
    Route to_file;
    to_file.status = 302;
    // A redirect that leaves HTTP has to fail like a network error. If the file were read, its
    // text could end up in the error message, so a check below looks for "root:", which a Unix
    // passwd file normally contains.
    to_file.location = "file:///etc/passwd";
    server.route("/to-file", to_file);
    Route to_gopher;
    to_gopher.status = 301;
    to_gopher.location = "gopher://127.0.0.1:70/1";
    server.route("/to-gopher", to_gopher);
    // The body given here is 1 MiB of blanks, while the limit is 33554432 bytes, or 32 MiB. The
    // route therefore has to go on sending past its own body to reach the limit, which is what
    // endless is set for.
    Route huge = feed_route(std::string(1 << 20, ' '));
    huge.endless = true;
    server.route("/huge", huge);

    std::vector<std::string> paths = {"/404", "/500", "/304", "/html", "/png", "/hop0", "/to-file", "/to-gopher", "/huge"};
    std::vector<json> reqs;
    // The feeds are registered without a fetch, so bad addresses get rows too and ids run from 1
    // in the order of paths. That lets the next loop use i + 1 as the feed id; a path that failed
    // to register would shift the ids after it.
    for (const auto& p : paths) reqs.push_back(call("add_feed", {{"url", server.url(p)}, {"autoFetch", false}}));
    for (size_t i = 0; i < paths.size(); ++i) reqs.push_back(call("fetch_feed", {{"feedId", i + 1}}));
    reqs.push_back(call("fetch_feed", {{"feedId", 999}}));
    reqs.push_back(call("get_all_feeds"));
    auto r = testing_support::run_driver(reqs, driver_env(home));
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), reqs.size()) << r.err;
    // Skips the add_feed replies, so fetch(i) is the result for paths[i]. One index past the
    // paths, fetch(9), is the reply for the unknown id 999.
    auto fetch = [&](size_t i) { return replies[paths.size() + i]; };
    EXPECT_EQ(fetch(0)["err"], "HTTP error: 404 Not Found");
    EXPECT_EQ(fetch(1)["err"], "HTTP error: 500 Internal Server Error");
    // A 304 counts as an error here like 404 and 500, not as a successful fetch without new items.
    EXPECT_EQ(fetch(2)["err"], "HTTP error: 304 Not Modified");
    EXPECT_EQ(fetch(3)["err"], "Failed to parse feed: not a feed document (root element <html>)");
    EXPECT_EQ(fetch(4)["ok"], 2);  // the content type is not consulted
    for (size_t i : {5u, 6u, 7u}) {
        ASSERT_TRUE(fetch(i).contains("err")) << paths[i];
        // rfind with position 0 can match at the start alone, so comparing with 0 tests for a
        // prefix. The rest of the text is left open, since it depends on the HTTP library.
        EXPECT_EQ(fetch(i)["err"].get<std::string>().rfind("Failed to fetch feed: ", 0), 0u) << fetch(i);
    }
    EXPECT_NE(fetch(5)["err"].get<std::string>().find("too many redirects"), std::string::npos);
    EXPECT_EQ(fetch(6)["err"].get<std::string>().find("root:"), std::string::npos);
    // Exceeding the limit happens while the body is being read, after the response itself arrived,
    // so this error has a different prefix from the redirect failures above.
    EXPECT_EQ(fetch(8)["err"].get<std::string>().rfind("error reading response body for url (", 0), 0u) << fetch(8);
    EXPECT_NE(fetch(8)["err"].get<std::string>().find("exceeds the limit of 33554432 bytes"), std::string::npos);
    EXPECT_EQ(fetch(9)["err"], "Feed not found: Query returned no rows");
    // Failed fetches leave their feeds untouched.
    for (const auto& f : replies.back()["ok"]) {
        // The /png feed is the one successful fetch in this list, so it does have a fetch time. It
        // also accounts for the single feed-fetched event below.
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
    // The same guids come again, so nothing is inserted. The fetch still succeeds and still emits
    // feed-fetched and feed-refresh-complete, which is why two of each are expected below.
    EXPECT_EQ(replies[2]["ok"], 0);
    // The hits come from the item descriptions, "50% of 0" to "50% of 4"; the feed and item titles
    // do not contain the text.
    EXPECT_EQ(replies[3]["ok"][0]["searchHitCount"], 5);
    EXPECT_EQ(replies[3]["ok"][0]["title"], "Loop Feed");
    // A query of blanks counts as no query: the feed is listed and its hit count is null rather
    // than 0.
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
    // A negative interval is accepted and answered with null like a normal update.
    EXPECT_TRUE(replies[2]["ok"].is_null());
    EXPECT_EQ(replies[3]["ok"], 0);
    // The batch answers with the number of ids it was given, duplicates and unknown ones included:
    // {2, 2, 99} gives 3 although one feed existed among them. An empty batch gives 0.
    EXPECT_EQ(replies[4]["ok"], 3);
    ASSERT_EQ(replies[5]["ok"].size(), 1u);
    EXPECT_EQ(replies[5]["ok"][0]["unreadCount"], 3);
    EXPECT_TRUE(replies[6]["ok"].is_null());
    // Removing an id that does not exist succeeds, so callers cannot tell from the reply whether a
    // row was deleted.
    EXPECT_TRUE(replies[7]["ok"].is_null());
    EXPECT_EQ(replies[8]["ok"], json::array());
    EXPECT_EQ(replies[11]["ok"], json::array());
    auto removed = events_named(r, "feed-removed");
    ASSERT_EQ(removed.size(), 3u);
    // The event repeats the ids as they were passed, duplicates included. Since this is the first
    // event, the empty batch before it emitted none.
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
    // Queued items add up until a fetch takes them: 2 and 3 give 5 here. The fetch empties the
    // queue, so the next one returns 0.
    EXPECT_EQ(replies[4]["ok"], 5);
    EXPECT_EQ(replies[5]["ok"], 0);
    EXPECT_EQ(replies[7]["ok"], 2);  // unique guids also within the same second
    // Drops the replies to the third queue_mock_items and its fetch, so from here on an index is
    // two lower than the position of its call. replies[6] is the answer to get_mock_feeds, the
    // ninth call.
    replies.erase(replies.begin() + 6, replies.begin() + 8);
    ASSERT_EQ(replies[6]["ok"].size(), 1u);
    EXPECT_EQ(replies[6]["ok"][0]["unreadCount"], 0);
    EXPECT_EQ(replies[6]["ok"][0]["title"], "Mock A");
    EXPECT_EQ(replies[6]["ok"][0]["url"].get<std::string>().rfind("farrowlune://mock/", 0), 0u);
    // Clearing returns the number of items removed: 3 added directly, then 5 and 2 from the queue.
    EXPECT_EQ(replies[7]["ok"], 10);
    EXPECT_EQ(replies[9]["err"], "Operation not allowed on non-mock feed (ID: 2, URL: " + server.url("/real") + ")");
    EXPECT_EQ(replies[10]["err"], "Feed 77 not found: Query returned no rows");
    EXPECT_NE(replies[11]["err"].get<std::string>().find("missing required key isHot"), std::string::npos);
    EXPECT_TRUE(replies[12].contains("err"));
    // A count of 5000 is cut to 1000 and the reply gives the number really inserted, whereas the
    // negative count before it is refused with an error.
    EXPECT_EQ(replies[13]["ok"], 1000);
    EXPECT_EQ(replies[15]["ok"], json::array());
    auto fetched = events_named(r, "feed-fetched");
    ASSERT_GE(fetched.size(), 2u);
    EXPECT_EQ(fetched[0], json({{"id", 1}, {"insertedCount", 3}}));
    // Clearing reuses feed-fetched with isClear set and a count of 0. It directly follows the
    // event of the first direct insert, so the three fetches of the mock feed in between emitted
    // no feed-fetched.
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
    // The driver has ended by now, so its database file is opened directly to see columns that the
    // commands do not return.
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
        // The guid joins the fetch time in seconds and the item's index, so items of one batch
        // differ even though they share that time.
        EXPECT_EQ(guid, "mock-" + std::to_string(fetched) + "-" + std::to_string(i));
        EXPECT_EQ(url, "https://mock-articles.farrowlune.invalid/1/" + guid);
        EXPECT_EQ(title.rfind("[Mock] Article #" + std::to_string(i + 1) + " - ", 0), 0u) << title;
        // The age is divided by the count: 30 minutes over 3 items is a step of 600 seconds. The
        // items are 0, 600 and 1200 seconds old, so the full 30 minutes are not reached.
        EXPECT_EQ(published, fetched - i * 600);
    }
    // An empty title is stored as empty text. The fallback "?" keeps a failed query from passing
    // for it.
    EXPECT_EQ(db->query_scalar<std::string>("SELECT title FROM feeds WHERE id = 1").value_or("?"), "");
}

// Documents as feeds publish them, in this process: fetched with fetch_feed
// (what is stored) and shown with preview_feed (what the dialog lists).
class FeedsAsPublished : public ::testing::Test {
protected:
    // Serves the document and subscribes to it; the feed's id.
    int64_t subscribe(const std::string& path, const std::string& doc) {
        // The row is inserted directly instead of through add_feed, so no fetch happens yet and
        // the title is not set until fetch_feed stores one. The address goes into the SQL text
        // unescaped, so a path must not contain a single quote.
        server.route(path, feed_route(doc));
        core.exec("INSERT INTO feeds (url, created_at) VALUES ('" + server.url(path) + "', 1)");
        return core.scalar("SELECT MAX(id) FROM feeds");
    }
    // The stored items of the feed, in document order.
    json stored(int64_t feed) {
        // SQLite builds the whole list as one JSON array, so SQL NULL arrives as JSON null and can
        // be compared with item() directly. Ordering by id gives insertion order. If the query
        // fails, the expectation records it and the result is null, so parsing does not throw.
        auto db = core.state.lock();
        auto text = db->query_scalar<std::string>(
            "SELECT json_group_array(json_object('guid', guid, 'url', url, 'title', title, 'summary', summary, "
            "'publishedAt', published_at, 'mediaUrl', media_url)) FROM (SELECT * FROM feed_items WHERE feed_id = ?1 "
            "ORDER BY id)",
            feed);
        EXPECT_TRUE(text.ok());
        return json::parse(text.value_or("null"));
    }
    json stored_feed_title(int64_t feed) {
        auto db = core.state.lock();
        // Two layers have to be told apart: the outer result says whether the query worked, the
        // inner optional whether the column is NULL. A failure becomes "?", NULL becomes JSON
        // null, and other values become a string.
        auto title = db->query_scalar<std::optional<std::string>>("SELECT title FROM feeds WHERE id = ?1", feed);
        if (!title.ok()) return "?";
        return *title ? json(**title) : json(nullptr);
    }

    feed_core::FeedCore core;
    FeedServer server;
};

// Builds an expected row with the same keys as stored(), so whole lists can be compared. Arguments
// left out become null, which asserts that the column is empty rather than skipping it.
json item(const std::string& guid, const std::string& url, const std::string& title, json summary = nullptr,
          json published = nullptr, json media = nullptr) {
    return {{"guid", guid}, {"url", url}, {"title", title}, {"summary", summary}, {"publishedAt", published},
            {"mediaUrl", media}};
}

TEST_F(FeedsAsPublished, StoredAndPreviewedAsTheirWritersMeantThem) {
    struct Case {
        const char* name;
        std::string doc;
        json feed_title;     // stored, and the preview's title
        // The size of this list is also the number that fetch_feed has to return, so it must stay
        // an array even for one item.
        json items;          // stored, in document order
        // Kept apart from items because the two can differ: an Atom entry without a link address
        // is stored with its id as url, while the preview shows null.
        json preview_items;  // the preview's
    };
    // The cases also fix precedence and fallbacks. Unknown or unterminated references such as
    // "&copy=1" stay as written. Byte 0x93 under ISO-8859-1 is read as a curly quote, as in
    // Windows-1252. An empty title gives way to media:title, itunes:summary wins over the
    // subtitle, and dc:description over media:description. Content declared as binary or as an
    // image leaves the summary null instead of storing its bytes.
    const std::vector<Case> cases = {
        {"HTML references without a DTD",
         "<rss version=\"2.0\"><channel><title>Caf&eacute; &amp; Bar</title><item><title>Fish&nbsp;&ndash; chips</title>"
         "<link>http://example.com/a?x=1&y=2</link><guid>g1</guid><description>&lsquo;Fresh&rsquo; &copy=1 "
         "&doesnotexist; &#X41;</description></item></channel></rss>",
         "Caf\u00e9 & Bar",
         {item("g1", "http://example.com/a?x=1&y=2", "Fish\u00a0\u2013 chips", "\u2018Fresh\u2019 &copy=1 &doesnotexist; A")},
         {{{"title", "Fish\u00a0\u2013 chips"}, {"url", "http://example.com/a?x=1&y=2"}, {"publishedAt", nullptr}}}},
        {"Atom links and enclosures without an address, content that is not text",
         "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>A</title><link rel=\"alternate\"/>"
         "<entry><id>https://a.example/p/1</id><title>One</title><link rel=\"alternate\"/>"
         "<link rel=\"enclosure\" type=\"audio/mpeg\"/><content type=\"application/octet-stream\">AAECAwQ=</content></entry>"
         "<entry><id>https://a.example/p/2</id><title>Two</title><link/><summary>S</summary></entry></feed>",
         "A",
         {item("https://a.example/p/1", "https://a.example/p/1", "One"), item("https://a.example/p/2", "https://a.example/p/2", "Two", "S")},
         {{{"title", "One"}, {"url", nullptr}, {"publishedAt", nullptr}},
          {{"title", "Two"}, {"url", nullptr}, {"publishedAt", nullptr}}}},
        {"C1 references and characters",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss version=\"2.0\"><channel><title>\x93Quotes\x94</title>"
         "<item><guid>c1</guid><link>https://c.example/1</link><title>don&#146;t</title>"
         "<description>it&#146;s &lt;b&gt;ok&lt;/b&gt; \x85</description></item>"
         "<item><guid>c2</guid><link>https://c.example/2</link><title><![CDATA[&#147;x&#148;]]></title>"
         "<description><![CDATA[it&#146;s <b>ok</b>]]></description></item></channel></rss>",
         "\u201cQuotes\u201d",
         {item("c1", "https://c.example/1", "don\u2019t", "it\u2019s ok \u2026"), item("c2", "https://c.example/2", "\u201cx\u201d", "it\u2019s ok")},
         {{{"title", "don\u2019t"}, {"url", "https://c.example/1"}, {"publishedAt", nullptr}},
          {{"title", "\u201cx\u201d"}, {"url", "https://c.example/2"}, {"publishedAt", nullptr}}}},
        {"titles and summaries from Dublin Core, Media RSS and iTunes",
         "<rss version=\"2.0\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:media=\"http://search.yahoo.com/mrss/\" "
         "xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\"><channel><dc:title>DC channel</dc:title>"
         "<item><guid>e1</guid><link>https://e.example/1</link><dc:title>DC item</dc:title>"
         "<itunes:subtitle>Short</itunes:subtitle><itunes:summary>Pod &lt;b&gt;cast&lt;/b&gt;</itunes:summary></item>"
         "<item><guid>e2</guid><link>https://e.example/2</link><title></title><media:group><media:title>Clip</media:title>"
         "<media:description>Told</media:description></media:group><dc:description>Dublin</dc:description></item>"
         "</channel></rss>",
         "DC channel",
         {item("e1", "https://e.example/1", "DC item", "Pod cast"), item("e2", "https://e.example/2", "Clip", "Dublin")},
         {{{"title", "DC item"}, {"url", "https://e.example/1"}, {"publishedAt", nullptr}},
          {{"title", "Clip"}, {"url", "https://e.example/2"}, {"publishedAt", nullptr}}}},
        {"Atom 0.3 base64 text",
         "<feed version=\"0.3\" xmlns=\"http://purl.org/atom/ns#\"><title mode=\"base64\">Q2Fmw6k=</title>"
         "<entry><id>b1</id><link rel=\"alternate\" href=\"https://b.example/1\"/><title>T</title>"
         "<summary type=\"text/html\" mode=\"base64\">PHA+SGkgJmFtcDsgYnllPC9wPg==</summary>"
         "<issued>2004-01-04T16:29:06Z</issued></entry>"
         "<entry><id>b2</id><link rel=\"alternate\" href=\"https://b.example/2\"/><title>P</title>"
         "<content type=\"image/png\" mode=\"base64\">wolQTkc=</content></entry></feed>",
         "Caf\u00e9",
         {item("b1", "https://b.example/1", "T", "Hi & bye", 1073233746), item("b2", "https://b.example/2", "P")},
         {{{"title", "T"}, {"url", "https://b.example/1"}, {"publishedAt", 1073233746}},
          {{"title", "P"}, {"url", "https://b.example/2"}, {"publishedAt", nullptr}}}},
        {"RSS 2.0 in an early namespace",
         "<rss version=\"2.0\" xmlns=\"http://backend.userland.com/rss2\"><channel><title>Userland</title>"
         "<item><guid>u1</guid><link>https://u.example/1</link><title>U</title>"
         "<pubDate>Sun Jul 15 01:16:00 +0000 2012</pubDate></item></channel></rss>",
         "Userland",
         {item("u1", "https://u.example/1", "U", nullptr, 1342314960)},
         {{{"title", "U"}, {"url", "https://u.example/1"}, {"publishedAt", 1342314960}}}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // The path carries the case's index, and the discovery check after the loop uses
        // /published/5 for the last case. Inserting a case before it means changing that number.
        std::string path = "/published/" + std::to_string(i);
        int64_t feed = subscribe(path, c.doc);
        json fetched = core.call("fetch_feed", {{"feedId", feed}});
        EXPECT_EQ(fetched, json({{"ok", c.items.size()}}));
        EXPECT_EQ(stored(feed), c.items);
        EXPECT_EQ(stored_feed_title(feed), c.feed_title);
        json preview = core.call("preview_feed", {{"url", server.url(path)}});
        // Stops here if the preview failed, so the lines below do not compare against a missing
        // "ok" and hide the real error that is printed.
        ASSERT_TRUE(preview.contains("ok")) << preview;
        EXPECT_EQ(preview["ok"]["title"], c.feed_title);
        EXPECT_EQ(preview["ok"]["items"], c.preview_items);
    }
    // Discovery names the early-namespace feed an RSS one.
    EXPECT_EQ(core.call("discover_feed", {{"url", server.url("/published/5")}}),
              json({{"ok", {{{"url", server.url("/published/5")}, {"title", "Userland"}, {"feedType", "rss"}}}}}));
}

// Every date form through both commands: its Unix seconds, or none.
TEST_F(FeedsAsPublished, DatesAsFeedsWriteThem) {
    // Many rows write this one moment in different zones, so a wrong offset shows up as a
    // difference of hours: 10:04:05 ET plus 5 hours and 17:04:05 MEST minus 2 hours are both
    // 15:04:05 UTC.
    constexpr int64_t kJan2 = 1136214245;  // 2006-01-02T15:04:05Z
    struct Date {
        const char* element;
        const char* text;
        // The expected Unix seconds; null means that the item is kept without a date.
        json at;
    };
    // A time without a zone is read as UTC, and missing parts are filled with the earliest value:
    // "2003" is 1 January and "2003-12" is 1 December, both at midnight. A zone name fixes the
    // offset whatever the season, so 08:04:05 PDT in January still means plus 7 hours. A missing
    // year or a month 13 gives no date at all.
    const std::vector<Date> dates = {
        // asctime, with and without a zone
        {"pubDate", "Sun Jan  4 16:29:06 2004", 1073233746},
        {"pubDate", "Sun Jul 15 01:16:00 +0000 2012", 1342314960},
        {"pubDate", "Mon Jan 2 10:04:05 EST 2006", kJan2},
        // W3C-DTF year and year-month
        {"dc:date", "2003", 1041379200},
        {"dc:date", "2003-12", 1070236800},
        // zone names
        {"pubDate", "Mon, 02 Jan 2006 10:04:05 ET", kJan2},
        {"pubDate", "Mon, 02 Jan 2006 09:04:05 CT", kJan2},
        {"pubDate", "Mon, 02 Jan 2006 08:04:05 MT", kJan2},
        {"pubDate", "Mon, 02 Jan 2006 07:04:05 PT", kJan2},
        {"pubDate", "Mon, 02 Jan 2006 11:04:05 AT", kJan2},
        {"pubDate", "Mon, 02 Jan 2006 16:04:05 MET", kJan2},
        {"pubDate", "Mon, 02 Jan 2006 17:04:05 MEST", kJan2},
        {"pubDate", "Mon, 02 Jan 2006 15:04:05 Etc/GMT", kJan2},
        // forms read before, unchanged
        {"pubDate", "Mon, 02 Jan 2006 15:04:05 GMT", kJan2},
        {"pubDate", "Mon, 02 Jan 2006 08:04:05 -0700", kJan2},
        {"pubDate", "Mon, 02 Jan 2006 08:04:05 PDT", kJan2},
        {"pubDate", "02 Jan 2006 10:04:05 EST", kJan2},
        {"dc:date", "2006-01-02T17:04:05+02:00", kJan2},
        {"dc:date", "2006-01-02", kJan2 - (15 * 3600 + 4 * 60 + 5)},
        // unreadable: no date, never a wrong one
        {"pubDate", "Sun Jan  4 16:29:06", nullptr},
        {"pubDate", "Mon, 02 Jan 2006 15:04:05 Etc/GMT+5", nullptr},
        {"dc:date", "2003-13", nullptr},
        {"pubDate", "yesterday-ish", nullptr},
    };
    // Writes one item per date. The numbering starts at first, so an item in a partial document
    // has the same number as its row in the full table, which makes a failing preview easy to
    // trace.
    auto doc = [](const std::vector<Date>& ds, size_t first) {
        std::string d = "<rss version=\"2.0\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><channel><title>Dates</title>";
        for (size_t i = 0; i < ds.size(); ++i) {
            std::string n = std::to_string(first + i);
            d += "<item><guid>d" + n + "</guid><link>https://d.example/" + n + "</link><title>" + n + "</title><" +
                 ds[i].element + ">" + ds[i].text + "</" + ds[i].element + "></item>";
        }
        return d + "</channel></rss>";
    };
    int64_t feed = subscribe("/dates", doc(dates, 0));
    // The count includes the rows with unreadable dates: such a date costs the item its time, not
    // its place in the feed.
    ASSERT_EQ(core.call("fetch_feed", {{"feedId", feed}}), json({{"ok", dates.size()}}));
    json rows = stored(feed);
    ASSERT_EQ(rows.size(), dates.size());
    for (size_t i = 0; i < dates.size(); ++i) {
        // Checking the guid first proves that row i really belongs to dates[i], so a date mismatch
        // below cannot come from a changed order.
        EXPECT_EQ(rows[i]["guid"], "d" + std::to_string(i));
        EXPECT_EQ(rows[i]["publishedAt"], dates[i].at) << dates[i].text;
    }
    // The preview lists five entries: one document per five dates.
    for (size_t first = 0; first < dates.size(); first += 5) {
        // The end is clamped because the table need not be a multiple of five: with 23 dates, the
        // last part starts at 20 and holds 3.
        std::vector<Date> part(dates.begin() + first, dates.begin() + std::min(first + 5, dates.size()));
        std::string path = "/dates/" + std::to_string(first);
        server.route(path, feed_route(doc(part, first)));
        json preview = core.call("preview_feed", {{"url", server.url(path)}});
        // The size must match before indexing. A part of more than five dates would fail here, as
        // the preview would cut it off.
        ASSERT_EQ(preview["ok"]["items"].size(), part.size()) << preview;
        for (size_t i = 0; i < part.size(); ++i)
            EXPECT_EQ(preview["ok"]["items"][i]["publishedAt"], part[i].at) << part[i].text;
    }
}

}  // namespace
