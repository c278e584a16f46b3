#include "clips/db/clips_state.h"

#include "clips/db/derived.h"
#include "clips/helpers.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <sqlite3.h>

#include "logging/logging.h"
#include "migrations/migrations.h"
#include "paths/paths.h"

namespace clips::db {
namespace {

constexpr std::string_view kTarget = "farrowlune::clips::db";
using Clock = std::chrono::steady_clock;
using Kind = DatabaseInitializationError::Kind;

int64_t elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

bool is_corrupt_code(int code) {
    int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// A classified step failure: "{step}: {SQLite's text}", corrupt by code.
DatabaseInitializationError classified(std::string_view step, const DbError& e) {
    return DatabaseInitializationError{is_corrupt_code(e.code) ? Kind::ConfirmedCorrupt : Kind::Unavailable,
                                       std::string(step) + ": " + e.message};
}

DatabaseInitializationError unavailable(std::string message) {
    return DatabaseInitializationError{Kind::Unavailable, std::move(message)};
}

// The schema probe: the open is lazy, so this is the first read of the file
// and the step that meets a damaged or foreign file.
// Nothing on success; otherwise the failure (code 0 when it is not SQLite's).
std::optional<DbError> probe_startup_db_health(Connection& conn) {
    auto st = conn.prepare("SELECT count(*) AS schema_entry_count FROM sqlite_schema");
    if (!st.ok()) return conn.last_error();
    auto row = st->step();
    if (!row.ok()) return conn.last_error();
    if (!*row) return DbError{0, Connection::no_rows_text()};
    int col = st->column_index("schema_entry_count");
    if (col < 0) return DbError{0, "Invalid column name: schema_entry_count"};
    (void)st->column_int64(col);
    return std::nullopt;
}

// A "-wal" or "-shm" companion beside the database file.
bool has_companions(const std::filesystem::path& db_path) {
    std::error_code ec;
    const std::string b = db_path.string();
    return std::filesystem::exists(b + "-wal", ec) || std::filesystem::exists(b + "-shm", ec);
}

// Before the first read: no shared-memory index and no checkpoint on close.
bool keep_companions_untouched(Connection& conn) {
    if (int rc = sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr); rc != SQLITE_OK) {
        (void)conn.fail_from_rc(rc);
        return false;
    }
    return conn.execute_batch("PRAGMA locking_mode = EXCLUSIVE").ok();
}

struct FinalizeHook {
    std::mutex mu;
    FinalizeExpiredDeletions fn;
};

FinalizeHook& finalize_hook() {
    static FinalizeHook h;
    return h;
}

util::Result<std::vector<int64_t>> finalize_expired(Connection& conn, int64_t now_secs) {
    FinalizeExpiredDeletions fn;
    {
        auto& h = finalize_hook();
        std::lock_guard lk(h.mu);
        fn = h.fn;
    }
    if (!fn) return std::vector<int64_t>{};
    return fn(conn, now_secs);
}

}  // namespace

std::string default_user_agent() { return std::string("Farrowlune/1.0 (compatible; +") + kProjectAddress + ")"; }

std::string DatabaseInitializationError::debug() const {
    std::string out = confirmed_corrupt() ? "ConfirmedCorrupt(\"" : "Unavailable(\"";
    for (char c : message) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\")";
}

FinalizeExpiredDeletions set_finalize_expired_clip_deletions(FinalizeExpiredDeletions fn) {
    auto& h = finalize_hook();
    std::lock_guard lk(h.mu);
    return std::exchange(h.fn, std::move(fn));
}

namespace {
// Below zero: no fixed time.
std::atomic<int64_t> FIXED_NOW{-1};
}  // namespace

void testing::set_fixed_now(std::optional<int64_t> secs) { FIXED_NOW.store(secs ? std::max<int64_t>(0, *secs) : -1); }

int64_t now_unix_secs() {
    if (int64_t fixed = FIXED_NOW.load(); fixed >= 0) return fixed;
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::max<int64_t>(0, s.count());
}

int64_t now_unix_secs_rounded_up() {
    if (int64_t fixed = FIXED_NOW.load(); fixed >= 0) return fixed;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::max<int64_t>(0, (us.count() + 999'999) / 1'000'000);
}

bool is_disk_io_error_string(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("disk i/o error") != std::string::npos;
}

util::Result<bool> sqlite_foreign_keys_enabled(Connection& conn) {
    TRY_ASSIGN(int64_t v, conn.query_scalar<int64_t>("PRAGMA foreign_keys"));
    return v == 1;
}

util::Status configure_sqlite_connection(Connection& conn, const std::string& db_path) {
    if (auto s = conn.execute_batch("PRAGMA busy_timeout = 5000"); !s.ok()) {
        logging::warn(kTarget, "Failed to set SQLite busy_timeout",
                      {logging::disp("db_path", db_path), logging::str("error", s.error())});
    }
    TRY_STATUS(conn.execute_batch("PRAGMA journal_mode = DELETE"));
    logging::debug(kTarget, "SQLite journal_mode set to DELETE", {logging::disp("db_path", db_path)});
    TRY_STATUS(conn.execute_batch("PRAGMA foreign_keys = ON"));
    TRY_ASSIGN(bool on, sqlite_foreign_keys_enabled(conn));
    if (!on) {
        logging::warn(kTarget, "SQLite foreign_keys PRAGMA did not take effect", {logging::disp("db_path", db_path)});
        return util::err("SQLite foreign_keys PRAGMA did not take effect");
    }
    return {};
}

namespace {

// What a migration run changes when it changes anything: the schema (its
// cookie), the version it records, or rows.
struct SchemaMark {
    int64_t schema_version = 0;
    int64_t user_version = 0;
    int64_t changes = 0;
    bool operator==(const SchemaMark&) const = default;
};

util::Result<SchemaMark> schema_mark(Connection& conn) {
    SchemaMark m;
    TRY_ASSIGN(m.schema_version, conn.query_scalar<int64_t>("PRAGMA schema_version"));
    TRY_ASSIGN(m.user_version, conn.query_scalar<int64_t>("PRAGMA user_version"));
    m.changes = sqlite3_total_changes64(conn.raw());
    return m;
}

// Derived from the tables: each view's page order (time, score and
// progress, the id last so either direction is one walk of the index), the
// whole library by its time, each clip's sort keys by its id and a tag's
// clips by the tag (for the highlighted and tag pages), and the semantic
// search's pass over every clip in its order. A page is then read off an
// index instead of sorting every clip of the view. Created at every open
// when missing; each expression is the one its statement orders by.
std::string derived_indexes_sql() {
    auto progress = [](const char* col) {
        return std::string("CASE WHEN total_paragraphs > 1 THEN CAST(COALESCE(") + col +
               ", 0) AS REAL) / (total_paragraphs - 1) WHEN total_paragraphs = 1 AND COALESCE(" + col +
               ", 0) >= 1 THEN 1.0 ELSE 0 END";
    };
    struct View {
        const char* name;
        const char* condition;
        const char* time;
    };
    const View views[] = {{"read_later", "read_later_at IS NOT NULL", "read_later_at"},
                          {"starred", "starred_at IS NOT NULL", "starred_at"},
                          {"archive", "read_later_at IS NULL", "COALESCE(archived_at, updated_at)"}};
    std::string sql = "CREATE INDEX IF NOT EXISTS idx_clips_library_time ON clips(COALESCE(archived_at, updated_at), id);\n";
    for (const View& v : views) {
        const std::string head = std::string("CREATE INDEX IF NOT EXISTS idx_clips_") + v.name;
        const std::string where = std::string(" WHERE ") + v.condition + ";\n";
        sql += head + "_time ON clips(" + v.time + ", id)" + where;
        sql += head + "_score ON clips(COALESCE(interest_score, 0), updated_at, id)" + where;
        sql += head + "_progress ON clips(" + progress("reading_max_index") + ", " +
               progress("reading_paragraph_index") + ", updated_at, id)" + where;
    }
    sql += "CREATE INDEX IF NOT EXISTS idx_clip_tags_tag_clip ON clip_tags(tag_id, clip_id);\n"
           "CREATE INDEX IF NOT EXISTS idx_clips_id_keys ON clips(id, interest_score, updated_at, total_paragraphs, "
           "reading_max_index, reading_paragraph_index);\n"
           "CREATE INDEX IF NOT EXISTS idx_clips_search_scan ON clips(updated_at, id, read_later_at, starred_at, "
           "archived_at);\n"
           "CREATE INDEX IF NOT EXISTS idx_clips_id_title ON clips(id, title);\n"
           // Empty but for rows no record can be read from: the searches' kept
           // keys know them without reading every row.
           "CREATE INDEX IF NOT EXISTS idx_clips_unreadable ON clips(id) WHERE " +
           std::string(helpers::kUnreadableClipCondition) + ";\n";
    return sql;
}

}  // namespace

util::Status verify_database_referential_integrity(Connection& conn) {
    auto row = conn.query_row(
        "SELECT \"table\" AS child_table, \"rowid\" AS child_rowid, \"parent\" AS parent_table, "
        "\"fkid\" AS foreign_key_id FROM pragma_foreign_key_check LIMIT 1",
        [](const Statement& s) {
            std::string rowid = s.column_is_null(1) ? "unknown" : std::to_string(s.column_int64(1));
            return "foreign key violation: table=" + s.column_text(0) + ", rowid=" + rowid +
                   ", parent=" + s.column_text(2) + ", foreign_key=" + std::to_string(s.column_int64(3));
        });
    if (!row.ok()) return util::err("foreign_key_check could not run: " + row.error());
    if (row->has_value()) return util::err(**row);
    return {};
}

ClipsState::CreateResult ClipsState::create() {
    auto dir = paths::app_data_dir();
    if (!dir.ok()) return unavailable("Failed to resolve database path: " + dir.error());
    return open_at(*dir / "farrowlune.db");
}

ClipsState::CreateResult ClipsState::open_at(const std::filesystem::path& db_path) {
    const auto start = Clock::now();
    const std::string path = db_path.string();
    logging::info(kTarget, "Clips DB initialized (SSOT Path)", {logging::disp("db_path", path)});

    // open_database_for_startup: open, busy timeout, schema probe.
    auto t = Clock::now();
    DbError open_error;
    auto opened = Connection::open(path, Connection::default_open_flags(), &open_error);
    if (!opened.ok()) {
        logging::error(kTarget, "Failed to open SQLite database",
                       {logging::disp("db_path", path), logging::str("error", open_error.message)});
        return classified("Failed to open SQLite database", open_error);
    }
    Connection conn = std::move(opened).value();
    // A damaged library must reach the reset with every byte as it was. With
    // a write-ahead log beside the file, this connection keeps the log's index
    // in its own memory until the probe has passed (exclusive locking before
    // the first read never maps "-shm", which SQLite would otherwise rebuild)
    // and does not checkpoint on close (which would write the log into the
    // damaged file and delete the log and its index).
    const bool keep_companions = has_companions(db_path);
    if (keep_companions && !keep_companions_untouched(conn)) {
        return classified("Failed to open SQLite database", conn.last_error());
    }
    if (!conn.set_busy_timeout_ms(5000).ok()) {
        return classified("Failed to configure startup database timeout", conn.last_error());
    }
    if (auto probe = probe_startup_db_health(conn)) {
        const DbError& e = *probe;
        bool corrupt = is_corrupt_code(e.code);
        logging::warn(kTarget,
                      corrupt ? "SQLite corruption confirmed during startup schema probe"
                              : "SQLite database unavailable during startup schema probe",
                      {logging::disp("db_path", path), logging::str("error", e.message)});
        return classified("Failed to read SQLite schema", e);
    }
    // The file reads: closing may checkpoint again, as it normally does.
    if (keep_companions) (void)sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    logging::info(kTarget, "⏱️ [STARTUP] Step 2a: Connection::open completed", {logging::num("elapsed_ms", elapsed_ms(t))});

    t = Clock::now();
    if (auto s = configure_sqlite_connection(conn, path); !s.ok()) {
        return unavailable("Failed to configure SQLite safety settings: " + s.error() +
                           ". Preserve the existing database; resetting it cannot repair a connection-level safety "
                           "failure.");
    }
    // Out of WAL mode now, so the lock can be shared again (it goes at the
    // end of the next transaction).
    if (keep_companions) {
        if (auto s = conn.execute_batch("PRAGMA locking_mode = NORMAL"); !s.ok()) {
            return unavailable("Failed to configure SQLite safety settings: " + s.error() +
                               ". Preserve the existing database; resetting it cannot repair a connection-level "
                               "safety failure.");
        }
    }
    logging::info(kTarget, "⏱️ [STARTUP] Step 2b: configure_sqlite_connection completed",
                  {logging::num("elapsed_ms", elapsed_ms(t))});

    t = Clock::now();
    // The walk over every reference is skipped for the very file that passed
    // it at the last clean exit: foreign keys are on for all our writes, so
    // only an outside writer could break one, and its commit moves the
    // file's change counter.
    const bool known_good = derived::accelerated() && derived::is_recorded_checked_file(db_path);
    // A stale record must not vouch for a later state of the file.
    std::error_code removed;
    std::filesystem::remove(derived::checked_record_path(db_path), removed);
    if (!known_good) {
        if (auto s = verify_database_referential_integrity(conn); !s.ok()) {
            return unavailable("Database referential integrity check failed before migration: " + s.error() +
                               ". Do not reset or delete the database; back it up and repair the reported "
                               "references.");
        }
    }
    auto before = schema_mark(conn);
    if (!before.ok()) return unavailable("Database migration failed: " + before.error());
    if (auto e = migrations::init(conn)) {
        auto kind = e->from_engine && is_corrupt_code(e->code) ? Kind::ConfirmedCorrupt : Kind::Unavailable;
        return DatabaseInitializationError{kind, "Database migration failed: " + e->message};
    }
    logging::info(kTarget, "⏱️ [STARTUP] Step 2c: preflight foreign_key_check and migrations::init completed",
                  {logging::num("elapsed_ms", elapsed_ms(t))});

    t = Clock::now();
    // When the migration changed nothing, the first check's answer stands.
    auto after = schema_mark(conn);
    if (!after.ok() || !derived::accelerated() || !(*after == *before)) {
        if (auto s = verify_database_referential_integrity(conn); !s.ok()) {
            return unavailable("Database referential integrity check failed after migration: " + s.error() +
                               ". Do not reset or delete the database; back it up and repair the reported "
                               "references.");
        }
    }
    logging::info(kTarget, "⏱️ [STARTUP] Step 2d: foreign_key_check completed", {logging::num("elapsed_ms", elapsed_ms(t))});

    // Indexes the reads of large libraries need, derived from the tables
    // (the schema's version is theirs and stays as it is).
    if (auto s = derived::accelerated() ? conn.execute_batch(derived_indexes_sql()) : util::ok(); !s.ok()) {
        logging::warn(kTarget, "Failed to create the library's read indexes", {logging::str("error", s.error())});
    }

    t = Clock::now();
    auto finalized = finalize_expired(conn, now_unix_secs());
    if (!finalized.ok()) return unavailable("Failed to finalize pending clip deletions: " + finalized.error());
    if (!finalized->empty()) {
        logging::info(kTarget, "Finalized expired pending clip deletions during startup",
                      {logging::num("count", static_cast<uint64_t>(finalized->size()))});
    }
    logging::info(kTarget, "⏱️ [STARTUP] Step 2e: pending deletion finalization completed",
                  {logging::num("elapsed_ms", elapsed_ms(t))});

    logging::info(kTarget, "⏱️ [STARTUP] Step 2: ClipsState::new total time",
                  {logging::num("total_elapsed_ms", elapsed_ms(start))});

    auto state = from_connection(std::move(conn), db_path);
    return state;
}

ClipsState ClipsState::from_connection(Connection conn, const std::filesystem::path& db_path) {
    ClipsState s;
    s.db = std::make_shared<Db>(std::move(conn));
    s.db_path = std::make_shared<const std::filesystem::path>(db_path);
    http::ClientOptions http_options;
    http_options.user_agent = default_user_agent();
    s.http_client = std::make_shared<const HttpClient>(std::move(http_options));
    s.local_proxy_port = std::make_shared<PortCell>();
    return s;
}

ClipsState::Db::Guard ClipsState::lock() const {
    auto guard = db->lock();
    if (guard->is_open() && !guard->autocommit()) {
        logging::warn(kTarget, "Rolled back a transaction an earlier database operation left open",
                      {logging::disp("db_path", db_path->string()), logging::boolean("poisoned", guard.poisoned())});
        if (auto s = guard->execute_batch("ROLLBACK"); !s.ok()) {
            logging::warn(kTarget, "Rolling back the abandoned transaction failed", {logging::str("error", s.error())});
        }
    }
    return guard;
}

}  // namespace clips::db
