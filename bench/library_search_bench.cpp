// The library search against its floors, on one generated library in one
// run.
//
// Library (seed 22): 100k clips with bodies of about 8 KB of synthetic prose
// (Zipf-drawn pseudo-words), 40 % Read Later / 58 % archived / 2 % neither,
// 10 % starred, about 180k tag attachments over 200 tags, and one search
// vector per clip under the library-search model key (384 f32, unit length;
// 2 % lie near the fixed query vector). Three planted words ("quorvex",
// "zilqan", "voxmire") stand in 150 clips each, 50 clips holding all three;
// words with q, x or j are otherwise in no text, so "jaxquil", "quijax" and
// "xojaq" are absent everywhere.
//
// Floors (counters in milliseconds unless named otherwise):
// - Bandwidth: the vectors' bytes back to back in memory, summed as 64-bit
//   words on one thread; floor_ms = vector bytes over that read speed.
// - Faiss: IndexFlatIP over the same vectors, one query, the best 100; one
//   thread and every thread (it spreads work over queries, so a single query
//   runs on one either way).
// - Dot reference: the in-order f32 dot (one accumulator per clip, products
//   added in index order), one clip after another.
// - SQLite vectors only: every stored search vector stepped through with
//   its bytes touched, in process, and the shell's
//   "SELECT sum(length(vector)) FROM library_search_embeddings WHERE model = ?".
// - LIKE: the shell's "SELECT count(*) FROM clips WHERE content LIKE '%w%'"
//   for every query word.
//
// The search (clips::search, under the connection's lock, the front end's
// default scopes read_later, starred and archived):
// - VectorSearch: vector_search for a page of 30, whole and by phase, against
//   the floors above (whole_vs_sqlite: goal at most 2).
// - KeywordSearch: keyword_search with 1, 2 and 3 common, rare and absent
//   words, a page of 30 and every hit, relevance order, against the LIKE
//   passes of its words (ratio: goal at most 1.3).
// - Hybrid: search_hybrid_matches against keyword_search and vector_search
//   run alone for every hit (overhead_pct: goal at most 10), and the
//   timeline's hybrid page through the command surface (a stand-in query
//   embedder returns the fixed query vector) with the lock held for its
//   search (lock: search_unified_with_options).
// load is the 1-minute load average when the case ends.

#include <benchmark/benchmark.h>

#include <omp.h>

#include <faiss/IndexFlat.h>

#include <fstream>
#include <random>
#include <sstream>

#include <unistd.h>
#include <string>
#include <vector>

#include <sqlite3.h>

#if __has_include("clips/db/lock_slices.h")
#include "clips/db/lock_slices.h"
#endif
#if __has_include("clips/search/keyword_index.h")
#include "clips/search/keyword_index.h"
#endif
#include "clips/search/detail.h"
#include "clips/search/search.h"
#include "clips/search_index.h"
#include "clips/tags.h"
#include "embeddings/embedding_model.h"
#include "embeddings/text_embedding.h"
#include "embeddings/search_calibration.h"
#include "embeddings/vector_format.h"
#include "harness.h"
#include "support/test_env.h"

