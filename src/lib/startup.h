#pragma once
// Process entry and the start-up sequence: PATH repair, logging, the command
// set, and the set-up hook that prepares folders, opens the database (or
// enters degraded mode), registers the managed state and starts background
// services. Runs on the main thread.

#include <chrono>
#include <functional>

#include "lib/app.h"

namespace lib {

// Replaces PATH with the login shell's PATH; on failure prints the warning
// to standard error and keeps the inherited one. Never hangs: the shell runs
// with no input and a time limit.
void fix_path_env();

// Builds the command table once (every module's handlers attached).
void ipc_builder();

// Steps the window layer adds to the set-up hook (restore and show the main
// window, deep links, menu, tray). Headless runs leave them empty.
struct ShellSteps {
    std::function<void(App&)> window_step;
    std::function<util::Status(App&)> menu_and_tray;
    std::function<void(App&)> cold_start_deep_link;
};

// The set-up hook. Returns the process exit status to end with (1 when the
// data folder cannot be prepared), or nothing when start-up succeeded; a
// failed menu or tray step returns "Failed to setup app: ..." via `error`.
std::optional<int> run_setup(App& app, const ShellSteps& steps, std::string* error = nullptr);

// The run-event handlers. The exit request closes the exit gate (no new
// command or detached task starts); on_exit runs the clean-up steps.
void on_exit_requested(App& app);
void on_exit(App& app);
void on_reopen(App& app, bool has_visible_windows);

// The end of the exit sequence, once per process, after on_exit and before
// App and the platform are destroyed: wakes sleeps as cancelled and aborts
// HTTP exchanges, waits at most kDrainLimit for outstanding commands and
// detached tasks, then stops the shared runtime (workers joined, blocking
// jobs given kBlockingJobLimit, suspended tasks destroyed). False when a
// blocking job was still running: the caller must then end the process with
// end_process_now instead of destroying App under it.
bool stop_background_work(App& app);
// Flushes standard streams and ends the process at once, running no
// destructors.
[[noreturn]] void end_process_now(int code);

// Milliseconds elapsed since `since`.
int64_t elapsed_ms(std::chrono::steady_clock::time_point since);

}  // namespace lib
