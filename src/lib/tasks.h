#pragma once
// Detached tasks: work handed to the shared runtime that nobody awaits (a
// fetch's follow-up pass, a refresh's embedding pass, a timer that fires
// later), tied to the App so the exit sequence can stop it before App and
// the platform go. Callable from any thread.
//
// The exit, as a detached task sees it:
// 1. Exit request (AppExiting set, app.exiting() true): no new command or
//    detached task starts; spawn_detached returns false and drops its task
//    unrun. Running work goes on; the clean-up steps of the exit run.
// 2. The end of the exit (stop_background_work in lib/startup.h):
//    runtime::sleep_for throws runtime::Cancelled, at once for a sleep that
//    is pending and for every later one; HTTP transfers fail with
//    http::kStoppedText; runtime::spawn refuses. Outstanding commands and
//    detached tasks get kDrainLimit to end.
// 3. The shared runtime stops: a task still suspended then is destroyed where
//    it waits (its destructors run, with App still alive; no code after its
//    co_await does); a blocking-pool job still running gets
//    kBlockingJobLimit, after which the process ends at once without running
//    any destructor.
// So whenever a task's code runs, App, its state and the platform are
// alive, and holding `App&` in a detached task is safe. What a task must do:
// - start with spawn_detached / spawn_detached_fn, never runtime::spawn;
// - in a long loop, check app.exiting() between steps and return once set;
// - let runtime::Cancelled propagate (rethrow it from a catch-all), and take
//   a failed transfer at exit as final (no retry once app.exiting());
// - leave stored data consistent at every co_await: the code after it may
//   never run;
// - keep blocking jobs short, or have them check app.exiting() themselves;
// - never hand App, its state or the platform to a thread of its own (only
//   runtime tasks and blocking-pool jobs are stopped in order); a thread
//   that must reach the App keeps a copy of app.tasks() beside its pointer
//   and holds a ticket from it while it does (lib/app.h, TaskTracker);
// - never wait in a destructor for another task.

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