namespace {

using namespace bench;
using clips::db::Connection;
using nlohmann::json;

constexpr int kClips = 100'000;
constexpr int kTags = 200;
constexpr size_t kDim = embeddings::EMBEDDING_DIM;

const SyntheticText& prose() {
    static const SyntheticText text(4000, 1.0, 22);
    return text;
}

std::vector<float> unit_vector(std::mt19937_64& rng) {
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> v(kDim);
    for (auto& x : v) x = n(rng);
    embeddings::normalize_in_place(v);
    return v;
}

const std::vector<float>& query_vector() {
    static const std::vector<float> q = [] {
        std::mt19937_64 rng(2222);
        return unit_vector(rng);
    }();
    return q;
}

const std::vector<std::string> kRare{"quorvex", "zilqan", "voxmire"};
const std::vector<std::string> kAbsent{"jaxquil", "quijax", "xojaq"};
std::vector<std::string> common_words() { return {prose().word(2), prose().word(5), prose().word(9)}; }

// The words of a query: `kind` 0 common, 1 rare, 2 absent; the first `n`.
std::vector<std::string> query_words(int kind, int n) {
    std::vector<std::string> all = kind == 0 ? common_words() : kind == 1 ? kRare : kAbsent;
    return {all.begin(), all.begin() + n};
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

void generate(Connection& c) {
    std::mt19937_64 rng(22);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int64_t> pick(1, kClips);
    // Clips holding the planted words: 50 with all three, 100 more each.
    std::vector<std::vector<bool>> planted(kRare.size(), std::vector<bool>(kClips + 1, false));
    for (int i = 0; i < 50; ++i) {
        int64_t id = pick(rng);
        for (auto& p : planted) p[id] = true;
    }
    for (auto& p : planted)
        for (int i = 0; i < 100; ++i) p[pick(rng)] = true;

    auto clip = check(c.prepare("INSERT INTO clips (id, url, title, created_at, updated_at, read_later_at, starred_at, "
                                "archived_at, content, interest_score, reading_paragraph_index, reading_max_index, "
                                "total_paragraphs) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"),
                      "prepare clip");
    auto vec = check(c.prepare("INSERT INTO library_search_embeddings (clip_id, model, dim, vector, updated_at) "
                               "VALUES (?1, ?2, ?3, ?4, ?5)"),
                     "prepare vector");
    const int64_t t0 = 1'700'000'000;
    for (int64_t id = 1; id <= kClips; ++id) {
        const int64_t created = t0 + id * 300 + static_cast<int64_t>(unit(rng) * 300);
        const int64_t updated = created + static_cast<int64_t>(unit(rng) * 30 * 86400);
        std::optional<int64_t> read_later, archived, starred, total, max_index, position;
        const double flag = unit(rng);
        if (flag < 0.40) read_later = created + static_cast<int64_t>(unit(rng) * 3600);
        else if (flag < 0.98) archived = created + static_cast<int64_t>(unit(rng) * 60 * 86400);
        if (unit(rng) < 0.10) starred = created + static_cast<int64_t>(unit(rng) * 10 * 86400);
        std::optional<double> interest;
        if (unit(rng) < 0.6) interest = unit(rng);
        total = 1 + static_cast<int64_t>(unit(rng) * 120);
        if (unit(rng) < 0.5) {
            max_index = static_cast<int64_t>(unit(rng) * static_cast<double>(*total));
            position = static_cast<int64_t>(unit(rng) * static_cast<double>(*max_index + 1));
        }
        std::string body = prose().text(8000, rng);
        for (size_t w = 0; w < kRare.size(); ++w) {
            if (!planted[w][id]) continue;
            size_t at = body.find(' ', static_cast<size_t>(unit(rng) * static_cast<double>(body.size() - 1)));
            body.insert(at == std::string::npos ? body.size() : at, " " + kRare[w]);
        }
        check(clip.reset(), "reset");
        check(clip.bind_all(id, "https://site" + std::to_string(id % 997) + ".example/articles/" + std::to_string(id),
                            prose().text(40, rng), created, updated, read_later, starred, archived, body, interest,
                            position, max_index, total),
              "bind clip");
        check(clip.run(), "clip");

        std::vector<float> v = unit_vector(rng);
        if (unit(rng) < 0.02) {
            const double w = 0.55 + unit(rng) * 0.45;
            for (size_t k = 0; k < kDim; ++k) v[k] = static_cast<float>(w * query_vector()[k] + (1 - w) * v[k]);
            embeddings::normalize_in_place(v);
        }
        std::string bytes = embeddings::serialize_f32_le(v);
        check(vec.reset(), "reset");
        check(vec.bind(1, id), "bind");
        check(vec.bind(2, embeddings::LIBRARY_SEARCH_MODEL_KEY), "bind");
        check(vec.bind(3, static_cast<int64_t>(kDim)), "bind");
        check(vec.bind_blob(4, bytes.data(), bytes.size()), "bind");
        check(vec.bind(5, updated), "bind");
        check(vec.run(), "vector");
    }
    seed_zipf_tags(c, prose(), kTags, kClips, t0, rng);
}

struct Library {
    fs::path path;
    clips::db::ClipsState state;
    std::vector<float> vectors;  // every stored search vector, back to back
    size_t vector_bytes = 0;

    static Library& get() {
        static Library* l = [] {
            auto* x = new Library;
            x->path = cached_library("library-search-100k-v2.db", generate);
            x->state = open_library_with_index(x->path);
            auto db = x->state.lock();
            auto st = check(db->prepare("SELECT vector FROM library_search_embeddings WHERE model = ?1"), "vectors");
            check(st.bind(1, embeddings::LIBRARY_SEARCH_MODEL_KEY), "bind");
            while (check(st.step(), "step")) {
                const void* blob = sqlite3_column_blob(st.raw(), 0);
                const int n = sqlite3_column_bytes(st.raw(), 0);
                auto v = embeddings::deserialize_f32_le(std::string_view(static_cast<const char*>(blob), n));
                x->vectors.insert(x->vectors.end(), v->begin(), v->end());
            }
            x->vector_bytes = x->vectors.size() * sizeof(float);
            return x;
        }();
        return *l;
    }
    size_t count() const { return vectors.size() / kDim; }
};

// Runs `f` on the locked connection as the commands do: the lock lent to
// waiting writers between slices where the core can lend it.
template <class F>
void with_lent_lock(const clips::db::ClipsState& state, F f) {
    auto db = state.lock();
#if __has_include("clips/db/lock_slices.h")
    clips::db::LentLock lent(db);
#endif
    f(*db);
}

template <class F>
std::vector<double> samples_us(int n, F f) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) {
        auto t = Clock::now();
        f();
        out.push_back(micros(Clock::now() - t));
    }
    return out;
}

