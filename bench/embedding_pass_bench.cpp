// The embedding pass over a back-fill of N pending feed items (20k and 80k),
// with a stand-in model that answers each batch after 5 ms and no interest
// profile. Reported: the pass's database time per batch (its wall time less
// the model's), against the same statements run by the sqlite3 shell on a
// copy of the same database: the counts, per batch the two range selections
// and the 50 inserts in one transaction, and the final empty selection.
// Goal: flat in N, at most 1.3 times the shell.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "clips/db/clips_state.h"
#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"
#include "lib/app.h"
#include "platform/headless_platform.h"
#include "rss/embedding_pass.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The result depends on i and d alone, so the model and the shell script can build the same vector
// separately. The remainder over 101 plus 0.01 keeps each component between 0.01 and about 1, so
// no vector is all zeros: i = 1, d = 2 gives 65 / 101 + 0.01, about 0.65.
std::vector<float> vector_for(size_t i) {
    std::vector<float> v(embeddings::EMBEDDING_DIM);
    for (size_t d = 0; d < v.size(); ++d) v[d] = static_cast<float>((i * 31 + d * 17) % 101) / 101.0f + 0.01f;
    return v;
}

// Stands in for the model and keeps count of its own cost, so that the benchmark can take that
// cost out of the pass's wall time. Both counters run on from batch to batch and are never reset.
class TimedModel final : public rss::PassEmbedder {
public:
    std::atomic<int64_t> model_ns{0};
    std::atomic<int64_t> batches{0};
    bool model_is_loaded() override { return true; }
    bool model_is_cached() override { return true; }
    runtime::Task<util::Result<std::vector<std::vector<float>>>> embed_batch(std::vector<std::string> texts) override {
        auto start = Clock::now();
        auto pause = runtime::sleep_for(std::chrono::milliseconds(5));
        co_await std::move(pause);
        std::vector<std::vector<float>> out;
        // The vector follows the text's position in the batch, not the item's id, so every batch
        // repeats the same leading vectors. The script's blobs rely on this.
        for (size_t i = 0; i < texts.size(); ++i) out.push_back(vector_for(i));
        ++batches;
        // Measured rather than assumed to be 5 ms: a late wake-up from the sleep and the building
        // of the vectors count as model time too.
        model_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        co_return out;
    }
    runtime::Task<util::Result<std::vector<float>>> embed_one(std::string) override { co_return vector_for(0); }
};

// Writes two digits per byte, high half first, as an SQL x'..' literal needs. The unsigned loop
// variable keeps bytes of 0x80 and above from giving a negative index.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Stores n items with the explicit ids 1 to n and no gaps. The shell script counts on that, since
// it computes its id ranges instead of reading them.
void fill(const fs::path& db_path, int64_t n) {
    auto opened = clips::db::ClipsState::open_at(db_path);
    if (!std::holds_alternative<clips::db::ClipsState>(opened)) throw std::runtime_error("cannot open the database");
    auto state = std::get<clips::db::ClipsState>(std::move(opened));
    auto db = state.lock();
    std::string summary(300, 's');
    if (!db->execute_batch("BEGIN; INSERT INTO feeds (id, url, created_at) VALUES (1, 'https://bench.example/', 0);").ok())
        throw std::runtime_error("cannot add the feed");
    auto st = db->prepare(
        "INSERT INTO feed_items (id, feed_id, guid, url, title, summary, fetched_at) VALUES (?1, 1, ?2, ?3, ?4, ?5, 0)");
    for (int64_t i = 1; i <= n; ++i) {
        if (!st->reset().ok() || !st->bind_all(i, "g" + std::to_string(i), "https://bench.example/" + std::to_string(i),
                                               "An article title of ordinary length, number " + std::to_string(i),
                                               summary)
                                      .ok() ||
            !st->run().ok())
            throw std::runtime_error("cannot add an item");
    }
    // Overwriting the result destroys the prepared statement, so it is gone before the COMMIT.
    st = util::err("");
    if (!db->execute_batch("COMMIT;").ok()) throw std::runtime_error("cannot commit the items");
}

