#pragma once
// Detached tasks: work handed to the shared runtime that nobody awaits (a
// fetch's follow-up pass, a timer that fires later), tied to the App so the
// exit sequence knows of it. Callable from any thread.
//
// What a detached task may touch, and when. Start it with
// lib::spawn_detached(app, task). Once the exit request has arrived
// (app.exiting(), the AppExiting flag) it is refused and never runs, like a
// new command; a long loop checks app.exiting() between steps and stops. At
// the end of the exit sequence runtime::sleep_for throws runtime::Cancelled
// and HTTP exchanges fail at once; the commands and detached tasks still
// running get at most kDrainLimit to finish (emits are dropped by then), and
// then the shared runtime stops: a task still suspended is destroyed where it
// waits, running its destructors and nothing after its co_await. All of that
// happens before App and the platform go, so whenever a task's code runs, App,
// its state and the platform are alive. What a task must not do is hand App
// or the platform to a thread of its own: only runtime tasks and blocking-pool
// jobs are stopped in order.

#include <chrono>
#include <memory>

#include "lib/app.h"
#include "runtime/runtime.h"

namespace lib {

// How long the exit sequence waits for outstanding commands and detached
// tasks, and then for blocking jobs already running.
inline constexpr std::chrono::milliseconds kDrainLimit{1000};
inline constexpr std::chrono::milliseconds kBlockingJobLimit{1000};

namespace detail {
runtime::Task<void> tracked(runtime::Task<void> task, TaskTracker::Ticket ticket);
}

// Starts `task` on the shared runtime, counted as outstanding until it ends
// (or is destroyed). False once exit has begun: the task is dropped unrun.
bool spawn_detached(App& app, runtime::Task<void> task);

// The same for a coroutine produced by a callable, which is kept alive for
// the whole task (a lambda coroutine's captures would not be).
template <class F>
bool spawn_detached_fn(App& app, F f) {
    auto holder = std::make_shared<F>(std::move(f));
    return spawn_detached(app, [](std::shared_ptr<F> h) -> runtime::Task<void> {
        auto task = (*h)();
        co_await std::move(task);
    }(holder));
}

}  // namespace lib
