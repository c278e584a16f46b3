// The refresh of all feeds against a loopback server: 500 enabled feeds, RSS
// 2.0 documents of 50 entries (about 40 KB) answered 200 ms after the
// request, no embedding model. Baseline, measured in the same run against
// the same URLs: curl --parallel --parallel-immediate --parallel-max 30.
// Counters: the cold refresh (25k inserts) and the warm one (nothing new)
// against curl, the peak of transfers in flight, and the item writer's lock
// hold per feed (longest, and summed over the cold refresh), measured on the
// same documents through the same run_db_op_retry path.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "clips/db/clips_state.h"
#include "clips/db/retry.h"
#include "lib/app.h"
#include "platform/headless_platform.h"
#include "rss/feed_parser.h"
#include "rss/refresh.h"
#include "rss/writer.h"
#include "support/feed_server.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFeeds = 500;
constexpr int kEntries = 50;

std::string document(int feed) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel><title>Bench feed " +
                      std::to_string(feed) + "</title><link>https://bench" + std::to_string(feed) +
                      ".example/</link><description>A feed of the refresh benchmark</description>";
    std::string words;
    for (int w = 0; w < 90; ++w) words += "word" + std::to_string((feed * 7 + w) % 97) + " ";
    for (int i = 0; i < kEntries; ++i) {
        std::string link = "https://bench" + std::to_string(feed) + ".example/articles/" + std::to_string(i);
        doc += "<item><title>Article " + std::to_string(i) + " of feed " + std::to_string(feed) +
               " about something worth reading</title><link>" + link + "</link><guid isPermaLink=\"true\">" + link +
               "</guid><pubDate>Mon, 01 Jan 2024 " + std::to_string(10 + i % 12) + ":" + std::to_string(10 + i % 50) +
               ":00 GMT</pubDate><description>" + words + "</description></item>";
    }
    return doc + "</channel></rss>";
}

clips::db::ClipsState open_db(const fs::path& path) {
    auto opened = clips::db::ClipsState::open_at(path);
    if (!std::holds_alternative<clips::db::ClipsState>(opened)) throw std::runtime_error("cannot open the database");
    return std::get<clips::db::ClipsState>(std::move(opened));
}

void add_feeds(clips::db::ClipsState& state, const testing_support::FeedServer& server) {
    auto db = state.lock();
    std::string sql = "BEGIN;";
    for (int f = 1; f <= kFeeds; ++f)
        sql += "INSERT INTO feeds (id, url, created_at) VALUES (" + std::to_string(f) + ", '" +
               server.url("/feed/" + std::to_string(f)) + "', 0);";
    if (!db->execute_batch(sql + "COMMIT;").ok()) throw std::runtime_error("cannot add the feeds");
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double curl_parallel(const fs::path& dir, const testing_support::FeedServer& server) {
    fs::path cfg = dir / "curl.cfg";
    {
        std::ofstream out(cfg);
        for (int f = 1; f <= kFeeds; ++f)
            out << "url = \"" << server.url("/feed/" + std::to_string(f)) << "\"\noutput = \"/dev/null\"\n";
    }
    std::string cmd = "curl --parallel --parallel-immediate --parallel-max 30 -s -K '" + cfg.string() + "'";
    auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("curl failed");
    return seconds_since(start);
}

double refresh(lib::App& app, clips::db::ClipsState& state, uint64_t expected_inserted) {
    auto start = Clock::now();
    auto report = runtime::block_on(rss::refresh_all_feeds_internal(app, state));
    double s = seconds_since(start);
    if (!report.ok()) throw std::runtime_error(report.error());
    if (!report->errors.empty()) throw std::runtime_error("a feed failed: " + report->errors.front().error);
    if (report->total_inserted != expected_inserted)
        throw std::runtime_error("inserted " + std::to_string(report->total_inserted));
    return s;
}

struct WriteHolds {
    double longest_ms = 0, sum_ms = 0;
};

// The lock hold of each feed's write: run_db_op_retry holds the database
// lock for exactly the operation.
WriteHolds write_holds(clips::db::ClipsState& state, const std::vector<std::string>& docs) {
    WriteHolds h;
    int64_t now = clips::db::now_unix_secs();
    for (int f = 1; f <= kFeeds; ++f) {
        const std::string& body = docs[f - 1];
        auto parsed = rss::parse_feed(body);
        if (!parsed.ok()) throw std::runtime_error(parsed.error());
        auto start = Clock::now();
        auto written = clips::db::run_db_op_retry(state, "fetch_feed_db_write", [&](clips::db::Connection& conn) {
            return rss::write_fetched_feed_to_db(conn, f, *parsed, body, now, 0);
        });
        double ms = seconds_since(start) * 1000;
        if (!written.ok()) throw std::runtime_error(written.error());
        h.longest_ms = std::max(h.longest_ms, ms);
        h.sum_ms += ms;
    }
    return h;
}

void BM_RefreshAllFeeds(benchmark::State& bench) {
    testing_support::ScopedNoProxy no_proxy;
    testing_support::ScopedHome home;
    testing_support::TempDir dir;
    setenv("HF_HOME", (dir.path() / "no-model").c_str(), 1);  // the pass finds no model

    testing_support::FeedServer server(64);
    std::vector<std::string> docs;
    for (int f = 1; f <= kFeeds; ++f) {
        testing_support::Route r;
        r.body = document(f);
        r.delay = std::chrono::milliseconds(200);
        server.route("/feed/" + std::to_string(f), r);
        docs.push_back(r.body);
    }

    platform::HeadlessPlatform platform([](const nlohmann::ordered_json&) {});
    lib::App app(platform);
    auto state = open_db(dir.path() / "refresh.db");
    add_feeds(state, server);
    auto holds_state = open_db(dir.path() / "holds.db");
    add_feeds(holds_state, server);

    for (auto _ : bench) {
        double curl_s = 1e9, warm_s = 1e9;
        curl_s = std::min(curl_s, curl_parallel(dir.path(), server));
        double cold_s = refresh(app, state, uint64_t{kFeeds} * kEntries);
        for (int i = 0; i < 3; ++i) {
            curl_s = std::min(curl_s, curl_parallel(dir.path(), server));
            warm_s = std::min(warm_s, refresh(app, state, 0));
        }
        WriteHolds cold_holds = write_holds(holds_state, docs);
        WriteHolds warm_holds = write_holds(holds_state, docs);
        bench.SetIterationTime(warm_s);
        bench.counters["curl_s"] = curl_s;
        bench.counters["cold_s"] = cold_s;
        bench.counters["warm_s"] = warm_s;
        bench.counters["warm_vs_curl"] = warm_s / curl_s;
        bench.counters["cold_vs_curl"] = cold_s / curl_s;
        bench.counters["peak_in_flight"] = server.max_in_flight();
        bench.counters["cold_write_hold_max_ms"] = cold_holds.longest_ms;
        bench.counters["cold_write_hold_sum_ms"] = cold_holds.sum_ms;
        bench.counters["warm_write_hold_max_ms"] = warm_holds.longest_ms;
    }
}
BENCHMARK(BM_RefreshAllFeeds)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