void report(benchmark::State& st, const std::string& name, const std::vector<double>& us) {
    st.counters[name + "_p50"] = median(us) / 1000.0;
    st.counters[name + "_p95"] = percentile(us, 0.95) / 1000.0;
}

// ---- floors ----------------------------------------------------------------

// One thread reading the vectors' bytes as 64-bit words.
uint64_t read_words(const uint64_t* p, size_t n) {
    uint64_t a = 0, b = 0, c = 0, d = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        a += p[i];
        b += p[i + 1];
        c += p[i + 2];
        d += p[i + 3];
    }
    for (; i < n; ++i) a += p[i];
    return a + b + c + d;
}

double bandwidth_floor_us() {
    Library& l = Library::get();
    const auto* words = reinterpret_cast<const uint64_t*>(l.vectors.data());
    const size_t n = l.vector_bytes / sizeof(uint64_t);
    return median(samples_us(21, [&] { benchmark::DoNotOptimize(read_words(words, n)); }));
}

void BM_BandwidthFloor(benchmark::State& st) {
    Library& l = Library::get();
    double us = 0;
    for (auto _ : st) {
        us = bandwidth_floor_us();
        st.SetIterationTime(us / 1e6);
    }
    st.counters["vector_MB"] = static_cast<double>(l.vector_bytes) / 1e6;
    st.counters["read_GBps"] = static_cast<double>(l.vector_bytes) / (us * 1e3);
    st.counters["floor_ms"] = us / 1000.0;
    st.counters["load"] = load_average();
}
BENCHMARK(BM_BandwidthFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The in-order dot, one clip after another: one f32 accumulator, products
// added for i upwards.
void dot_in_order(const float* q, const float* vectors, size_t count, float* out) {
    for (size_t c = 0; c < count; ++c) {
        const float* v = vectors + c * kDim;
        float acc = 0.0f;
        for (size_t i = 0; i < kDim; ++i) acc += q[i] * v[i];
        out[c] = acc;
    }
}

void BM_DotReference(benchmark::State& st) {
    Library& l = Library::get();
    std::vector<float> raw(l.count());
    std::vector<double> us;
    for (auto _ : st) {
        auto t = Clock::now();
        dot_in_order(query_vector().data(), l.vectors.data(), l.count(), raw.data());
        benchmark::DoNotOptimize(raw.data());
        auto d = Clock::now() - t;
        st.SetIterationTime(std::chrono::duration<double>(d).count());
        us.push_back(micros(d));
    }
    report(st, "dot", us);
    st.counters["vs_floor"] = median(us) / bandwidth_floor_us();
    st.counters["load"] = load_average();
}
BENCHMARK(BM_DotReference)->Iterations(21)->UseManualTime()->Unit(benchmark::kMillisecond);

// FAISS's exact inner-product search over the same vectors, one query, the
// best 100; `reps` timings in microseconds.
std::vector<double> faiss_search_us(int threads, int reps) {
    Library& l = Library::get();
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    faiss::IndexFlatIP index(static_cast<faiss::Index::idx_t>(kDim));
    index.add(static_cast<faiss::Index::idx_t>(l.count()), l.vectors.data());
    constexpr faiss::Index::idx_t k = 100;
    std::vector<float> distances(k);
    std::vector<faiss::Index::idx_t> labels(k);
    auto us = samples_us(reps, [&] {
        index.search(1, query_vector().data(), k, distances.data(), labels.data());
        benchmark::DoNotOptimize(labels.data());
    });
    omp_set_num_threads(saved);
    return us;
}

int all_threads() { return omp_get_num_procs(); }

void BM_FaissFlatIP(benchmark::State& st) {
    const int threads = st.range(0) == 1 ? 1 : all_threads();
    st.SetLabel(std::to_string(threads) + " thread(s)");
    std::vector<double> us;
    for (auto _ : st) {
        us = faiss_search_us(threads, 21);
        st.SetIterationTime(median(us) / 1e6);
    }
    report(st, "faiss", us);
    st.counters["vs_floor"] = median(us) / bandwidth_floor_us();
    st.counters["load"] = load_average();
}
BENCHMARK(BM_FaissFlatIP)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Every stored search vector read through SQLite and nothing else: the
// floor of a search that takes its vectors from the database.
double sqlite_vectors_only_us(Connection& db) {
    auto st = check(db.prepare("SELECT vector FROM library_search_embeddings WHERE model = ?1"), "vectors");
    check(st.bind(1, embeddings::LIBRARY_SEARCH_MODEL_KEY), "bind");
    auto t = Clock::now();
    uint64_t touched = 0;
    while (check(st.step(), "step")) {
        const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(st.raw(), 0));
        const int n = sqlite3_column_bytes(st.raw(), 0);
        touched += n > 0 ? blob[0] + blob[n - 1] : 0;
    }
    benchmark::DoNotOptimize(touched);
    return micros(Clock::now() - t);
}

