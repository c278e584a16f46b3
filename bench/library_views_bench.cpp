// The library's list pane and its counts through the command surface,
// against Debian's sqlite3 shell running the same statements on the same file
// in the same run.
//
// Library (seed 20): 100k clips with bodies of about 8 KB; 40 % in Read
// Later, 58 % archived, 2 % neither; 10 % starred; 200 tags attached about
// 180k times, the tag of each attachment drawn by a Zipf law; 16k
// highlights; one feature vector per clip.
//
// Timeline: one page of 30 (the front end's size) of every view in every
// sort order and direction at offsets 0, 1,500 and the view's last page,
// and of the largest and a rare tag. Counts: get_filter_counts and get_all_tags without
// a query and with one- and three-word keyword queries, each call after a
// burst of 20 "clip-updated" events (ten clips starred and unstarred through
// the command surface: the front end asks for the counts once, 80 ms after
// the last event of a burst, and reloads the tags only for an undone
// deletion; nothing in the core caches or listens, so the burst only makes
// sure the numbers are those after writes).
//
// Counters, in milliseconds: cmd_p50/cmd_p95 (the command, JSON in and out,
// wall time), cmd_cpu (this process's CPU time per call), lock_p50/lock_p95
// (the command's body under the connection's lock, wall time),
// shell_p50/shell_p95 (the statements the body ran, captured with their
// values by an SQLite trace, in one shell process with `.timer on`: user +
// sys per command), excess = cmd_p50 - shell_p50 (goal at most 2) and
// ratio = cmd_p50 / shell_p50, and the same from the CPU time per call
// (excess_cpu, ratio_cpu: on a loaded machine the wall time holds waits for
// a core that the shell's CPU time does not); load, the 1-minute load
// average at the end.
// For keyword counts, like5 is five single "SELECT count(*) FROM clips WHERE
// content LIKE '%w%'" passes per word in the shell, and slow_vs_like5 is 1
// when the count is slower than that.

#include <benchmark/benchmark.h>

#include <array>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/db/derived.h"
#include "clips/search/search.h"
#if __has_include("clips/search/keyword_index.h")
#include "clips/search/keyword_index.h"
#endif
#include "clips/tags.h"
#include "clips/timeline.h"
#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"
#include "harness.h"

