// The full rescoring of stored interest scores against the raw SQLite floor,
// on one generated library in one run.
//
// Library (made once, cached in the build folder): 50,000 clips and 500,000
// feed items (every third read), each with a unit 384-d feature vector
// around one of 12 topic directions; two user-signals profiles, of 8 and of
// 20 segments, stored in the structure cache.
//
// - Rescore/{clips|feeds_unread|feeds_all}/{segments}: the pass as the
//   scheduler (unread feed items) or the forced recalculation (all) runs it.
//   Counters: wall_ms; floor_ms, the same rows read with "SELECT id, vector"
//   and written by an UPDATE loop in one transaction on one connection, no
//   scoring, both writing over NULL scores; vs_floor (goal <= 1.25);
//   lock_max_ms, the longest single hold of the library lock, with read_ms
//   (all read holds together) and write_ms (the write's hold); rss_delta_mb, the peak resident set over the pass
//   (goal <= 150); and mismatches, scores that differ in their bits from a
//   literal hash-map transcription on a 5,000-item subset (must be 0).

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <unordered_map>

#include "harness.h"
#include "clustering/cache.h"
#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"
#include "score_persistence/rescoring.h"
#include "scoring/scoring.h"
#include "util/text.h"

namespace {

// The SQL in generate() writes the dimension as the literal 384, so this constant, the dim columns
// there and the length of the stored blobs have to stay equal.
constexpr size_t kDim = embeddings::EMBEDDING_DIM;
constexpr int64_t kClips = 50'000;
constexpr int64_t kFeedItems = 500'000;
constexpr int kTopics = 12;

// Scales v to length 1. The squares are summed in double so that 384 small terms lose little
// precision. The input must not be all zeros, since the inverse length would then be infinite and
// the components NaN.
std::vector<float> unit(std::vector<float> v) {
    double n = 0;
    for (float x : v) n += static_cast<double>(x) * x;
    const float inv = static_cast<float>(1.0 / std::sqrt(n));
    for (float& x : v) x *= inv;
    return v;
}

// The topic directions come from a fixed seed because two separate steps depend on them: the
// vectors in the cached library and the profile centroids, which are made again for each run. A
// new seed or topic count without a new library would leave the centroids pointing away from the
// stored vectors.
const std::vector<std::vector<float>>& topics() {
    static const auto t = [] {
        std::mt19937_64 rng(12);
        std::normal_distribution<float> g;
        std::vector<std::vector<float>> out;
        for (int i = 0; i < kTopics; ++i) {
            std::vector<float> v(kDim);
            for (float& x : v) x = g(rng);
            out.push_back(unit(std::move(v)));
        }
        return out;
    }();
    return t;
}

std::vector<float> around(size_t topic, std::mt19937_64& rng, float spread) {
    std::normal_distribution<float> g(0.0f, spread);
    std::vector<float> v = topics()[topic % kTopics];
    for (float& x : v) x += g(rng);
    return unit(std::move(v));
}

// Both vector tables take the same three parameters, so one helper serves both. The bytes stay
// alive until the row has been inserted, and the reset makes the statement ready for the next id.
void put(clips::db::Statement& st, int64_t id, const std::vector<float>& v) {
    const std::string bytes = embeddings::serialize_f32_le(v);
    bench::check(st.bind(1, id), "bind");
    bench::check(st.bind(2, embeddings::FEATURE_MODEL_KEY), "bind");
    bench::check(st.bind_blob(3, bytes.data(), bytes.size()), "bind");
    bench::check(st.run(), "insert vector");
    bench::check(st.reset(), "reset");
}

// Clips and feed items draw from one generator in turn, so a change to the number or order of the
// draws changes each vector after it. The rows depend on nothing but the seed and the ids.
void generate(clips::db::Connection& c) {
    std::mt19937_64 rng(7);
    auto clip = bench::check(c.prepare("INSERT INTO clips (id, url, title, content, created_at, updated_at) VALUES (?1, ?2, ?3, '', 1, 1)"), "prepare");
    auto clip_vec = bench::check(
        c.prepare("INSERT INTO clip_embeddings (clip_id, model, dim, vector, updated_at) VALUES (?1, ?2, 384, ?3, 1)"), "prepare");
    for (int64_t id = 1; id <= kClips; ++id) {
        bench::check(clip.bind_all(id, "https://c.example/" + std::to_string(id), "Clip " + std::to_string(id)), "bind");
        bench::check(clip.run(), "insert clip");
        bench::check(clip.reset(), "reset");
        // Clip topics follow the id: clip 1 lies near topic 1, clip 12 near topic 0.
        put(clip_vec, id, around(static_cast<size_t>(id), rng, 0.04f));
    }
    bench::check(c.execute_batch("INSERT INTO feeds (id, url, created_at) VALUES (1, 'https://feed.example/rss', 1)"), "feed");
    auto item = bench::check(c.prepare("INSERT INTO feed_items (id, feed_id, guid, url, title, summary, fetched_at, is_read) "
                                       "VALUES (?1, 1, ?2, ?3, ?4, ?5, 1, ?6)"),
                             "prepare");
    auto item_vec = bench::check(
        c.prepare("INSERT INTO feed_item_embeddings (feed_item_id, model, dim, vector, updated_at) VALUES (?1, ?2, 384, ?3, 1)"),
        "prepare");
    for (int64_t id = 1; id <= kFeedItems; ++id) {
        // Title lengths vary because the feed score takes a character count. Item 7 has "Item 7"
        // plus seven x, 13 characters, and with the 10 of its summary counts 23. Item 5 has no
        // summary and counts 11 from the title alone.
        const std::string title = "Item " + std::to_string(id) + std::string(static_cast<size_t>(id % 120), 'x');
        bench::check(item.bind_all(id, "g" + std::to_string(id), "https://f.example/" + std::to_string(id), title,
                                   id % 5 == 0 ? std::optional<std::string>() : std::optional<std::string>("A summary."),
                                   static_cast<int64_t>(id % 3 == 0)),
                     "bind");
        bench::check(item.run(), "insert item");
        bench::check(item.reset(), "reset");
        // As 7 and 12 share no factor, 12 items in a row touch all 12 topics. Read items have ids
        // divisible by 3 and so fall on topics 0, 3, 6 and 9, while the unread ones cover the
        // other eight.
        put(item_vec, id, around(static_cast<size_t>(id * 7), rng, 0.05f));
    }
}

// Replaces the stored profile with one of the given size. The size is also the seed, so each
// profile is the same in every run. With 8 segments topics 8 to 11 have no centroid; with 20,
// segments 12 to 19 return to topics 0 to 7 with other noise.
void store_profile(clips::db::Connection& c, size_t segments) {
    std::mt19937_64 rng(segments);
    clustering::ClusteringResult r;
    for (size_t i = 0; i < segments; ++i) {
        clustering::Cluster cl;
        cl.id = "s" + std::to_string(i);
        cl.label = cl.id;
        cl.emoji = "Sparkles";
        cl.item_ids = {static_cast<int64_t>(i + 1)};
        cl.centroid = around(i, rng, 0.02f);
        // Weights cycle through 1, 2 and 3, so the segments don't all count the same.
        cl.weight = 1.0f + static_cast<float>(i % 3);
        cl.scoring_context = scoring::ScoringContext{0.6f + 0.01f * static_cast<float>(i), 20.0f};
        r.clusters.push_back(std::move(cl));
    }
    // Cleared first so that no profile from a run with another segment count is left beside the
    // new one.
    bench::check(c.execute_batch("DELETE FROM cluster_structure_cache"), "clear profile");
    bench::check(clustering::save_structure_cache(c, "user_signals_bench", r, std::nullopt, std::nullopt), "profile");
}

// Reads the high-water mark in kB from the Linux status file. The label is six characters long,
// and stoll skips the blanks after it and stops at the unit. Without such a line the result is 0.
int64_t peak_rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
    return 0;
}
int64_t current_rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return 0;
}
// Resets the peak to the current resident set.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double ms(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

