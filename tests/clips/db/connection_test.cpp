// The SQLite wrapper: values round-trip through bind and column, failures
// carry SQLite's own text and code, and the transaction guards undo exactly
// what they should.

#include "clips/db/connection.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace {

using clips::db::Connection;
using clips::db::Savepoint;
using clips::db::Statement;
using clips::db::Transaction;

Connection memory_db() {
    auto c = Connection::open_in_memory();
    EXPECT_TRUE(c.ok());
    auto conn = std::move(c).value();
    EXPECT_TRUE(conn.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, b BLOB)").ok());
    return conn;
}

int64_t count(Connection& c) { return c.query_scalar<int64_t>("SELECT count(*) FROM t").value(); }

TEST(Connection, ValuesRoundTrip) {
    auto c = memory_db();
    std::optional<std::string> none;
    std::vector<uint8_t> bytes = {0, 1, 0xff};
    auto st = c.prepare("INSERT INTO t (id, i, r, s, b) VALUES (?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_all(int64_t{1}, uint32_t{4000000000u}, 2.5, std::string("h\xc3\xa9"), nullptr).ok());
    ASSERT_TRUE(st->bind_blob(5, bytes).ok());
    ASSERT_TRUE(st->run().ok());
    ASSERT_TRUE(st->reset().ok());
    ASSERT_TRUE(st->bind_all(2, true, 0.0, std::string_view(""), none).ok());
    ASSERT_TRUE(st->run().ok());
    EXPECT_EQ(c.last_insert_rowid(), 2);
    EXPECT_EQ(c.changes(), 1);

    struct Row {
        int64_t i;
        double r;
        std::optional<std::string> s;
        std::vector<uint8_t> b;
        bool b_null;
    };
    auto rows = c.query_all("SELECT i, r, s, b FROM t ORDER BY id", [](const Statement& s) {
        return Row{s.column<int64_t>(0), s.column<double>(1), s.column<std::optional<std::string>>(2),
                   s.column_blob(3), s.column_is_null(3)};
    });
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].i, 4000000000);
    EXPECT_EQ((*rows)[0].r, 2.5);
    EXPECT_EQ((*rows)[0].s, std::optional<std::string>("h\xc3\xa9"));
    EXPECT_EQ((*rows)[0].b, bytes);
    EXPECT_EQ((*rows)[1].i, 1);
    EXPECT_EQ((*rows)[1].s, std::optional<std::string>(""));  // empty text, not NULL
    EXPECT_TRUE((*rows)[1].b_null);

    auto missing = c.query_row("SELECT i FROM t WHERE id = ?1", [](const Statement& s) { return s.column_int64(0); },
                               99);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
    auto none_scalar = c.query_scalar<int64_t>("SELECT i FROM t WHERE id = 99");
    ASSERT_FALSE(none_scalar.ok());
    EXPECT_EQ(none_scalar.error(), "Query returned no rows");
}

// SQLite integers are signed 64-bit: a larger unsigned value is refused,
// never stored as a negative one.
TEST(Connection, UnsignedValuesAboveInt64MaxAreRefused) {
    auto c = memory_db();
    constexpr uint64_t max = static_cast<uint64_t>(INT64_MAX);
    struct Case {
        uint64_t value;
        bool ok;
    } cases[] = {{0, true}, {max, true}, {max + 1, false}, {UINT64_MAX, false}};
    int64_t id = 0;
    for (const auto& k : cases) {
        auto r = c.execute("INSERT INTO t (id, i) VALUES (?1, ?2)", ++id, k.value);
        EXPECT_EQ(r.ok(), k.ok) << k.value;
        if (!k.ok) {
            EXPECT_EQ(r.error(), "integer " + std::to_string(k.value) +
                                     " of parameter 2 is out of range for an SQLite integer (at most 9223372036854775807)");
        }
    }
    // Every unsigned type as wide as int64_t goes the same way.
    auto st = c.prepare("SELECT ?1");
    ASSERT_TRUE(st.ok());
    EXPECT_FALSE(st->bind(1, static_cast<size_t>(max + 1)).ok());
    EXPECT_FALSE(st->bind(1, static_cast<unsigned long long>(max + 1)).ok());
    EXPECT_TRUE(st->bind(1, uint32_t{4000000000u}).ok());
    auto stored = c.query_all("SELECT i FROM t ORDER BY id", [](const Statement& s) { return s.column_int64(0); });
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(*stored, (std::vector<int64_t>{0, INT64_MAX}));
}

TEST(Connection, FailuresCarrySqliteTextAndCode) {
    auto c = memory_db();
    struct Case {
        const char* sql;
        const char* text;
        int primary;
    } cases[] = {
        {"SELECT * FROM nowhere", "no such table: nowhere", SQLITE_ERROR},
        {"INSERT INTO t (id) VALUES (1); INSERT INTO t (id) VALUES (1)", "UNIQUE constraint failed: t.id",
         SQLITE_CONSTRAINT},
        {"SELEC 1", "near \"SELEC\": syntax error", SQLITE_ERROR},
    };
    for (const auto& k : cases) {
        auto r = c.execute_batch(k.sql);
        ASSERT_FALSE(r.ok()) << k.sql;
        EXPECT_EQ(r.error(), k.text);
        EXPECT_EQ(c.last_error().primary(), k.primary) << k.sql;
    }
    auto prepared = c.execute("INSERT INTO t (id) VALUES (?1)", 1);
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error(), "UNIQUE constraint failed: t.id");
    EXPECT_EQ(c.last_error().code, SQLITE_CONSTRAINT_PRIMARYKEY);

    auto bad = Connection::open("/nonexistent-dir/x.db", Connection::default_open_flags());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "unable to open database file");
    auto nul = Connection::open(std::string("a\0b", 3), Connection::default_open_flags());
    EXPECT_FALSE(nul.ok());
}