namespace {

using namespace bench;
using clips::db::Connection;
using nlohmann::json;

constexpr int kClips = 100'000;
constexpr int kTags = 200;
constexpr int kHighlights = 16'000;
constexpr int kPage = 30;

const SyntheticText& prose() {
    static const SyntheticText text(4000, 1.0, 20);
    return text;
}

void generate(Connection& c) {
    std::mt19937_64 rng(20);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto clip = check(c.prepare("INSERT INTO clips (id, url, title, created_at, updated_at, read_later_at, starred_at, "
                                "archived_at, content, interest_score, reading_paragraph_index, reading_max_index, "
                                "total_paragraphs) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"),
                      "prepare clip");
    auto vec = check(c.prepare("INSERT INTO clip_embeddings (clip_id, model, dim, vector, updated_at) "
                               "VALUES (?1, ?2, 384, ?3, ?4)"),
                     "prepare vector");
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const int64_t t0 = 1'700'000'000;
    std::vector<std::string> contents;
    for (int64_t id = 1; id <= kClips; ++id) {
        const int64_t created = t0 + id * 300 + static_cast<int64_t>(unit(rng) * 300);
        const int64_t updated = created + static_cast<int64_t>(unit(rng) * 30 * 86400);
        std::optional<int64_t> read_later, archived, starred, score, total, max_index, position;
        const double flag = unit(rng);
        if (flag < 0.40) read_later = created + static_cast<int64_t>(unit(rng) * 3600);
        else if (flag < 0.98) archived = created + static_cast<int64_t>(unit(rng) * 60 * 86400);
        if (unit(rng) < 0.10) starred = created + static_cast<int64_t>(unit(rng) * 10 * 86400);
        std::optional<double> interest;
        if (unit(rng) < 0.6) interest = unit(rng);
        if (unit(rng) < 0.9) {
            total = static_cast<int64_t>(unit(rng) * 80);
            if (*total > 0 && unit(rng) < 0.5) {
                max_index = static_cast<int64_t>(unit(rng) * static_cast<double>(*total));
                position = static_cast<int64_t>(unit(rng) * static_cast<double>(*max_index + 1));
            }
        }
        std::string title = prose().text(40, rng);
        std::string body = prose().text(8000, rng);
        check(clip.reset(), "reset");
        check(clip.bind_all(id, "https://site" + std::to_string(id % 997) + ".example/articles/" + std::to_string(id),
                            title, created, updated, read_later, starred, archived, body, interest, position,
                            max_index, total),
              "bind clip");
        check(clip.run(), "clip");

        std::vector<float> v(embeddings::EMBEDDING_DIM);
        for (auto& x : v) x = normal(rng);
        embeddings::normalize_in_place(v);
        std::string bytes = embeddings::serialize_f32_le(v);
        check(vec.reset(), "reset");
        check(vec.bind(1, id), "bind");
        check(vec.bind(2, embeddings::FEATURE_MODEL_KEY), "bind");
        check(vec.bind_blob(3, bytes.data(), bytes.size()), "bind");
        check(vec.bind(4, updated), "bind");
        check(vec.run(), "vector");
    }

    // Tags: 200 names; each clip carries 0 to 3 distinct ones (1.8 on
    // average), rank r drawn with weight 1 / (r + 1).
    seed_zipf_tags(c, prose(), kTags, kClips, t0, rng);

    // Highlights: 16k over about 10k clips.
    auto highlight = check(c.prepare("INSERT INTO highlights (clip_id, text, start_offset, end_offset, created_at) "
                                     "VALUES (?1, ?2, ?3, ?4, ?5)"),
                           "prepare highlight");
    std::uniform_int_distribution<int64_t> pick(1, kClips);
    std::vector<int64_t> marked;
    for (int h = 0; h < kHighlights; ++h) {
        int64_t id = marked.size() < 10000 || unit(rng) < 0.4 ? pick(rng) : marked[pick(rng) % marked.size()];
        marked.push_back(id);
        check(highlight.reset(), "reset");
        check(highlight.bind_all(id, prose().text(60, rng), int64_t{100}, int64_t{160},
                                 t0 + id * 300 + static_cast<int64_t>(unit(rng) * 90 * 86400)),
              "bind highlight");
        check(highlight.run(), "highlight");
    }
}

struct Library {
    fs::path path;
    clips::db::ClipsState state;
    std::unique_ptr<Surface> surface;
    int64_t largest_tag = 0, rare_tag = 0;
    int64_t largest_count = 0, rare_count = 0;
    std::vector<int64_t> burst_clips;

    static Library& get() {
        static Library* l = [] {
            auto* x = new Library;
            x->path = cached_library("library-views-100k-v2.db", generate);
            // as the application runs: the keyword index built (once; kept
            // beside the library) and attached
            x->state = open_library_with_index(x->path);
            x->surface = std::make_unique<Surface>(x->state);
            // The application installs the library search at start-up.
            clips::tags::set_library_search(clips::search::library_search_operations());
            auto db = x->state.lock();
            auto counts = check(db->query_all("SELECT tag_id, COUNT(*) FROM clip_tags GROUP BY tag_id ORDER BY 2 DESC",
                                              [](const clips::db::Statement& s) {
                                                  return std::pair{s.column_int64(0), s.column_int64(1)};
                                              }),
                                "tag sizes");
            x->largest_tag = counts.front().first;
            x->largest_count = counts.front().second;
            // A rare tag: the smallest that still fills a page.
            for (auto it = counts.rbegin(); it != counts.rend(); ++it)
                if (it->second >= kPage) {
                    x->rare_tag = it->first;
                    x->rare_count = it->second;
                    break;
                }
            x->burst_clips = check(db->query_all("SELECT id FROM clips WHERE starred_at IS NULL ORDER BY id LIMIT 10",
                                                 [](const clips::db::Statement& s) { return s.column_int64(0); }),
                                   "burst clips");
            return x;
        }();
        return *l;
    }