// The floor: the rows read with the plain statement and written back in
// one transaction, with no scoring, on a raw connection.
double floor_ms(const std::filesystem::path& db, const char* select, const char* update) {
    sqlite3* raw = nullptr;
    sqlite3_open(db.c_str(), &raw);
    // Opening and closing the connection stay outside the measured time.
    const auto t0 = bench::Clock::now();
    std::vector<std::pair<int64_t, float>> rows;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, select, -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        const void* blob = sqlite3_column_blob(st, 1);
        // The blob pointer is valid only until the next step, so a value is copied out here.
        // Reading it also makes the floor fetch the vector itself and not just the id.
        float first = 0;
        if (sqlite3_column_bytes(st, 1) >= 4) std::memcpy(&first, blob, 4);
        rows.emplace_back(sqlite3_column_int64(st, 0), first);
    }
    sqlite3_finalize(st);
    // Without the explicit transaction SQLite would commit each UPDATE on its own, and the floor
    // would measure commits instead of row writes.
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(raw, update, -1, &st, nullptr);
    for (const auto& [id, v] : rows) {
        // A component of a unit vector lies between -1 and 1, so the written values fall between
        // 19 and 21 and differ from row to row.
        sqlite3_bind_double(st, 1, 20.0 + v);
        sqlite3_bind_int64(st, 2, id);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    const double out = ms(bench::Clock::now() - t0);
    sqlite3_close(raw);
    return out;
}