void BM_SqliteVectorsOnly(benchmark::State& st) {
    Library& l = Library::get();
    std::vector<double> us;
    for (auto _ : st) {
        auto db = l.state.lock();
        double d = sqlite_vectors_only_us(*db);
        st.SetIterationTime(d / 1e6);
        us.push_back(d);
    }
    report(st, "in_process", us);
    std::string sql = "SELECT sum(length(vector)) FROM library_search_embeddings WHERE model = '" +
                      embeddings::LIBRARY_SEARCH_MODEL_KEY + "'";
    auto shell = shell_command_times_us(l.path, {sql}, 11);
    report(st, "shell", shell);
    st.counters["load"] = load_average();
}
BENCHMARK(BM_SqliteVectorsOnly)->Iterations(11)->UseManualTime()->Unit(benchmark::kMillisecond);

// The shell's single LIKE pass per word, summed over the query's words.
std::vector<double> like_passes_us(const std::vector<std::string>& words, int repeats) {
    std::vector<std::string> passes;
    for (const auto& w : words) passes.push_back("SELECT count(*) FROM clips WHERE content LIKE '%" + w + "%'");
    return shell_command_times_us(Library::get().path, passes, repeats);
}

const char* kKinds[] = {"common", "rare", "absent"};

void BM_LikeBaseline(benchmark::State& st) {
    const int kind = static_cast<int>(st.range(0)), n = static_cast<int>(st.range(1));
    const auto words = query_words(kind, n);
    st.SetLabel(std::string(kKinds[kind]) + ": " + joined(words));
    std::vector<double> us;
    for (auto _ : st) {
        us = like_passes_us(words, 5);
        st.SetIterationTime(median(us) / 1e6);
    }
    report(st, "like", us);
    st.counters["load"] = load_average();
}
BENCHMARK(BM_LikeBaseline)
    ->ArgsProduct({{0, 1, 2}, {1, 2, 3}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- the search itself (clips::search) ---------------------------------------

// The front end's default search scopes.
const std::vector<std::string> kTargets{"read_later", "starred", "archived"};

clips::search::VectorSearchOptions vector_options(int32_t limit) {
    clips::search::VectorSearchOptions o;
    o.targets = kTargets;
    o.limit = limit;
    return o;
}

// vector_search whole, and its phases one by one on the same connection:
// ready (the index's readiness check it starts with), fetch (the statement
// over every vector in scope), decode (bytes to the side-by-side floats),
// dot, statistics over every candidate, records (the minimum and the full
// records of the clips that pass it) and the relevance sort of those; rest
// = whole - the seven (the tag lookup, the page, logging).
void BM_VectorSearch(benchmark::State& st) {
    namespace d = clips::search::detail;
    Library& l = Library::get();
    const auto& q = query_vector();
    std::vector<double> whole, ready, fetch, decode, dot, stats, minimum_records, sort;
    size_t candidates = 0, hits = 0;
    const std::string scope = *clips::search::build_vector_scope_condition(kTargets);
    for (auto _ : st) {
        auto db = l.state.lock();
        auto t = Clock::now();
        auto page = check(clips::search::vector_search(*db, q, vector_options(30)), "vector_search");
        whole.push_back(micros(Clock::now() - t));
        st.SetIterationTime(whole.back() / 1e6);
        hits = page.size();

        t = Clock::now();
        check(clips::search_index::assert_library_search_index_ready(*db), "ready");
        ready.push_back(micros(Clock::now() - t));
        t = Clock::now();
        auto fetched = check(d::fetch_search_vectors(*db, scope), "fetch");
        auto t1 = Clock::now();
        auto decoded = d::decode_search_vectors(fetched, q.size());
        auto t2 = Clock::now();
        auto raw = d::dot_search_vectors(decoded, q);
        auto t3 = Clock::now();
        auto calibration = embeddings::E5SearchCalibration::from_raw_scores(raw);
        benchmark::DoNotOptimize(calibration);
        auto t4 = Clock::now();
        std::vector<int64_t> passing_ids;
        std::vector<float> passing_raw;
        for (size_t c = 0; c < raw.size(); ++c)
            if (d::passes_minimum(calibration, raw[c], clips::search::kDefaultMinScore)) {
                passing_ids.push_back(fetched.ids[decoded.rows[c]]);
                passing_raw.push_back(raw[c]);
            }
        auto records = check(d::load_search_records(*db, passing_ids), "records");
        auto t5 = Clock::now();
        std::vector<clips::search::ScoredResult> passing;
        for (size_t i = 0; i < passing_ids.size(); ++i)
            passing.push_back({passing_raw[i], std::move(records.at(passing_ids[i]))});
        auto t6 = Clock::now();
        d::sort_semantic_results(passing, clips::SearchSortOrder::Relevance, clips::SortDirection::Desc);
        auto t7 = Clock::now();
        minimum_records.push_back(micros(t5 - t4));
        sort.push_back(micros(t7 - t6));
        fetch.push_back(micros(t1 - t));
        decode.push_back(micros(t2 - t1));
        dot.push_back(micros(t3 - t2));
        stats.push_back(micros(t4 - t3));
        candidates = raw.size();
    }
    double vectors_only = 0;
    {
        auto db = l.state.lock();
        std::vector<double> v;
        for (int i = 0; i < 5; ++i) v.push_back(sqlite_vectors_only_us(*db));
        vectors_only = median(v);
    }
    report(st, "whole", whole);
    report(st, "ready", ready);
    report(st, "fetch", fetch);
    report(st, "decode", decode);
    report(st, "dot", dot);
    report(st, "stats", stats);
    report(st, "records", minimum_records);
    report(st, "sort", sort);
    st.counters["rest_p50"] =
        (median(whole) - median(ready) - median(fetch) - median(decode) - median(dot) - median(stats) - median(minimum_records) - median(sort)) / 1000.0;
    st.counters["candidates"] = static_cast<double>(candidates);
    st.counters["hits"] = static_cast<double>(hits);
    st.counters["sqlite_vectors_only"] = vectors_only / 1000.0;
    st.counters["whole_vs_sqlite"] = median(whole) / vectors_only;
    st.counters["dot_vs_floor"] = median(dot) / bandwidth_floor_us();
    st.counters["dot_vs_faiss_1"] = median(dot) / median(faiss_search_us(1, 11));
    st.counters["dot_vs_faiss_all"] = median(dot) / median(faiss_search_us(all_threads(), 11));
    st.counters["load"] = load_average();
}
BENCHMARK(BM_VectorSearch)->Iterations(11)->UseManualTime()->Unit(benchmark::kMillisecond);

// The keyword index: its size beside the library's, and a build from
// nothing on a copy of the library (the background build at a first start).
void BM_KeywordIndex(benchmark::State& st) {
    Library& l = Library::get();
#if __has_include("clips/search/keyword_index.h")
    namespace ki = clips::search::keyword_index;
    const fs::path copy = bench_dir() / "keyword-index-build.db";
    double build_ms = 0;
    uint64_t cache_bytes = 0;
    for (auto _ : st) {
        fs::copy_file(l.path, copy, fs::copy_options::overwrite_existing);
        fs::remove(ki::cache_path(copy));
        {
            auto state = open_library(copy);
            {
                auto db = state.lock();
                ki::open(*db, copy);
            }
            auto t = Clock::now();
            auto builder = check(ki::Builder::start(state), "build");
            while (!check(builder->step(), "step").done) {
            }
            build_ms = micros(Clock::now() - t) / 1000.0;
            st.SetIterationTime(build_ms / 1000.0);
        }
        cache_bytes = fs::file_size(ki::cache_path(copy));
        fs::remove(ki::cache_path(copy));
        fs::remove(copy);
    }
    st.counters["build_s"] = build_ms / 1000.0;
    st.counters["cache_MB"] = static_cast<double>(cache_bytes) / 1e6;
    st.counters["library_MB"] = static_cast<double>(fs::file_size(l.path)) / 1e6;
    st.counters["cache_vs_library"] = static_cast<double>(cache_bytes) / static_cast<double>(fs::file_size(l.path));
#else
    for (auto _ : st) st.SetIterationTime(0);
    st.SetLabel("no keyword index in this build");
#endif
    st.counters["load"] = load_average();
}
BENCHMARK(BM_KeywordIndex)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The full keyword records of the ids, read by id in one statement: what
// returning every hit costs at least.
double rows_by_id_us(Connection& db, const std::vector<int64_t>& ids) {
    auto st = check(db.prepare("SELECT " + clips::search::detail::kResultColumns +
                               ", (SELECT substr(content, 0, 100) || '...' FROM clips WHERE id = c.id) AS snippet "
                               "FROM clips_view c WHERE c.id IN (SELECT value FROM json_each(?1))"),
                    "rows");
    check(st.bind(1, clips::search::detail::ids_json(ids)), "bind");
    auto t = Clock::now();
    size_t n = 0;
    while (check(st.step(), "step")) {
        benchmark::DoNotOptimize(check(clips::search::detail::map_result_row(st), "row"));
        ++n;
    }
    benchmark::DoNotOptimize(n);
    return micros(Clock::now() - t);
}

// keyword_search for a page of 30 (the timeline's) and for every hit (what
// hybrid search and the counts ask for), relevance order, against the
// shell's single LIKE pass per word, and every hit against reading those
// rows by id (goal at most 1.2 times); lock_max: the longest another thread
// waited for the lock while one search ran.
void BM_KeywordSearch(benchmark::State& st) {
    const int kind = static_cast<int>(st.range(0)), n = static_cast<int>(st.range(1));
    const bool all = st.range(2) != 0;
    const auto words = query_words(kind, n);
    const std::string query = joined(words);
    st.SetLabel(std::string(kKinds[kind]) + (all ? ", every hit: " : ", page of 30: ") + query);
    Library& l = Library::get();
    std::vector<double> us;
    size_t hits = 0;
    {
        // the first search apart (first_ms): it may load what the searches keep
        auto db = l.state.lock();
        auto t = Clock::now();
        benchmark::DoNotOptimize(check(clips::search::keyword_search(*db, query, kTargets, std::nullopt,
                                                                     all ? clips::search::kAllResults : 30, 0,
                                                                     clips::SearchSortOrder::Relevance,
                                                                     clips::SortDirection::Desc),
                                       "keyword_search"));
        st.counters["first_ms"] = micros(Clock::now() - t) / 1000.0;
    }
    for (auto _ : st) {
        auto db = l.state.lock();
        auto t = Clock::now();
        auto found = check(clips::search::keyword_search(*db, query, kTargets, std::nullopt,
                                                         all ? clips::search::kAllResults : 30, 0,
                                                         clips::SearchSortOrder::Relevance, clips::SortDirection::Desc),
                           "keyword_search");
        us.push_back(micros(Clock::now() - t));
        st.SetIterationTime(us.back() / 1e6);
        hits = found.size();
    }
    std::vector<double> like = like_passes_us(words, 5);
    report(st, "keyword", us);
    report(st, "like", like);
    st.counters["hits"] = static_cast<double>(hits);
    st.counters["ratio"] = median(us) / median(like);
    if (all && hits > 0) {
        std::vector<int64_t> ids;
        {
            auto db = l.state.lock();
            for (const auto& r : check(clips::search::keyword_search(*db, query, kTargets, std::nullopt,
                                                                     clips::search::kAllResults, 0,
                                                                     clips::SearchSortOrder::Relevance,
                                                                     clips::SortDirection::Desc),
                                       "keyword_search"))
                ids.push_back(r.clip.id);
        }
        std::vector<double> rows;
        for (int i = 0; i < 5; ++i) {
            auto db = l.state.lock();
            rows.push_back(rows_by_id_us(*db, ids));
        }
        report(st, "rows_by_id", rows);
        st.counters["vs_rows_by_id"] = percentile(us, 0.95) / percentile(rows, 0.95);
    }
    std::vector<double> holds;
    for (int i = 0; i < 3; ++i)
        holds.push_back(longest_wait_us(l.state, [&] {
            with_lent_lock(l.state, [&](Connection& db) {
                benchmark::DoNotOptimize(clips::search::keyword_search(db, query, kTargets, std::nullopt,
                                                                       all ? clips::search::kAllResults : 30, 0,
                                                                       clips::SearchSortOrder::Relevance,
                                                                       clips::SortDirection::Desc));
            });
        }));
    st.counters["lock_max"] = *std::max_element(holds.begin(), holds.end()) / 1000.0;
    st.counters["load"] = load_average();
}
BENCHMARK(BM_KeywordSearch)
    ->ArgsProduct({{0, 1, 2}, {1, 2, 3}, {0, 1}})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// search_hybrid_matches against its two searches run alone (keyword and
// semantic, every hit each), goal at most +10 %; and the timeline's hybrid
// page through the command surface (a stand-in query embedder returning the
// fixed query vector), with the lock held for its search.
void BM_Hybrid(benchmark::State& st) {
    const int kind = static_cast<int>(st.range(0));
    const std::string query = joined(query_words(kind, 1));
    st.SetLabel(std::string(kKinds[kind]) + ": " + query);
    Library& l = Library::get();
    const auto& q = query_vector();
    std::vector<double> hybrid, parts;
    size_t hits = 0;
    for (auto _ : st) {
        auto db = l.state.lock();
        auto t = Clock::now();
        auto fused = check(clips::search::search_hybrid_matches(*db, query, q, kTargets, std::nullopt, std::nullopt,
                                                                clips::SearchSortOrder::Relevance,
                                                                clips::SortDirection::Desc),
                           "hybrid");
        hybrid.push_back(micros(Clock::now() - t));
        st.SetIterationTime(hybrid.back() / 1e6);
        hits = fused.size();
        t = Clock::now();
        benchmark::DoNotOptimize(check(clips::search::keyword_search(*db, query, kTargets, std::nullopt,
                                                                     clips::search::kAllResults, 0,
                                                                     clips::SearchSortOrder::Relevance,
                                                                     clips::SortDirection::Desc),
                                       "keyword"));
        benchmark::DoNotOptimize(check(clips::search::vector_search(*db, q, vector_options(clips::search::kAllResults)),
                                       "semantic"));
        parts.push_back(micros(Clock::now() - t));
    }

    // The command: get_clips_timeline in hybrid mode, one page of 30.
    testing_support::ScopedHome home;
    clips::tags::LibrarySearch search = clips::search::library_search_operations();
    search.embed_search_query = [](std::string) -> runtime::Task<util::Result<std::vector<float>>> {
        co_return query_vector();
    };
    clips::tags::LibrarySearch saved = clips::tags::set_library_search(search);
    Surface surface(l.state);
    json args = {{"args",
                  {{"searchQuery", query}, {"searchMode", "hybrid"}, {"searchTargets", kTargets}, {"limit", 30},
                   {"offset", 0}}}};
    std::vector<double> command, lock;
    for (int i = 0; i < 7; ++i) {
        auto t = Clock::now();
        benchmark::DoNotOptimize(surface.call("get_clips_timeline", args));
        command.push_back(micros(Clock::now() - t));
        lock.push_back(longest_wait_us(l.state, [&] { benchmark::DoNotOptimize(surface.call("get_clips_timeline", args)); }));
    }
    clips::tags::set_library_search(saved);

    report(st, "hybrid", hybrid);
    report(st, "kw_plus_sem", parts);
    report(st, "command", command);
    st.counters["lock_max"] = *std::max_element(lock.begin(), lock.end()) / 1000.0;
    st.counters["hits"] = static_cast<double>(hits);
    st.counters["overhead_pct"] = (median(hybrid) / median(parts) - 1) * 100;
    st.counters["load"] = load_average();
}
BENCHMARK(BM_Hybrid)->DenseRange(0, 2)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The timeline's pages in each mode and the counts with words, through the
// command surface as the front end calls them (a stand-in query embedder
// returns the fixed query vector), for common, rare and absent words, one to
// three of them; cmd_p50/cmd_p95 in milliseconds, and lock_max, the longest
// another thread waited for the library's lock during one call.
void BM_Commands(benchmark::State& st) {
    static const char* kCommands[] = {"timeline keyword", "timeline semantic", "timeline hybrid", "counts keyword",
                                      "counts hybrid", "tags keyword", "tags hybrid"};
    const int which = static_cast<int>(st.range(0)), kind = static_cast<int>(st.range(1)),
              n = static_cast<int>(st.range(2));
    const std::string query = joined(query_words(kind, n));
    st.SetLabel(std::string(kCommands[which]) + ", " + kKinds[kind] + ": " + query);
    Library& l = Library::get();
    testing_support::ScopedHome home;
    clips::tags::LibrarySearch search = clips::search::library_search_operations();
    search.embed_search_query = [](std::string) -> runtime::Task<util::Result<std::vector<float>>> {
        co_return query_vector();
    };
    clips::tags::LibrarySearch saved = clips::tags::set_library_search(search);
    Surface surface(l.state);
    const std::string mode = which == 0 || which == 3 || which == 5 ? "keyword" : which == 1 ? "semantic" : "hybrid";
    std::string name;
    json args;
    if (which <= 2) {
        name = "get_clips_timeline";
        args = {{"args", {{"searchQuery", query}, {"searchMode", mode}, {"searchTargets", kTargets}, {"limit", 30},
                          {"offset", 0}}}};
    } else if (which <= 4) {
        name = "get_filter_counts";
        args = {{"config", {{"searchQuery", query}, {"searchMode", mode}, {"searchTargets", kTargets}}}};
    } else {
        name = "get_all_tags";
        args = {{"searchQuery", query}, {"searchMode", mode}, {"searchTargets", kTargets}};
    }
    // The first call apart: it may load what the library's searches keep
    // (reported as first_ms); the samples are of the app in use.
    auto first = Clock::now();
    benchmark::DoNotOptimize(surface.call(name, args));
    st.counters["first_ms"] = micros(Clock::now() - first) / 1000.0;
    std::vector<double> us;
    for (auto _ : st) {
        auto t = Clock::now();
        benchmark::DoNotOptimize(surface.call(name, args));
        us.push_back(micros(Clock::now() - t));
        st.SetIterationTime(us.back() / 1e6);
    }
    double hold = 0;
    for (int i = 0; i < 3; ++i)
        hold = std::max(hold, longest_wait_us(l.state, [&] { benchmark::DoNotOptimize(surface.call(name, args)); }));
    clips::tags::set_library_search(saved);
    st.counters["cmd_p50"] = median(us) / 1000.0;
    st.counters["cmd_p95"] = percentile(us, 0.95) / 1000.0;
    st.counters["lock_max"] = hold / 1000.0;
    st.counters["load"] = load_average();
}
BENCHMARK(BM_Commands)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1, 2}, {1, 3}})
    ->Iterations(9)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The kB of VmRSS of the driver child process now (0 when none is found).