// A cached statement comes back reset and unbound, serves its text again,
// is not handed out twice at once, and the cache keeps the recent texts
// only.
TEST(Connection, CachedStatementsComeBackClean) {
    auto c = memory_db();
    ASSERT_TRUE(c.execute_batch("INSERT INTO t (i) VALUES (1), (2), (3)").ok());
    const std::string sql = "SELECT i FROM t WHERE i >= ?1 ORDER BY i";
    sqlite3_stmt* first = nullptr;
    {
        auto st = c.prepare_cached(sql);
        ASSERT_TRUE(st.ok());
        first = st->raw();
        ASSERT_TRUE(st->bind(1, int64_t{2}).ok());
        ASSERT_TRUE(st->step().value());  // left half-read
        EXPECT_EQ(st->column_int64(0), 2);
        // The same text while the first is in use is a statement of its own.
        auto twin = c.prepare_cached(sql);
        ASSERT_TRUE(twin.ok());
        EXPECT_NE(twin->raw(), first);
    }
    auto again = c.prepare_cached(sql);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->raw(), first);
    // No binding survives: ?1 is NULL, so nothing is >= it.
    EXPECT_FALSE(again->step().value());
    ASSERT_TRUE(again->reset().ok());
    ASSERT_TRUE(again->bind(1, int64_t{1}).ok());
    int rows = 0;
    while (again->step().value()) ++rows;
    EXPECT_EQ(rows, 3);
    // The read is over once the statement is back: the table can be changed
    // and the next use sees the change.
    again = Statement();
    ASSERT_TRUE(c.execute_batch("DELETE FROM t WHERE i = 3").ok());
    for (int k = 0; k < 20; ++k) ASSERT_TRUE(c.prepare_cached("SELECT " + std::to_string(k)).ok());
    auto evicted = c.prepare_cached(sql);
    ASSERT_TRUE(evicted.ok());
    ASSERT_TRUE(evicted->bind(1, int64_t{1}).ok());
    rows = 0;
    while (evicted->step().value()) ++rows;
    EXPECT_EQ(rows, 2);
    // A failed prepare caches nothing and reports as prepare does.
    auto bad = c.prepare_cached("SELEC 1");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "near \"SELEC\": syntax error");
}

// A cached statement still in use when its connection is reopened goes
// with the old handle: the new connection's cache prepares its own.
TEST(Connection, CachedStatementOfAReplacedHandleIsNotCached) {
    auto c = memory_db();
    const std::string sql = "SELECT count(*) FROM t";
    sqlite3* old_handle = c.raw();
    {
        auto st = c.prepare_cached(sql);
        ASSERT_TRUE(st.ok());
        c = memory_db();
    }
    auto st = c.prepare_cached(sql);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(sqlite3_db_handle(st->raw()), c.raw());
    EXPECT_NE(c.raw(), old_handle);
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->column_int64(0), 0);
}

TEST(Transactions, GuardsCommitRollBackAndNest) {
    auto c = memory_db();
    {
        auto tx = Transaction::begin(c);
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(c.execute("INSERT INTO t (id) VALUES (1)").ok());
        EXPECT_FALSE(c.autocommit());
    }  // dropped without commit
    EXPECT_TRUE(c.autocommit());
    EXPECT_EQ(count(c), 0);

    {
        auto outer = Transaction::begin(c);
        ASSERT_TRUE(outer.ok());
        ASSERT_TRUE(c.execute("INSERT INTO t (id) VALUES (1)").ok());
        {
            auto inner = Transaction::begin(c);  // nests as a savepoint
            ASSERT_TRUE(inner.ok());
            ASSERT_TRUE(c.execute("INSERT INTO t (id) VALUES (2)").ok());
        }
        EXPECT_FALSE(c.autocommit());
        {
            auto inner = Transaction::begin(c);
            ASSERT_TRUE(c.execute("INSERT INTO t (id) VALUES (3)").ok());
            ASSERT_TRUE(inner->commit().ok());
        }
        ASSERT_TRUE(outer->commit().ok());
        EXPECT_FALSE(outer->commit().ok());
    }
    EXPECT_EQ(c.query_all("SELECT id FROM t ORDER BY id", [](const Statement& s) { return s.column_int64(0); }).value(),
              (std::vector<int64_t>{1, 3}));

    {
        auto sp = Savepoint::begin(c, "work \"quoted\"");
        ASSERT_TRUE(sp.ok());
        ASSERT_TRUE(c.execute("DELETE FROM t").ok());
        ASSERT_TRUE(sp->rollback().ok());
        ASSERT_TRUE(sp->rollback().ok());  // a second time does nothing
    }
    EXPECT_TRUE(c.autocommit());
    EXPECT_EQ(count(c), 2);
    {
        auto sp = Savepoint::begin(c, "keep");
        ASSERT_TRUE(c.execute("DELETE FROM t WHERE id = 1").ok());
        ASSERT_TRUE(sp->release().ok());
    }
    EXPECT_EQ(count(c), 1);
}

TEST(Transactions, RollbackAfterTheEngineEndedTheTransactionIsHarmless) {
    auto c = memory_db();
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(c.execute_batch("INSERT INTO t (id) VALUES (1); ROLLBACK").ok());
    EXPECT_TRUE(tx->rollback().ok());
    EXPECT_TRUE(c.autocommit());
}

}  // namespace
