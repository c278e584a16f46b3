#pragma once
// The local model sidecar "afm": an executable beside ours that serves the
// on-device model in the OpenAI dialect on 127.0.0.1:9999. It is started at
// start-up when the active provider is of type "foundation", on demand
// before a request to such a provider, restarted by a watcher when it dies,
// and stopped at exit.
//
// Decisions this module makes:
// - Only a process this module started is ever signalled: SIGTERM, 1 s,
//   SIGKILL, then it is reaped. When the port still answers afterwards,
//   something else owns it; that is logged and left alone.
// - The child is forked from a thread that lives as long as the process and
//   asks for SIGTERM when its parent dies (PR_SET_PDEATHSIG), so a crash of
//   ours never leaves the model running.
// - The watcher is a runtime task that touches no App: every 5 s it looks
//   at the child; after a death it waits 2, 4, then 6 s and restarts it; a
//   death more than 300 s after the last restart starts the count again; a
//   fourth death, or a failed restart, ends the watcher. Its clock is a
//   parameter.
// - Without a sidecar executable, `ensure_afm_ready` fails at once.
//
// Threads: any; the state is behind one mutex held only for short sections.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

#include "runtime/runtime.h"
#include "util/result.h"

namespace lib {
class App;
}

namespace sidecar {

inline constexpr uint16_t kDefaultPort = 9999;

// Where the sidecar lives and listens; tests move both.
struct Location {
    std::filesystem::path program;  // empty: "afm" beside our executable
    uint16_t port = kDefaultPort;
};
void set_location_for_tests(std::optional<Location> location);
uint16_t port();
// The executable, when it is there and executable.
std::optional<std::filesystem::path> executable();

// Whether something accepts a connection on 127.0.0.1:port within `limit`.
bool port_answers(uint16_t port, std::chrono::milliseconds limit = std::chrono::milliseconds(200));

// Whether the active provider of "llmConfig" in the settings file is of type
// "foundation".
bool check_active_foundation_provider(lib::App& app);

// Starts the sidecar (with "--gateway" when the gateway mode is on) and its
// watcher; the child's pid. "Port 9999 already in use" when something answers
// on the port; a spawn failure as text.
util::Result<pid_t> start_afm_process();
// Stops the watcher and the child this module started (blocking, ~1 s at
// most). Failures are logged only.
void stop_afm_internal();
// Whether the tracked child is alive (reaping it when it is not).
bool tracked_child_alive();
std::optional<pid_t> tracked_pid();

// Before a request to a provider of `provider_type`: for "foundation" makes
// sure the sidecar answers, starting it when needed and waiting for its port
// (every 500 ms, 30 s at most). Any other kind: success at once.
runtime::Task<util::Status> ensure_afm_ready(std::string provider_type);

// The gateway mode: restarts the sidecar with or without "--gateway" and
// waits until its port answers.
runtime::Task<util::Status> set_afm_gateway(bool enabled);

// The watcher's clock (tests: a fake one).
struct Clock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<runtime::Task<void>(std::chrono::steady_clock::duration)> sleep;
};
Clock real_clock();
void set_clock_for_tests(std::optional<Clock> clock);

// The watcher's rule, apart from processes: `alive` looks at the child,
// `restart` starts a new one (false: it failed); ends when `stopped` is set
// (looked at after every sleep) or by the rule. The restarts it made.
struct WatchDeps {
    Clock clock;
    std::function<bool()> alive;
    std::function<bool()> restart;
    std::function<bool()> stopped;
};
runtime::Task<int> watch_sidecar(WatchDeps deps);

// Tests: how long ensure_afm_ready waits for the port.
void set_ready_limit_for_tests(std::optional<std::chrono::milliseconds> limit);

}  // namespace sidecar
