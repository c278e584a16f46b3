// The refresh of all feeds against loopback feed servers: through the
// driver as the front end calls it, and in this process where a test must
// act while the fetches hang.
#include <gtest/gtest.h>

#include <algorithm>

#include "feed_core.h"
#include "http/client.h"
#include "support/feed_server.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
using testing_support::call;
using testing_support::FeedServer;
using testing_support::Route;
using namespace std::chrono_literals;

std::string rss_doc(const std::string& name, int items) {
    std::string doc = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>" + name + "</title>";
    for (int i = 0; i < items; ++i) {
        std::string id = name + "-" + std::to_string(i);
        doc += "<item><title>" + id + "</title><link>https://refresh.example/" + id + "</link><guid>" + id +
               "</guid><pubDate>Mon, 01 Jan 2024 00:" + (i < 10 ? "0" : "") + std::to_string(i) +
               ":00 GMT</pubDate></item>";
    }
    return doc + "</channel></rss>";
}

Route feed(const std::string& name, int items, std::chrono::milliseconds delay = 0ms) {
    Route r;
    r.body = rss_doc(name, items);
    r.delay = delay;
    return r;
}

std::map<std::string, std::string> driver_env(const testing_support::ScopedHome& home) {
    auto env = home.env();
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "HF_HOME"})
        env[v] = "\x01";
    return env;
}

std::vector<json> events_named(const testing_support::ProcessResult& r, const std::string& name) {
    std::vector<json> out;
    for (const auto& e : r.events())
        if (e["event"] == name) out.push_back(e["payload"]);
    return out;
}

void exec_on_file(const std::filesystem::path& db_path, const std::string& sql) {
    auto opened = clips::db::ClipsState::open_at(db_path);
    ASSERT_TRUE(std::holds_alternative<clips::db::ClipsState>(opened));
    auto state = std::get<clips::db::ClipsState>(std::move(opened));
    auto db = state.lock();
    ASSERT_TRUE(db->execute_batch(sql).ok());
}

// 47 enabled feeds: 45 of 3 items behind a 1 s delay, one answering 404 at
// once (feed 10), one of 25 entries under a cap of 10 (feed 20); feed 48 is
// disabled.
TEST(RefreshAllFeeds, FetchesThirtyAtATimeAndReports) {
    testing_support::ScopedNoProxy no_proxy;
    testing_support::ScopedHome home;
    FeedServer server(64);
    std::vector<json> adds;
    for (int id = 1; id <= 48; ++id) {
        std::string path = "/f/" + std::to_string(id);
        if (id == 10) {
            Route missing;
            missing.status = 404;
            server.route(path, missing);
        } else if (id == 20) {
            server.route(path, feed("long", 25));
        } else {
            server.route(path, feed("feed" + std::to_string(id), 3, 1000ms));
        }
        adds.push_back(call("add_feed", {{"url", server.url(path)}, {"autoFetch", false}}));
    }
    adds.push_back(call("get_app_config"));
    auto setup = testing_support::run_driver(adds, driver_env(home));
    ASSERT_EQ(setup.replies().size(), 49u) << setup.err;
    json config = setup.replies().back()["ok"];
    config["maxItemsPerRefresh"] = 10;
    exec_on_file(home.data_dir() / "farrowlune.db", "UPDATE feeds SET is_enabled = 0 WHERE id = 48;");

    auto r = testing_support::run_driver({call("save_app_config", {{"config", config}}), call("refresh_all_feeds")},
                                         driver_env(home));
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 2u) << r.err;
    ASSERT_TRUE(replies[0]["ok"].is_null()) << replies[0];
    const json expected = {{"totalInserted", 145},
                           {"errors", {{{"feedId", 10}, {"error", "HTTP error: 404 Not Found"}}}},
                           {"truncatedFeeds", {20}}};
    EXPECT_EQ(replies[1]["ok"], expected);
    EXPECT_NE(r.out.find(R"({"ok":{"totalInserted":145,"errors":[{"feedId":10,"error":)"), std::string::npos);

    auto complete = events_named(r, "feed-refresh-complete");
    ASSERT_EQ(complete.size(), 1u);
    json with_id = expected;
    with_id["id"] = 0;
    EXPECT_EQ(complete[0], with_id);
    EXPECT_NE(r.out.find(R"({"event":"feed-refresh-complete","payload":{"totalInserted":145,"id":0,"errors":)"),
              std::string::npos);

    auto fetched = events_named(r, "feed-fetched");
    EXPECT_EQ(fetched.size(), 46u);
    std::set<int64_t> fetched_ids;
    for (const auto& f : fetched) {
        fetched_ids.insert(f["id"].get<int64_t>());
        EXPECT_EQ(f["insertedCount"], f["id"] == 20 ? 10 : 3) << f;
    }
    EXPECT_EQ(fetched_ids.size(), 46u);
    EXPECT_EQ(fetched_ids.count(10), 0u);
    EXPECT_EQ(server.hits("/f/48"), 0u);

    // At most 30 at once, and a further one only once one of those ended.
    EXPECT_EQ(server.max_in_flight(), 30);
    auto log = server.requests();
    ASSERT_EQ(log.size(), 47u);
    auto feed_of = [](const testing_support::LoggedRequest& q) { return std::stoi(q.path.substr(3)); };
    auto first_end = std::chrono::steady_clock::time_point::max();
    for (const auto& q : log) {
        if (feed_of(q) > 30) continue;
        ASSERT_TRUE(q.ended);
        first_end = std::min(first_end, *q.ended);
    }
    // Started in list order: nothing beyond the first 30 before one of them ended.
    for (const auto& q : log) {
        if (q.at < first_end) {
            EXPECT_LE(feed_of(q), 30) << q.path;
        }
        if (feed_of(q) == 31) {
            EXPECT_GE(q.at, first_end);
        }
    }
    EXPECT_NE(r.err.find("Starting parallel feed refresh feed_count=47 concurrency=30 max_items=10"), std::string::npos);
    EXPECT_NE(r.err.find("Some feeds were truncated due to max_items_per_refresh limit count=1 feeds=[20]"),
              std::string::npos);
}

