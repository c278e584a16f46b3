/*
 * Turns each log call into one line of text and sends it to stdout, to a file per UTC day and to
 * an optional capture function. log drops lines below the target's level and redacts the rest;
 * emit_line then formats them and writes to all outputs under the mutex of one shared Pipeline.
 * init_logging picks file plus terminal or terminal alone; until it has run, lines reach the
 * terminal and the capture only. get_recent_logs reads the newest daily file back from disk, apart
 * from the Pipeline.
 */
#include "logging/logging.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "http/redact.h"
#include "paths/paths.h"

namespace fs = std::filesystem;

namespace logging {
namespace {

constexpr std::string_view kFilePrefix = "farrowlune.";
constexpr size_t kKeepFiles = 7;

// The state shared by all logging threads, with mu as its lock. file is owned here and stays open
// between lines; current_date is the day for which it was last opened, which is how a change of
// day is noticed.
struct Pipeline {
    std::mutex mu;
    bool installed = false;
    bool to_file = false;
    bool colour = true;
    fs::path dir;
    std::string current_date;
    FILE* file = nullptr;
    Sink capture = nullptr;
    void* capture_ctx = nullptr;
};

// A local static is built on first use, so a line logged before init_logging finds a complete
// Pipeline with its defaults.
Pipeline& pipeline() {
    static Pipeline p;
    return p;
}

std::string utc_date_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// The length is tested first, 11 + 10 + 4 = 25 characters, which keeps the fixed offsets below in
// range. Only the shape counts: a month of 99 passes.
bool is_daily_log_name(const std::string& name) {
    // farrowlune.YYYY-MM-DD.log
    if (name.size() != kFilePrefix.size() + 10 + 4) return false;
    if (name.compare(0, kFilePrefix.size(), kFilePrefix) != 0) return false;
    if (name.compare(name.size() - 4, 4, ".log") != 0) return false;
    std::string_view d(name.data() + kFilePrefix.size(), 10);
    for (size_t i = 0; i < 10; ++i) {
        if (i == 4 || i == 7) {
            if (d[i] != '-') return false;
        } else if (d[i] < '0' || d[i] > '9') {
            return false;
        }
    }
    return true;
}

// Creation time where the file system records it, else the change time.
int64_t creation_time_ns(const fs::path& p) {
    struct statx sx{};
    if (statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME | STATX_CTIME, &sx) == 0) {
        // The kernel sets a mask bit for each time it could supply, so the bit decides and not the
        // success of the call. If statx fails, the 0 below makes the file sort as the oldest.
        if (sx.stx_mask & STATX_BTIME)
            return int64_t(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
        return int64_t(sx.stx_ctime.tv_sec) * 1000000000 + sx.stx_ctime.tv_nsec;
    }
    return 0;
}

// The caller must hold mu. It returns at once while today's file is open, so it can be called for
// every line; the first line after midnight UTC closes the old file and opens the next. A failed
// open leaves file null, and the next call tries again.
void open_today_locked(Pipeline& p) {
    std::string today = utc_date_now();
    if (p.file && today == p.current_date) return;
    if (p.file) {
        std::fclose(p.file);
        p.file = nullptr;
    }
    // Runs before the open so that a new file has room: of 7 files the oldest goes, and today's
    // makes 7 again.
    prune_log_files(p.dir, kKeepFiles);
    fs::path file = p.dir / (std::string(kFilePrefix) + today + ".log");
    // O_APPEND lets a second start on the same day continue the file, and O_CLOEXEC keeps the
    // descriptor out of programs started by this one.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) p.file = fdopen(fd, "a");
    p.current_date = today;
}

const char* level_text(Level l) {
    switch (l) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
    }
    return "?????";
}

const char* level_colour(Level l) {
    switch (l) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

std::string fields_text(const std::vector<Field>& fields) {
    std::string out;
    for (const auto& f : fields) {
        out += ' ';
        out += f.name;
        out += '=';
        out += f.value;
    }
    return out;
}

void emit_line(Level level, std::string_view target, std::string_view message,
               const std::vector<Field>& fields) {
    std::string ts = rfc3339_now();
    std::string plain = format_line(ts, level, target, message, fields);
    Pipeline& p = pipeline();
    std::string coloured;
    bool colour;
    {
        // The flag is copied so the coloured text can be built without the lock. The copy also
        // picks the text below, so a change of p.colour in between cannot select a string that was
        // never built.
        std::lock_guard lk(p.mu);
        colour = p.colour;
    }
    if (colour) {
        coloured.reserve(plain.size() + 32);
        coloured += "\x1b[2m" + ts + "\x1b[0m ";
        coloured += std::string(level_colour(level)) + level_text(level) + "\x1b[0m ";
        coloured += "\x1b[2m" + std::string(target) + ":\x1b[0m ";
        coloured += message;
        coloured += fields_text(fields);
        coloured += '\n';
    }
    // One lock spans all three outputs, so lines of different threads do not mix and appear in the
    // same order in each.
    std::lock_guard lk(p.mu);
    const std::string& term = colour ? coloured : plain;
    std::fwrite(term.data(), 1, term.size(), stdout);
    std::fflush(stdout);
    if (p.to_file) {
        open_today_locked(p);
        if (p.file) {
            std::fwrite(plain.data(), 1, plain.size(), p.file);
            std::fflush(p.file);
        }
    }
    // The capture runs with mu held. It must not log or call set_capture, as the mutex is not
    // recursive and the thread would wait for itself.
    if (p.capture) p.capture(plain, p.capture_ctx);
}

// An empty NO_COLOR counts as unset; any other value, even "0", turns colour off.
bool colour_wanted() {
    const char* nc = std::getenv("NO_COLOR");
    return !(nc && *nc);
}

}  // namespace

// Dumping as JSON adds quotes and escapes line breaks, so a value cannot split the log line. The
// replace handler substitutes invalid UTF-8, on which dump would otherwise throw.
Field str(std::string_view name, std::string_view value) {
    return Field{std::string(name), nlohmann::json(std::string(value)).dump(-1, ' ', false,
                                                                            nlohmann::json::error_handler_t::replace)};
}
Field disp(std::string_view name, std::string_view value) { return Field{std::string(name), std::string(value)}; }
Field num(std::string_view name, int64_t value) { return Field{std::string(name), std::to_string(value)}; }
Field num(std::string_view name, uint64_t value) { return Field{std::string(name), std::to_string(value)}; }
Field num(std::string_view name, double value) {
    std::ostringstream os;
    os << value;
    return Field{std::string(name), os.str()};
}
Field boolean(std::string_view name, bool value) { return Field{std::string(name), value ? "true" : "false"}; }
Field path(std::string_view name, const fs::path& p) { return Field{std::string(name), p.string()}; }

// The "::" must follow the root name and have something after it. For a root named app, "app::db"
// logs from Info, while "app2" and "app::" count as foreign and log from Warn.
bool enabled(Level level, std::string_view target) {
    bool own = target == kRootTarget ||
               (target.size() > kRootTarget.size() + 2 && target.substr(0, kRootTarget.size()) == kRootTarget &&
                target.substr(kRootTarget.size(), 2) == "::");
    return level >= (own ? Level::Info : Level::Warn);
}

void log(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
    if (!enabled(level, target)) return;
    // Error texts quote addresses as the user gave them; a log line keeps
    // their user-info and query values out.
    for (Field& f : fields) f.value = http::redact_urls_in_text(f.value);
    emit_line(level, target, http::redact_urls_in_text(message), fields);
}

// Builds the plain form used for the file and the capture. Timestamp T, target app, message
// Started and a field n of 3 give "T  INFO app: Started n=3", with two spaces because the level is
// padded to five characters.
std::string format_line(std::string_view timestamp, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields) {
    std::string out;
    out.reserve(timestamp.size() + target.size() + message.size() + 32);
    out += timestamp;
    out += ' ';
    out += level_text(level);
    out += ' ';
    out += target;
    out += ": ";
    out += message;
    out += fields_text(fields);
    out += '\n';
    return out;
}

std::string rfc3339_now() { return rfc3339(std::chrono::system_clock::now()); }

// Takes the largest unit that gives at least 1, then cuts trailing zeros: 1,500,000 ns becomes
// "1.500" and then "1.5ms". Rounding comes after the choice of unit, so 999,999,999 ns reads
// "1000ms".
std::string elapsed_text(std::chrono::nanoseconds d) {
    const double ns = static_cast<double>(d.count());
    const auto fmt = [](double v, const char* unit) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "%.3f", v);
        std::string t = buf;
        while (!t.empty() && t.back() == '0') t.pop_back();
        // The dot stops the loop above, so zeros before it survive: "100.000" becomes "100." and
        // then "100".
        if (!t.empty() && t.back() == '.') t.pop_back();
        return t + unit;
    };
    if (ns >= 1e9) return fmt(ns / 1e9, "s");
    if (ns >= 1e6) return fmt(ns / 1e6, "ms");
    if (ns >= 1e3) return fmt(ns / 1e3, "µs");
    return fmt(ns, "ns");
}

