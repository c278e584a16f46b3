// The database's start-up through the real headless core: markers on a new
// and a second start, degraded mode for damaged files (with or without a
// reset), every database command refused there, and the reset that moves the
// file aside with its bytes intact and asks for a restart.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <map>
#include <sstream>

#include "clips/db/connection.h"
#include "hashing/hashing.h"
#include "lib/command_catalogue.h"
#include "lib/commands.h"
#include "lib/startup.h"
#include "migrations/migrations.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::call;
using testing_support::run_driver;
using testing_support::ScopedHome;

// The same refusal is expected after a normal start and after a failure that is not confirmed
// corruption.
const char* const kResetRefused =
    "Database reset is not allowed for this startup failure; preserve and repair the existing database";

// Reads in binary so that the hash covers the exact bytes. A file that cannot be opened yields a
// hash and no error, so a lost file shows up as a mismatch with its non-empty original.
std::string file_sha(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return hashing::sha256_hex(ss.str());
}

// Positions of the needles in `text`, each searched after the previous one;
// npos where one is missing.
std::vector<size_t> in_order(const std::string& text, const std::vector<std::string>& needles) {
    std::vector<size_t> at;
    size_t from = 0;
    for (const auto& n : needles) {
        size_t p = text.find(n, from);
        at.push_back(p);
        // The start moves on a hit and stays put on a miss, so one missing marker does not make
        // the later ones look missing. For the text "abc" and the needles a, x, c the result is 0,
        // npos, 2. A needle that occurs only before the previous hit also counts as missing, which
        // is how a wrong order is caught.
        if (p != std::string::npos) from = p + n.size();
    }
    return at;
}

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // Steps by one character and not by the needle's length, so overlapping hits count: "aa"
    // occurs twice in "aaa".
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

// Both starts use the same home, so the second finds the file the first one left. The first has to
// migrate from 0 to 13; the second has to report version 13, migrate nothing and leave the bytes
// as they were.
TEST(DatabaseStartup, MarkersOnANewAndASecondStart) {
    ScopedHome home;
    auto first = run_driver({call("get_startup_mode"), call("reset_database")}, home.env());
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_EQ(first.replies().size(), 2u);
    EXPECT_EQ(first.replies()[0], json({{"ok", "Normal"}}));
    // A healthy library must not be reset even when the command is called directly.
    EXPECT_EQ(first.replies()[1], json({{"err", kResetRefused}}));
    // The list is in the order the log must have. Markers that carry a time stop at the equals
    // sign, since the number differs from run to run.
    const std::vector<std::string> markers = {
        "⏱️ [STARTUP] Step 1: ensure_dirs completed",
        "Clips DB initialized (SSOT Path) db_path=" + (home.data_dir() / "farrowlune.db").string(),
        "⏱️ [STARTUP] Step 2a: Connection::open completed elapsed_ms=",
        "⏱️ [STARTUP] Step 2b: configure_sqlite_connection completed elapsed_ms=",
        "Checking database schema version current_version=0",
        "Database migrated successfully from=0 to=13",
        "⏱️ [STARTUP] Step 2c: preflight foreign_key_check and migrations::init completed elapsed_ms=",
        "⏱️ [STARTUP] Step 2d: foreign_key_check completed elapsed_ms=",
        "⏱️ [STARTUP] Step 2e: pending deletion finalization completed elapsed_ms=",
        "⏱️ [STARTUP] Step 2: ClipsState::new total time total_elapsed_ms=",
        "⏱️ [STARTUP] Step 2: ClipsState::new completed elapsed_ms=",
        "⏱️ [STARTUP] ClipsState initialized and managed successfully total_elapsed_ms=",
        "⏱️ [STARTUP] Setup phase completed",
        "Performing final DB cleanup...",
        "DB cleanup finished",
    };
    auto at = in_order(first.err, markers);
    for (size_t i = 0; i < markers.size(); ++i) EXPECT_NE(at[i], std::string::npos) << markers[i] << "\n" << first.err;
    EXPECT_EQ(occurrences(first.err, "Degraded Mode"), 0u);

    auto db = home.data_dir() / "farrowlune.db";
    // Taken after the first driver has exited, so its final clean-up is already in the hash.
    auto sha = file_sha(db);
    auto second = run_driver({call("get_startup_mode"), call("reset_database")}, home.env());
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.replies(), (std::vector<json>{json({{"ok", "Normal"}}), json({{"err", kResetRefused}})}));
    EXPECT_EQ(occurrences(second.err, "Checking database schema version current_version=13"), 1u) << second.err;
    EXPECT_EQ(occurrences(second.err, "Database migrated successfully"), 0u);
    EXPECT_EQ(occurrences(second.err, "⏱️ [STARTUP] Step 2e:"), 1u);
    EXPECT_EQ(file_sha(db), sha);
}

