#pragma once
// What the database benchmarks share: timing helpers, generated libraries
// cached in the build folder, the command surface in process, and Debian's
// sqlite3 shell run on the same file as the baseline.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/db/clips_state.h"
#include "lib/app.h"
#include "platform/headless_platform.h"
#include "util/result.h"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double micros(Clock::duration d);
double median(std::vector<double> v);
// The value at share p (0..1) of the sorted samples, nearest rank.
double percentile(std::vector<double> v, double p);

void check(const util::Status& s, const std::string& what);
template <class T>
T check(util::Result<T> r, const std::string& what) {
    if (!r.ok()) throw std::runtime_error(what + ": " + r.error());
    return std::move(r).value();
}

// Where generated libraries live: FARROWLUNE_BENCH_FEED_DIR, else the
// build folder's bench/.
fs::path bench_dir();

clips::db::ClipsState open_library(const fs::path& path);
// The same with the library's keyword index opened, built first when it is
// missing (the build's time is kept for keyword_index_build_ms) and recorded
// at once as a clean exit's would be, so the next run finds it; where the
// core has no keyword index, just open_library.
clips::db::ClipsState open_library_with_index(const fs::path& path);
// The milliseconds the last build of open_library_with_index took, or -1
// when it built nothing.
double keyword_index_build_ms();

// Runs `f` while another thread takes the connection's lock over and over
// (as a refresh's writes do), and returns the longest that thread waited
// for it, in microseconds: the longest hold of the lock by `f`.
double longest_wait_us(const clips::db::ClipsState& state, const std::function<void()>& f);

// A generated library, made once: written under a temporary name inside one
// transaction and renamed when complete.
template <class Generate>
fs::path cached_library(const std::string& name, Generate generate) {
    fs::path p = bench_dir() / name;
    if (fs::exists(p)) return p;
    fs::path part = p.string() + ".part";
    fs::remove(part);
    {
        auto state = open_library(part);
        auto db = state.lock();
        check(db->execute_batch("BEGIN"), "begin");
        generate(*db);
        check(db->execute_batch("COMMIT"), "commit");
    }
    fs::rename(part, p);
    return p;
}

// The command surface in process, over one library: JSON in, JSON out, as
// the front end calls it.
class Surface {
public:
    explicit Surface(const clips::db::ClipsState& state);
    // The reply's value; a failed reply throws with its text.
    nlohmann::ordered_json call(const std::string& name, nlohmann::json args);

private:
    platform::HeadlessPlatform m_platform;
    lib::App m_app;
};

// CPU time of this process (all its threads), in microseconds.
double process_cpu_us();
// The machine's 1-minute load average.
double load_average();

// Runs `statements` in order, the whole list `repeats` times, in one sqlite3
// shell process on `db` with `.timer on` (after the `prelude` lines, for
// example ".parameter set"). Returns, per statement, its user + sys time of
// each repeat in microseconds (the shell prints wall time to the
// millisecond only).
std::vector<std::vector<double>> shell_times_us(const fs::path& db, const std::vector<std::string>& statements,
                                                int repeats, const std::string& prelude = "");
// The same, the statements taken as one command: per repeat, the sum of
// their times.
std::vector<double> shell_command_times_us(const fs::path& db, const std::vector<std::string>& statements,
                                           int repeats, const std::string& prelude = "");

// Ranks 0..n-1 drawn with probability proportional to 1 / (rank + 1)^s.
class Zipf {
public:
    Zipf(size_t n, double s);
    size_t operator()(std::mt19937_64& rng) const;
    size_t size() const { return m_cdf.size(); }

private:
    std::vector<double> m_cdf;
};

// Seeded synthetic prose: pseudo-words of two to four consonant-vowel
// syllables drawn by a Zipf law, rank 0 the most common. The letters q, x
// and j never occur, so a word made with them is in no text.
class SyntheticText {
public:
    SyntheticText(size_t vocabulary, double exponent, uint64_t seed);
    const std::string& word(size_t rank) const { return m_words.at(rank); }
    size_t vocabulary() const { return m_words.size(); }
    // Words separated by blanks, with a full stop every dozen or so, until
    // the text holds at least `bytes` bytes.
    std::string text(size_t bytes, std::mt19937_64& rng) const;

private:
    std::vector<std::string> m_words;
    Zipf m_zipf;
};

// The statements a connection runs while this lives, each with the values it
// was bound to written in (sqlite3_expanded_sql), in the order they ended:
// what the shell baseline has to run for "the same statements".
class StatementTrace {
public:
    explicit StatementTrace(clips::db::Connection& conn);
    ~StatementTrace();
    StatementTrace(const StatementTrace&) = delete;
    StatementTrace& operator=(const StatementTrace&) = delete;
    const std::vector<std::string>& statements() const { return m_statements; }

private:
    static int on_trace(unsigned type, void* self, void* stmt, void* nanos);
    clips::db::Connection& m_conn;
    std::vector<std::string> m_statements;
};

// Tags 1..count named from `words`, and 0 to 3 distinct ones on each of the
// clips 1..clips (1.8 on average), rank r drawn with weight 1 / (r + 1).
void seed_zipf_tags(clips::db::Connection& c, const SyntheticText& words, int count, int64_t clips, int64_t t0,
                    std::mt19937_64& rng);

// The folder of the full-shape fixture model (made once, then reused):
// FARROWLUNE_BENCH_MODEL_DIR, else bench/full-model in the build folder.
const fs::path& full_model_dir();

}  // namespace bench
