#pragma once
// Fake external programs for the tests of everything that starts one
// (browsers, xdg-open): small shell scripts in a bin folder that append
// their argv ($0 first) as one JSON array line to a shared file, then exit
// with a given status or keep running. Plus a scoped environment variable.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

// Sets (or, with nullopt, removes) one environment variable of this
// process for its lifetime.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_saved;
};

class FakePrograms {
public:
    struct Behaviour {
        int exit_code = 0;
        // Keeps running this long after recording (exec'd sleep, so the
        // recorded pid is the running program's).
        int run_seconds = 0;
    };

    // Scripts go to `dir`/bin, calls to `dir`/calls.jsonl.
    explicit FakePrograms(const std::filesystem::path& dir);

    // Writes an executable `name` into the bin folder (or into `folder`,
    // when given) and returns its path.
    std::filesystem::path add(const std::string& name, Behaviour b);
    std::filesystem::path add(const std::string& name) { return add(name, Behaviour{}); }
    std::filesystem::path add_in(const std::filesystem::path& folder, const std::string& name, Behaviour b);
    std::filesystem::path add_in(const std::filesystem::path& folder, const std::string& name) {
        return add_in(folder, name, Behaviour{});
    }

    const std::filesystem::path& bin() const { return m_bin; }
    // The recorded calls: each a JSON array [program path, args...] with a
    // trailing {"pid": n} object removed into pids().
    std::vector<nlohmann::json> calls() const;
    std::vector<int> pids() const;
    // Waits up to `limit` until at least `count` calls are recorded.
    std::vector<nlohmann::json> wait_for_calls(size_t count,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // The recorded pids of fakes still running (a sleeping fake, checked by
    // its environment, so a reused pid is never mistaken for one).
    std::vector<int> running() const;
    // Ends the fakes still running.
    void kill_running() const;
    ~FakePrograms();

private:
    std::filesystem::path m_bin;
    std::filesystem::path m_calls;
};

}  // namespace testing_support
