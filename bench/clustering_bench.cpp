// The k-means search of topic clustering against its baselines, on the same
// inputs in one run.
//
// Inputs (d = 384, unit vectors, fixed seeds): "blobs", points around 15
// random directions (spread 0.05 per component before normalising), and
// "uniform", directions drawn uniformly on the sphere. Two sizes as the
// callers use them: n = 800 with max_k 5 and signal weights (5.0 every
// seventh, 3.0 every third, else 1.0), the user-signals profile; n = 10,000
// with max_k 15, the Read Later list.
//
// - KMeansSearch/{dist}/{n}/{threads}: the whole search on a pool of 1
//   thread and of every core; counters: iterations of each k (iters_k3 ...),
//   ms_per_iteration (the search's wall time over the iterations of every
//   k), and vs_oracle (the oracle's wall time over this one; goal >= 10).
//   The labels must equal the oracle's: the run fails otherwise.
// - Oracle/{dist}/{n}: the plain transcription the tests compare against
//   (tests/clustering/kmeans_oracle.h), one k after another.
// - FaissSpherical/{dist}/{n}/{threads}: FAISS's spherical k-means at
//   k = 15 over the same vectors with the iterations our k = 15 run took
//   (capped at 100); its seeding and summation differ, so only the time per
//   iteration is compared: faiss_ms_per_iteration, and ours_over_faiss
//   (our k = 15 run's time per iteration, on one thread as every single run
//   is, over FAISS's on 1 thread and on every core; expected <= 5 on one).

#include <benchmark/benchmark.h>

#include <faiss/Clustering.h>
#include <faiss/IndexFlat.h>
#include <omp.h>

#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include "clustering/kmeans.h"
#include "clustering/kmeans_oracle.h"
#include "clustering/vectors.h"

