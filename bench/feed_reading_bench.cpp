// Feed reading through the command surface, against Debian's sqlite3 shell
// on the same file in the same run.
//
// Lists: 500k items in 200 feeds (160 of them in 20 folders), 30 % unread,
// 10 % scored, 5 % linked to a clip. A page of 100 at about 90 % depth by
// cursor, in time and score order, unread only and not, through the command
// (JSON in, JSON out, as the front end calls it); the baseline is the
// statement the command runs, with the same parameters, in one shell process
// (`.timer on`; user + sys per statement, the shell prints wall time to the
// millisecond only). Also page 1, the grouped "category" page 20 and the
// deep page under 7 filter rules.
//
// Search: 100k stored vectors, semantic and hybrid with a fixed query vector
// (a stand-in embedder), limit 50; the baseline is an in-memory dot-product
// loop over the same vectors plus the shell's
// "SELECT sum(length(vector)) FROM feed_item_embeddings WHERE model = ?".
// floor_us is the dot-scan memory floor: the vectors back to back in memory,
// packed side by side as the in-order kernel reads them, one pass of that
// kernel over every vector (what any search giving the same similarities
// must at least do); goal_us = 2 x floor_us + 10 ms. lock_max_us is the
// longest hold of the database lock by the search cores and the scoring.
// BM_SearchWhileWriting runs the semantic search on a copy of the library
// while another thread writes a new item and its vector every 2 ms, as a
// refresh and its embedding pass do: the first search on a fresh
// connection, the searches after those writes, the search after 1,000 old
// items were deleted (as retention does), and the search after an outside
// connection's commit; writer_wait_max_us is the longest the writer waited
// for the lock while a search ran (the longest hold by the search).
//
// Counters: command_us (wall) and baseline_us are medians in microseconds;
// for the lists also core_us (the list core under the lock), core_reply_us
// (the core and the reply's JSON, wall time), ratio_core_reply (that over
// the shell's CPU time) and surface_floor_us (a round trip of the command
// surface with "get_feed_folders" over 20 folders: what every command pays);
// for the lists, command_cpu_us is this process's CPU time per call (all
// threads) measured in rounds that alternate with the shell's, ratio the
// CPU times' quotient and ratio_wall the wall time's over the shell's CPU
// time; for the search, ratio is wall time over the baseline. The libraries
// are generated once into the build folder (FARROWLUNE_BENCH_FEED_DIR
// overrides it).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "clips/db/clips_state.h"
#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"
#include "numeric/dot.h"
#include "rss/items.h"
#include "rss/search.h"
#include "rss/seams.h"
#include "harness.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using namespace bench;
using clips::db::Connection;

constexpr int kLibraryItems = 500'000;
constexpr int kSearchItems = 100'000;

void add_feeds(Connection& c, int feeds, int folders, int in_folders) {
    for (int f = 0; f < folders; ++f)
        check(c.execute("INSERT INTO feed_folders (name, created_at) VALUES (?1, 1)", "Folder " + std::to_string(f)),
              "folder");
    for (int f = 0; f < feeds; ++f) {
        std::optional<int64_t> folder;
        if (f < in_folders) folder = f % folders + 1;
        check(c.execute("INSERT INTO feeds (url, title, created_at, folder_id) VALUES (?1, ?2, 1, ?3)",
                        "https://feed" + std::to_string(f) + ".example/rss", "Feed number " + std::to_string(f), folder),
              "feed");
    }
}

const std::string kSummary =
    "A summary of the article as the feed gives it, about a hundred and twenty characters long, give or take.";