long child_rss_kb() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos || line.find("farrowlune-driv") == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid != static_cast<long>(getpid())) continue;
        std::ifstream status(entry.path() / "status");
        while (std::getline(status, line))
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0;
}

// Resident memory of the whole core (the driver, headless), with the
// embedding model loaded: idle on an empty library, and on a copy of the
// 100k library with its keyword index after searches and counts in every
// mode; goal: at most 250 MB more. keyword_only_above_idle_MB: after the
// keyword-mode calls alone.
void BM_ResidentMemory(benchmark::State& st) {
    Library& l = Library::get();
    const fs::path cache = bench_dir() / "memory-model-cache";
    if (!fs::exists(cache)) {
        const fs::path model = cache / "models--intfloat--multilingual-e5-small";
        const fs::path snap = model / "snapshots" / "bench";
        for (const auto& f : embeddings::model_files()) {
            fs::create_directories((snap / f).parent_path());
            fs::create_symlink(fs::absolute(full_model_dir() / f), snap / f);
        }
        fs::create_directories(model / "refs");
        std::ofstream(model / "refs" / "main") << "bench";
    }
    const std::string common = joined(query_words(0, 1)), rare = joined(query_words(1, 1));
    std::vector<json> requests{testing_support::call("initialize_embedding_model"),
                               testing_support::call("test_async_sleep", {{"ms", 5000}})};
    auto timeline = [&](const std::string& q, const char* mode) {
        return testing_support::call("get_clips_timeline",
                                     {{"args", {{"searchQuery", q}, {"searchMode", mode}, {"searchTargets", kTargets},
                                                {"limit", 30}, {"offset", 0}}}});
    };
    for (const auto& q : {common, rare})
        for (const char* mode : {"keyword", "semantic", "hybrid"}) {
            requests.push_back(timeline(q, mode));
            requests.push_back(testing_support::call(
                "get_filter_counts", {{"config", {{"searchQuery", q}, {"searchMode", mode}, {"searchTargets", kTargets}}}}));
            requests.push_back(testing_support::call(
                "get_all_tags", {{"searchQuery", q}, {"searchMode", mode}, {"searchTargets", kTargets}}));
        }
    // The same in keyword mode only (no query embedded, no vectors kept):
    // what the figure holds besides the kept vectors and the model's
    // working memory after its first run.
    std::vector<json> keyword_requests;
    for (const auto& r : requests)
        if (r.dump().find("semantic") == std::string::npos && r.dump().find("hybrid") == std::string::npos)
            keyword_requests.push_back(r);
    auto measure = [&](bool library, const std::vector<json>& requests) {
        testing_support::ScopedHome home;
        if (library) {
            fs::create_directories(home.data_dir());
            fs::copy_file(l.path, home.data_dir() / "farrowlune.db");
#if __has_include("clips/search/keyword_index.h")
            fs::copy_file(clips::search::keyword_index::cache_path(l.path), home.data_dir() / "farrowlune-search.db");
#endif
        }
        auto env = home.env();
        env["HF_HOME"] = cache.string();
        long rss = 0;
        auto r = testing_support::run_driver(requests, env, {"--exit-probes"}, [&](const testing_support::ProcessResult& so_far) {
            if (so_far.replies().size() < requests.size()) return false;
            rss = child_rss_kb();
            return true;
        });
        for (const auto& reply : r.replies())
            if (reply.contains("err")) std::fprintf(stderr, "memory run: %s\n", reply.dump().c_str());
        return rss;
    };
    long idle = 0, searched = 0, keyword_only = 0;
    for (auto _ : st) {
        idle = measure(false, requests);
        searched = measure(true, requests);
        keyword_only = measure(true, keyword_requests);
        st.SetIterationTime(1);
    }
    st.counters["keyword_only_above_idle_MB"] = static_cast<double>(keyword_only - idle) / 1024.0;
    st.counters["idle_MB"] = static_cast<double>(idle) / 1024.0;
    st.counters["after_searches_MB"] = static_cast<double>(searched) / 1024.0;
    st.counters["above_idle_MB"] = static_cast<double>(searched - idle) / 1024.0;
    st.counters["load"] = load_average();
}
BENCHMARK(BM_ResidentMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
