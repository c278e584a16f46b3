#pragma once
// One computing run of a kind at a time: the run that claims the flag owns
// it for its whole lifetime (also when its coroutine is destroyed or
// throws); a caller that must not take a stale answer waits for the end.

#include <atomic>

#include "runtime/runtime.h"

namespace clustering {

struct SingleFlight {
    std::atomic<bool> busy{false};
    runtime::EventCount finished;  // woken when the owner ends
};

class FlightClaim {
public:
    explicit FlightClaim(SingleFlight& flight) : m_flight(flight) {}
    FlightClaim(const FlightClaim&) = delete;
    FlightClaim& operator=(const FlightClaim&) = delete;
    ~FlightClaim() {
        if (!m_owned) return;
        m_flight.busy.store(false);
        m_flight.finished.notify_all();
    }
    bool claim() { return m_owned = !m_flight.busy.exchange(true); }

private:
    SingleFlight& m_flight;
    bool m_owned = false;
};

// Returns once the flight is (or was, a moment ago) free.
inline runtime::Task<void> wait_for_flight(SingleFlight& flight) {
    const uint64_t token = flight.finished.prepare();
    if (!flight.busy.load()) co_return;
    auto wait = flight.finished.wait(token);
    co_await std::move(wait);
}

}  // namespace clustering
