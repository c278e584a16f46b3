// The start-up open: a new file is created and migrated with its markers in
// order; every failure is classified (reset only for confirmed corruption)
// with its exact text, and leaves the file as it was.

#include "clips/db/clips_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "clips/db/log_capture.h"
#include "hashing/hashing.h"
#include "migrations/migrations.h"
#include "support/test_env.h"

namespace {

using clips::db::ClipsState;
using clips::db::Connection;
using clips::db::DatabaseInitializationError;
using db_test::LogCapture;
using testing_support::ScopedHome;
using testing_support::TempDir;
namespace fs = std::filesystem;

std::string file_sha(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return hashing::sha256_hex(ss.str());
}

// A current file with `sql` applied with foreign keys off (so it may break
// them).
void make_current_db(const fs::path& path, const std::string& sql) {
    auto c = Connection::open(path.string(), Connection::default_open_flags()).value();
    ASSERT_TRUE(c.execute_batch("PRAGMA foreign_keys = ON").ok());
    ASSERT_FALSE(migrations::init(c).has_value());
    ASSERT_TRUE(c.execute_batch("PRAGMA foreign_keys = OFF").ok());
    auto s = c.execute_batch(sql);
    ASSERT_TRUE(s.ok()) << s.error();
}

// Returns null when the open succeeded. The pointer leads into `r`, so the result has to be kept
// in a variable for as long as the pointer is used.
const DatabaseInitializationError* failure(const ClipsState::CreateResult& r) {
    return std::get_if<DatabaseInitializationError>(&r);
}

// Gives the first matching line, or npos when there is none; callers must check for npos before
// comparing positions, since it is larger than any index.
size_t index_of(const std::vector<std::string>& lines, const std::string& needle) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(needle) != std::string::npos) return i;
    return std::string::npos;
}

// Listed in the order in which the open has to log them.
const char* const kMarkers[] = {
    "⏱️ [STARTUP] Step 2a: Connection::open completed elapsed_ms=",
    "⏱️ [STARTUP] Step 2b: configure_sqlite_connection completed elapsed_ms=",
    "⏱️ [STARTUP] Step 2c: preflight foreign_key_check and migrations::init completed elapsed_ms=",
    "⏱️ [STARTUP] Step 2d: foreign_key_check completed elapsed_ms=",
    "⏱️ [STARTUP] Step 2e: pending deletion finalization completed elapsed_ms=",
    "⏱️ [STARTUP] Step 2: ClipsState::new total time total_elapsed_ms=",
};

TEST(StartupOpen, NewFileIsCreatedMigratedAndConfigured) {
    TempDir dir;
    auto path = dir.path() / "farrowlune.db";
    // The folder outlives the loop, so pass 1 creates the file and pass 2 opens the one it left.
    // The log capture is made anew in each pass, so the counts belong to one start.
    for (int start = 1; start <= 2; ++start) {
        LogCapture logs;
        auto r = ClipsState::open_at(path);
        // The streamed message is evaluated only when the check fails, so the null pointer of a
        // successful open is not followed.
        ASSERT_EQ(failure(r), nullptr) << failure(r)->message;
        const auto& state = std::get<ClipsState>(r);
        auto lines = logs.lines();
        size_t last = index_of(lines, "Clips DB initialized (SSOT Path) db_path=" + path.string());
        ASSERT_NE(last, std::string::npos);
        for (const char* m : kMarkers) {
            size_t at = index_of(lines, m);
            ASSERT_NE(at, std::string::npos) << m;
            // Each marker must come strictly after the one before it. The line with the path comes
            // first and is the starting point.
            EXPECT_GT(at, last) << m;
            last = at;
        }
        // Only the first pass has anything to migrate; the second must find version 13 and leave
        // it.
        EXPECT_EQ(logs.count("Database migrated successfully"), start == 1 ? 1u : 0u);
        EXPECT_EQ(logs.count("Checking database schema version current_version=" + std::string(start == 1 ? "0" : "13")),
                  1u);

        EXPECT_EQ(state.path(), path);
        EXPECT_EQ(state.http_client->options().user_agent, "Farrowlune/1.0 (compatible; +https://farrowlune.app)");
        EXPECT_EQ(state.http_client->options().connect_timeout, std::chrono::seconds(5));
        EXPECT_EQ(state.http_client->options().total_timeout, std::chrono::seconds(15));
        EXPECT_FALSE(state.local_proxy_port->get().has_value());
        ClipsState copy = state;
        // Copies share the port holder: a port set through the copy is seen in the original, so a
        // part that keeps its own copy of the state still learns the port.
        copy.local_proxy_port->set(8765);
        EXPECT_EQ(state.local_proxy_port->get(), std::optional<uint16_t>(8765));

        // Foreign keys and the busy timeout are settings of a connection and not of the file, so
        // they have to be read through the state's own connection. The guard is declared after the
        // result and is therefore released before it.
        auto g = state.lock();
        EXPECT_EQ(g->query_scalar<int64_t>("PRAGMA user_version").value(), 13);
        EXPECT_EQ(g->query_scalar<int64_t>("PRAGMA foreign_keys").value(), 1);
        EXPECT_EQ(g->query_scalar<int64_t>("PRAGMA busy_timeout").value(), 5000);
        EXPECT_EQ(g->query_scalar<std::string>("PRAGMA journal_mode").value(), "delete");
    }
}

