/*
 * Wraps SQLite's C handles in move-only owners, so statements are finalised and unfinished
 * transactions rolled back when their objects go out of scope. Failures reported by SQLite on an
 * open connection pass through one function, which keeps code and text on the connection and hands
 * the caller the text. A statement points back to its connection for that and for returning itself
 * to the cache, so the connection must stay in place while statements are in use. Transactions and
 * savepoints are plain SQL sent over the same connection, and they nest by name.
 */
#include "clips/db/connection.h"

#include <atomic>
#include <cstring>

#include <sqlite3.h>

namespace clips::db {
namespace {

// Shared by the whole process, so two nested transactions never get the same generated savepoint
// name; the first is farrowlune_tx_1.
std::atomic<uint64_t> g_savepoint_counter{0};

// Doubles each inner quote, as SQL requires: a"b becomes "a""b". Without it a quote in a savepoint
// name would end the identifier early.
std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept
    : m_conn(std::exchange(o.m_conn, nullptr)),
      m_stmt(std::exchange(o.m_stmt, nullptr)),
      m_cached(std::exchange(o.m_cached, false)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        // The statement held so far goes back to the cache or is finalised first; overwriting the
        // pointer would leak it.
        release();
        m_conn = std::exchange(o.m_conn, nullptr);
        m_stmt = std::exchange(o.m_stmt, nullptr);
        m_cached = std::exchange(o.m_cached, false);
    }
    return *this;
}

Statement::~Statement() { release(); }

// Does nothing on a moved-from or already released object, because the pointer is nulled as it is
// taken. This lets the destructor and move assignment both call it.
void Statement::release() {
    if (!m_stmt) return;
    sqlite3_stmt* stmt = std::exchange(m_stmt, nullptr);
    // A connection that was reopened meanwhile holds another handle: a
    // statement of the old one is finalised, so that the old handle can close
    // and the cache never hands out a statement of a closed connection.
    if (m_cached && m_conn && m_conn->m_db && sqlite3_db_handle(stmt) == m_conn->m_db) m_conn->cache_statement(stmt);
    else sqlite3_finalize(stmt);
}

util::Status Statement::check_bind(int rc) {
    if (rc == SQLITE_OK) return {};
    return m_conn->fail_from_rc(rc);
}

// SQLite integers are signed 64-bit, so 9223372036854775808 is the smallest unsigned value that
// does not fit.
util::Status Statement::unsigned_out_of_range(int index, uint64_t value) {
    return util::err("integer " + std::to_string(value) + " of parameter " + std::to_string(index) +
                     " is out of range for an SQLite integer (at most 9223372036854775807)");
}

// Parameters count from 1, while the column readers below count from 0. SQLite refuses a bind on a
// statement that has been stepped and not yet reset.
util::Status Statement::bind(int index, int64_t value) { return check_bind(sqlite3_bind_int64(m_stmt, index, value)); }

util::Status Statement::bind(int index, double value) { return check_bind(sqlite3_bind_double(m_stmt, index, value)); }

util::Status Statement::bind(int index, std::string_view value) {
    // A non-null pointer even for empty text, so the value is '' and not NULL.
    const char* data = value.data() ? value.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
    // away before the step. The explicit size means the view needs no terminator.
    return check_bind(sqlite3_bind_text64(m_stmt, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

util::Status Statement::bind(int index, std::nullptr_t) { return check_bind(sqlite3_bind_null(m_stmt, index)); }

util::Status Statement::bind_blob(int index, const void* data, size_t size) {
    // A null data pointer would bind NULL; a zero-length zeroblob stores an empty blob whatever
    // the pointer is.
    if (size == 0) return check_bind(sqlite3_bind_zeroblob(m_stmt, index, 0));
    return check_bind(sqlite3_bind_blob64(m_stmt, index, data, size, SQLITE_TRANSIENT));
}

// True means a row is ready to read, false that the statement has finished. Neither is an error,
// so callers must look at the value as well as at ok().
util::Result<bool> Statement::step() {
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return m_conn->fail_from_rc(rc);
}

// Steps to the end and drops the rows, so a statement that also returns rows still does all its
// work.
util::Status Statement::run() {
    for (;;) {
        TRY_ASSIGN(bool row, step());
        if (!row) return {};
    }
}

// SQLite returns the last step's error again here, so a failure can repeat an earlier one rather
// than mean the reset failed. Bindings survive a reset; clear_bindings drops them.
util::Status Statement::reset() {
    int rc = sqlite3_reset(m_stmt);
    if (rc != SQLITE_OK) return m_conn->fail_from_rc(rc);
    return {};
}

util::Status Statement::clear_bindings() {
    int rc = sqlite3_clear_bindings(m_stmt);
    if (rc != SQLITE_OK) return m_conn->fail_from_rc(rc);
    return {};
}

int Statement::column_count() const { return sqlite3_column_count(m_stmt); }

// Compares case-sensitively and returns the leftmost match when two columns share a name, or -1
// when none matches.
int Statement::column_index(std::string_view name) const {
    int n = sqlite3_column_count(m_stmt);
    for (int i = 0; i < n; ++i) {
        const char* c = sqlite3_column_name(m_stmt, i);
        if (c && name == c) return i;
    }
    return -1;
}

std::string Statement::column_name(int col) const {
    const char* c = sqlite3_column_name(m_stmt, col);
    return c ? c : "";
}

// Ask before reading the value: SQLite leaves the type undefined once a read has converted the
// column. The column_opt_ readers keep that order.
bool Statement::column_is_null(int col) const { return sqlite3_column_type(m_stmt, col) == SQLITE_NULL; }

// NULL reads as 0 here; column_opt_int64 tells the two apart.
int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(m_stmt, col); }

double Statement::column_double(int col) const { return sqlite3_column_double(m_stmt, col); }

std::string Statement::column_text(int col) const {
    const unsigned char* t = sqlite3_column_text(m_stmt, col);
    if (!t) return {};
    // The length is asked for after the text, since fetching the text may convert the value and
    // change its byte count. Using it keeps embedded NUL characters.
    return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(m_stmt, col)));
}

std::vector<uint8_t> Statement::column_blob(int col) const {
    const void* b = sqlite3_column_blob(m_stmt, col);
    int n = sqlite3_column_bytes(m_stmt, col);
    if (!b || n <= 0) return {};
    auto p = static_cast<const uint8_t*>(b);
    return std::vector<uint8_t>(p, p + n);
}

// Points into SQLite's own memory without a copy: the view ends with the next step, reset or
// release of the statement, or a read of the column as another type.
std::string_view Statement::column_blob_view(int col) const {
    const void* b = sqlite3_column_blob(m_stmt, col);
    int n = sqlite3_column_bytes(m_stmt, col);
    if (!b || n <= 0) return {};
    return {static_cast<const char*>(b), static_cast<size_t>(n)};
}

std::optional<int64_t> Statement::column_opt_int64(int col) const {
    if (column_is_null(col)) return std::nullopt;
    return column_int64(col);
}

std::optional<double> Statement::column_opt_double(int col) const {
    if (column_is_null(col)) return std::nullopt;
    return column_double(col);
}

std::optional<std::string> Statement::column_opt_text(int col) const {
    if (column_is_null(col)) return std::nullopt;
    return column_text(col);
}

// ---- Connection ----

int Connection::default_open_flags() {
    // NOMUTEX leaves out SQLite's lock on the connection, so callers must keep to one thread at a
    // time, as ClipsState's mutex does. URI lets the path be a "file:" name.
    return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
}

util::Result<Connection> Connection::open(const std::string& path, int flags, DbError* error_out) {
    // A path with a NUL byte would be cut short by the C API: refuse it as
    // SQLite would refuse a name it cannot open.
    if (path.find('\0') != std::string::npos) {
        DbError e{SQLITE_CANTOPEN, "path contains a NUL character"};
        if (error_out) *error_out = e;
        return util::err(e.message);
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually gives a handle even when the open fails. Its message is copied before the
        // close, which frees that text.
        DbError e{rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
        if (db) sqlite3_close_v2(db);
        if (error_out) *error_out = e;
        return util::err(e.message);
    }
    // Later codes carry detail above the low byte, so compare them after masking:
    // SQLITE_CORRUPT_VTAB is 267, and 267 & 0xff gives 11, SQLITE_CORRUPT.
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

util::Result<Connection> Connection::open_in_memory() {
    return open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
}

Connection::Connection(Connection&& o) noexcept
    : m_db(std::exchange(o.m_db, nullptr)), m_last_error(std::move(o.m_last_error)), m_cached(std::move(o.m_cached)) {
    o.m_cached.clear();
}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        close();
        m_db = std::exchange(o.m_db, nullptr);
        m_last_error = std::move(o.m_last_error);
        m_cached = std::move(o.m_cached);
        o.m_cached.clear();
    }
    return *this;
}

Connection::~Connection() { close(); }

// Cached statements go first, as each one left would keep the old handle, and with it the file,
// open. A second call finds nothing to do.
void Connection::close() {
    finalize_cached();
    // close_v2 defers the real close until stray statements are finalised,
    // and rolls back an open transaction.
    if (m_db) sqlite3_close_v2(std::exchange(m_db, nullptr));
}

void Connection::cache_statement(sqlite3_stmt* stmt) {
    // A reset statement holds no read transaction open; its bindings would
    // keep texts alive for nothing.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // Newest at the front, so the entry dropped from the back when the list is over its limit is
    // the one returned longest ago.
    m_cached.insert(m_cached.begin(), stmt);
    if (m_cached.size() > kCachedStatements) {
        sqlite3_finalize(m_cached.back());
        m_cached.pop_back();
    }
}

void Connection::finalize_cached() {
    for (sqlite3_stmt* stmt : m_cached) sqlite3_finalize(stmt);
    m_cached.clear();
}

// A hit leaves the list while it is lent out, so two users never step the same statement. A second
// request for the same text meanwhile prepares another. The match is on exact text, spaces
// included.
util::Result<Statement> Connection::prepare_cached(std::string_view sql) {
    for (size_t i = 0; i < m_cached.size(); ++i) {
        const char* text = sqlite3_sql(m_cached[i]);
        if (text && std::string_view(text) == sql) {
            sqlite3_stmt* stmt = m_cached[i];
            m_cached.erase(m_cached.begin() + static_cast<std::ptrdiff_t>(i));
            return Statement(this, stmt, true);
        }
    }
    TRY_ASSIGN(Statement st, prepare(sql));
    st.m_cached = true;
    return st;
}

// The returned error has the text alone; a caller that needs the code reads last_error() before
// another failure replaces it. Success does not clear it.
util::Error Connection::fail_from_rc(int rc) {
    m_last_error.code = rc;
    const char* msg = m_db ? sqlite3_errmsg(m_db) : nullptr;
    // errmsg describes the most recent API call; when it has been overwritten
    // by a success ("not an error"), fall back to the code's own text.
    if (!msg || std::strcmp(msg, "not an error") == 0) msg = sqlite3_errstr(rc);
    m_last_error.message = msg;
    return util::err(m_last_error.message);
}

util::Result<Statement> Connection::prepare(std::string_view sql) {
    if (!m_db) {
        m_last_error = DbError{SQLITE_MISUSE, "connection is closed"};
        return util::err(m_last_error.message);
    }
    sqlite3_stmt* stmt = nullptr;
    // Compiles the first statement in the text; with no tail pointer passed, whatever follows it
    // is ignored. Use execute_batch for several.
    int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt) sqlite3_finalize(stmt);
        return fail_from_rc(rc);
    }
    if (!stmt) {
        // Only white space or comments.
        m_last_error = DbError{SQLITE_MISUSE, "empty statement"};
        return util::err(m_last_error.message);
    }
    return Statement(this, stmt);
}

