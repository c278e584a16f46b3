#pragma once
// The interest profile's change marker: every command that changes the
// user's signals (a save, a flag, a completed deletion) calls
// mark_profile_dirty after its own change and events. For now it only
// advances the profile epoch; the debounced recalculation (the dirty flag
// with its times, "user-signals-changed", "profile-queued" and the job-queue
// wake-up) joins it when the profile recalculation is built. Safe from any
// thread; never fails.

#include <cstdint>

namespace lib {
class App;
}

namespace score_persistence {

void mark_profile_dirty(lib::App& app);

// How often the signals were marked changed in this process (PROFILE_EPOCH).
uint64_t profile_epoch();

}  // namespace score_persistence
