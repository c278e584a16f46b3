#pragma once
// The SQLite connection of the library database and its statements, under
// small move-only RAII owners. Every failure is a util::Result whose text is
// SQLite's own message (sqlite3_errmsg): the retrying wrapper and the
// start-up classification key on it, and the connection keeps the result
// code of its last failure for the latter. A Connection is not thread-safe;
// ClipsState serialises it behind its RecoverableMutex.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace clips::db {

class Connection;

// One prepared statement. Bind indexes count from 1, column indexes from 0.
// It refers to its connection: finish with it before the connection is moved
// or closed.
class Statement {
public:
    Statement() = default;
    Statement(Statement&& o) noexcept;
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    util::Status bind(int index, int64_t value);
    // An unsigned value above INT64_MAX has no SQLite integer: refused, never
    // wrapped to a negative one.
    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, int64_t>, int> = 0>
    util::Status bind(int index, I value) {
        if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(int64_t)) {
            if (value > static_cast<uint64_t>(INT64_MAX)) return unsigned_out_of_range(index, value);
        }
        return bind(index, static_cast<int64_t>(value));
    }
    util::Status bind(int index, double value);
    util::Status bind(int index, std::string_view value);
    util::Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    util::Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    util::Status bind(int index, std::nullptr_t);
    util::Status bind_blob(int index, const void* data, size_t size);
    util::Status bind_blob(int index, const std::vector<uint8_t>& bytes) { return bind_blob(index, bytes.data(), bytes.size()); }
    template <class T>
    util::Status bind(int index, const std::optional<T>& value) {
        if (!value) return bind(index, nullptr);
        return bind(index, *value);
    }
    // Binds the arguments to parameters 1, 2, ... in order.
    template <class... A>
    util::Status bind_all(const A&... args) {
        [[maybe_unused]] int i = 0;
        util::Status s;
        ((s.ok() ? (void)(s = bind(++i, args)) : (void)0), ...);
        return s;
    }

    // One step: true when a row is ready, false when the statement is done.
    util::Result<bool> step();
    // Steps until done (a statement that yields rows has them skipped).
    util::Status run();
    // Makes the statement ready to run again; bindings are kept.
    util::Status reset();
    util::Status clear_bindings();

    int column_count() const;
    // Index of the result column with this name, or -1.
    int column_index(std::string_view name) const;
    std::string column_name(int col) const;
    bool column_is_null(int col) const;
    int64_t column_int64(int col) const;
    double column_double(int col) const;
    std::string column_text(int col) const;  // NULL reads as empty text
    std::vector<uint8_t> column_blob(int col) const;
    // The blob's bytes without a copy, valid until the next step, reset or
    // column read of this statement.
    std::string_view column_blob_view(int col) const;
    std::optional<int64_t> column_opt_int64(int col) const;
    std::optional<double> column_opt_double(int col) const;
    std::optional<std::string> column_opt_text(int col) const;
    // The column read as T (int64_t, int, bool, double, std::string, a
    // std::optional of one of them, or std::vector<uint8_t>).
    template <class T>
    T column(int col) const;

    sqlite3_stmt* raw() const { return m_stmt; }

private:
    friend class Connection;
    Statement(Connection* conn, sqlite3_stmt* stmt, bool cached = false)
        : m_conn(conn), m_stmt(stmt), m_cached(cached) {}
    // Finalises the statement, or hands a cached one back to its connection.
    void release();
    util::Status check_bind(int rc);
    static util::Status unsigned_out_of_range(int index, uint64_t value);
    Connection* m_conn = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
    bool m_cached = false;
};

// The SQLite result code of a failure (the extended code; `& 0xff` is the
// primary one) with its message.
struct DbError {
    int code = 0;
    std::string message;
    int primary() const { return code & 0xff; }
};

class Connection {
public:
    // The library database's open mode: read-write, create when missing,
    // URI names, no per-connection mutex (the RecoverableMutex serialises).
    static int default_open_flags();
    // Opens `path` (a file path or a "file:" URI). On failure the error
    // carries SQLite's message; `error_out`, when given, receives the code.
    static util::Result<Connection> open(const std::string& path, int flags, DbError* error_out = nullptr);
    // An in-memory database, for tools and tests.
    static util::Result<Connection> open_in_memory();

    Connection() = default;
    Connection(Connection&& o) noexcept;
    Connection& operator=(Connection&& o) noexcept;  // closes the connection it replaces
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    bool is_open() const { return m_db != nullptr; }
    // Closes now (also done by the destructor). Open statements must be gone.
    void close();