void generate_lists(Connection& c) {
    add_feeds(c, 200, 20, 160);
    auto item = check(c.prepare("INSERT INTO feed_items (feed_id, guid, url, title, summary, published_at, fetched_at, "
                                "is_read, interest_score, clip_id, favicon_domain) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"),
                      "prepare item");
    auto clip = check(c.prepare("INSERT INTO clips (url, title, created_at, updated_at, interest_score, read_later_at) "
                                "VALUES (?1, ?2, 1, 1, ?3, 1)"),
                      "prepare clip");
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<int> feed(1, 200);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int64_t t0 = 1'600'000'000;
    for (int i = 0; i < kLibraryItems; ++i) {
        int64_t fetched = t0 + int64_t{i} * 60 + static_cast<int64_t>(unit(rng) * 600);
        std::optional<int64_t> published;
        if (unit(rng) >= 0.03) published = fetched - static_cast<int64_t>(unit(rng) * 7200);
        bool unread = unit(rng) < 0.30;
        std::optional<double> score;
        if (unit(rng) < 0.10) score = unit(rng);
        std::string url = "https://site" + std::to_string(i % 977) + ".example/articles/" + std::to_string(i);
        std::optional<int64_t> clip_id;
        if (unit(rng) < 0.05) {
            check(clip.reset(), "reset");
            check(clip.bind_all(url, "Clip " + std::to_string(i), unit(rng)), "bind clip");
            check(clip.run(), "clip");
            clip_id = c.last_insert_rowid();
        }
        check(item.reset(), "reset");
        check(item.bind_all(int64_t{feed(rng)}, "guid-" + std::to_string(i), url,
                            "Headline of item " + std::to_string(i) + " with a few more words", kSummary, published,
                            fetched, unread ? 0 : 1, score, clip_id, "site" + std::to_string(i % 977) + ".example"),
              "bind item");
        check(item.run(), "item");
    }
}

std::vector<float> random_unit_vector(std::mt19937_64& rng) {
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> v(embeddings::EMBEDDING_DIM);
    for (auto& x : v) x = n(rng);
    embeddings::normalize_in_place(v);
    return v;
}

const std::vector<float>& query_vector() {
    static std::vector<float> q = [] {
        std::mt19937_64 rng(7);
        return random_unit_vector(rng);
    }();
    return q;
}

// 100k items with vectors; 2 % lie near the query, 1 % have "robot" in
// their title.
void generate_search(Connection& c) {
    add_feeds(c, 50, 5, 40);
    auto item = check(c.prepare("INSERT INTO feed_items (feed_id, guid, url, title, summary, published_at, fetched_at, "
                                "is_read) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7)"),
                      "prepare item");
    auto vec = check(c.prepare("INSERT INTO feed_item_embeddings (feed_item_id, model, dim, vector, updated_at) "
                               "VALUES (?1, ?2, 384, ?3, 1)"),
                     "prepare vector");
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < kSearchItems; ++i) {
        bool robot = i % 100 == 0;
        check(item.reset(), "reset");
        check(item.bind_all(int64_t{i % 50 + 1}, "g" + std::to_string(i),
                            "https://search.example/" + std::to_string(i),
                            std::string(robot ? "The robot" : "The article") + " number " + std::to_string(i), kSummary,
                            int64_t{1'600'000'000} + i, unit(rng) < 0.3 ? 0 : 1),
              "bind item");
        check(item.run(), "item");
        int64_t id = c.last_insert_rowid();
        std::vector<float> v = random_unit_vector(rng);
        if (unit(rng) < 0.02) {
            double w = 0.5 + unit(rng) * 0.5;
            for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<float>(w * query_vector()[k] + (1 - w) * v[k]);
            embeddings::normalize_in_place(v);
        }
        std::string bytes = embeddings::serialize_f32_le(v);
        check(vec.reset(), "reset");
        check(vec.bind(1, id), "bind");
        check(vec.bind(2, embeddings::FEATURE_MODEL_KEY), "bind");
        check(vec.bind_blob(3, bytes.data(), bytes.size()), "bind");
        check(vec.run(), "vector");
    }
}

std::string sql_literal(const rss::SqlValue& v) {
    if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&v)) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", *d);
        std::string s = buf;
        if (s.find_first_of(".e") == std::string::npos) s += ".0";
        return s;
    }
    std::string out = "'";
    for (char ch : std::get<std::string>(v)) out += ch == '\'' ? std::string("''") : std::string(1, ch);
    return "\"" + out + "'\"";
}

// The statement run `repeats` times in one shell process; the median of
// user + sys per run, in microseconds.
double shell_median_us(const fs::path& db, const std::string& sql, const rss::SqlParams& params, int repeats) {
    std::string prelude;
    for (size_t i = 0; i < params.values().size(); ++i)
        prelude += ".parameter set ?" + std::to_string(i + 1) + " " + sql_literal(params.values()[i]) + "\n";
    return median(shell_times_us(db, {sql}, repeats, prelude).at(0));
}

// The shared state of the list benchmarks: the library, its command surface.
struct Lists {
    fs::path path;
    clips::db::ClipsState state;
    std::unique_ptr<Surface> surface;

