// run_db_op_retry over a file whose reads fail on demand: one disk I/O error
// is cured by a reopen, two give the path hint; other errors pass unchanged;
// a failed attempt leaves nothing behind; nesting and exceptions are safe.
// Also the reopen's own refusals and the lock's clean-up of an abandoned
// transaction.

#include "clips/db/retry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "clips/db/fault_vfs.h"
#include "clips/db/log_capture.h"
#include "clips/db/recovery.h"
#include "support/test_env.h"

namespace {

using clips::db::ClipsState;
using clips::db::Connection;
using clips::db::run_db_op_retry;
using db_test::FaultVfs;
using db_test::LogCapture;
using testing_support::TempDir;
namespace fs = std::filesystem;

// Matched as a substring of captured log lines, because the real line goes on with the operation,
// the path and the error.
const char* const kWarning = "SQLite disk I/O error. Reopening DB and retrying once.";
// The tail of the text given when the retry fails as well. Its last parenthesis closes the one
// opened before db_path=, so a test has to build the whole message as prefix, path and this.
const char* const kHint = "; check disk space/permissions and avoid network/iCloud-synced volumes for the DB)";

// The table is built through the ordinary VFS and then opened again by a URI that names the fault
// VFS, so armed failures hit the operations under test and not the preparation. The state keeps
// that URI as its path, which is why the expected messages show the URI and not the plain file
// name.
class RetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.path() / "lib.db";
        {
            // The enclosing block closes this connection before the one under test opens.
            // page_size has to come before the first CREATE TABLE, since SQLite fixes the page
            // size when it creates the file. The version must be 13, or the reopen would refuse
            // the file.
            auto c = Connection::open(path.string(), Connection::default_open_flags()).value();
            ASSERT_TRUE(c.execute_batch("PRAGMA page_size = 4096; CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
                                        "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c');"
                                        "PRAGMA user_version = 13;")
                            .ok());
        }
        // The failure counter belongs to one shared instance, so it is cleared here and again in
        // TearDown; a count left armed would otherwise fail reads in the next test.
        FaultVfs::instance().fail_next_data_reads(0);
        uri = "file:" + path.string() + "?vfs=" + FaultVfs::name();
        auto c = Connection::open(uri, Connection::default_open_flags());
        ASSERT_TRUE(c.ok()) << c.error();
        ASSERT_TRUE(clips::db::configure_sqlite_connection(*c, uri).ok());
        state = ClipsState::from_connection(std::move(c).value(), uri);
    }
    void TearDown() override { FaultVfs::instance().fail_next_data_reads(0); }

    // The lock is released before the pointer is returned, so it serves for comparing identities
    // and not for running SQL.
    sqlite3* raw() { return state.db->lock()->raw(); }
    // Counts through the wrapper itself, so each check also shows that a later operation still
    // works. It must not be called inside another operation, where it would be refused as nested,
    // nor while failures are armed, since it could use them up.
    int64_t rows() {
        return run_db_op_retry(state, "count_rows",
                               [](Connection& c) { return c.query_scalar<int64_t>("SELECT count(*) FROM t"); })
            .value();
    }

    TempDir dir;
    fs::path path;
    std::string uri;
    ClipsState state;
};

TEST_F(RetryTest, OneDiskIoErrorIsCuredByAReopen) {
    // Comparing addresses works because the old connection is still held while the new one is
    // opened, so the two cannot share an address.
    sqlite3* before = raw();
    FaultVfs::instance().fail_next_data_reads(1);
    LogCapture logs;
    int attempts = 0;
    auto r = run_db_op_retry(state, "count_rows", [&](Connection& c) {
        ++attempts;
        return c.query_scalar<int64_t>("SELECT count(*) FROM t");
    });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, 3);
    EXPECT_EQ(attempts, 2);
    EXPECT_NE(raw(), before);  // the second attempt ran on the new connection
    auto warnings = logs.matching(kWarning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(" WARN farrowlune::clips::db: "), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("op=\"count_rows\" db_path=" + uri + " error=\"disk I/O error\""), std::string::npos)
        << warnings[0];
    EXPECT_EQ(rows(), 3);  // and later operations too
}

