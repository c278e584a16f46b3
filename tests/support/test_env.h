#pragma once
// Test helpers: a temporary home (HOME and the XDG folders pointed into it)
// and a runner for the headless driver process.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

// A fresh temporary folder, removed (made writable first) at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Points HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_CACHE_HOME and
// XDG_CONFIG_HOME of this process into a temporary home for its lifetime.
class ScopedHome {
public:
    ScopedHome();
    ~ScopedHome();
    const std::filesystem::path& home() const { return m_dir.path(); }
    std::filesystem::path data_dir() const { return m_dir.path() / ".local/share/Farrowlune"; }
    std::filesystem::path logs_dir() const { return m_dir.path() / ".local/state/Farrowlune/logs"; }
    // Environment for a child process living in this home.
    std::map<std::string, std::string> env() const;

private:
    TempDir m_dir;
    std::map<std::string, std::optional<std::string>> m_saved;
};

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
    // Parsed JSON lines of standard output.
    std::vector<nlohmann::json> lines() const;
    // Only the reply lines ({"ok"} / {"err"}), in order.
    std::vector<nlohmann::json> replies() const;
    // Only the event lines.
    std::vector<nlohmann::json> events() const;
    // The reply lines with their keys in the order written, for checks of
    // a record's key order.
    std::vector<nlohmann::ordered_json> ordered_replies() const;
};

// The lines of a process's output text in order, empty ones dropped; a last
// line without its newline counts.
std::vector<std::string> text_lines(const std::string& text);

// Polls `cond` every few milliseconds until it holds or `limit` passes;
// whether it held.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5));
// Those of the lines that contain `needle`: the wire text of the matching
// replies, events or log lines.
std::vector<std::string> lines_with(const std::string& text, std::string_view needle);

// Decides, from what a process has written so far, when its standard input
// is closed.
using InputCloser = std::function<bool(const ProcessResult& so_far)>;

// Runs a program with the given environment overrides (a value of "\x01"
// removes the variable), feeds `input` to its standard input, waits for it.
// With `close_input_when`, standard input stays open after the input until
// that returns true (asked every few milliseconds); for the driver, closing
// it is the quit.
// With `kill_when`, the process is killed (SIGKILL: a crash) once that
// returns true.
ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const std::string& input, int timeout_seconds = 120,
                          const InputCloser& close_input_when = {}, const InputCloser& kill_when = {});

// Runs the driver with one JSON request per element. The start-up snapshot
// of an empty AI queue (before any reply) and the bridge's
// "local-proxy-port" line are left out of `out`.
ProcessResult run_driver(const std::vector<nlohmann::json>& requests, const std::map<std::string, std::string>& env,
                         const std::vector<std::string>& extra_args = {},
                         const InputCloser& close_input_when = {}, const InputCloser& kill_when = {});

// {"cmd": name, "args": args}
nlohmann::json call(const std::string& name, nlohmann::json args = nlohmann::json::object());

}  // namespace testing_support