    static Lists& get() {
        static Lists* l = [] {
            auto* x = new Lists;
            x->path = cached_library("feed-lists-500k-v1.db", generate_lists);
            x->state = open_library(x->path);
            x->surface = std::make_unique<Surface>(x->state);
            return x;
        }();
        return *l;
    }

    void set_rules(int n) {
        auto db = state.lock();
        check(db->execute_batch("DELETE FROM feed_filter_rules"), "rules");
        const char* patterns[][2] = {{"include", "Headline, item"}, {"include", "words, more"}, {"include", "few"},
                                     {"exclude", "sponsored, advert"}, {"exclude", "casino"}, {"exclude", "lottery, prize"},
                                     {"exclude", "crypto"}};
        for (int i = 0; i < n; ++i)
            check(db->execute("INSERT INTO feed_filter_rules (rule_type, pattern, created_at) VALUES (?1, ?2, 1)",
                              std::string(patterns[i][0]), std::string(patterns[i][1])),
                  "rule");
    }

    // The page arguments after the row at about 90 % depth of the order,
    // with the cursor built as the front end builds it.
    json deep_cursor_args(bool score, bool unread) {
        std::string where = unread ? "WHERE f.is_read = 0 " : "";
        std::string order = score ? "COALESCE(f.interest_score, -1.0) DESC, f.fetched_at DESC, f.id DESC"
                                  : "COALESCE(f.published_at, f.fetched_at) DESC, f.fetched_at DESC, f.id DESC";
        auto db = state.lock();
        int64_t count = check(db->query_scalar<int64_t>("SELECT COUNT(*) FROM feed_items f " + where), "count");
        struct Row {
            int64_t id;
            std::optional<int64_t> published;
            int64_t fetched;
            std::optional<double> score;
            bool clipped;
        };
        auto row = check(db->query_row("SELECT f.id, f.published_at, f.fetched_at, f.interest_score, f.clip_id FROM "
                                       "feed_items f " + where + "ORDER BY " + order + " LIMIT 1 OFFSET ?1",
                                       [](const clips::db::Statement& st) {
                                           return Row{st.column_int64(0), st.column_opt_int64(1), st.column_int64(2),
                                                      st.column_opt_double(3), !st.column_is_null(4)};
                                       },
                                       count * 9 / 10),
                         "cursor row");
        json args = {{"limit", 100}, {"sort", score ? "score" : "time"}, {"unreadOnly", unread}, {"cursorId", row->id}};
        if (score) {
            args["cursorTs"] = row->fetched;
            if (row->score && !row->clipped) args["cursorScore"] = static_cast<float>(*row->score);
        } else {
            args["cursorTs"] = row->published.value_or(row->fetched);
        }
        return args;
    }

    // The shell's time for the statements the command runs for these
    // arguments: the page, and after a cursor, when the rows sharing its
    // leading key do not fill the page, the rows past that key.
    double shell_us(const json& args, int repeats) {
        auto db = state.lock();
        rss::FeedItemsPlan plan = rss::build_all_feed_items_query(*db, args.get<rss::GetAllFeedItemsArgs>());
        size_t got = check(rss::execute_feed_items_query(*db, plan.page), "page").size();
        double us = shell_median_us(path, plan.page.sql, plan.page.params, repeats);
        if (plan.past_cursor_key && static_cast<int64_t>(got) < plan.limit) {
            rss::FeedItemsQuery past = rss::with_page_bound(*plan.past_cursor_key, plan.limit - got, 0);
            us += shell_median_us(path, past.sql, past.params, repeats);
        }
        return us;
    }
};

