#pragma once
// run_db_op_retry: runs one named operation on the shared connection under
// its lock, and survives the one failure a fresh connection can cure — a
// disk I/O error — by reopening the connection and running the operation
// once more. Each attempt runs inside a savepoint that is rolled back when
// the attempt fails, so a retried operation never applies twice or by halves
// (inside, use Transaction::begin, which nests as a savepoint). Any thread
// may call it; a nested call on the same thread fails at once instead of
// waiting for the lock its own thread holds. The operation must be
// synchronous and must not take other locks of the application. Statements
// that cannot run inside a transaction (VACUUM, changing journal_mode) take
// the lock directly through ClipsState::lock instead.
//
//   auto id = clips::db::run_db_op_retry(state, "add_clip",
//       [&](clips::db::Connection& c) -> util::Result<int64_t> { ... });

#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>

#include "clips/db/clips_state.h"
#include "util/result.h"

namespace clips::db {

namespace detail {
// The untyped core: `attempt` runs the operation and keeps its value.
util::Status run_db_op_retry_impl(const ClipsState& state, std::string_view op_name,
                                  const std::function<util::Status(Connection&)>& attempt);
}  // namespace detail

// Whether the calling thread is inside run_db_op_retry.
bool in_run_db_op_retry();

template <class F>
auto run_db_op_retry(const ClipsState& state, std::string_view op_name, F&& op)
    -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    if constexpr (std::is_same_v<R, util::Status>) {
        return detail::run_db_op_retry_impl(state, op_name, [&](Connection& c) { return op(c); });
    } else {
        std::optional<R> last;
        auto s = detail::run_db_op_retry_impl(state, op_name, [&](Connection& c) -> util::Status {
            last.emplace(op(c));
            if (last->ok()) return {};
            return util::err(last->error());
        });
        if (!s.ok()) return util::err(s.error());
        return std::move(*last);
    }
}

}  // namespace clips::db