util::Status Connection::execute_batch(std::string_view sql) {
    if (!m_db) {
        m_last_error = DbError{SQLITE_MISUSE, "connection is closed"};
        return util::err(m_last_error.message);
    }
    // sqlite3_exec needs a terminated string, which a view may not be. It stops at the first
    // failing statement, and outside a transaction the earlier ones stay done.
    std::string text(sql);
    int rc = sqlite3_exec(m_db, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail_from_rc(rc);
    return {};
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(m_db); }

int64_t Connection::changes() const { return sqlite3_changes64(m_db); }

// A closed connection counts as having no transaction, so ClipsState::lock and the rollbacks send
// it nothing.
bool Connection::autocommit() const { return !m_db || sqlite3_get_autocommit(m_db) != 0; }

util::Status Connection::set_busy_timeout_ms(int ms) {
    int rc = sqlite3_busy_timeout(m_db, ms);
    if (rc != SQLITE_OK) return fail_from_rc(rc);
    return {};
}

// ---- Transaction ----

util::Result<Transaction> Transaction::begin(Connection& conn) {
    // An empty savepoint name marks the outermost transaction, and commit and rollback choose
    // their SQL by it. DEFERRED takes no file lock until the first read or write.
    if (conn.autocommit()) {
        TRY_STATUS(conn.execute_batch("BEGIN DEFERRED"));
        return Transaction(&conn, "");
    }
    std::string name = "farrowlune_tx_" + std::to_string(++g_savepoint_counter);
    TRY_STATUS(conn.execute_batch("SAVEPOINT " + quote_identifier(name)));
    return Transaction(&conn, std::move(name));
}

Transaction::Transaction(Transaction&& o) noexcept
    : m_conn(o.m_conn), m_savepoint(std::move(o.m_savepoint)), m_done(std::exchange(o.m_done, true)) {}

Transaction::~Transaction() {
    if (!m_done) (void)rollback();
}

// A failed COMMIT, on a busy database for example, leaves m_done false, so the caller can try
// again or let the destructor roll back. A nested commit only merges into the outer transaction,
// which can still undo it.
util::Status Transaction::commit() {
    if (m_done) return util::err("transaction already finished");
    if (m_savepoint.empty()) {
        TRY_STATUS(m_conn->execute_batch("COMMIT"));
    } else {
        TRY_STATUS(m_conn->execute_batch("RELEASE " + quote_identifier(m_savepoint)));
    }
    m_done = true;
    return {};
}

util::Status Transaction::rollback() {
    if (m_done) return {};
    // Set before the SQL runs, so a failed rollback is not repeated by the destructor.
    m_done = true;
    if (m_savepoint.empty()) {
        // The engine may already have rolled back on its own (after an I/O
        // error or a full disk); ROLLBACK is sent only while one is open.
        if (m_conn->autocommit()) return {};
        return m_conn->execute_batch("ROLLBACK");
    }
    std::string q = quote_identifier(m_savepoint);
    auto s = m_conn->execute_batch("ROLLBACK TO " + q);
    // ROLLBACK TO undoes the changes but leaves the savepoint on the stack; RELEASE then removes
    // it.
    if (s.ok()) return m_conn->execute_batch("RELEASE " + q);
    return s;
}

// ---- Savepoint ----

util::Result<Savepoint> Savepoint::begin(Connection& conn, std::string_view name) {
    std::string n(name);
    // With no transaction open, SAVEPOINT starts one, and releasing it commits. If names repeat,
    // SQLite takes the innermost.
    TRY_STATUS(conn.execute_batch("SAVEPOINT " + quote_identifier(n)));
    return Savepoint(&conn, std::move(n));
}

Savepoint::Savepoint(Savepoint&& o) noexcept
    : m_conn(o.m_conn), m_name(std::move(o.m_name)), m_done(std::exchange(o.m_done, true)) {}

Savepoint::~Savepoint() {
    if (!m_done) (void)rollback();
}

util::Status Savepoint::release() {
    if (m_done) return util::err("savepoint already finished");
    TRY_STATUS(m_conn->execute_batch("RELEASE " + quote_identifier(m_name)));
    m_done = true;
    return {};
}

util::Status Savepoint::rollback() {
    if (m_done) return {};
    m_done = true;
    std::string q = quote_identifier(m_name);
    auto s = m_conn->execute_batch("ROLLBACK TO " + q);
    if (s.ok()) return m_conn->execute_batch("RELEASE " + q);
    // The savepoint is gone (the engine rolled the whole transaction back
    // after an I/O error, say): make sure nothing stays open.
    if (!m_conn->autocommit()) (void)m_conn->execute_batch("ROLLBACK");
    // Reports the first failure, not the outcome of the clean-up after it.
    return s;
}

}  // namespace clips::db