// strftime has no field for fractions, so the microseconds are appended behind it, padded to six
// digits: 1,000,042 µs after the epoch ends in "00:00:01.000042Z".
std::string rfc3339(std::chrono::system_clock::time_point now) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%06lldZ", static_cast<long long>(us % 1000000));
    return buf;
}

// Leaves keep - 1 daily files, the last place being for the file the caller opens next. With keep
// = 7 and 9 files, 9 - 6 = 3 are removed. Files with other names are not touched.
void prune_log_files(const fs::path& dir, size_t keep) {
    std::vector<std::pair<int64_t, fs::path>> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (is_daily_log_name(name)) files.emplace_back(creation_time_ns(it->path()), it->path());
    }
    if (files.size() < keep) return;
    // Oldest first; the date in the name breaks ties between equal times.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second.filename() < b.second.filename();
    });
    size_t remove = files.size() - (keep - 1);
    for (size_t i = 0; i < remove; ++i) {
        std::error_code rec;
        fs::remove(files[i].second, rec);
        // Goes to stderr and not through log, because open_today_locked calls this with mu held
        // and logging would lock it again. The loop carries on with the next file.
        if (rec) std::fprintf(stderr, "Failed to remove old log file %s: %s\n", files[i].second.c_str(),
                              rec.message().c_str());
    }
}