// Calls that arrive while a refresh runs wait, and are served in the order
// they arrived, each with a complete refresh of its own.
TEST(RefreshAllFeeds, LaterCallsWaitAndRunInArrivalOrder) {
    feed_core::FeedCore core;
    FeedServer server;
    std::string sql;
    for (int id = 1; id <= 3; ++id) {
        std::string path = "/f" + std::to_string(id);
        server.route(path, feed("feed" + std::to_string(id), 2, 300ms));
        sql += "INSERT INTO feeds (id, url, created_at) VALUES (" + std::to_string(id) + ", '" + server.url(path) + "', 0);";
    }
    core.exec(sql);

    std::vector<std::pair<std::string, std::shared_future<json>>> calls;
    struct Order {
        std::mutex mu;
        std::vector<std::string> names;
    };
    auto order = std::make_shared<Order>();
    std::vector<std::thread> watchers;
    auto start = [&](const std::string& name) {
        auto reply = core.start("refresh_all_feeds");
        calls.emplace_back(name, reply);
        watchers.emplace_back([order, name, reply] {
            reply.wait();
            std::lock_guard lk(order->mu);
            order->names.push_back(name);
        });
    };
    start("a");
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (server.requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    start("b");
    std::this_thread::sleep_for(100ms);
    start("c");

    std::vector<int> totals;
    for (auto& [name, reply] : calls) {
        if (reply.wait_for(20s) != std::future_status::ready) {
            for (auto& w : watchers) w.detach();
            FAIL() << name << " gave no reply";
        }
        totals.push_back(reply.get()["ok"]["totalInserted"].get<int>());
    }
    EXPECT_EQ(totals, (std::vector<int>{6, 0, 0}));
    for (auto& w : watchers) w.join();
    EXPECT_EQ(order->names, (std::vector<std::string>{"a", "b", "c"}));
    // Each refresh fetched every feed, and never while another one ran.
    auto log = server.requests();
    ASSERT_EQ(log.size(), 9u);
    std::sort(log.begin(), log.end(), [](const auto& x, const auto& y) { return x.at < y.at; });
    for (size_t k = 1; k < 3; ++k) {
        for (size_t prev = 3 * (k - 1); prev < 3 * k; ++prev) {
            ASSERT_TRUE(log[prev].ended);
            EXPECT_GE(log[3 * k].at, *log[prev].ended) << k;
        }
    }
    EXPECT_EQ(core.events_named("feed-refresh-complete").size(), 3u);
}

TEST(RefreshAllFeeds, OtherCommandsAnswerWhileThirtyFetchesHang) {
    feed_core::FeedCore core;
    FeedServer server(64);
    std::string sql = "BEGIN;";
    for (int id = 1; id <= 30; ++id) {
        std::string path = "/slow/" + std::to_string(id);
        server.route(path, feed("slow" + std::to_string(id), 1, 4000ms));
        sql += "INSERT INTO feeds (id, url, created_at) VALUES (" + std::to_string(id) + ", '" + server.url(path) + "', 0);";
    }
    server.route("/quick", feed("quick", 2));
    sql += "INSERT INTO feeds (id, url, created_at, is_enabled) VALUES (31, '" + server.url("/quick") + "', 0, 0);";
    core.exec(sql + "COMMIT;");

    auto refresh = core.start("refresh_all_feeds");
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (server.in_flight() < 30 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(server.in_flight(), 30);

    json feeds = core.call("get_all_feeds");
    json fetched = core.call("fetch_feed", {{"feedId", 31}});
    EXPECT_EQ(server.in_flight(), 30);
    EXPECT_NE(refresh.wait_for(0ms), std::future_status::ready);
    ASSERT_EQ(feeds["ok"].size(), 31u) << feeds;
    EXPECT_EQ(fetched, json({{"ok", 2}}));

    ASSERT_EQ(refresh.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(refresh.get()["ok"]["totalInserted"], 30);
}

// Once the exit has begun no further fetch starts: the refresh still ends,
// with the fetches in flight, and reports the feeds it did not reach as
// stopped (without the refusal handled it would wait for them for ever).
TEST(RefreshAllFeeds, StartsNoFetchOnceTheExitHasBegun) {
    feed_core::FeedCore core;
    FeedServer server(64);
    std::string sql = "BEGIN;";
    for (int id = 1; id <= 32; ++id) {
        std::string path = "/f/" + std::to_string(id);
        server.route(path, feed("f" + std::to_string(id), 1, id <= 30 ? 3000ms : 0ms));
        sql += "INSERT INTO feeds (id, url, created_at) VALUES (" + std::to_string(id) + ", '" + server.url(path) + "', 0);";
    }
    core.exec(sql + "COMMIT;");

    auto refresh = core.start("refresh_all_feeds");
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (server.in_flight() < 30 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(server.in_flight(), 30);
    core.app.begin_exit();

    ASSERT_EQ(refresh.wait_for(20s), std::future_status::ready);
    const std::string stopped(http::kStoppedText);
    json errors = json::array({{{"feedId", 31}, {"error", stopped}}, {{"feedId", 32}, {"error", stopped}}});
    EXPECT_EQ(refresh.get(), json({{"ok", {{"totalInserted", 30}, {"errors", errors}, {"truncatedFeeds", json::array()}}}}));
    EXPECT_EQ(server.hits("/f/31") + server.hits("/f/32"), 0u);
}

// A feed whose fetch fails names its address in the error the window shows
// as the user gave it, query values included (a password masked); the log
// line of the same failure keeps them out.
TEST(RefreshAllFeeds, ErrorsShowTheAddressAsGivenAndTheLogRedactsIt) {
    feed_core::FeedCore core;
    FeedServer server;
    Route broken = feed("broken", 3);
    broken.break_off = true;
    server.route("/rss/search", broken);
    struct Case {
        int64_t id;
        std::string url;
        std::string shown;   // the error's start
        std::string logged;  // in the warn line
    };
    const std::string refused = "http://127.0.0.1:1/rss/search?q=tides&hl=en-US&gl=US";
    const std::string cut = server.url("/rss/search?q=moon%20phase&ceid=US:en");
    const std::string keyed = "http://reader:hunter2@127.0.0.1:1/private.xml?token=tok9f3e";
    const std::vector<Case> cases = {
        {1, refused, "Failed to fetch feed: error sending request for url (" + refused + "): ",
         "error sending request for url (http://127.0.0.1:1/rss/search?q=REDACTED&hl=REDACTED&gl=REDACTED)"},
        {2, cut, "error reading response body for url (" + cut + "): ",
         "error reading response body for url (" + server.url("/rss/search?q=REDACTED&ceid=REDACTED") + ")"},
        {3, keyed, "Failed to fetch feed: error sending request for url (http://reader:***@127.0.0.1:1/private.xml?token=tok9f3e): ",
         "error sending request for url (http://REDACTED@127.0.0.1:1/private.xml?token=REDACTED)"},
    };
    std::string sql = "BEGIN;";
    for (const auto& c : cases)
        sql += "INSERT INTO feeds (id, url, created_at) VALUES (" + std::to_string(c.id) + ", '" + c.url + "', 0);";
    core.exec(sql + "COMMIT;");
    testing_support::LogCapture logs;

    json refreshed = core.call("refresh_all_feeds");
    ASSERT_TRUE(refreshed.contains("ok")) << refreshed;
    auto complete = core.events_named("feed-refresh-complete");
    ASSERT_EQ(complete.size(), 1u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto error_of = [&](const json& report) {
            for (const auto& e : report["errors"])
                if (e["feedId"] == c.id) return e["error"].get<std::string>();
            return std::string();
        };
        EXPECT_EQ(error_of(refreshed["ok"]).rfind(c.shown, 0), 0u) << refreshed;
        EXPECT_EQ(error_of(complete[0]).rfind(c.shown, 0), 0u) << complete[0];
        json fetched = core.call("fetch_feed", {{"feedId", c.id}});
        ASSERT_TRUE(fetched.contains("err")) << fetched;
        EXPECT_EQ(fetched["err"].get<std::string>().rfind(c.shown, 0), 0u) << fetched;

        std::vector<std::string> warned;
        for (const auto& l : logs.matching("Failed to fetch feed feed_id=" + std::to_string(c.id))) warned.push_back(l);
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_NE(warned[0].find(c.logged), std::string::npos) << warned[0];
    }
    for (const auto& l : logs.lines()) {
        for (const char* hidden : {"tides", "moon", "hunter2", "tok9f3e"}) EXPECT_EQ(l.find(hidden), std::string::npos) << l;
    }
    EXPECT_EQ(refreshed.dump().find("hunter2"), std::string::npos);
}

TEST(RefreshAllFeeds, WithoutFeedsStillCleansUp) {
    feed_core::FeedCore core;
    testing_support::LogCapture logs;
    int64_t old = clips::db::now_unix_secs() - 40 * 86400;
    core.exec("INSERT INTO feeds (id, url, created_at, is_enabled) VALUES (1, 'https://off.example/feed', 0, 0);"
              "INSERT INTO feed_items (feed_id, guid, url, title, published_at, fetched_at, is_read) VALUES "
              "(1, 'a', 'https://off.example/a', 'a', 1, " + std::to_string(old) + ", 1),"
              "(1, 'b', 'https://off.example/b', 'b', 1, " + std::to_string(old) + ", 0);");

    json empty = {{"totalInserted", 0}, {"errors", json::array()}, {"truncatedFeeds", json::array()}};
    EXPECT_EQ(core.call("refresh_all_feeds"), json({{"ok", empty}}));
    EXPECT_EQ(core.call("refresh_all_feeds"), json({{"ok", empty}}));
    json complete = empty;
    complete["id"] = 0;
    EXPECT_EQ(core.events_named("feed-refresh-complete"), (std::vector<json>{complete, complete}));
    // The old read item went at the first refresh; the second deleted nothing.
    EXPECT_EQ(core.events_named("feed-items-cleared").size(), 1u);
    EXPECT_EQ(core.scalar("SELECT COUNT(*) FROM feed_items"), 1);
    EXPECT_TRUE(logs.contains("Starting parallel feed refresh feed_count=0 concurrency=30 max_items=0"));
    EXPECT_TRUE(logs.contains("Cleaned up read feed item cache cleaned=1 retention_days=30 max_read_items_per_feed=1000"));
}

}  // namespace