namespace {

namespace km = clustering::kmeans;
using Clock = std::chrono::steady_clock;
constexpr size_t kDim = 384;

using clustering_fixtures::normalize;
using clustering_fixtures::Rng;

struct Input {
    std::vector<km::Item> items;
    km::Weights weights;
    uint32_t max_k = 15;
};

const Input& input(bool blobs, size_t n) {
    static std::map<std::pair<bool, size_t>, Input> cache;
    auto key = std::make_pair(blobs, n);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    Rng r(blobs ? 41 : 42);
    std::vector<std::vector<float>> centres(15, std::vector<float>(kDim));
    for (auto& c : centres) {
        for (float& x : c) x = r.normal();
        normalize(c);
    }
    Input in;
    in.max_k = n <= 800 ? 5 : 15;
    std::map<int64_t, float> w;
    for (size_t i = 0; i < n; ++i) {
        std::vector<float> v(kDim);
        if (blobs) {
            v = centres[r.g() % 15];
            for (float& x : v) x += 0.05f * r.normal();
        } else {
            for (float& x : v) x = r.normal();
        }
        normalize(v);
        in.items.push_back({static_cast<int64_t>(i + 1), std::move(v)});
        w[static_cast<int64_t>(i + 1)] = i % 7 == 0 ? 5.0f : (i % 3 == 0 ? 3.0f : 1.0f);
    }
    if (n <= 800) in.weights = std::move(w);
    return cache.emplace(key, std::move(in)).first->second;
}

struct OracleRun {
    oracle::Outcome outcome;
    double ms = 0;
};

const OracleRun& oracle_run(bool blobs, size_t n) {
    static std::map<std::pair<bool, size_t>, OracleRun> cache;
    auto key = std::make_pair(blobs, n);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    const Input& in = input(blobs, n);
    auto t0 = Clock::now();
    OracleRun run{oracle::search(in.items, in.weights, in.max_k), 0};
    run.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return cache.emplace(key, std::move(run)).first->second;
}

size_t threads_of(int64_t arg) { return arg ? static_cast<size_t>(arg) : std::max(1u, std::thread::hardware_concurrency()); }

std::string label(bool blobs, size_t n, int64_t threads) {
    return std::string(blobs ? "blobs" : "uniform") + ", n=" + std::to_string(n) +
           (threads < 0 ? "" : ", " + std::to_string(threads_of(threads)) + " thread(s)");
}

struct OurRun {
    double ms = 0;
    km::SearchStats stats;
};

void BM_KMeansSearch(benchmark::State& st) {
    const bool blobs = st.range(0) != 0;
    const size_t n = static_cast<size_t>(st.range(1));
    const size_t threads = threads_of(st.range(2));
    st.SetLabel(label(blobs, n, st.range(2)));
    const Input& in = input(blobs, n);
    clustering::WorkerPool pool(threads);
    OurRun run;
    util::Result<km::SearchResult> result = util::err("not run");
    for (auto _ : st) {
        auto t0 = Clock::now();
        result = km::find_optimal_k_and_cluster_with_max_k(in.items, in.weights, in.max_k, pool, &run.stats);
        run.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        st.SetIterationTime(run.ms / 1000.0);
    }
    if (!result.ok()) throw std::runtime_error(result.error());
    const OracleRun& o = oracle_run(blobs, n);
    bool equal = result->noise == o.outcome.result.noise && result->clusters.size() == o.outcome.result.clusters.size() &&
                 run.stats.chosen_k == o.outcome.k;
    for (size_t i = 0; equal && i < result->clusters.size(); ++i)
        equal = result->clusters[i].label == o.outcome.result.clusters[i].label &&
                result->clusters[i].members == o.outcome.result.clusters[i].members;
    if (!equal) {
        st.SkipWithError("labels differ from the oracle's");
        return;
    }
    int total = 0;
    for (auto [k, its] : run.stats.iterations) {
        st.counters["iters_k" + std::to_string(k)] = its;
        total += its;
    }
    st.counters["chosen_k"] = run.stats.chosen_k;
    st.counters["ms"] = run.ms;
    st.counters["ms_per_iteration"] = run.ms / std::max(total, 1);
    st.counters["oracle_ms"] = o.ms;
    st.counters["vs_oracle"] = o.ms / run.ms;
}
BENCHMARK(BM_KMeansSearch)
    ->ArgsProduct({{1, 0}, {800, 10000}, {1, 0}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Our k = 15 run alone, timed per iteration, for the comparison with FAISS.
double our_k15_ms_per_iteration(const Input& in, int* iterations) {
    auto t0 = Clock::now();
    // run_kmeans_for_k runs on the calling thread: one thread, as FAISS's
    // one-thread figure.
    km::run_kmeans_for_k(in.items, 15, in.weights);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    clustering::WorkerPool one(1);
    km::SearchStats stats;
    km::find_optimal_k_and_cluster_with_max_k(in.items, in.weights, 15, one, &stats);
    *iterations = 1;
    for (auto [k, its] : stats.iterations)
        if (k == 15) *iterations = its;
    return ms / *iterations;
}

void BM_FaissSpherical(benchmark::State& st) {
    const bool blobs = st.range(0) != 0;
    const size_t n = static_cast<size_t>(st.range(1));
    const size_t threads = threads_of(st.range(2));
    st.SetLabel(label(blobs, n, st.range(2)));
    const Input& in = input(blobs, n);
    int iterations = 1;
    const double ours = our_k15_ms_per_iteration(in, &iterations);
    std::vector<float> flat;
    flat.reserve(n * kDim);
    for (const auto& it : in.items) flat.insert(flat.end(), it.vector.begin(), it.vector.end());
    omp_set_num_threads(static_cast<int>(threads));
    double ms = 0;
    for (auto _ : st) {
        faiss::ClusteringParameters cp;
        cp.niter = iterations;
        cp.spherical = true;
        cp.verbose = false;
        cp.max_points_per_centroid = static_cast<int>(n);  // no subsampling
        faiss::Clustering clus(static_cast<int>(kDim), 15, cp);
        faiss::IndexFlatIP index(static_cast<faiss::Index::idx_t>(kDim));
        auto t0 = Clock::now();
        clus.train(static_cast<faiss::Index::idx_t>(n), flat.data(), index);
        ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        st.SetIterationTime(ms / 1000.0);
    }
    st.counters["iterations"] = iterations;
    st.counters["faiss_ms_per_iteration"] = ms / iterations;
    st.counters["ours_k15_ms_per_iteration"] = ours;
    st.counters["ours_over_faiss"] = ours / (ms / iterations);
}
BENCHMARK(BM_FaissSpherical)
    ->ArgsProduct({{1, 0}, {800, 10000}, {1, 0}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