// One page through the command against the shell, in rounds that alternate
// so that both see the same machine: `round` calls (wall time each, CPU time
// per call over the round), then the shell. ratio compares CPU times (the
// shell reports its own), ratio_wall our wall time with the shell's CPU time.
void run_page(benchmark::State& st, json args, int rules = 0, int shell_repeats = 41, int round = 50) {
    Lists& l = Lists::get();
    l.set_rules(rules);
    json request = {{"args", args}};
    size_t rows = l.surface->call("get_all_feed_items", request).size();
    std::vector<double> wall, cpu, shell;
    int in_round = 0;
    double cpu_start = process_cpu_us();
    for (auto _ : st) {
        auto t = Clock::now();
        auto page = l.surface->call("get_all_feed_items", request);
        auto d = Clock::now() - t;
        benchmark::DoNotOptimize(page);
        st.SetIterationTime(std::chrono::duration<double>(d).count());
        wall.push_back(micros(d));
        if (++in_round == round) {
            cpu.push_back((process_cpu_us() - cpu_start) / round);
            shell.push_back(l.shell_us(args, shell_repeats));
            in_round = 0;
            cpu_start = process_cpu_us();
        }
    }
    // Where the command's time goes: the list core under the lock alone,
    // the core with the reply's JSON built, and the command surface's own
    // round trip (two thread hand-overs and the reply) for a command that
    // reads almost nothing.
    std::vector<double> core, reply, floor;
    auto record = args.get<rss::GetAllFeedItemsArgs>();
    for (int i = 0; i < std::max(round, 5); ++i) {
        auto t = Clock::now();
        {
            auto db = l.state.lock();
            auto items = rss::get_all_feed_items_core(*db, record);
            benchmark::DoNotOptimize(items);
            core.push_back(micros(Clock::now() - t));
            auto built = rss::to_json_array(*items);
            benchmark::DoNotOptimize(built);
        }
        reply.push_back(micros(Clock::now() - t));
        t = Clock::now();
        auto none = l.surface->call("get_feed_folders", json::object());
        benchmark::DoNotOptimize(none);
        floor.push_back(micros(Clock::now() - t));
    }
    st.counters["rows"] = static_cast<double>(rows);
    st.counters["core_us"] = median(core);
    st.counters["core_reply_us"] = median(reply);
    st.counters["ratio_core_reply"] = median(reply) / median(shell);
    st.counters["surface_floor_us"] = median(floor);
    st.counters["command_us"] = median(wall);
    st.counters["command_cpu_us"] = median(cpu);
    st.counters["baseline_us"] = median(shell);
    st.counters["ratio"] = median(cpu) / median(shell);
    st.counters["ratio_wall"] = median(wall) / median(shell);
    l.set_rules(0);
}

void BM_DeepPage(benchmark::State& st) {
    bool score = st.range(0) != 0, unread = st.range(1) != 0;
    st.SetLabel(std::string(score ? "score" : "time") + (unread ? " unread" : " all"));
    run_page(st, Lists::get().deep_cursor_args(score, unread));
}
BENCHMARK(BM_DeepPage)->ArgsProduct({{0, 1}, {0, 1}})->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_FirstPage(benchmark::State& st) {
    bool score = st.range(0) != 0, unread = st.range(1) != 0;
    st.SetLabel(std::string(score ? "score" : "time") + (unread ? " unread" : " all"));
    run_page(st, {{"limit", 100}, {"sort", score ? "score" : "time"}, {"unreadOnly", unread}});
}
BENCHMARK(BM_FirstPage)->ArgsProduct({{0, 1}, {0, 1}})->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_CategoryPage20(benchmark::State& st) {
    st.SetLabel("grouped category, offset 1900");
    run_page(st, {{"limit", 100}, {"offset", 1900}, {"grouping", "category"}}, 0, 3, 4);
}
BENCHMARK(BM_CategoryPage20)->Iterations(12)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DeepPageSevenRules(benchmark::State& st) {
    bool score = st.range(0) != 0;
    st.SetLabel(std::string(score ? "score" : "time") + " all, 7 rules");
    run_page(st, Lists::get().deep_cursor_args(score, false), 7);
}
BENCHMARK(BM_DeepPageSevenRules)->Arg(0)->Arg(1)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- search ------------------------------------------------------------------

struct Search {
    fs::path path;
    clips::db::ClipsState state;
    std::unique_ptr<Surface> surface;
    std::vector<float> vectors;  // every stored vector, for the baseline loop
    double baseline_us = 0;
    double loop_us = 0;   // the baseline's dot loop, one vector after another
    double floor_us = 0;  // the in-order kernel over the packed vectors