// The literal transcription on the first 5,000 ids the pass covers: every
// row into a hash map, the formulas, compared bit for bit with what the
// pass stored.
int64_t mismatches(clips::db::Connection& c, bool feed, bool unread_only) {
    auto centroids = bench::check(score_persistence::load_interest_centroids(c), "centroids");
    // Both queries give the same column order. The clip query fills title and summary with
    // constants so that the stored score is column 4 in either case.
    const std::string sql =
        feed ? std::string("SELECT fe.feed_item_id, fe.vector, fi.title, fi.summary, fi.interest_score FROM "
                           "feed_item_embeddings fe JOIN feed_items fi ON fi.id = fe.feed_item_id WHERE fe.feed_item_id <= 5000") +
                   (unread_only ? " AND fi.is_read = 0" : "")
             : "SELECT ce.clip_id, ce.vector, '', NULL, c.interest_score FROM clip_embeddings ce JOIN clips c ON c.id = "
               "ce.clip_id WHERE ce.clip_id <= 5000";
    auto st = bench::check(c.prepare(sql), "prepare reference");
    std::unordered_map<int64_t, std::pair<float, std::optional<double>>> reference;
    while (bench::check(st.step(), "step")) {
        const auto blob = st.column_blob(1);
        auto v = *embeddings::deserialize_f32_le(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
        float score;
        if (feed) {
            const std::string title = st.column_text(2);
            const auto summary = st.column_opt_text(3);
            uint64_t chars = util::char_count(util::trim_white_space(title));
            if (summary) chars += util::char_count(util::trim_white_space(*summary));
            // A count of zero is passed as no length at all, not as a text of length 0.
            score = scoring::calculate_feed_interest_score(v, centroids,
                                                           chars ? std::optional<uint64_t>(chars) : std::nullopt);
        } else {
            score = scoring::calculate_interest_score(v, centroids);
        }
        reference[st.column_int64(0)] = {score, st.column_opt_double(4)};
    }
    int64_t bad = 0;
    for (const auto& [id, pair] : reference) {
        const auto& [want, got] = pair;
        // The score is stored as a double, and a float survives the way to double and back
        // unchanged, so the bits can be compared. A row still NULL counts as a mismatch before the
        // NaN placeholder is looked at.
        const float g = got ? static_cast<float>(*got) : std::nanf("");
        if (!got || std::memcmp(&g, &want, 4) != 0) ++bad;
    }
    return bad;
}

const std::filesystem::path& library() {
    // The sizes are part of the file name, so a change to kClips or kFeedItems calls for a new
    // name here.
    static const auto path = bench::cached_library("rescoring-50k-500k.db", generate);
    return path;
}

// The values double as the first benchmark argument and appear as "pass" in the run's name.
enum Pass { Clips = 0, FeedsUnread = 1, FeedsAll = 2 };

// One run stores the profile, clears the scores, times the floor, clears again, times the pass and
// then checks what it stored. The benchmark's own time spans all the steps inside the loop;
// wall_ms covers the pass alone.
void Rescore(benchmark::State& st) {
    const auto pass = static_cast<Pass>(st.range(0));
    const auto segments = static_cast<size_t>(st.range(1));
    auto state = bench::open_library(library());
    {
        // The lock is held only within this block, as in the blocks below, because the pass is
        // given the state and takes the lock itself.
        auto db = state.lock();
        store_profile(*db, segments);
    }
    // The floor must cover the same rows as the pass, so the unread case carries the join and the
    // is_read filter too.
    const char* select = pass == Clips ? "SELECT clip_id, vector FROM clip_embeddings"
                         : pass == FeedsAll
                             ? "SELECT fe.feed_item_id, fe.vector FROM feed_item_embeddings fe"
                             : "SELECT fe.feed_item_id, fe.vector FROM feed_item_embeddings fe JOIN feed_items fi ON "
                               "fe.feed_item_id = fi.id WHERE fi.is_read = 0";
    const char* update = pass == Clips ? "UPDATE clips SET interest_score = ?1 WHERE id = ?2"
                                       : "UPDATE feed_items SET interest_score = ?1 WHERE id = ?2";
    double wall = 0, floor = 0, lock_max = 0, rss = 0, write_hold = 0, read_holds = 0;
    int64_t bad = 0;
    uint64_t written = 0;
    for (auto _ : st) {
        {
            auto db = state.lock();
            bench::check(db->execute_batch(pass == Clips ? "UPDATE clips SET interest_score = NULL"
                                                         : "UPDATE feed_items SET interest_score = NULL"),
                         "clear scores");
        }
        floor = floor_ms(library(), select, update);
        // Both write over NULL scores: the same index work.
        {
            auto db = state.lock();
            bench::check(db->execute_batch(pass == Clips ? "UPDATE clips SET interest_score = NULL"
                                                         : "UPDATE feed_items SET interest_score = NULL"),
                         "clear scores");
        }
        std::vector<std::chrono::nanoseconds> holds;
        score_persistence::RescoringHooks timing;
        // The callback keeps a reference to holds, so the hooks have to be removed before this
        // iteration ends.
        timing.lock_held = [&](std::chrono::nanoseconds d) { holds.push_back(d); };
        score_persistence::set_rescoring_hooks_for_tests(timing);
        // Taken just before the peak is reset, so the difference shows what the pass adds to the
        // memory already in use by the library and the floor.
        const int64_t rss_before = current_rss_kb();
        reset_peak_rss();
        const auto t0 = bench::Clock::now();
        auto r = pass == Clips ? score_persistence::recalculate_all_clip_scores_internal(state, std::nullopt)
                               : score_persistence::recalculate_all_feed_item_scores_internal(state, pass == FeedsAll,
                                                                                              std::nullopt);
        wall = ms(bench::Clock::now() - t0);
        // Read before the check below, whose hash map and vectors would otherwise raise the peak.
        rss = static_cast<double>(peak_rss_kb() - rss_before) / 1024.0;
        score_persistence::set_rescoring_hooks_for_tests({});
        written = bench::check(std::move(r), "rescoring");
        lock_max = ms(*std::max_element(holds.begin(), holds.end()));
        // Relies on the write being the last hold reported, with the reads before it. Holds of 3,
        // 2 and 9 ms give write_ms 9, read_ms 5 and lock_max_ms 9. At least one hold must have
        // been reported.
        write_hold = ms(holds.back());
        read_holds = 0;
        for (size_t i = 0; i + 1 < holds.size(); ++i) read_holds += ms(holds[i]);
        auto db = state.lock();
        // The flag here is the reverse of the one given to the pass: that one asks for all items,
        // this one for unread items only. Otherwise read items, left at NULL by the unread pass,
        // would count as mismatches.
        bad = mismatches(*db, pass != Clips, pass == FeedsUnread);
    }
    st.counters["written"] = static_cast<double>(written);
    st.counters["wall_ms"] = wall;
    st.counters["floor_ms"] = floor;
    // With a floor of 400 ms, a pass of 480 ms gives 1.2, within the goal.
    st.counters["vs_floor"] = wall / floor;
    st.counters["lock_max_ms"] = lock_max;
    st.counters["write_ms"] = write_hold;
    st.counters["read_ms"] = read_holds;
    st.counters["rss_delta_mb"] = rss;
    st.counters["mismatches"] = static_cast<double>(bad);
    // A wrong score turns the whole run into an error, so a fast but inexact pass can't be taken
    // for a good result.
    if (bad != 0) st.SkipWithError("scores differ from the literal transcription");
}

// Three passes by two profile sizes make six runs. A single iteration is enough because it already
// goes through a whole table, and the counters hold the values of the last iteration, not a mean.
BENCHMARK(Rescore)
    ->ArgsProduct({{Clips, FeedsUnread, FeedsAll}, {8, 20}})
    ->ArgNames({"pass", "segments"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