TEST_F(RetryTest, TwoDiskIoErrorsGiveTheSecondTextWithThePathHint) {
    // The first failure ends attempt one and the second has to reach attempt two. The reopen in
    // between must therefore not use it up, or the retry would succeed.
    FaultVfs::instance().fail_next_data_reads(2);
    LogCapture logs;
    int attempts = 0;
    auto r = run_db_op_retry(state, "count_rows", [&](Connection& c) {
        ++attempts;
        return c.query_scalar<int64_t>("SELECT count(*) FROM t");
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "disk I/O error (db_path=" + uri + kHint);
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(logs.count(kWarning), 1u);
    // Nothing may stay armed, otherwise the count on the next line would fail for a reason of its
    // own.
    EXPECT_EQ(FaultVfs::instance().pending_failures(), 0);
    EXPECT_EQ(rows(), 3);
}

// The errors are made up and the connection is not touched, so this checks the classification by
// text alone. The phrase counts in any letter case and at any position, as the last two cases
// show.
TEST_F(RetryTest, OnlyDiskIoErrorsAreRetriedAndTextsPassUnchanged) {
    struct Case {
        const char* first_error;
        bool retried;
    } cases[] = {
        {"UNIQUE constraint failed: t.id", false},
        {"database or disk is full", false},
        {"Disk I/O Error while writing page 7", true},
        {"wrapped: DISK I/O ERROR", true},
    };
    for (const auto& k : cases) {
        LogCapture logs;
        int attempts = 0;
        auto r = run_db_op_retry(state, "flaky", [&](Connection&) -> util::Result<std::string> {
            // Attempt two would succeed, so a wrong retry of the UNIQUE error shows up as the
            // value "second" in place of the error.
            if (++attempts == 1) return util::err(k.first_error);
            return std::string("second");
        });
        EXPECT_EQ(attempts, k.retried ? 2 : 1) << k.first_error;
        EXPECT_EQ(logs.count(kWarning), k.retried ? 1u : 0u) << k.first_error;
        if (k.retried) {
            ASSERT_TRUE(r.ok()) << k.first_error;
            EXPECT_EQ(*r, "second");
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), k.first_error);
        }
    }
}

TEST_F(RetryTest, AFailedAttemptLeavesNothingBehind) {
    // The first attempt writes, then fails: the retry must not apply the
    // write a second time, nor a failure leave half of it.
    int attempts = 0;
    // The insert of attempt one must be rolled back before attempt two repeats it: 3 + 1 = 4 rows,
    // where a surviving first insert would give 5.
    auto r = run_db_op_retry(state, "insert_twice_safe", [&](Connection& c) -> util::Status {
        TRY_STATUS(c.execute("INSERT INTO t (v) VALUES ('new')"));
        if (++attempts == 1) return util::err("disk I/O error");
        return {};
    });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(rows(), 4);

    // An error that is not retried has to undo its work too, so row 1 is still there for the
    // nested case below to delete (4 - 1 = 3).
    auto failed = run_db_op_retry(state, "half_done", [](Connection& c) -> util::Status {
        TRY_STATUS(c.execute("DELETE FROM t WHERE id = 1"));
        return util::err("FOREIGN KEY constraint failed");
    });
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(rows(), 4);

    // A nested transaction inside the operation commits with it.
    auto nested = run_db_op_retry(state, "nested_tx", [](Connection& c) -> util::Status {
        // SQLite rejects a second BEGIN while a transaction is open, so begin() has to cope with
        // the one the wrapper already holds.
        TRY_ASSIGN(auto tx, clips::db::Transaction::begin(c));
        TRY_STATUS(c.execute("DELETE FROM t WHERE id = 1"));
        return tx.commit();
    });
    EXPECT_TRUE(nested.ok()) << nested.error();
    EXPECT_EQ(rows(), 3);
    // Autocommit being on again means that neither the inner nor the outer transaction was left
    // open.
    EXPECT_TRUE(state.db->lock()->autocommit());
}

TEST_F(RetryTest, NestedCallIsRefusedAndTheOuterGoesOn) {
    bool inner_ran = false;
    auto r = run_db_op_retry(state, "outer", [&](Connection& c) -> util::Result<std::string> {
        EXPECT_TRUE(clips::db::in_run_db_op_retry());
        auto inner = run_db_op_retry(state, "inner", [&](Connection&) -> util::Result<int64_t> {
            inner_ran = true;
            return int64_t{1};
        });
        if (inner.ok()) return std::string("inner ran");
        // Writing after the refusal shows that the outer transaction is still usable; the fourth
        // row counted below proves that it was also committed.
        TRY_STATUS(c.execute("INSERT INTO t (v) VALUES ('outer')"));
        // The refusal's text is returned as a success value, so the outer operation commits and
        // the test can still read the message.
        return inner.error();
    });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "run_db_op_retry is not re-entrant (op=inner)");
    EXPECT_FALSE(inner_ran);
    EXPECT_FALSE(clips::db::in_run_db_op_retry());
    EXPECT_EQ(rows(), 4);
}

