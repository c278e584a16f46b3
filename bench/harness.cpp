/*
 * Opens benchmark databases, runs app commands as blocking calls, measures time, CPU and lock
 * waits, and generates repeatable test data. StatementTrace records the SQL a connection runs with
 * its bound values filled in, a form that shell_times_us can replay through the sqlite3 shell as a
 * baseline. Zipf supplies the skewed choice behind both the words of SyntheticText and the tags of
 * seed_zipf_tags, with randomness drawn from a generator the caller owns. Failed steps mostly
 * surface as std::runtime_error, which ends a measurement instead of skewing it.
 */
#include "harness.h"

#include <atomic>
#include <thread>

#if __has_include("clips/search/keyword_index.h")
#include "clips/search/keyword_index.h"
#endif

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include "lib/commands.h"
#include "lib/startup.h"

namespace bench {

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sorts its own copy, so the caller's order survives. An even count yields the upper middle value:
// 1, 2, 3, 4 gives 3. Empty input gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Nearest rank without interpolation: for 10 samples and p = 0.95 the rank is ceil(9.5) = 10, the
// largest sample. The clamp lets p = 0 return the smallest instead of indexing before the start.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

void check(const util::Status& s, const std::string& what) {
    if (!s.ok()) throw std::runtime_error(what + ": " + s.error());
}

// A variable that is set but empty counts as unset.
fs::path bench_dir() {
    const char* env = std::getenv("FARROWLUNE_BENCH_FEED_DIR");
    fs::path d = env && *env ? fs::path(env) : fs::path(FARROWLUNE_BINARY_DIR) / "bench";
    fs::create_directories(d);
    return d;
}

clips::db::ClipsState open_library(const fs::path& path) {
    auto opened = clips::db::ClipsState::open_at(path);
    if (!std::holds_alternative<clips::db::ClipsState>(opened))
        throw std::runtime_error(std::get<clips::db::DatabaseInitializationError>(opened).text());
    return std::get<clips::db::ClipsState>(std::move(opened));
}

namespace {
// Stays at -1 until a build runs in this process; a later build overwrites the earlier time.
double g_build_ms = -1;
}

clips::db::ClipsState open_library_with_index(const fs::path& path) {
    clips::db::ClipsState state = open_library(path);
#if __has_include("clips/search/keyword_index.h")
    namespace ki = clips::search::keyword_index;
    bool wanted = false;
    {
        // Only the flag leaves this scope; the lock is released before the build starts.
        auto db = state.lock();
        ki::open(*db, path);
        wanted = ki::build_wanted(*db);
    }
    if (wanted) {
        auto t = Clock::now();
        auto builder = check(ki::Builder::start(state), "keyword index");
        // The condition does all the work: each pass runs one step, and a failing step throws. An
        // empty builder ends the loop at once.
        while (builder && !check(builder->step(), "keyword index").done) {
        }
        g_build_ms = micros(Clock::now() - t) / 1000.0;
    }
    auto db = state.lock();
    check(ki::record_clean_exit(*db, path), "keyword index record");
#endif
    return state;
}

double keyword_index_build_ms() { return g_build_ms; }

// A second thread keeps taking the lock, about every 200 microseconds, while f runs. Its slowest
// turn shows how long f kept others out.
double longest_wait_us(const clips::db::ClipsState& state, const std::function<void()>& f) {
    std::atomic<bool> done{false};
    // Set once the probe has held the lock for the first time, so f does not start before the
    // probing does.
    std::atomic<bool> started{false};
    double longest = 0;
    std::thread other([&] {
        while (!done.load()) {
            auto t = Clock::now();
            {
                auto db = state.lock();
                started = true;
            }
            // Only the probe thread writes this value, and it is read after join(), so it needs no
            // atomic.
            longest = std::max(longest, micros(Clock::now() - t));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    while (!started.load()) std::this_thread::yield();
    f();
    done = true;
    other.join();
    return longest;
}

// m_app is built from m_platform, so the platform has to be constructed first.
Surface::Surface(const clips::db::ClipsState& state) : m_platform([](const nlohmann::json&) {}), m_app(m_platform) {
    lib::ipc_builder();
    m_app.state().manage(std::make_shared<clips::db::ClipsState>(state));
}

nlohmann::ordered_json Surface::call(const std::string& name, nlohmann::json args) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<lib::Reply> got;
    lib::CommandTable::instance().dispatch(m_app, name, std::move(args), "main", [&](lib::Reply r) {
        // Notifying under the mutex matters because the condition variable lives on the caller's
        // stack: the waiter cannot return and destroy it until the callback releases the lock. The
        // predicate also covers a reply that arrives before the wait begins.
        std::lock_guard lk(mu);
        got = std::move(r);
        cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return got.has_value(); });
    if (!got->ok) throw std::runtime_error(name + ": " + got->value.dump());
    return std::move(got->value);
}

// Sums user and system time over all threads of the process, so only the difference of two
// readings measures a piece of work.
double process_cpu_us() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// Returns -1 when the system supplies no load figure.
double load_average() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// Returns one list per statement with one entry per repeat. The script runs the whole list, then
// starts over, so repeats of one statement are spread across the run.
std::vector<std::vector<double>> shell_times_us(const fs::path& db, const std::vector<std::string>& statements,
                                                int repeats, const std::string& prelude) {
    // the prelude before the timer, so that a statement in it prints no time
    std::string script = prelude + ".timer on\n.output /dev/null\n";
    for (int i = 0; i < repeats; ++i)
        for (const auto& sql : statements) script += sql + ";\n";
    // The process id keeps benchmarks running at the same time from sharing a script.
    fs::path file = bench_dir() / ("shell-" + std::to_string(getpid()) + ".sql");
    // The temporary stream closes at the end of this statement, so the shell finds a complete
    // script.
    std::ofstream(file) << script;
    // Error output is merged into the pipe so that the loop below can see it.
    std::string cmd = "sqlite3 -batch '" + db.string() + "' < '" + file.string() + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) throw std::runtime_error("cannot run the sqlite3 shell");
    std::vector<std::vector<double>> times(statements.size());
    size_t n = 0;
    char line[512];
    while (std::fgets(line, sizeof line, p.get())) {
        double real = 0, user = 0, sys = 0;
        if (std::sscanf(line, "Run Time: real %lf user %lf sys %lf", &real, &user, &sys) == 3) {
            // Timings arrive in script order: with 3 statements the fifth one, n = 4, belongs to
            // statement 1. CPU time is stored rather than real time, which leaves out waiting.
            if (!statements.empty()) times[n % statements.size()].push_back((user + sys) * 1e6);
            ++n;
        } else if (std::string(line).find("Error") != std::string::npos) {
            throw std::runtime_error("sqlite3: " + std::string(line));
        }
    }
    fs::remove(file);
    // Each string must hold exactly one statement; a second one would print an extra timing and
    // fail this count.
    if (n != statements.size() * static_cast<size_t>(repeats)) throw std::runtime_error("sqlite3 printed no timings");
    return times;
}

// Treats the list as one command and adds up its statements per repeat: times of 10, 20 and 1, 2
// give 11, 22. The count check in shell_times_us guarantees an entry for each repeat.
std::vector<double> shell_command_times_us(const fs::path& db, const std::vector<std::string>& statements,
                                           int repeats, const std::string& prelude) {
    auto per_statement = shell_times_us(db, statements, repeats, prelude);
    std::vector<double> out(static_cast<size_t>(repeats), 0.0);
    for (const auto& times : per_statement)
        for (size_t r = 0; r < out.size(); ++r) out[r] += times[r];
    return out;
}

// Stores running sums of 1/rank^s scaled to end at 1. For n = 3 and s = 1 that is about 0.545,
// 0.818, 1.
Zipf::Zipf(size_t n, double s) {
    double sum = 0;
    for (size_t r = 0; r < n; ++r) m_cdf.push_back(sum += 1.0 / std::pow(static_cast<double>(r + 1), s));
    for (double& c : m_cdf) c /= sum;
}

// Returns the zero-based rank of the first sum not below u; in the example above, u = 0.6 gives 1.
size_t Zipf::operator()(std::mt19937_64& rng) const {
    double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    size_t r = static_cast<size_t>(std::lower_bound(m_cdf.begin(), m_cdf.end(), u) - m_cdf.begin());
    return std::min(r, m_cdf.size() - 1);
}

SyntheticText::SyntheticText(size_t vocabulary, double exponent, uint64_t seed) : m_zipf(vocabulary, exponent) {
    static const char* consonants = "bcdfghklmnprstvwz";
    static const char* vowels = "aeiou";
    std::mt19937_64 rng(seed);
    // The bounds must match the 17 consonants and 5 vowels above. Two to four syllables allow
    // 52,821,975 different words, and the loop needs a vocabulary within that number to end.
    std::uniform_int_distribution<int> c(0, 16), v(0, 4), syllables(2, 4);
    std::unordered_set<std::string> seen;
    while (m_words.size() < vocabulary) {
        std::string w;
        for (int i = syllables(rng); i > 0; --i) {
            w += consonants[c(rng)];
            w += vowels[v(rng)];
        }
        // Duplicates are dropped and drawn again. The position in m_words is the Zipf rank, so
        // words made first appear most often in the text.
        if (seen.insert(w).second) m_words.push_back(std::move(w));
    }
}

// Stops at the first word that reaches the size, so the result can exceed it by up to 9 bytes: a
// space, 8 letters and a full stop. The reserve covers that.
std::string SyntheticText::text(size_t bytes, std::mt19937_64& rng) const {
    std::string out;
    out.reserve(bytes + 16);
    std::uniform_int_distribution<int> sentence(8, 16);
    int left = sentence(rng);
    while (out.size() < bytes) {
        if (!out.empty()) out += ' ';
        out += m_words[m_zipf(rng)];
        if (--left == 0) {
            out += '.';
            left = sentence(rng);
        }
    }
    return out;
}

// SQLite keeps the pointer to this object, so it must stay at its address, and the connection must
// outlive it for the destructor to remove the hook. A connection has one trace callback, so a
// later registration replaces this one.
StatementTrace::StatementTrace(clips::db::Connection& conn) : m_conn(conn) {
    sqlite3_trace_v2(m_conn.raw(), SQLITE_TRACE_STMT, &StatementTrace::on_trace, this);
}

StatementTrace::~StatementTrace() { sqlite3_trace_v2(m_conn.raw(), 0, nullptr, nullptr); }

int StatementTrace::on_trace(unsigned type, void* self, void* stmt, void* text) {
    if (type != SQLITE_TRACE_STMT) return 0;
    // Trigger programs report themselves as "-- trigger name"; they run
    // inside the statement that fired them.
    if (std::string_view(static_cast<const char*>(text)).starts_with("--")) return 0;
    // No exception may cross SQLite's frames: a statement that cannot be
    // expanded is kept as a text the shell refuses, so the baseline fails.
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    // The text is copied before SQLite's buffer is freed; sqlite3_free accepts null.
    static_cast<StatementTrace*>(self)->m_statements.emplace_back(sql ? sql : "SELECT unexpandable_statement()");
    sqlite3_free(sql);
    return 0;
}

// Expects clips numbered from 1 to the given count. The number appended to each tag name keeps
// names distinct even if words repeat.
void seed_zipf_tags(clips::db::Connection& c, const SyntheticText& words, int count, int64_t clips, int64_t t0,
                    std::mt19937_64& rng) {
    for (int t = 0; t < count; ++t)
        check(c.execute("INSERT INTO tags (id, name, created_at) VALUES (?1, ?2, ?3)", int64_t{t + 1},
                        words.word(100 + t) + "-" + std::to_string(t), t0 + t),
              "tag");
    // The same tag can be drawn twice for a clip; OR IGNORE drops the repeat, so a clip may end up
    // with fewer tags than drawn.
    auto attach = check(c.prepare("INSERT OR IGNORE INTO clip_tags (clip_id, tag_id, created_at) VALUES (?1, ?2, ?3)"),
                        "prepare attach");
    const Zipf tag_rank(static_cast<size_t>(count), 1.0);
    // The index is the number of draws: 15% of clips get none and 35% get three, 1.85 on average.
    std::discrete_distribution<int> tags_per_clip({0.15, 0.20, 0.30, 0.35});
    for (int64_t id = 1; id <= clips; ++id)
        for (int k = tags_per_clip(rng); k > 0; --k) {
            // SQLite refuses new bindings on a statement that has run and was not reset.
            check(attach.reset(), "reset");
            // Ranks start at 0 and tag ids at 1, so tag 1 is the most common.
            check(attach.bind_all(id, static_cast<int64_t>(tag_rank(rng)) + 1, t0 + id), "bind attach");
            check(attach.run(), "attach");
        }
}

const fs::path& full_model_dir() {
    // The path is settled once per process; if generation throws, the next call tries again.
    static fs::path dir = [] {
        const char* env = std::getenv("FARROWLUNE_BENCH_MODEL_DIR");
        fs::path d = env && *env ? fs::path(env) : fs::path(FARROWLUNE_BINARY_DIR) / "bench/full-model";
        // An existing model file is reused as it is, so changed generator options take effect only
        // after it is deleted.
        if (!fs::exists(d / "onnx/model.onnx")) {
            std::string cmd = "/usr/bin/python3 '" + std::string(FARROWLUNE_SOURCE_DIR) +
                              "/tests/embeddings/make_fixture.py' model '" + d.string() +
                              "' --layers 12 --intermediate 1536 --model-vocab 250002 1>&2";
            if (std::system(cmd.c_str()) != 0) throw std::runtime_error("model generation failed");
        }
        return d;
    }();
    return dir;
}

}  // namespace bench