// Every attached command that needs the database, with no arguments: the
// state check comes before argument decoding. (A command without a handler
// yet answers "not found" instead.)
std::vector<json> database_commands() {
    // The result is dropped: the call matters for what it sets up before the loop asks the table
    // for handlers.
    lib::ipc_builder();
    std::vector<json> calls;
    for (const auto& c : lib::command_catalogue()) {
        if (c.state == lib::NeedsState::Clips && lib::CommandTable::instance().has_handler(c.name))
            calls.push_back(call(std::string(c.name)));
    }
    // And one that is not attached in every build, through the same path.
    calls.push_back(call("get_clip", {{"clipId", 1}}));
    // get_clip may now be in the list twice. That does no harm, because replies are matched to
    // requests by position.
    return calls;
}

TEST(DatabaseStartup, FileThatIsNotADatabaseGivesDegradedModeWithAReset) {
    ScopedHome home;
    fs::create_directories(home.data_dir());
    auto db = home.data_dir() / "farrowlune.db";
    // The temporary stream is closed at the end of the statement, so the text is on disk before it
    // is hashed.
    std::ofstream(db) << "not a database, but the user's bytes\n";
    auto sha = file_sha(db);

    auto requests = database_commands();
    // These three do not need the database and must still answer. They go last so that their
    // replies can be found by counting back from the end.
    requests.push_back(call("get_startup_mode"));
    requests.push_back(call("is_dev_mode"));
    requests.push_back(call("get_app_data_dir"));
    auto r = run_driver(requests, home.env());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), requests.size());
    // Written as i + 3 < size to leave out the last three without subtracting from an unsigned
    // size. With 5 requests it checks positions 0 and 1.
    for (size_t i = 0; i + 3 < requests.size(); ++i) {
        std::string name = requests[i]["cmd"];
        auto refused = json({{"err", "state not managed for field `state` on command `" + name +
                                         "`. You must call `.manage()` before using this command"}});
        // Without a handler the lookup fails before the state is checked, so a different error is
        // expected.
        if (name == "get_clip" && !lib::CommandTable::instance().has_handler(name)) {
            refused = json({{"err", "Command get_clip not found"}});
        }
        EXPECT_EQ(replies[i], refused) << name;
    }
    const std::string reason = "Failed to read SQLite schema: file is not a database";
    // The reason passed to the user interface is the bare message; the log line checked below
    // wraps the same message in the error's kind.
    EXPECT_EQ(replies[requests.size() - 3], json({{"ok", {{"Degraded", {{"reason", reason}, {"canResetDatabase", true}}}}}}));
    EXPECT_EQ(replies[requests.size() - 2], json({{"ok", false}}));
    EXPECT_EQ(replies[requests.size() - 1], json({{"ok", home.data_dir().string()}}));

    EXPECT_EQ(occurrences(r.err, "SQLite corruption confirmed during startup schema probe"), 1u) << r.err;
    // The error's own quotes are escaped because the whole error stands inside a quoted log field.
    EXPECT_EQ(occurrences(r.err, "CRITICAL: DB initialization failed. Entering Degraded Mode (update-only). "
                                 "error=\"ConfirmedCorrupt(\\\"" + reason + "\\\")\""),
              1u)
        << r.err;
    EXPECT_EQ(occurrences(r.err, "⏱️ [STARTUP] Degraded Mode — skipping DB-dependent initialization (Steps 5-8)"), 1u);
    // Neither the success markers nor the closing clean-up may appear, since no database state
    // exists to report on or to clean.
    EXPECT_EQ(occurrences(r.err, "Step 2: ClipsState::new"), 0u);
    EXPECT_EQ(occurrences(r.err, "ClipsState initialized"), 0u);
    EXPECT_EQ(occurrences(r.err, "DB cleanup"), 0u);
    EXPECT_EQ(file_sha(db), sha);

    // The reset keeps the original bytes under the quarantine name and asks
    // for a restart.
    auto reset = run_driver({call("reset_database")}, home.env());
    ASSERT_EQ(reset.exit_code, 0) << reset.err;
    EXPECT_EQ(reset.replies(), std::vector<json>{json({{"ok", nullptr}})});
    bool restart = false;
    // The restart request is an output line of its own and not a reply, so all lines are searched.
    for (const auto& l : reset.lines()) restart = restart || l == json({{"restart", true}});
    EXPECT_TRUE(restart) << reset.out;
    EXPECT_FALSE(fs::exists(db));
    std::vector<fs::path> quarantined;
    // rfind with position 0 tests for a prefix. The rest of the name is left open because it is
    // chosen at run time.
    for (const auto& e : fs::directory_iterator(home.data_dir()))
        if (e.path().filename().string().rfind("farrowlune.db.corrupt-", 0) == 0) quarantined.push_back(e.path());
    ASSERT_EQ(quarantined.size(), 1u);
    EXPECT_EQ(file_sha(quarantined[0]), sha);
    EXPECT_NE(reset.err.find("🛡️ User requested database reset from Recovery UI db_path=" + db.string()),
              std::string::npos)
        << reset.err;
    EXPECT_NE(reset.err.find("🛡️ Database quarantine completed; restarting application backup_path=" +
                             quarantined[0].string()),
              std::string::npos)
        << reset.err;

    // The next start creates a fresh library; the damaged copy stays.
    auto next = run_driver({call("get_startup_mode")}, home.env());
    // Normal mode here shows that the path was really free: the start built a new file and did not
    // pick up the quarantined one.
    EXPECT_EQ(next.replies()[0], json({{"ok", "Normal"}}));
    EXPECT_EQ(file_sha(quarantined[0]), sha);
}

