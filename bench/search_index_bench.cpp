// Index build: 2,000 clips of mixed lengths (50 to 3,000 words, fixed seed)
// in a real library file, embedded by the full-shape random model
// (12 layers, 384 hidden, 1536 intermediate, 250k vocabulary rows; see
// embedding_bench.cpp) two ways:
// - through the index (prepare_library_search_index; windows of 64 missing
//   clips cut into batches of 8 of similar passage length), with the pause
//   between batches set to 0 so that only the work is timed;
// - the same passages in library order in batches of 32 through
//   embed_texts_batch.
// Reported: texts/s of both, their ratio (goal ≥ 1.5), the padding share of
// each (padded token slots the model computed for nothing, over all slots),
// and the largest difference between the two vectors of one clip.
//
// Arg 0: word counts uniform over 50..3000; arg 1: log-uniform (many short
// clips, as a real library has). The passage holds at most 2,000 characters
// of content and the model reads at most 512 tokens, so under the uniform
// mix nearly every passage is cut to the same length.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>

#include "clips/db/clips_state.h"
#include "clips/search_index.h"
#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"
#include "harness.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace si = clips::search_index;

namespace {

using bench::full_model_dir;

constexpr int kClips = 2000;


// The model folder as a complete cache under `cache` (links to the files).
void install_cache(const fs::path& cache) {
    const fs::path model = cache / "models--intfloat--multilingual-e5-small";
    const fs::path snap = model / "snapshots" / "bench";
    for (const auto& f : embeddings::model_files()) {
        fs::create_directories((snap / f).parent_path());
        fs::create_symlink(fs::absolute(full_model_dir() / f), snap / f);
    }
    fs::create_directories(model / "refs");
    std::ofstream(model / "refs" / "main") << "bench";
}

std::string article(std::mt19937& rng, int words) {
    static const char* vocab[] = {"the", "news", "reader", "saves", "articles", "for", "later", "kari", "tomu",
                                  "dalve", "sen", "ora", "café", "東京", "ニュース", "world", "summary", "library",
                                  "morning", "city", "vector", "search", "passage", "model", "cluster", "feed"};
    std::uniform_int_distribution<size_t> pick(0, std::size(vocab) - 1);
    std::string s;
    for (int w = 0; w < words; ++w) {
        if (w) s += ' ';
        s += vocab[pick(rng)];
    }
    return s;
}

void fill(clips::db::ClipsState& state, bool log_uniform, std::vector<std::string>* passages) {
    std::mt19937 rng(20261228);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    auto db = state.lock();
    if (!db->execute_batch("BEGIN").ok()) throw std::runtime_error("begin");
    for (int id = 1; id <= kClips; ++id) {
        const double x = u(rng);
        const int words = log_uniform ? static_cast<int>(std::lround(50.0 * std::pow(3000.0 / 50.0, x)))
                                      : 50 + static_cast<int>(x * 2950.0);
        const std::string title = "Article " + std::to_string(id) + " " + article(rng, 6);
        const std::string content = article(rng, words);
        auto r = db->execute("INSERT INTO clips (id, url, title, content, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 1, 1)",
                             int64_t{id}, "https://bench.example/" + std::to_string(id), title, content);
        if (!r.ok()) throw std::runtime_error(r.error());
        passages->push_back(*si::search_passage_input(title, content));
    }
    if (!db->execute_batch("COMMIT").ok()) throw std::runtime_error("commit");
}

// Padded slots over all slots, each batch padded to its longest text.
double padding_share(const std::vector<std::vector<std::string>>& batches) {
    auto model = embeddings::get_or_initialize_embedding_model(false);
    if (!model.ok()) throw std::runtime_error(model.error());
    auto guard = model.value()->lock();
    double slots = 0, padded = 0;
    for (const auto& b : batches) {
        auto t = (*guard)->tokenize(b);
        if (!t.ok()) throw std::runtime_error(t.error());
        double used = 0;
        for (int64_t m : t->mask) used += static_cast<double>(m);
        slots += static_cast<double>(t->rows * t->cols);
        padded += static_cast<double>(t->rows * t->cols) - used;
    }
    return slots > 0 ? padded / slots : 0;
}

void BM_IndexBuildGroupedVsInOrder(benchmark::State& bench) {
    const bool log_uniform = bench.range(0) == 1;
    testing_support::TempDir dir;
    install_cache(dir.path() / "cache");
    setenv("HF_HOME", (dir.path() / "cache").c_str(), 1);
    embeddings::testing::reset_model();

    auto opened = clips::db::ClipsState::open_at(dir.path() / "farrowlune.db");
    auto state = std::get<clips::db::ClipsState>(std::move(opened));
    std::vector<std::string> passages;
    fill(state, log_uniform, &passages);
    if (!embeddings::embed_text("warm up").ok()) throw std::runtime_error("the model did not load");

    for (auto _ : bench) {
        // Through the index.
        auto seen = std::make_shared<std::vector<std::vector<std::string>>>();
        auto mu = std::make_shared<std::mutex>();
        si::BuildEnvironment env;
        env.embed = [seen, mu](std::vector<std::string> texts) {
            {
                std::lock_guard lk(*mu);
                seen->push_back(texts);
            }
            return embeddings::embed_texts_batch_async(std::move(texts));
        };
        env.model_available = [] { return true; };
        env.exiting = [] { return false; };
        env.emit = [](const si::LibrarySearchIndexStatus&) {};
        env.batch_pause = std::chrono::milliseconds(0);
        auto start = Clock::now();
        auto built = runtime::block_on(si::prepare_library_search_index(state, env));
        const double build_s = std::chrono::duration<double>(Clock::now() - start).count();
        if (!built.ok() || built->processed != kClips) throw std::runtime_error("the build did not finish");

        // In library order, batches of 32.
        std::vector<std::vector<std::string>> in_order;
        std::vector<std::vector<float>> reference;
        start = Clock::now();
        for (size_t i = 0; i < passages.size(); i += 32) {
            std::vector<std::string> batch(passages.begin() + static_cast<std::ptrdiff_t>(i),
                                           passages.begin() + static_cast<std::ptrdiff_t>(std::min(passages.size(), i + 32)));
            auto r = embeddings::embed_texts_batch(batch);
            if (!r.ok()) throw std::runtime_error(r.error());
            for (auto& v : r.value()) reference.push_back(std::move(v));
            in_order.push_back(std::move(batch));
        }
        const double in_order_s = std::chrono::duration<double>(Clock::now() - start).count();

        // The vectors are per text: stored by id, they match the in-order ones.
        double max_diff = 0;
        {
            auto db = state.lock();
            auto st = db->prepare("SELECT clip_id, vector FROM library_search_embeddings ORDER BY clip_id");
            while (st->step().value_or(false)) {
                auto bytes = st->column_blob(1);
                auto v = embeddings::deserialize_f32_le(
                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
                const auto& ref = reference[static_cast<size_t>(st->column_int64(0) - 1)];
                for (size_t d = 0; d < ref.size(); ++d)
                    max_diff = std::max(max_diff, static_cast<double>(std::fabs((*v)[d] - ref[d])));
            }
        }

        bench.SetIterationTime(build_s);
        bench.counters["build_texts_per_s"] = kClips / build_s;
        bench.counters["in_order_texts_per_s"] = kClips / in_order_s;
        bench.counters["ratio"] = in_order_s / build_s;
        bench.counters["build_padding_share"] = padding_share(*seen);
        bench.counters["in_order_padding_share"] = padding_share(in_order);
        bench.counters["max_abs_diff"] = max_diff;
        bench.counters["build_batches"] = static_cast<double>(seen->size());
    }
    embeddings::testing::reset_model();
    unsetenv("HF_HOME");
}
BENCHMARK(BM_IndexBuildGroupedVsInOrder)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
