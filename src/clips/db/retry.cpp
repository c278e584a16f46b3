#include "clips/db/retry.h"

#include "clips/db/recovery.h"
#include "logging/logging.h"

namespace clips::db {
namespace {

constexpr std::string_view kTarget = "farrowlune::clips::db";

thread_local bool IN_RUN_DB_OP_RETRY = false;

// Clears the flag on every way out, an exception from the operation included.
struct FlagScope {
    FlagScope() { IN_RUN_DB_OP_RETRY = true; }
    ~FlagScope() { IN_RUN_DB_OP_RETRY = false; }
    FlagScope(const FlagScope&) = delete;
};

// One attempt under the lock, inside a savepoint that a failure rolls back
// before the lock is released: the retry starts from a clean slate and a
// failed operation leaves nothing half-written.
util::Status run_attempt(const ClipsState& state, const std::function<util::Status(Connection&)>& attempt) {
    auto guard = state.lock();
    Connection& conn = *guard;
    auto sp = Savepoint::begin(conn, "run_db_op_retry");
    if (!sp.ok()) return util::err(sp.error());
    util::Status s = attempt(conn);
    if (!s.ok()) {
        (void)sp->rollback();
        return s;
    }
    if (auto r = sp->release(); !r.ok()) {
        // The operation committed the enclosing transaction itself: its work
        // is stored, which is what release would have done.
        if (conn.autocommit()) return {};
        (void)sp->rollback();
        return r;
    }
    return s;
}

}  // namespace

bool in_run_db_op_retry() { return IN_RUN_DB_OP_RETRY; }

namespace detail {

util::Status run_db_op_retry_impl(const ClipsState& state, std::string_view op_name,
                                  const std::function<util::Status(Connection&)>& attempt) {
    if (IN_RUN_DB_OP_RETRY) return util::err("run_db_op_retry is not re-entrant (op=" + std::string(op_name) + ")");
    FlagScope flag;

    auto first = run_attempt(state, attempt);
    if (first.ok() || !is_disk_io_error_string(first.error())) return first;

    const std::string path = state.db_path->string();
    logging::warn(kTarget, "SQLite disk I/O error. Reopening DB and retrying once.",
                  {logging::str("op", op_name), logging::disp("db_path", path), logging::str("error", first.error())});
    TRY_STATUS(reopen_db_connection_in_place(state));

    auto second = run_attempt(state, attempt);
    if (second.ok() || !is_disk_io_error_string(second.error())) return second;
    return util::err(second.error() + " (db_path=" + path +
                     "; check disk space/permissions and avoid network/iCloud-synced volumes for the DB)");
}

}  // namespace detail
}  // namespace clips::db