    static Search& get() {
        static Search* s = [] {
            auto* x = new Search;
            x->path = cached_library("feed-search-100k-v1.db", generate_search);
            x->state = open_library(x->path);
            x->surface = std::make_unique<Surface>(x->state);
            rss::set_query_embedder([](std::string) -> runtime::Task<util::Result<std::vector<float>>> {
                co_return query_vector();
            });
            {
                auto db = x->state.lock();
                auto st = check(db->prepare("SELECT vector FROM feed_item_embeddings WHERE model = ?1"), "vectors");
                check(st.bind(1, embeddings::FEATURE_MODEL_KEY), "bind");
                for (;;) {
                    if (!check(st.step(), "step")) break;
                    std::vector<uint8_t> blob = st.column_blob(0);
                    auto v = embeddings::deserialize_f32_le(
                        std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
                    x->vectors.insert(x->vectors.end(), v->begin(), v->end());
                }
            }
            // The baseline: one pass of dot products over the vectors in
            // memory, plus the shell reading every stored vector's length.
            std::vector<double> loop;
            for (int r = 0; r < 21; ++r) {
                auto t = Clock::now();
                float best = -2;
                for (size_t i = 0; i + embeddings::EMBEDDING_DIM <= x->vectors.size(); i += embeddings::EMBEDDING_DIM)
                    best = std::max(best, rss::feature_dot(query_vector().data(), x->vectors.data() + i));
                benchmark::DoNotOptimize(best);
                loop.push_back(micros(Clock::now() - t));
            }
            rss::SqlParams p;
            p.push(embeddings::FEATURE_MODEL_KEY);
            double shell = shell_median_us(x->path, "SELECT sum(length(vector)) FROM feed_item_embeddings WHERE model = ?1",
                                           p, 21);
            x->loop_us = median(loop);
            x->baseline_us = x->loop_us + shell;
            // The floor: the same vectors packed side by side in memory, one
            // pass of the in-order kernel.
            const size_t count = x->vectors.size() / embeddings::EMBEDDING_DIM;
            numeric::LaneBlocks packed(embeddings::EMBEDDING_DIM, count);
            for (size_t i = 0; i < count; ++i)
                packed.set(i, std::span<const float>(x->vectors.data() + i * embeddings::EMBEDDING_DIM,
                                                      embeddings::EMBEDDING_DIM));
            std::vector<float> dots(count);
            std::vector<double> pass;
            for (int r = 0; r < 21; ++r) {
                auto t = Clock::now();
                packed.dot_all(query_vector().data(), dots.data());
                benchmark::DoNotOptimize(dots.data());
                pass.push_back(micros(Clock::now() - t));
            }
            x->floor_us = median(pass);
            return x;
        }();
        return *s;
    }
};

void BM_Search(benchmark::State& st) {
    bool hybrid = st.range(0) != 0;
    st.SetLabel(hybrid ? "hybrid" : "semantic");
    Search& s = Search::get();
    json args = {{"query", "robot"}, {"limit", 50}};
    if (!hybrid) args["searchMode"] = "semantic";
    size_t hits = s.surface->call("search_feed_items", args).size();
    std::vector<double> samples, cpu;
    for (auto _ : st) {
        double c = process_cpu_us();
        auto t = Clock::now();
        auto page = s.surface->call("search_feed_items", args);
        auto d = Clock::now() - t;
        cpu.push_back(process_cpu_us() - c);
        benchmark::DoNotOptimize(page);
        st.SetIterationTime(std::chrono::duration<double>(d).count());
        samples.push_back(micros(d));
    }
    // The lock hold: the core and the scoring, as the command runs them.
    std::vector<double> holds;
    for (int r = 0; r < 10; ++r) {
        auto db = s.state.lock();
        auto t = Clock::now();
        auto found = hybrid ? rss::search_feed_items_hybrid(*db, "robot", query_vector(), {})
                            : rss::vector_search_feed_items(*db, query_vector(), std::nullopt, false, 50, 0, std::nullopt);
        std::vector<int64_t> ids;
        for (const auto& h : *found) ids.push_back(h.id);
        benchmark::DoNotOptimize(rss::compute_feed_item_scores(*db, ids));
        holds.push_back(micros(Clock::now() - t));
    }
    st.counters["hits"] = static_cast<double>(hits);
    st.counters["command_us"] = median(samples);
    st.counters["baseline_us"] = s.baseline_us;
    st.counters["loop_us"] = s.loop_us;
    st.counters["floor_us"] = s.floor_us;
    st.counters["goal_us"] = 2 * s.floor_us + 10'000;
    st.counters["vs_floor"] = median(samples) / s.floor_us;
    st.counters["command_cpu_us"] = median(cpu);
    st.counters["ratio"] = median(samples) / s.baseline_us;
    st.counters["lock_max_us"] = *std::max_element(holds.begin(), holds.end());
    st.counters["lock_p50_us"] = median(holds);
    st.counters["load"] = load_average();
}
BENCHMARK(BM_Search)->Arg(0)->Arg(1)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SearchWhileWriting(benchmark::State& st) {
    Search& s = Search::get();
    const fs::path copy = bench_dir() / "feed-search-writes.db";
    json args = {{"query", "robot"}, {"limit", 50}, {"searchMode", "semantic"}};
    double first = 0, deleted = 0, outside = 0, wait_max = 0;
    std::vector<double> after_writes;
    int64_t written = 0;
    for (auto _ : st) {
        fs::copy_file(s.path, copy, fs::copy_options::overwrite_existing);
        {
            auto state = open_library(copy);
            Surface surface(state);
            std::atomic<bool> stop{false};
            std::atomic<int64_t> count{0};
            // The writer's waits and the searches, as spans of time.
            using Span = std::pair<Clock::time_point, Clock::time_point>;
            std::mutex spans_mu;
            std::vector<Span> waits, searches;
            int64_t feed = 0;
            {
                auto db = state.lock();
                feed = check(db->query_scalar<int64_t>("SELECT min(id) FROM feeds"), "feed");
            }
            // One new item and its vector, as the refresh's writer and its
            // embedding pass store them.
            auto write_one = [&](Connection& db, int64_t n, std::mt19937_64& rng) {
                check(db.execute("INSERT INTO feed_items (feed_id, guid, url, title, fetched_at) VALUES (?1, ?2, ?3, ?4, 1)",
                                 feed, "w" + std::to_string(n), "https://writer.example/" + std::to_string(n),
                                 "Written while searching " + std::to_string(n)),
                      "item");
                std::string bytes = embeddings::serialize_f32_le(random_unit_vector(rng));
                auto vec = check(db.prepare("INSERT INTO feed_item_embeddings (feed_item_id, model, dim, vector, "
                                            "updated_at) VALUES (?1, ?2, 384, ?3, 1)"),
                                 "prepare vector");
                check(vec.bind(1, db.last_insert_rowid()), "bind");
                check(vec.bind(2, embeddings::FEATURE_MODEL_KEY), "bind");
                check(vec.bind_blob(3, bytes.data(), bytes.size()), "bind");
                check(vec.run(), "vector");
            };
            std::thread writer([&] {
                std::mt19937_64 rng(3);
                while (!stop) {
                    auto t = Clock::now();
                    {
                        auto db = state.lock();
                        {
                            std::lock_guard lk(spans_mu);
                            waits.emplace_back(t, Clock::now());
                        }
                        write_one(*db, count++, rng);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
            auto timed = [&] {
                auto t = Clock::now();
                benchmark::DoNotOptimize(surface.call("search_feed_items", args));
                auto end = Clock::now();
                std::lock_guard lk(spans_mu);
                searches.emplace_back(t, end);
                return micros(end - t);
            };
            first = timed();
            for (int i = 0; i < 10; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                after_writes.push_back(timed());
            }
            {
                auto db = state.lock();
                check(db->execute("DELETE FROM feed_items WHERE id <= 1000"), "delete");
            }
            deleted = timed();
            // an outside writer, as the sqlite3 shell beside the application
            sqlite3* other = nullptr;
            const char* edit = "UPDATE feed_items SET title = title || ' ' WHERE id = (SELECT max(id) FROM feed_items)";
            if (sqlite3_open(copy.c_str(), &other) != SQLITE_OK || sqlite3_busy_timeout(other, 10'000) != SQLITE_OK ||
                sqlite3_exec(other, edit, nullptr, nullptr, nullptr) != SQLITE_OK)
                throw std::runtime_error("outside write failed");
            sqlite3_close(other);
            outside = timed();
            stop = true;
            writer.join();
            for (const auto& [from, to] : waits)
                for (const auto& [start, end] : searches)
                    if (from >= start && to <= end) wait_max = std::max(wait_max, micros(to - from));
            written = count;
        }
        fs::remove(copy);
        st.SetIterationTime(first / 1e6);
    }
    st.counters["first_us"] = first;
    st.counters["after_writes_us"] = median(after_writes);
    st.counters["after_deletes_us"] = deleted;
    st.counters["after_outside_us"] = outside;
    st.counters["writer_wait_max_us"] = wait_max;
    st.counters["written"] = static_cast<double>(written);
    st.counters["load"] = load_average();
}
BENCHMARK(BM_SearchWhileWriting)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
