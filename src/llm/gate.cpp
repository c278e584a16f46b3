/*
 * Delays callers until a second has passed since the last stamp, then stamps the current time.
 * enforce_llm_interval reads the stamp under the async lock, lets go of it to sleep, and locks
 * again to write the new one. The clock has its own plain mutex, so tests can swap it.
 */
#include "llm/gate.h"

#include <mutex>
#include <optional>

#include "logging/logging.h"

namespace llm {

namespace {

constexpr auto kSpacing = std::chrono::seconds(1);

struct Gate {
    runtime::AsyncMutex lock;
    std::optional<std::chrono::steady_clock::time_point> last;
    std::mutex clock_mu;
    GateClock clock{[] { return std::chrono::steady_clock::now(); },
                    [](std::chrono::steady_clock::duration d) { return runtime::sleep_for(d); }};
    GateClock current() {
        std::lock_guard lk(clock_mu);
        return clock;
    }
};

Gate& gate() {
    // Never deleted, so no destructor runs at process exit while a coroutine might still use the
    // lock.
    static Gate* g = new Gate();  // used until the process ends
    return *g;
}

}  // namespace

runtime::Task<void> enforce_llm_interval() {
    Gate& g = gate();
    GateClock clock = g.current();
    std::chrono::steady_clock::duration wait{};
    {
        auto locking = g.lock.lock();
        runtime::AsyncMutex::Guard held = co_await std::move(locking);
        auto now = clock.now();
        if (!g.last || now - *g.last >= kSpacing) {
            g.last = now;
            co_return;
        }
        // With a stamp 400 ms old, the wait is 600 ms.
        wait = kSpacing - (now - *g.last);
        logging::debug("farrowlune::llm", "Enforcing LLM call interval",
                       {logging::num("wait_ms", static_cast<uint64_t>(
                                                    std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()))});
    }
    auto sleeping = clock.sleep(wait);
    co_await std::move(sleeping);
    auto locking = g.lock.lock();
    runtime::AsyncMutex::Guard held = co_await std::move(locking);
    // The clock is read again because time has moved on. A sleep that throws runtime::Cancelled
    // never gets here and leaves the old stamp.
    g.last = clock.now();
}

void set_gate_clock_for_tests(GateClock clock) {
    std::lock_guard lk(gate().clock_mu);
    gate().clock = std::move(clock);
}

void reset_gate_for_tests() {
    gate().last.reset();
    set_gate_clock_for_tests({[] { return std::chrono::steady_clock::now(); },
                              [](std::chrono::steady_clock::duration d) { return runtime::sleep_for(d); }});
}

}  // namespace llm