// One way for a start to fail, with the text, kind and warning it must give.
struct FailureCase {
    const char* name;
    // Builds the file at the path; returns the exact expected message.
    std::string (*prepare)(const fs::path& path);
    // True is the one kind of failure for which a reset may be offered.
    bool corrupt;
    const char* warning;  // a warning the open logs, or ""
};

// A std::string and not a literal, so that text in front of it can be joined with a plus sign.
const std::string kDoNotReset =
    ". Do not reset or delete the database; back it up and repair the reported references.";

const FailureCase kFailures[] = {
    {"not_a_database",
     [](const fs::path& p) {
         std::ofstream(p) << "these are my notes, not a database\n";
         return std::string("Failed to read SQLite schema: file is not a database");
     },
     true, "SQLite corruption confirmed during startup schema probe"},
    {"foreign_key_violation",
     [](const fs::path& p) {
         // Two rows break the same reference, but the message names just the first, row 7.
         make_current_db(p, "INSERT INTO feed_items (id, feed_id, guid, url, title, fetched_at) "
                            "VALUES (7, 42, 'g', 'https://x', 't', 1);"
                            "INSERT INTO feed_items (id, feed_id, guid, url, title, fetched_at) "
                            "VALUES (8, 43, 'g', 'https://y', 't', 1);");
         auto c = Connection::open(p.string(), Connection::default_open_flags()).value();
         // Filtered by parent table, so the right id is found even if the table has other
         // references.
         auto fkid = c.query_scalar<int64_t>("SELECT id FROM pragma_foreign_key_list('feed_items') "
                                             "WHERE \"table\" = 'feeds'")
                         .value();
         return "Database referential integrity check failed before migration: foreign key violation: "
                "table=feed_items, rowid=7, parent=feeds, foreign_key=" +
                std::to_string(fkid) + kDoNotReset;
     },
     false, ""},
    {"violation_without_rowid",
     [](const fs::path& p) {
         // A table without rowids has no row number to report, so the check gives null there and
         // the message says unknown. The table's single reference has id 0.
         make_current_db(p, "CREATE TABLE notes (k TEXT PRIMARY KEY, clip_id INTEGER REFERENCES clips(id)) "
                            "WITHOUT ROWID; INSERT INTO notes VALUES ('a', 99);");
         return "Database referential integrity check failed before migration: foreign key violation: "
                "table=notes, rowid=unknown, parent=clips, foreign_key=0" +
                kDoNotReset;
     },
     false, ""},
    {"newer_version",
     [](const fs::path& p) {
         // 20 is above the supported 13, so the migration has to stop before it writes.
         make_current_db(p, "PRAGMA user_version = 20");
         return std::string("Database migration failed: database schema version 20 is newer than this application "
                            "supports (13); the file was left unchanged");
     },
     false, ""},
    {"failing_migration_step",
     [](const fs::path& p) {
         // Builds a library that stopped after the first migration and already holds a table that
         // a later one creates. The upgrade therefore fails partway, and the unchanged hash shows
         // that its steps were rolled back.
         auto c = Connection::open(p.string(), Connection::default_open_flags()).value();
         // EXPECT and not ASSERT, because ASSERT can only be used in functions that return
         // nothing.
         EXPECT_TRUE(c.execute_batch(migrations::MIGRATIONS()[0] +
                                     "CREATE TABLE article_perspectives (id INTEGER PRIMARY KEY);"
                                     "PRAGMA user_version = 1;")
                         .ok());
         return std::string("Database migration failed: table article_perspectives already exists");
     },
     false, ""},
};

class StartupFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartupFailure, IsClassifiedAndLeavesTheFileAlone) {
    TempDir dir;
    auto path = dir.path() / "farrowlune.db";
    std::string expected = GetParam().prepare(path);
    // Hashed after the builder has closed its connections and before the open, so any difference
    // comes from the open.
    auto before = file_sha(path);
    LogCapture logs;
    auto r = ClipsState::open_at(path);
    const auto* e = failure(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->text(), expected);
    EXPECT_EQ(e->confirmed_corrupt(), GetParam().corrupt);
    // The debug form puts the kind around the message, as in Unavailable("..."); text() gives the
    // message alone.
    EXPECT_EQ(e->debug(), std::string(GetParam().corrupt ? "ConfirmedCorrupt" : "Unavailable") + "(\"" + expected + "\")");
    // An empty warning means that the case makes no claim about warnings, not that there must be
    // none.
    if (*GetParam().warning) {
        EXPECT_EQ(logs.count(GetParam().warning), 1u);
    }
    EXPECT_EQ(logs.count("Step 2: ClipsState::new total time"), 0u);
    // Pending deletions remove user data, so that step must not be reached after any of these
    // failures.
    EXPECT_EQ(logs.count("Step 2e"), 0u);
    EXPECT_EQ(file_sha(path), before);
}

// The case names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StartupFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartupOpen, FileLockedByAnotherConnectionIsUnavailable) {
    // Another holder keeps the file locked past the 5-second busy timeout:
    // not corruption, so no reset may be offered.
    TempDir dir;
    auto path = dir.path() / "farrowlune.db";
    make_current_db(path, "");
    auto holder = Connection::open(path.string(), Connection::default_open_flags()).value();
    // An exclusive transaction in delete journal mode keeps readers out too, so the open already
    // fails at its first read of the schema. The test takes about as long as the busy timeout.
    ASSERT_TRUE(holder.execute_batch("BEGIN EXCLUSIVE").ok());
    auto before = file_sha(path);
    LogCapture logs;
    auto r = ClipsState::open_at(path);
    const auto* e = failure(r);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->confirmed_corrupt());
    EXPECT_EQ(e->text(), "Failed to read SQLite schema: database is locked");
    EXPECT_EQ(logs.count("SQLite database unavailable during startup schema probe"), 1u);
    // The holder wrote nothing, so ending its transaction leaves the bytes as they were.
    ASSERT_TRUE(holder.execute_batch("ROLLBACK").ok());
    EXPECT_EQ(file_sha(path), before);
}

TEST(StartupOpen, UnresolvableDataFolderIsUnavailable) {
    ScopedHome home;
    unsetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    // create() works out the path itself, unlike open_at, so this failure comes before any file is
    // opened.
    auto r = ClipsState::create();
    const auto* e = failure(r);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->confirmed_corrupt());
    // Only the beginning is compared, because the rest is the cause reported by the lower layer.
    EXPECT_EQ(e->text().rfind("Failed to resolve database path: Failed to get local data directory: ", 0), 0u)
        << e->text();
}