TEST_F(RetryTest, AnExceptionPassesThroughAndTheNextCallWorks) {
    EXPECT_THROW((void)run_db_op_retry(state, "throws",
                                       [](Connection& c) -> util::Status {
                                           (void)c.execute("DELETE FROM t");
                                           throw std::runtime_error("boom");
                                       }),
                 std::runtime_error);
    EXPECT_FALSE(clips::db::in_run_db_op_retry());
    // Checked before rows(), which has to work although the lock is marked poisoned.
    EXPECT_TRUE(state.db->lock().poisoned());
    EXPECT_EQ(rows(), 3);  // the delete was undone
}

TEST_F(RetryTest, LockRollsBackATransactionAnEarlierHolderLeftOpen) {
    {
        auto g = state.db->lock();
        ASSERT_TRUE(g->execute_batch("BEGIN; INSERT INTO t (v) VALUES ('half')").ok());
    }  // a holder that gave up without rolling back
    LogCapture logs;
    // A connection sees its own uncommitted rows, so without the rollback this would count 4.
    EXPECT_EQ(rows(), 3);
    EXPECT_EQ(logs.count("Rolled back a transaction an earlier database operation left open"), 1u);
    EXPECT_EQ(rows(), 3);
    // The count covers both calls: the second one found nothing to roll back and logged nothing
    // more.
    EXPECT_EQ(logs.count("Rolled back a transaction"), 1u);
}

// Calls overlap on four threads without being refused, so the re-entrancy mark must not be shared
// between threads. The total of 3 + 4 * 150 = 603 shows that no insert was lost or applied twice.
TEST_F(RetryTest, OperationsOnManyThreadsSurviveReopensInBetween) {
    constexpr int kThreads = 4, kEach = 150;
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference and outlives the joins.
        writers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto r = run_db_op_retry(state, "insert", [&](Connection& c) -> util::Status {
                    TRY_STATUS(c.execute("INSERT INTO t (v) VALUES (?1)", "w" + std::to_string(t)));
                    return {};
                });
                if (!r.ok()) ++failures;
            }
        });
    }
    std::thread reopener([&] {
        while (writing.load()) {
            if (!clips::db::reopen_db_connection_in_place(state).ok()) ++failures;
        }
    });
    // The order matters: the reopener loops until the flag is cleared, so joining it first would
    // hang, and clearing the flag earlier would end the reopens while writers still run.
    for (auto& w : writers) w.join();
    writing.store(false);
    reopener.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(rows(), 3 + kThreads * kEach);
}

// The cases share one file and run in order, so the version is changed before the file is removed.
TEST_F(RetryTest, ReopenRefusesAMissingFileOrAnotherSchemaVersion) {
    sqlite3* before = raw();
    struct Case {
        const char* name;
        void (*prepare)(const fs::path&);
        const char* error;
    } cases[] = {
        {"other_version",
         [](const fs::path& p) {
             // Uses the plain path, so the change is made by a separate connection outside the
             // fault VFS.
             auto c = Connection::open(p.string(), Connection::default_open_flags()).value();
             ASSERT_TRUE(c.execute_batch("PRAGMA user_version = 12").ok());
         },
         "Reopened database has schema version 12, expected 13; keeping the previous connection"},
        {"missing_file", [](const fs::path& p) { fs::remove(p); }, "unable to open database file"},
    };
    for (const auto& k : cases) {
        k.prepare(path);
        auto s = clips::db::reopen_db_connection_in_place(state);
        ASSERT_FALSE(s.ok()) << k.name;
        EXPECT_EQ(s.error(), k.error) << k.name;
        EXPECT_EQ(raw(), before) << k.name;
        EXPECT_EQ(rows(), 3) << k.name;  // the old connection still works
    }
    // SetUp creates its file with the default flags, so a reopen that used them in the same way
    // would leave an empty database here.
    EXPECT_FALSE(fs::exists(path));  // no fresh empty file was created

    // And through the wrapper: the reopen's text is the result.
    FaultVfs::instance().fail_next_data_reads(0);
    int attempts = 0;
    // The made-up error starts the retry path, but the reopen fails on the removed file. The
    // operation is not run again, and the caller gets the reopen's error in place of the disk
    // error.
    auto r = run_db_op_retry(state, "after_loss", [&](Connection&) -> util::Status {
        ++attempts;
        return util::err("disk I/O error");
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "unable to open database file");
    EXPECT_EQ(attempts, 1);
}

}  // namespace
