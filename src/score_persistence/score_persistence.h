#pragma once
// The interest profile's change marker: every command that changes the
// user's signals (a save, a flag, a completed deletion) calls
// mark_profile_dirty after its own change and events. For now it only
// advances the profile epoch; the debounced recalculation (the dirty flag
// with its times, "user-signals-changed", "profile-queued" and the job-queue
// wake-up) joins it when the profile recalculation is built. Safe from any
// thread; never fails.

#include <atomic>
#include <cstdint>

namespace lib {
class App;
}

namespace score_persistence {

void mark_profile_dirty(lib::App& app);

// How often the signals were marked changed in this process (PROFILE_EPOCH).
uint64_t profile_epoch();

// The profile is dirty (signals changed, no recalculation yet) and a
// recalculation is running: while either is set, the AI job queue holds
// back background jobs (those of the clip the reader shows excepted). The
// recalculation sets and clears them and then wakes the queue; nothing sets
// them yet.
extern std::atomic<bool> PROFILE_DIRTY;
extern std::atomic<bool> RECALCULATING;

}  // namespace score_persistence