TEST(StartupOpen, ExpiredPendingDeletionsAreFinalised) {
    // Read once, so the expiry times of all cases are set against the same moment.
    const int64_t now = clips::db::now_unix_secs();
    struct Case {
        const char* name;
        bool custom_hook;
        // Clip 2 is always pending but expires an hour from now, so it must survive in all three
        // cases.
        std::vector<int64_t> expiring_past;
    } cases[] = {{"library", false, {1, 3}}, {"hook", true, {1, 3}}, {"none_expired", false, {}}};
    for (const auto& k : cases) {
        TempDir dir;
        auto path = dir.path() / "farrowlune.db";
        std::string sql =
            "INSERT INTO clips (id, url, title, created_at, updated_at) VALUES (1, 'u1', 't', 1, 1), "
            "(2, 'u2', 't', 1, 1), (3, 'u3', 't', 1, 1);"
            "INSERT INTO highlights (clip_id, text, start_offset, end_offset, created_at) VALUES (1, 'h', 0, 1, 1);"
            "INSERT INTO pending_clip_deletions VALUES (2, 0, " + std::to_string(now + 3600) + ");";
        for (int64_t id : k.expiring_past) {
            // Expiry rises with the id: clip 1 expired at now - 9 and clip 3 at now - 7. Ordered
            // by time they come out as 1, 3, the order the hook test expects.
            sql += "INSERT INTO pending_clip_deletions VALUES (" + std::to_string(id) + ", 0, " +
                   std::to_string(now - 10 + id) + ");";
        }
        make_current_db(path, sql);
        std::vector<int64_t> hook_ids;
        clips::db::FinalizeExpiredDeletions hook;
        if (k.custom_hook) {
            // Deletes from clips alone. The highlight and the pending rows must go with their
            // clips through the foreign keys, which the counts below check.
            hook = [&](Connection& c, int64_t t) -> util::Result<std::vector<int64_t>> {
                auto ids = c.query_all("SELECT clip_id FROM pending_clip_deletions WHERE expires_at <= ?1 ORDER BY "
                                       "expires_at, clip_id",
                                       [](const clips::db::Statement& s) { return s.column_int64(0); }, t);
                if (!ids.ok()) return util::err(ids.error());
                for (int64_t id : *ids) (void)c.execute("DELETE FROM clips WHERE id = ?1", id);
                hook_ids = *ids;
                // The returned ids are what the open counts for its log line, here count=2.
                return *ids;
            };
        }
        // Without a custom hook: the one the clip library installed. A
        // custom one is swapped in for the open and the library's put back.
        clips::db::FinalizeExpiredDeletions previous;
        // Has to be in place before the open, which runs the hook as one of its steps.
        if (k.custom_hook) previous = clips::db::set_finalize_expired_clip_deletions(std::move(hook));
        LogCapture logs;
        auto r = ClipsState::open_at(path);
        // Put back before the first assertion. A failed ASSERT leaves the test at once, and the
        // custom hook refers to hook_ids, which would then no longer exist.
        if (k.custom_hook) clips::db::set_finalize_expired_clip_deletions(std::move(previous));
        ASSERT_EQ(failure(r), nullptr) << k.name << ": " << failure(r)->message;
        auto g = std::get<ClipsState>(r).lock();
        auto left = g->query_all("SELECT id FROM clips ORDER BY id",
                                 [](const clips::db::Statement& s) { return s.column_int64(0); })
                        .value();
        if (k.expiring_past.empty()) {
            EXPECT_EQ(left, (std::vector<int64_t>{1, 2, 3})) << k.name;
            // With nothing expired the summary line is left out, while the step's own marker is
            // still logged.
            EXPECT_EQ(logs.count("Finalized expired pending clip deletions during startup"), 0u) << k.name;
        } else {
            EXPECT_EQ(left, std::vector<int64_t>{2}) << k.name;
            EXPECT_EQ(logs.count("Finalized expired pending clip deletions during startup count=2"), 1u) << k.name;
            EXPECT_EQ(g->query_scalar<int64_t>("SELECT count(*) FROM highlights").value(), 0) << k.name;
            // The one row left is the deletion of clip 2, which is still pending.
            EXPECT_EQ(g->query_scalar<int64_t>("SELECT count(*) FROM pending_clip_deletions").value(), 1) << k.name;
        }
        if (k.custom_hook) {
            EXPECT_EQ(hook_ids, (std::vector<int64_t>{1, 3}));
        }
        EXPECT_EQ(logs.count("Step 2e: pending deletion finalization completed"), 1u) << k.name;
    }
}

}  // namespace
