// The refresh of all feeds against a loopback server: 500 enabled feeds, RSS
// 2.0 documents of 50 entries (about 40 KB) answered 200 ms after the
// request, no embedding model. Baseline, measured in the same run against
// the same URLs: curl --parallel --parallel-immediate --parallel-max 30.
// Counters: the cold refresh (25k inserts) and the warm one (nothing new)
// against curl, the peak of transfers in flight, the longest hold of the
// database lock by the store step and the longest single feed write inside
// one, the summed store time and the number of commits.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "clips/db/clips_state.h"
#include "lib/app.h"
#include "platform/headless_platform.h"
#include "rss/feed_write.h"
#include "rss/refresh.h"
#include "support/feed_server.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The expected insert count of the cold refresh is the product of these two constants, so changing
// one needs no edit elsewhere.
constexpr int kFeeds = 500;
constexpr int kEntries = 50;

// The text depends only on the feed number. Link and guid carry both feed and entry number, so no
// two entries share one; the insert counts checked in refresh() rest on that.
std::string document(int feed) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel><title>Bench feed " +
                      std::to_string(feed) + "</title><link>https://bench" + std::to_string(feed) +
                      ".example/</link><description>A feed of the refresh benchmark</description>";
    std::string words;
    // Feed 1 starts at word7 and feed 2 at word14. Ninety steps through 97 values repeat no word
    // within a description, while feeds whose numbers differ by 97 get the same text.
    for (int w = 0; w < 90; ++w) words += "word" + std::to_string((feed * 7 + w) % 97) + " ";
    for (int i = 0; i < kEntries; ++i) {
        std::string link = "https://bench" + std::to_string(feed) + ".example/articles/" + std::to_string(i);
        // Hours run from 10 to 21 and minutes from 10 to 59, so both have two digits without
        // padding. Entry 13 is dated 11:23.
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

// Row f points at /feed/f, the path under which the benchmark registers its route, so both loops
// must cover the same numbers.
void add_feeds(clips::db::ClipsState& state, const testing_support::FeedServer& server) {
    auto db = state.lock();
    std::string sql = "BEGIN;";
    for (int f = 1; f <= kFeeds; ++f)
        sql += "INSERT INTO feeds (id, url, created_at) VALUES (" + std::to_string(f) + ", '" +
               server.url("/feed/" + std::to_string(f)) + "', 0);";
    // One transaction around all rows means one commit instead of one for each feed.
    if (!db->execute_batch(sql + "COMMIT;").ok()) throw std::runtime_error("cannot add the feeds");
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double curl_parallel(const fs::path& dir, const testing_support::FeedServer& server) {
    fs::path cfg = dir / "curl.cfg";
    {
        // The inner scope closes the stream, so the config is fully on disk before curl reads it.
        std::ofstream out(cfg);
        for (int f = 1; f <= kFeeds; ++f)
            out << "url = \"" << server.url("/feed/" + std::to_string(f)) << "\"\noutput = \"/dev/null\"\n";
    }
    std::string cmd = "curl --parallel --parallel-immediate --parallel-max 30 -s -K '" + cfg.string() + "'";
    // The measured time includes starting the shell and curl, not just the transfers.
    auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("curl failed");
    return seconds_since(start);
}

// The clock stops before the checks. A failed feed or an unexpected insert count throws, so the
// time of a partial refresh is never reported.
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

void BM_RefreshAllFeeds(benchmark::State& bench) {
    testing_support::ScopedNoProxy no_proxy;
    testing_support::ScopedHome home;
    testing_support::TempDir dir;
    setenv("HF_HOME", (dir.path() / "no-model").c_str(), 1);  // the pass finds no model

    testing_support::FeedServer server(64);
    for (int f = 1; f <= kFeeds; ++f) {
        testing_support::Route r;
        r.body = document(f);
        // With 30 transfers at a time, 500 feeds take at least 17 turns of 200 ms, so curl cannot
        // finish in less than about 3.4 s.
        r.delay = std::chrono::milliseconds(200);
        server.route("/feed/" + std::to_string(f), r);
    }

    platform::HeadlessPlatform platform([](const nlohmann::ordered_json&) {});
    lib::App app(platform);
    auto state = open_db(dir.path() / "refresh.db");
    add_feeds(state, server);

    for (auto _ : bench) {
        // The high start values lose to the first real measurement. Curl ends up as the best of
        // four runs, the warm refresh as the best of three.
        double curl_s = 1e9, warm_s = 1e9;
        curl_s = std::min(curl_s, curl_parallel(dir.path(), server));
        // The write statistics keep adding up, so three snapshots are taken and subtracted to
        // separate the cold refresh from the warm ones.
        auto before = rss::feed_write_stats();
        double cold_s = refresh(app, state, uint64_t{kFeeds} * kEntries);
        auto cold_writes = rss::feed_write_stats();
        for (int i = 0; i < 3; ++i) {
            curl_s = std::min(curl_s, curl_parallel(dir.path(), server));
            warm_s = std::min(warm_s, refresh(app, state, 0));
        }
        auto after = rss::feed_write_stats();
        auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); };
        bench.SetIterationTime(warm_s);
        bench.counters["curl_s"] = curl_s;
        bench.counters["cold_s"] = cold_s;
        bench.counters["warm_s"] = warm_s;
        // A ratio below 1 means the refresh beat curl: 3.6 s against 4.0 s gives 0.9.
        bench.counters["warm_vs_curl"] = warm_s / curl_s;
        bench.counters["cold_vs_curl"] = cold_s / curl_s;
        bench.counters["peak_in_flight"] = server.max_in_flight();
        // A maximum cannot be split by subtraction, so the two longest times come straight from
        // the last snapshot and include the cold refresh.
        bench.counters["lock_hold_max_ms"] = ms(after.longest_hold);
        bench.counters["feed_write_max_ms"] = ms(after.longest_feed_write);
        bench.counters["cold_write_sum_ms"] = ms(cold_writes.total_hold - before.total_hold);
        bench.counters["cold_commits"] = static_cast<double>(cold_writes.holds - before.holds);
        // The divisor is the number of warm refreshes in the loop above and must change with it.
        bench.counters["warm_commits_per_refresh"] = static_cast<double>(after.holds - cold_writes.holds) / 3;
    }
}
// One iteration only: a second would find the entries already stored, and its cold refresh would
// miss the expected count and throw. Manual time reports the warm refresh alone.
BENCHMARK(BM_RefreshAllFeeds)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