void init_terminal_only() {
    Pipeline& p = pipeline();
    {
        std::lock_guard lk(p.mu);
        p.installed = true;
        p.to_file = false;
        p.colour = colour_wanted();
    }
    // Stands outside the block above because warn takes mu itself.
    warn(kRootTarget, "Logging initialized (terminal only - log directory unavailable)");
}

void init_logging() {
    auto dir = paths::logs_dir();
    if (!dir) {
        init_terminal_only();
        return;
    }
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) {
        std::fprintf(stderr, "Failed to create log directory: %s\n", ec.message().c_str());
        init_terminal_only();
        return;
    }
    Pipeline& p = pipeline();
    {
        std::lock_guard lk(p.mu);
        p.installed = true;
        p.dir = *dir;
        p.colour = colour_wanted();
        p.to_file = true;
        // Opened now and not at the first line, so that a folder that cannot be written to shows
        // at once and the terminal-only mode takes over.
        open_today_locked(p);
        if (!p.file) p.to_file = false;
    }
    if (!p.to_file) {
        init_terminal_only();
        return;
    }
    info(kRootTarget, "Logging initialized (file + terminal)", {path("log_dir", *dir), str("mode", "release")});
}

// As the sink runs under the same lock, no thread is still inside the old one once this returns,
// and its ctx may then be released. A null sink ends the capture.
void set_capture(Sink sink, void* ctx) {
    Pipeline& p = pipeline();
    std::lock_guard lk(p.mu);
    p.capture = sink;
    p.capture_ctx = ctx;
}

// A missing folder or an absence of daily files is answered with a single line of explanation, not
// an error, so the caller has something to show.
util::Result<std::vector<std::string>> get_recent_logs(std::optional<uint64_t> lines) {
    auto dir = paths::logs_dir();
    if (!dir) return util::err("Log directory not found");
    std::error_code ec;
    if (!fs::exists(*dir, ec) || ec) return std::vector<std::string>{"Log directory does not exist yet."};
    // Only the application's daily files count: the newest date wins. Other
    // ".log" files in the folder (the write test's file) are not the log.
    fs::path newest;
    std::string newest_name;
    fs::directory_iterator it(*dir, ec);
    if (ec) return util::err("Failed to read log directory: " + ec.message());
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!is_daily_log_name(name)) continue;
        // The names share prefix and length and hold the date as year, month, day, so comparing
        // them as text compares the dates.
        if (name > newest_name) {
            newest_name = name;
            newest = it->path();
        }
    }
    if (newest_name.empty()) return std::vector<std::string>{"No log files found."};
    std::ifstream in(newest, std::ios::binary);
    if (!in) return util::err("Failed to read log file: " + std::string(std::strerror(errno)));
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    std::vector<std::string> all;
    size_t start = 0;
    // A final newline adds no empty line, while a last line without one is kept: "a\nb" and
    // "a\nb\n" both give two lines.
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        all.push_back(std::move(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    uint64_t want = lines.value_or(200);
    if (want >= all.size()) return all;
    return std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(want), all.end());
}

// Tests two ways to disk: a line through the logger and a direct write to a file of its own, whose
// name is_daily_log_name rejects, so pruning passes it by.
void write_test_log() {
    auto instant = std::chrono::steady_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(instant).count();
    std::ostringstream os;
    os << "Instant { t: " << secs << "s }";
    info(kRootTarget, "TEST LOG: This is a test log entry triggered from UI at " + os.str());
    auto dir = paths::logs_dir();
    if (!dir) return;
    fs::path file = *dir / "_notify_test.log";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    std::string line = "Direct file write test at " + os.str() + "\n";
    // A partial write counts as a failure and skips the fsync; the closing message appears only
    // after both have succeeded.
    bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    bool synced = written && ::fsync(fd) == 0;
    ::close(fd);
    if (synced) info(kRootTarget, "Direct file write test completed to " + nlohmann::json(file.string()).dump());
}

}  // namespace logging
