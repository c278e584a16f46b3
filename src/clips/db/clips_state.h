#pragma once
// ClipsState: the application-wide database state — the one SQLite
// connection behind a RecoverableMutex, the database path, the shared HTTP
// client and the loopback server's port cell. Copies share all four handles.
// ClipsState::create opens, checks, configures and migrates the database once
// at start-up (on the set-up thread, before anything else can reach it);
// afterwards any thread may use a copy, taking the lock for one synchronous
// operation at a time (best through run_db_op_retry, see retry.h).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "clips/db/connection.h"
#include "http/client.h"
#include "util/recoverable_mutex.h"
#include "util/result.h"

namespace clips::db {

// The shared HTTP client (http/client.h): 5 s to connect, 15 s per
// exchange, http(s) only, at most 10 redirects, no cookies.
using HttpClient = http::Client;

// The project page named in the shared client's user agent.
inline constexpr const char* kProjectAddress = "https://farrowlune.app";
// "Farrowlune/1.0 (compatible; +<project address>)".
std::string default_user_agent();

// The loopback server's bound port; empty until the server stores it.
class PortCell {
public:
    std::optional<uint16_t> get() const {
        int32_t v = m_port.load(std::memory_order_acquire);
        return v < 0 ? std::nullopt : std::optional<uint16_t>(static_cast<uint16_t>(v));
    }
    void set(std::optional<uint16_t> port) { m_port.store(port ? int32_t{*port} : -1, std::memory_order_release); }

private:
    std::atomic<int32_t> m_port{-1};
};

// Why the start-up open failed. Only ConfirmedCorrupt (SQLite reported
// SQLITE_CORRUPT or SQLITE_NOTADB at a classifying step) allows a reset.
struct DatabaseInitializationError {
    enum class Kind { ConfirmedCorrupt, Unavailable };
    Kind kind = Kind::Unavailable;
    std::string message;

    bool confirmed_corrupt() const { return kind == Kind::ConfirmedCorrupt; }
    // The display form: the message alone.
    const std::string& text() const { return message; }
    // The debug form for log fields: ConfirmedCorrupt("...") / Unavailable("...").
    std::string debug() const;
};

class ClipsState {
public:
    static constexpr const char* kManagedName = "ClipsState";
    using Db = util::RecoverableMutex<Connection>;
    using CreateResult = std::variant<ClipsState, DatabaseInitializationError>;

    // The start-up open of "farrowlune.db" in the application data folder.
    static CreateResult create();
    // The same open at an explicit path (a file path or a "file:" URI).
    static CreateResult open_at(const std::filesystem::path& db_path);
    // Wraps a connection that is already open and configured (tools, tests);
    // nothing is checked or migrated.
    static ClipsState from_connection(Connection conn, const std::filesystem::path& db_path);

    // Takes the connection's lock. A transaction that an earlier holder left
    // open (it failed half-way) is rolled back first, with a warning, so the
    // new holder never builds on its half-done work.
    Db::Guard lock() const;
    const std::filesystem::path& path() const { return *db_path; }

    std::shared_ptr<Db> db;
    std::shared_ptr<const std::filesystem::path> db_path;
    std::shared_ptr<const HttpClient> http_client;
    std::shared_ptr<PortCell> local_proxy_port;
};

// Applies the connection settings: busy_timeout 5000 (a failure only warns),
// journal_mode DELETE and foreign_keys ON, read back. `db_path` is only a
// log field.
util::Status configure_sqlite_connection(Connection& conn, const std::string& db_path);
// "PRAGMA foreign_keys" == 1.
util::Result<bool> sqlite_foreign_keys_enabled(Connection& conn);
// Fails with the first foreign-key violation SQLite reports.
util::Status verify_database_referential_integrity(Connection& conn);

// The clip library's finalisation of pending deletions whose undo window has
// ended, run by the start-up open with the connection and the current Unix
// time; returns the ids it deleted. The clip library installs it from a
// static initialiser; with none installed the open finalises nothing.
// Returns the hook it replaces, so a test can put it back.
using FinalizeExpiredDeletions = std::function<util::Result<std::vector<int64_t>>(Connection&, int64_t now_secs)>;
FinalizeExpiredDeletions set_finalize_expired_clip_deletions(FinalizeExpiredDeletions fn);

// Whole seconds since the Unix epoch; 0 when the clock is before it.
int64_t now_unix_secs();
// The same with a second that has begun counted whole, so that this plus n
// is never less than n seconds away (the fixed test time as it is).
int64_t now_unix_secs_rounded_up();

namespace testing {
// Makes now_unix_secs (and its rounded-up form) return `secs` (nothing: the wall clock again), so
// tests of time windows need not wait them out. Any thread.
void set_fixed_now(std::optional<int64_t> secs);
}  // namespace testing
// Whether the text, lower-cased, contains "disk i/o error".
bool is_disk_io_error_string(std::string_view text);

}  // namespace clips::db
