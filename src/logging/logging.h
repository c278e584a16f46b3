#pragma once
// The one structured logging pipeline: leveled events with a target, a
// message and named fields, written as one whole line per event to standard
// output and to a daily file in the logs folder. Safe from any thread; each
// line is formatted on the emitting thread and written under one lock.
// Web addresses in a line lose their user-info and query values (the texts
// a user sees keep them).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace logging {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The application's own root target; module targets are "farrowlune::<module>".
inline constexpr std::string_view kRootTarget = "farrowlune";

struct Field {
    std::string name;
    std::string value;  // already rendered (quoted strings carry their quotes)
};

// A string value, written quoted and escaped.
Field str(std::string_view name, std::string_view value);
// A display value (paths, ids), written as is.
Field disp(std::string_view name, std::string_view value);
Field num(std::string_view name, int64_t value);
Field num(std::string_view name, uint64_t value);
Field num(std::string_view name, double value);
Field boolean(std::string_view name, bool value);
Field path(std::string_view name, const std::filesystem::path& p);

// Whether an event of this level and target passes the fixed filter: the
// application's targets at info and above, every other target (the "ai"
// target included) at warn and above.
bool enabled(Level level, std::string_view target);

void log(Level level, std::string_view target, std::string_view message,
         std::vector<Field> fields = {});

inline void debug(std::string_view t, std::string_view m, std::vector<Field> f = {}) { log(Level::Debug, t, m, std::move(f)); }
inline void info(std::string_view t, std::string_view m, std::vector<Field> f = {}) { log(Level::Info, t, m, std::move(f)); }
inline void warn(std::string_view t, std::string_view m, std::vector<Field> f = {}) { log(Level::Warn, t, m, std::move(f)); }
inline void error(std::string_view t, std::string_view m, std::vector<Field> f = {}) { log(Level::Error, t, m, std::move(f)); }

// Formats one line without colour (exposed for tests).
std::string format_line(std::string_view timestamp, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields);
// RFC 3339 UTC with microseconds and "Z".
std::string rfc3339_now();
std::string rfc3339(std::chrono::system_clock::time_point t);
// A duration for a log line: a decimal number with its unit, the largest of
// s, ms, µs and ns that keeps it at least 1 ("1.25s", "12.5ms", "300ns").
std::string elapsed_text(std::chrono::nanoseconds d);

// Installs file + terminal logging; falls back to terminal only.
void init_logging();
void init_terminal_only();
// Test hook: capture every formatted line (nullptr to stop).
using Sink = void (*)(const std::string& line, void* ctx);
void set_capture(Sink sink, void* ctx);

// The commands of the log viewer.
util::Result<std::vector<std::string>> get_recent_logs(std::optional<uint64_t> lines);
void write_test_log();

// Keeps at most `keep` files "farrowlune.YYYY-MM-DD.log" in `dir`, deleting the
// oldest so that keep-1 remain beside the one about to be written.
void prune_log_files(const std::filesystem::path& dir, size_t keep);

}  // namespace logging