    util::Result<Statement> prepare(std::string_view sql);
    // The same, from the connection's small cache of prepared statements
    // when the text was prepared before (for statements run again and again
    // with new values, such as the pages of a list). The statement goes back
    // to the cache, reset and without bindings, when it is destroyed; while
    // in use it is out of the cache, so the same text can be in use twice.
    util::Result<Statement> prepare_cached(std::string_view sql);
    // Runs a script of statements without parameters (sqlite3_exec).
    util::Status execute_batch(std::string_view sql);
    // Runs one statement with the arguments bound in order, skipping any rows;
    // returns the number of rows it changed.
    template <class... A>
    util::Result<int64_t> execute(std::string_view sql, const A&... args) {
        TRY_ASSIGN(Statement st, prepare(sql));
        TRY_STATUS(st.bind_all(args...));
        TRY_STATUS(st.run());
        return changes();
    }
    // The first column of the first row read as T; no row is an error
    // ("Query returned no rows").
    template <class T, class... A>
    util::Result<T> query_scalar(std::string_view sql, const A&... args) {
        TRY_ASSIGN(Statement st, prepare(sql));
        TRY_STATUS(st.bind_all(args...));
        TRY_ASSIGN(bool row, st.step());
        if (!row) return util::err(no_rows_text());
        return st.template column<T>(0);
    }
    // The first row mapped by `map(const Statement&)`, or nothing.
    template <class F, class... A>
    auto query_row(std::string_view sql, F&& map, const A&... args)
        -> util::Result<std::optional<std::invoke_result_t<F&, const Statement&>>> {
        using T = std::invoke_result_t<F&, const Statement&>;
        TRY_ASSIGN(Statement st, prepare(sql));
        TRY_STATUS(st.bind_all(args...));
        TRY_ASSIGN(bool row, st.step());
        if (!row) return std::optional<T>();
        return std::optional<T>(map(std::as_const(st)));
    }
    // Every row mapped by `map(const Statement&)`.
    template <class F, class... A>
    auto query_all(std::string_view sql, F&& map, const A&... args)
        -> util::Result<std::vector<std::invoke_result_t<F&, const Statement&>>> {
        using T = std::invoke_result_t<F&, const Statement&>;
        TRY_ASSIGN(Statement st, prepare(sql));
        TRY_STATUS(st.bind_all(args...));
        std::vector<T> out;
        for (;;) {
            TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            out.push_back(map(std::as_const(st)));
        }
        return out;
    }

    int64_t last_insert_rowid() const;
    int64_t changes() const;
    // False while a transaction is open (sqlite3_get_autocommit() == 0).
    bool autocommit() const;
    util::Status set_busy_timeout_ms(int ms);

    // The code and message of the last failure a call of this wrapper saw.
    const DbError& last_error() const { return m_last_error; }
    // Records the connection's current error and returns it as an error value.
    util::Error fail_from_rc(int rc);
    // The text for a query that had to return a row but returned none.
    static const char* no_rows_text() { return "Query returned no rows"; }

    sqlite3* raw() const { return m_db; }

private:
    friend class Statement;
    static constexpr size_t kCachedStatements = 16;
    explicit Connection(sqlite3* db) : m_db(db) {}
    void cache_statement(sqlite3_stmt* stmt);
    void finalize_cached();
    sqlite3* m_db = nullptr;
    DbError m_last_error;
    std::vector<sqlite3_stmt*> m_cached;  // most recently used first
};

// A transaction that rolls back unless committed. On a connection outside a
// transaction it is "BEGIN DEFERRED" ... "COMMIT"; inside one (for example in
// an operation of run_db_op_retry, which wraps each attempt in a savepoint)
// it nests as a named savepoint, so callers need not know which they got.
class Transaction {
public:
    static util::Result<Transaction> begin(Connection& conn);
    Transaction(Transaction&& o) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    util::Status commit();
    // Undoes everything since begin; safe to call more than once.
    util::Status rollback();

private:
    Transaction(Connection* conn, std::string savepoint) : m_conn(conn), m_savepoint(std::move(savepoint)) {}
    Connection* m_conn;
    std::string m_savepoint;  // empty: a top-level transaction
    bool m_done = false;
};

// A named savepoint that rolls back to its start (and is released) unless
// released first. Outside a transaction it opens one (deferred).
class Savepoint {
public:
    static util::Result<Savepoint> begin(Connection& conn, std::string_view name);
    Savepoint(Savepoint&& o) noexcept;
    Savepoint& operator=(Savepoint&&) = delete;
    Savepoint(const Savepoint&) = delete;
    ~Savepoint();

    util::Status release();
    util::Status rollback();

private:
    Savepoint(Connection* conn, std::string name) : m_conn(conn), m_name(std::move(name)) {}
    Connection* m_conn;
    std::string m_name;
    bool m_done = false;
};

template <class T>
T Statement::column(int col) const {
    if constexpr (std::is_same_v<T, int64_t>) return column_int64(col);
    else if constexpr (std::is_same_v<T, int>) return static_cast<int>(column_int64(col));
    else if constexpr (std::is_same_v<T, uint32_t>) return static_cast<uint32_t>(column_int64(col));
    else if constexpr (std::is_same_v<T, bool>) return column_int64(col) != 0;
    else if constexpr (std::is_same_v<T, double>) return column_double(col);
    else if constexpr (std::is_same_v<T, std::string>) return column_text(col);
    else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) return column_blob(col);
    else if constexpr (std::is_same_v<T, std::optional<int64_t>>) return column_opt_int64(col);
    else if constexpr (std::is_same_v<T, std::optional<double>>) return column_opt_double(col);
    else if constexpr (std::is_same_v<T, std::optional<std::string>>) return column_opt_text(col);
    else if constexpr (std::is_same_v<T, std::optional<bool>>) {
        auto v = column_opt_int64(col);
        return v ? std::optional<bool>(*v != 0) : std::nullopt;
    } else static_assert(sizeof(T) == 0, "unsupported column type");
}

}  // namespace clips::db