    // Twenty "clip-updated" events from real changes that leave the library
    // as it was: ten unstarred clips starred and unstarred again.
    void burst() {
        for (int64_t id : burst_clips)
            for (int i = 0; i < 2; ++i) surface->call("toggle_starred", {{"clipId", id}});
    }
};

struct Case {
    std::string command;
    json args;
    // The command's body as it runs under the lock.
    std::function<void(Connection&)> body;
    bool burst = false;
    int iterations = 15;
    int shell_repeats = 15;
    std::vector<std::string> like_words;  // keyword counts: the words of the query
};

double ms(double us) { return us / 1000.0; }

void measure(benchmark::State& st, const Case& c) {
    Library& l = Library::get();
    size_t rows = 0;
    try {
        auto reply = l.surface->call(c.command, c.args);
        rows = reply.is_array() ? reply.size() : static_cast<size_t>(reply.value("all", int64_t{0}));
    } catch (const std::exception& e) {
        st.SkipWithError(e.what());
        for (auto _ : st) {
        }
        return;
    }
    std::vector<std::string> statements;
    {
        auto db = l.state.lock();
        StatementTrace trace(*db);
        c.body(*db);
        statements = trace.statements();
    }

    std::vector<double> wall, cpu, lock;
    for (auto _ : st) {
        if (c.burst) l.burst();
        double c0 = process_cpu_us();
        auto t = Clock::now();
        auto reply = l.surface->call(c.command, c.args);
        auto d = Clock::now() - t;
        cpu.push_back(process_cpu_us() - c0);
        benchmark::DoNotOptimize(reply);
        st.SetIterationTime(std::chrono::duration<double>(d).count());
        wall.push_back(micros(d));
    }
    for (int i = 0; i < c.iterations; ++i) {
        if (c.burst) l.burst();
        auto db = l.state.lock();
        auto t = Clock::now();
        c.body(*db);
        lock.push_back(micros(Clock::now() - t));
    }
    // The shell has the keyword index attached as the connection has it;
    // the statements on the connection's own TEMP tables (the index's notes
    // of changed clips) it cannot run.
    std::string prelude;
#if __has_include("clips/search/keyword_index.h")
    const fs::path cache = clips::search::keyword_index::cache_path(l.path);
    if (fs::exists(cache)) prelude = "ATTACH '" + cache.string() + "' AS farrowlune_search;\n";
#endif
    std::erase_if(statements, [](const std::string& sql) {
        return sql.find("temp.") != std::string::npos || sql.find("farrowlune_kw_notes") != std::string::npos;
    });
    std::vector<double> shell = shell_command_times_us(l.path, statements, c.shell_repeats, prelude);

    st.counters["rows"] = static_cast<double>(rows);
    st.counters["statements"] = static_cast<double>(statements.size());
    st.counters["cmd_p50"] = ms(median(wall));
    st.counters["cmd_p95"] = ms(percentile(wall, 0.95));
    st.counters["cmd_cpu"] = ms(median(cpu));
    st.counters["lock_p50"] = ms(median(lock));
    st.counters["lock_p95"] = ms(percentile(lock, 0.95));
    st.counters["shell_p50"] = ms(median(shell));
    st.counters["shell_p95"] = ms(percentile(shell, 0.95));
    st.counters["excess"] = ms(median(wall) - median(shell));
    st.counters["ratio"] = median(wall) / std::max(median(shell), 1.0);
    st.counters["excess_cpu"] = ms(median(cpu) - median(shell));
    st.counters["ratio_cpu"] = median(cpu) / std::max(median(shell), 1.0);
    if (!c.like_words.empty()) {
        std::vector<std::string> passes;
        for (const auto& w : c.like_words)
            passes.push_back("SELECT count(*) FROM clips WHERE content LIKE '%" + w + "%'");
        double like5 = 5 * median(shell_command_times_us(l.path, passes, 5));
        st.counters["like5"] = ms(like5);
        st.counters["slow_vs_like5"] = median(wall) > like5 ? 1 : 0;
    }
    st.counters["load"] = load_average();
}

const char* kViews[] = {"read_later", "starred", "archived", "highlighted"};
const char* kSorts[] = {"time", "score", "progress"};
const char* kDirections[] = {"desc", "asc"};
// The last page's offset depends on the view: kLast stands for it.
constexpr int kLast = -1;
const int kOffsets[] = {0, 1500, kLast};

std::string offset_name(int offset) { return offset == kLast ? "last" : std::to_string(offset); }

// The offset of the last page of 30 of a view (or of a tag's clips).
int last_page(Library& l, const json& args) {
    int64_t n = 0;
    if (args.contains("tagId")) {
        n = args["tagId"] == l.largest_tag ? l.largest_count : l.rare_count;
    } else {
        auto db = l.state.lock();
        auto counts = check(clips::timeline::get_filter_counts_internal(*db, std::nullopt, std::nullopt, std::nullopt), "counts");
        const std::string view = args.value("filter", "");
        n = view == "read_later" ? counts.read_later : view == "starred" ? counts.starred : view == "archived" ? counts.archived
            : view == "highlighted" ? counts.highlighted : counts.all;
    }
    return static_cast<int>(std::max<int64_t>(0, n - kPage));
}

Case timeline_case(json args) {
    Case c;
    if (args.value("offset", 0) == kLast) args["offset"] = last_page(Library::get(), args);
    c.command = "get_clips_timeline";
    c.args = {{"args", args}};
    auto record = args.get<clips::timeline::GetClipsTimelineArgs>();
    c.body = [record](Connection& db) {
        benchmark::DoNotOptimize(check(clips::timeline::list_library_view(db, record), "page"));
    };
    if (args.value("offset", 0) > 1500) c.iterations = c.shell_repeats = 8;
    return c;
}

json page_args(int offset) { return {{"limit", kPage}, {"offset", offset}}; }

void register_timeline() {
    for (const char* view : kViews)
        for (const char* sort : kSorts)
            for (const char* dir : kDirections)
                for (int offset : kOffsets) {
                    json args = page_args(offset);
                    args["filter"] = view;
                    args["sortOrder"] = sort;
                    args["sortDirection"] = dir;
                    std::string name = std::string("Timeline/") + view + "/" + sort + "/" + dir + "/" + offset_name(offset);
                    benchmark::RegisterBenchmark(name.c_str(), [args](benchmark::State& st) {
                        Case c = timeline_case(args);
                        measure(st, c);
                    })->Iterations(offset == kLast ? 8 : 15)->UseManualTime()->Unit(benchmark::kMillisecond);
                }
    // The whole library has one order whatever the request says.
    for (int offset : kOffsets) {
        json args = page_args(offset);
        benchmark::RegisterBenchmark(("Timeline/all/" + offset_name(offset)).c_str(), [args](benchmark::State& st) {
            measure(st, timeline_case(args));
        })->Iterations(offset == kLast ? 8 : 15)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    // A tag decides alone: its clips by update time, in either direction.
    for (bool largest : {true, false})
        for (const char* dir : kDirections)
            for (int offset : kOffsets) {
                std::string name = std::string("Timeline/tag_") + (largest ? "largest" : "rare") + "/" + dir + "/" + offset_name(offset);
                benchmark::RegisterBenchmark(name.c_str(), [largest, dir, offset](benchmark::State& st) {
                    Library& l = Library::get();
                    json args = page_args(offset);
                    args["tagId"] = largest ? l.largest_tag : l.rare_tag;
                    args["sortDirection"] = dir;
                    st.SetLabel("tag of " + std::to_string(largest ? l.largest_count : l.rare_count) + " clips");
                    measure(st, timeline_case(args));
                })->Iterations(offset == kLast ? 8 : 15)->UseManualTime()->Unit(benchmark::kMillisecond);
            }
}

// Start-up: the library opened as the application opens it (every check of
// ClipsState::open_at), the benchmark's own connection left open beside it:
// after a crash (no record of a checked file) and after a clean exit.
void BM_OpenLibrary(benchmark::State& st) {
    Library& l = Library::get();
    std::vector<double> us;
    for (auto _ : st) {
        auto t = Clock::now();
        auto opened = clips::db::ClipsState::open_at(l.path);
        const double d = micros(Clock::now() - t);
        if (!std::holds_alternative<clips::db::ClipsState>(opened)) {
            st.SkipWithError(std::get<clips::db::DatabaseInitializationError>(opened).text().c_str());
            break;
        }
        us.push_back(d);
        st.SetIterationTime(d / 1e6);
    }
    if (us.empty()) return;
    // after a clean exit, which recorded the file as checked
    std::vector<double> clean;
    for (int i = 0; i < 7; ++i) {
        check(clips::db::derived::record_checked_file(l.path), "record");
        auto t = Clock::now();
        auto opened = clips::db::ClipsState::open_at(l.path);
        clean.push_back(micros(Clock::now() - t));
    }
    st.counters["open_p50"] = ms(median(us));
    st.counters["open_p95"] = ms(percentile(us, 0.95));
    st.counters["open_after_clean_exit_p50"] = ms(median(clean));
    st.counters["open_after_clean_exit_p95"] = ms(percentile(clean, 0.95));
    st.counters["load"] = load_average();
}
BENCHMARK(BM_OpenLibrary)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

// The command surface's own cost: a command whose body does next to nothing
// (the count of saved searches of an empty table), through the surface
// against the same body called directly.
void BM_SurfaceFloor(benchmark::State& st) {
    Library& l = Library::get();
    std::vector<double> surface, direct;
    for (auto _ : st) {
        auto t = Clock::now();
        benchmark::DoNotOptimize(l.surface->call("get_library_saved_searches", json::object()));
        const double d = micros(Clock::now() - t);
        surface.push_back(d);
        st.SetIterationTime(d / 1e6);
        auto db = l.state.lock();
        t = Clock::now();
        benchmark::DoNotOptimize(check(db->query_all("SELECT id FROM library_saved_searches ORDER BY position",
                                                     [](const clips::db::Statement& s) { return s.column_int64(0); }),
                                       "saved searches"));
        direct.push_back(micros(Clock::now() - t));
    }
    st.counters["surface_us"] = median(surface);
    st.counters["direct_us"] = median(direct);
    st.counters["surface_floor_us"] = median(surface) - median(direct);
    st.counters["load"] = load_average();
}
BENCHMARK(BM_SurfaceFloor)->Iterations(2001)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Writes on the 100k library without the derived data (the read indexes,
// the connection's triggers and the keyword index: the library as it was
// before them) and with it, each on its own copy of the file, both open at
// once and taking turns, so that a drift of the machine weighs on both:
// saving a clip of about 8 KB, deleting 100 clips in one call, tagging 100
// clips one call each (as the front end's bulk tagging does). Counters:
// *_plain and *_derived in milliseconds (medians), *_ratio = derived /
// plain.
void BM_Writes(benchmark::State& st) {
    Library& l = Library::get();
    struct Side {
        bool derived = false;
        fs::path copy;
        std::optional<clips::db::ClipsState> state;
        std::unique_ptr<Surface> surface;
        int64_t tag = 0;
        int64_t next_delete = 1;
        std::mt19937_64 rng;
        std::vector<double> save, remove, tag100;
    };
    bool index_served = false;
    auto open = [&](Side& side) {
        clips::db::derived::set_accelerated_for_tests(side.derived);
        side.copy = bench_dir() / (side.derived ? "writes-derived.db" : "writes-plain.db");
        fs::copy_file(l.path, side.copy, fs::copy_options::overwrite_existing);
#if __has_include("clips/search/keyword_index.h")
        // with the derived data: the keyword index too, kept current by
        // every write (a copy of the library's, which matches the copy)
        namespace ki = clips::search::keyword_index;
        fs::remove(ki::cache_path(side.copy));
        if (side.derived) fs::copy_file(ki::cache_path(l.path), ki::cache_path(side.copy));
#endif
        side.state.emplace(side.derived ? open_library_with_index(side.copy) : open_library(side.copy));
        if (side.derived) {
            // the triggers arrive with the first search
            auto db = side.state->lock();
            check(clips::db::derived::marks(*db), "marks");
#if __has_include("clips/search/keyword_index.h")
            auto reader = check(ki::Reader::open(*db), "keyword index");
            index_served = reader.has_value();
#endif
        }
        side.surface = std::make_unique<Surface>(*side.state);
        side.rng.seed(side.derived ? 1 : 2);
        side.tag = side.surface->call("create_tag", {{"name", std::string("bench-") + (side.derived ? "d" : "p")}})["id"];
    };
    // One write on one side, under that side's setting of the fast paths.
    auto on = [](Side& side, const std::function<void(Surface&)>& write) {
        clips::db::derived::set_accelerated_for_tests(side.derived);
        auto t0 = Clock::now();
        write(*side.surface);
        return micros(Clock::now() - t0);
    };
    Side plain, derived;
    derived.derived = true;
    for (auto _ : st) {
        open(plain);
        open(derived);
        for (int i = 0; i < 40; ++i) {
            // the sides in turn, the first of each pair alternating
            for (Side* side : i % 2 ? std::array{&plain, &derived} : std::array{&derived, &plain}) {
                const std::string body = prose().text(8000, side->rng);
                const std::string title = prose().text(40, side->rng);
                side->save.push_back(on(*side, [&](Surface& s) {
                    s.call("add_clip", {{"url", "https://bench.example/new/" + std::to_string(i)},
                                        {"title", title},
                                        {"markdown", body}});
                }));
            }
        }
        for (int round = 0; round < 15; ++round) {
            for (Side* side : round % 2 ? std::array{&plain, &derived} : std::array{&derived, &plain}) {
                json ids = json::array();
                for (int k = 0; k < 100; ++k) ids.push_back(side->next_delete++);
                side->remove.push_back(on(*side, [&](Surface& s) { s.call("delete_clips", {{"clipIds", ids}}); }));
                side->tag100.push_back(on(*side, [&](Surface& s) {
                    for (int k = 0; k < 100; ++k)
                        s.call("add_tag_to_clip", {{"clipId", 50'000 + round * 100 + k}, {"tagId", side->tag}});
                }));
            }
        }
        st.SetIterationTime(1);
    }
    for (Side* side : {&plain, &derived}) {
        side->surface.reset();
        side->state.reset();
        fs::remove(side->copy);
#if __has_include("clips/search/keyword_index.h")
        fs::remove(clips::search::keyword_index::cache_path(side->copy));
#endif
    }
    clips::db::derived::set_accelerated_for_tests(true);
    auto put = [&](const std::string& name, const std::vector<double>& p, const std::vector<double>& d) {
        st.counters[name + "_plain"] = ms(median(p));
        st.counters[name + "_derived"] = ms(median(d));
        st.counters[name + "_ratio"] = median(d) / median(p);
    };
    put("save", plain.save, derived.save);
    put("delete100", plain.remove, derived.remove);
    put("tag100", plain.tag100, derived.tag100);
    st.counters["keyword_index"] = index_served ? 1 : 0;
    st.counters["load"] = load_average();
}
BENCHMARK(BM_Writes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The keyword queries: a common word (over half of the clips hold it), and that
// word with two rarer ones.
std::vector<std::string> query_words(int words) {
    std::vector<std::string> w{prose().word(100)};
    if (words == 3) {
        w.push_back(prose().word(300));
        w.push_back(prose().word(1000));
    }
    return w;
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

const std::vector<std::string> kFrontEndTargets{"archived", "read_later", "starred"};

void register_counts() {
    for (int words : {0, 1, 3}) {
        std::string label = words == 0 ? "no query" : std::to_string(words) + "-word keyword";
        benchmark::RegisterBenchmark(("FilterCounts/" + std::to_string(words)).c_str(), [words, label](
                                                                                             benchmark::State& st) {
            st.SetLabel(label);
            Case c;
            c.command = "get_filter_counts";
            c.burst = true;
            std::optional<std::string> query;
            std::optional<std::vector<std::string>> targets;
            json config = {{"searchQuery", nullptr}, {"tagId", nullptr}, {"semanticSearchThreshold", nullptr},
                           {"searchMode", nullptr},  {"searchSortOrder", nullptr}, {"searchTargets", nullptr}};
            if (words > 0) {
                c.like_words = query_words(words);
                query = joined(c.like_words);
                targets = kFrontEndTargets;
                config["searchQuery"] = *query;
                config["searchMode"] = "keyword";
                config["searchSortOrder"] = "relevance";
                config["searchTargets"] = *targets;
            }
            c.args = {{"config", config}};
            c.body = [query, targets](Connection& db) {
                benchmark::DoNotOptimize(
                    check(clips::timeline::get_filter_counts_internal(db, query, std::nullopt, targets), "counts"));
            };
            c.iterations = c.shell_repeats = words == 0 ? 15 : 8;
            measure(st, c);
        })->Iterations(words == 0 ? 15 : 8)->UseManualTime()->Unit(benchmark::kMillisecond);

        benchmark::RegisterBenchmark(("AllTags/" + std::to_string(words)).c_str(), [words, label](
                                                                                       benchmark::State& st) {
            st.SetLabel(label);
            Case c;
            c.command = "get_all_tags";
            c.burst = true;
            json args = {{"searchQuery", nullptr}, {"semanticSearchThreshold", nullptr}, {"searchMode", nullptr},
                         {"searchTargets", nullptr}};
            if (words == 0) {
                c.body = [](Connection& db) {
                    benchmark::DoNotOptimize(check(clips::tags::get_all_tags_internal(db), "tags"));
                };
            } else {
                c.like_words = query_words(words);
                clips::tags::SearchRequest request;
                request.query = joined(c.like_words);
                request.mode = clips::SearchMode::Keyword;
                request.targets = kFrontEndTargets;
                args["searchQuery"] = request.query;
                args["searchMode"] = "keyword";
                args["searchTargets"] = kFrontEndTargets;
                c.body = [request](Connection& db) {
                    benchmark::DoNotOptimize(check(
                        clips::tags::get_all_tags_for_search(db, request, clips::tags::library_search()), "tags"));
                };
            }
            c.args = args;
            c.iterations = c.shell_repeats = words == 0 ? 15 : 8;
            measure(st, c);
        })->Iterations(words == 0 ? 15 : 8)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
}

const bool registered = [] {
    register_timeline();
    register_counts();
    return true;
}();

}  // namespace