TEST(DatabaseStartup, BrokenReferencesGiveDegradedModeWithoutAReset) {
    ScopedHome home;
    fs::create_directories(home.data_dir());
    auto db = home.data_dir() / "farrowlune.db";
    // SQLite numbers a table's foreign keys itself, so the id is read from the schema and not
    // written into the expected text.
    int64_t fkid = 0;
    {
        // The block closes the connection before the file is hashed and the driver opens it.
        auto c = clips::db::Connection::open(db.string(), clips::db::Connection::default_open_flags()).value();
        ASSERT_FALSE(migrations::init(c).has_value());
        // With enforcement off SQLite accepts a highlight for clip 77, which does not exist. The
        // row is stored like any other, so the damage is found by the start-up check and not by
        // the insert.
        ASSERT_TRUE(c.execute_batch("PRAGMA foreign_keys = OFF;"
                                    "INSERT INTO highlights (id, clip_id, text, start_offset, end_offset, created_at) "
                                    "VALUES (5, 77, 'orphan', 0, 1, 1);")
                        .ok());
        fkid = c.query_scalar<int64_t>("SELECT id FROM pragma_foreign_key_list('highlights')").value();
    }
    auto sha = file_sha(db);
    auto r = run_driver({call("get_startup_mode"), call("reset_database")}, home.env());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string reason =
        "Database referential integrity check failed before migration: foreign key violation: table=highlights, "
        "rowid=5, parent=clips, foreign_key=" +
        std::to_string(fkid) + ". Do not reset or delete the database; back it up and repair the reported references.";
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], json({{"ok", {{"Degraded", {{"reason", reason}, {"canResetDatabase", false}}}}}}));
    EXPECT_EQ(replies[1], json({{"err", kResetRefused}}));
    // A refused reset must not ask for a restart either.
    for (const auto& l : r.lines()) EXPECT_FALSE(l.contains("restart")) << l;
    EXPECT_EQ(occurrences(r.err, "error=\"Unavailable(\\\"Database referential integrity check failed"), 1u) << r.err;
    EXPECT_EQ(file_sha(db), sha);
    // One entry in the folder means the file alone: no quarantine copy, journal or log was left
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.data_dir()), fs::directory_iterator()), 1);
}

