#pragma once
// Runs a blocking job on the shared runtime's blocking pool and awaits its
// value. The job and its result travel through a one-shot channel, and every
// closure is built in ordinary functions: g++ 12 destroys some closure
// temporaries twice when they are created inside a coroutine's co_await
// expression, which runtime::spawn_blocking's own closures run into.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.h"

namespace embeddings::detail {

// What a job gave back, or the text of what it threw.
template <class T>
struct JobOutcome {
    std::optional<T> value;
    std::string error;
};

template <class T>
void post_blocking(std::function<T()> job, runtime::OneshotSender<JobOutcome<T>> tx) {
    auto sender = std::make_shared<runtime::OneshotSender<JobOutcome<T>>>(std::move(tx));
    asio::post(runtime::shared().blocking_pool(), [job = std::move(job), sender]() mutable {
        JobOutcome<T> out;
        try {
            out.value.emplace(job());
        } catch (const std::exception& e) {
            out.error = e.what();
        } catch (...) {
            out.error = "unknown exception";
        }
        sender->send(std::move(out));
    });
}

// The job's value, or the reason it gave none.
template <class T>
runtime::Task<JobOutcome<T>> run_blocking(std::function<T()> job) {
    auto channel = runtime::oneshot<JobOutcome<T>>();
    post_blocking<T>(std::move(job), std::move(channel.first));
    std::optional<JobOutcome<T>> got = co_await channel.second.recv();
    if (!got) {
        JobOutcome<T> dropped;
        dropped.error = "the blocking pool dropped the job";
        co_return dropped;
    }
    co_return std::move(*got);
}

}  // namespace embeddings::detail
