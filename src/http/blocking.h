#pragma once
// Runs a named job that returns a util::Result on the blocking pool.
// runtime::spawn_blocking needs a default-constructible result and a named
// (lvalue) job; this wraps the result in an optional and the job in a
// reference, so callers keep writing:
//     auto job = [...] { return some_result(); };
//     auto task = http::on_blocking_pool(job);
//     auto r = co_await std::move(task);
// The job must stay alive until the task completes (keep it named in the
// awaiting coroutine's frame).

#include <optional>
#include <type_traits>

#include "runtime/runtime.h"

namespace http {

template <class F>
runtime::Task<std::invoke_result_t<F&>> on_blocking_pool(F& job) {
    using R = std::invoke_result_t<F&>;
    auto wrapped = [&job] { return std::optional<R>(job()); };
    std::optional<R> out = co_await runtime::spawn_blocking(wrapped);
    co_return std::move(*out);
}

}  // namespace http