// A library whose last writer stopped with committed rows still in its
// write-ahead log: the log and its index stay beside the file.
void leave_rows_in_the_log(const fs::path& db, int rows) {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
    // The last connection to close normally copies the log into the database and deletes it; this
    // setting keeps the log.
    ASSERT_EQ(sqlite3_db_config(c, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    // Automatic checkpoints are off as well, otherwise a long log would be copied into the file
    // while the rows are still being written.
    ASSERT_EQ(sqlite3_exec(c, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Each batch is one transaction of 100 rows, so the total is rounded up to a multiple of 100:
    // 2000 gives 20 commits, 250 would give 300 rows.
    for (int i = 0; i < rows; i += 100) {
        std::string sql = "BEGIN;";
        for (int k = i; k < i + 100; ++k)
            sql += "INSERT INTO tags (name, created_at) VALUES ('tag" + std::to_string(k) +
                   "', 1);";
        sql += "COMMIT;";
        ASSERT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(c);
    }
    ASSERT_EQ(sqlite3_close(c), SQLITE_OK);
    // Guards the set-up: a log this large shows that the rows are waiting there and have not been
    // moved into the main file.
    ASSERT_GT(fs::file_size(db.string() + "-wal"), 100000u);
    ASSERT_TRUE(fs::exists(db.string() + "-shm"));
}

TEST(DatabaseStartup, ALogFullOfCommittedRowsIsCarriedIntoTheLibrary) {
    ScopedHome home;
    // The first start builds a current library, so the tags table exists before rows are added to
    // it.
    ASSERT_EQ(run_driver({call("get_startup_mode")}, home.env()).exit_code, 0);
    auto db = home.data_dir() / "farrowlune.db";
    leave_rows_in_the_log(db, 2000);

    auto r = run_driver({call("get_startup_mode")}, home.env());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.replies()[0], json({{"ok", "Normal"}}));
    // The log may go only once its rows are in the main file, so this is read together with the
    // count of 2000 below.
    EXPECT_FALSE(fs::exists(db.string() + "-wal"));
    auto c = clips::db::Connection::open(db.string(), clips::db::Connection::default_open_flags()).value();
    EXPECT_EQ(c.query_scalar<int64_t>("SELECT count(*) FROM tags").value(), 2000);
    // WAL mode is stored in the file, so reading "delete" on a new connection shows that the file
    // itself was switched back.
    EXPECT_EQ(c.query_scalar<std::string>("PRAGMA journal_mode").value(), "delete");
}

TEST(DatabaseStartup, ResetKeepsADamagedFileWithItsLogAndIndexByteForByte) {
    ScopedHome home;
    ASSERT_EQ(run_driver({call("get_startup_mode")}, home.env()).exit_code, 0);
    auto db = home.data_dir() / "farrowlune.db";
    leave_rows_in_the_log(db, 2000);
    // The disk lost everything after the first page; the log still holds
    // that page, so the damage shows only when the schema's pages are read.
    {
        // Opening for both input and output keeps the existing content; output alone would
        // truncate the file.
        std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
        // 4096 is taken as the page size, so page one is kept and everything after it is
        // overwritten. The file's length does not change.
        f.seekp(4096);
        std::string junk(fs::file_size(db) - 4096, '\xA5');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    // The empty entry stands for the database file itself, so one loop covers all three files.
    const std::vector<std::string> names = {"", "-wal", "-shm"};
    std::map<std::string, std::string> sha;
    for (const auto& n : names) sha[n] = file_sha(db.string() + n);

    auto degraded = run_driver({call("get_startup_mode")}, home.env());
    ASSERT_EQ(degraded.exit_code, 0) << degraded.err;
    auto mode = degraded.replies()[0]["ok"];
    ASSERT_TRUE(mode.contains("Degraded")) << mode;
    EXPECT_EQ(mode["Degraded"]["canResetDatabase"], true) << mode;
    // Opening a WAL database in the usual way can change the index and fold the log into the file
    // on close. The failed start must do neither, or the evidence would be altered before the user
    // decides.
    for (const auto& n : names) EXPECT_EQ(file_sha(db.string() + n), sha[n]) << "farrowlune.db" << n;

    auto reset = run_driver({call("reset_database")}, home.env());
    ASSERT_EQ(reset.exit_code, 0) << reset.err;
    EXPECT_EQ(reset.replies(), std::vector<json>{json({{"ok", nullptr}})});
    std::string suffix;
    for (const auto& e : fs::directory_iterator(home.data_dir())) {
        std::string f = e.path().filename().string();
        // Cuts the main name off, so farrowlune.db.corrupt-X gives .corrupt-X. The quarantined log
        // does not match this prefix, because its -wal comes before the suffix.
        if (f.rfind("farrowlune.db.corrupt-", 0) == 0) suffix = f.substr(std::string("farrowlune.db").size());
    }
    ASSERT_FALSE(suffix.empty());
    for (const auto& n : names) {
        EXPECT_FALSE(fs::exists(db.string() + n)) << n;
        // All three files must carry the same suffix, so that the set can be recognised and put
        // back together.
        EXPECT_EQ(file_sha(db.string() + n + suffix), sha[n]) << "farrowlune.db" << n << suffix;
    }
}

}  // namespace