// The statements the pass runs on a back-fill of ids 1..n, as one script.
std::string shell_script(int64_t n) {
    const std::string key = embeddings::FEATURE_MODEL_KEY;
    const std::string usable(embeddings::kUsableEmbeddingCondition);
    const std::string pending = "SELECT f.id, f.title, f.summary FROM feed_items f WHERE f.id > %LO% AND f.id <= %HI% AND "
                                "NOT EXISTS (SELECT 1 FROM feed_item_embeddings e WHERE e.feed_item_id = f.id AND "
                                "e.model = '" + key + "' AND " + usable + ") ORDER BY f.id DESC LIMIT 50;\n";
    auto select = [&](int64_t lo, int64_t hi) {
        std::string s = pending;
        s.replace(s.find("%LO%"), 4, std::to_string(lo));
        s.replace(s.find("%HI%"), 4, std::to_string(hi));
        return s;
    };
    // The two limits stand for a range open at that end, so one statement shape serves every
    // selection.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
    // SQLite leaves foreign key enforcement off on a new connection unless told otherwise, so the
    // script switches it on for its own.
    std::string sql = "PRAGMA foreign_keys = ON;\n";
    sql += "SELECT COUNT(*) FROM feed_items f WHERE NOT EXISTS (SELECT 1 FROM feed_item_embeddings e WHERE "
           "e.feed_item_id = f.id AND e.model = '" + key + "' AND " + usable + ");\n";
    std::vector<std::string> blobs;
    for (size_t i = 0; i < 50; ++i) blobs.push_back(hex(embeddings::serialize_f32_le(vector_for(i))));
    // The walk goes from the newest id down. top stays at kMin until the first batch, then holds
    // n; next_hi is the highest id not yet embedded. With n = 120 the batches are 120..71, 70..21
    // and 20..1, and next_hi becomes 70, 20 and 0.
    int64_t top = kMin, next_hi = kMax;
    for (int64_t first = n; first >= 1; first -= 50) {
        if (top == kMin) {
            sql += select(kMin, kMax);
        } else {
            // From the second batch on there are two selections: one for items newer than top,
            // which finds nothing here, and one for the rest of the back-fill up to next_hi.
            sql += select(top, kMax);
            sql += select(kMin, next_hi);
        }
        if (top == kMin) top = n;
        sql += "BEGIN;\n";
        // The last batch may be short: with first = 20 the difference is -29, and the bound of 1
        // stops at the lowest id. first - id therefore stays within 0..49, the indexes of blobs.
        int64_t last = std::max<int64_t>(1, first - 49);
        for (int64_t id = first; id >= last; --id) {
            sql += "INSERT OR REPLACE INTO feed_item_embeddings (feed_item_id, model, dim, vector, updated_at) SELECT " +
                   std::to_string(id) + ", '" + key + "', 384, x'" + blobs[static_cast<size_t>(first - id)] +
                   "', 0 WHERE EXISTS (SELECT 1 FROM feed_items WHERE id = " + std::to_string(id) + ");\n";
        }
        sql += "COMMIT;\n";
        next_hi = last - 1;
    }
    sql += select(top, kMax);
    return sql;
}

void BM_EmbeddingPassBackfill(benchmark::State& bench) {
    const int64_t n = bench.range(0);
    testing_support::ScopedHome home;
    testing_support::TempDir dir;
    fs::path ours = dir.path() / "pass.db", theirs = dir.path() / "shell.db";
    fill(ours, n);
    // Copied before the pass runs, so both sides start from the same items without embeddings.
    fs::copy_file(ours, theirs);
    fs::path script = dir.path() / "pass.sql";
    // The temporary stream closes at the end of this statement, so the script is fully on disk
    // before the shell reads it.
    std::ofstream(script) << shell_script(n);

    platform::HeadlessPlatform platform([](const nlohmann::ordered_json&) {});
    lib::App app(platform);
    auto opened = clips::db::ClipsState::open_at(ours);
    auto state = std::get<clips::db::ClipsState>(std::move(opened));
    auto model = std::make_shared<TimedModel>();
    auto previous = rss::set_pass_embedder(model);

    for (auto _ : bench) {
        auto start = Clock::now();
        runtime::block_on(rss::process_all_pending_embeddings_and_scores_internal(app, state));
        double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        double model_ms = static_cast<double>(model->model_ns.load()) / 1e6;
        double batches = static_cast<double>(model->batches.load());

        // The shell's time also covers starting its process and parsing the script, hex literals
        // included.
        start = Clock::now();
        std::string cmd = "sqlite3 '" + theirs.string() + "' < '" + script.string() + "' > /dev/null";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("sqlite3 failed");
        double shell_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

        auto db = state.lock();
        // A failed query counts as 0 and so fails this check as well, because n is positive.
        if (db->query_scalar<int64_t>("SELECT COUNT(*) FROM feed_item_embeddings").value_or(0) != n)
            throw std::runtime_error("the pass did not embed every item");
        // The pass yields for 10 ms after every batch that stored something.
        double db_ms = wall_ms - model_ms - 10.0 * batches;
        // Both sides are divided by the batches the pass made, so vs_shell equals total database
        // time over total shell time. For 20,000 items in batches of 50 that is 400 batches, with
        // 4,000 ms of yields already taken off.
        double ours_per_batch = db_ms / batches;
        bench.SetIterationTime(db_ms / 1000);
        bench.counters["batches"] = batches;
        bench.counters["db_ms_per_batch"] = ours_per_batch;
        bench.counters["shell_ms_per_batch"] = shell_ms / batches;
        bench.counters["vs_shell"] = ours_per_batch / (shell_ms / batches);
    }
    rss::set_pass_embedder(previous);
}
// One iteration only: the pass leaves nothing pending, so a second would have no items to embed,
// while the model's counters would still hold the first one's totals.
BENCHMARK(BM_EmbeddingPassBackfill)->Arg(20000)->Arg(80000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
