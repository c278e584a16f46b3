#pragma once
// The interest profile's dirty state and recalculation sessions. Every
// command that changes the user's signals (a save, a flag, a deletion)
// calls mark_profile_dirty after its own change: the epoch moves on, the
// profile is dirty with its first and last times, every window hears
// "user-signals-changed" and "profile-queued", and the AI job queue wakes.
// A recalculation (a scheduler session or the forced one) claims
// RECALCULATING; steps inside a session test cancel_recalc_if_stale at
// their checkpoints and give way to a newer signal.
//
// Lock-free atomics, all sequentially consistent: marking never blocks and
// touches no database; any thread. Only the debounce cache has a lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace lib {
class App;
}

namespace score_persistence {

// While either is set the AI job queue holds back background jobs (the
// reader's clip excepted). A recalculation's end clears RECALCULATING and
// wakes the queue.
extern std::atomic<bool> PROFILE_DIRTY;
extern std::atomic<bool> RECALCULATING;

// Marks since process start (PROFILE_EPOCH); the first mark is epoch 1.
uint64_t profile_epoch();
// Milliseconds of the first and the last mark since the flag was cleared;
// 0 when clean.
int64_t first_dirty_at();
int64_t last_dirty_at();

// Now in wall-clock milliseconds since the Unix epoch (0 before it).
int64_t now_millis();
// Replaces the wall clock (tests); an empty function restores it.
void set_wall_clock_for_tests(std::function<int64_t()> clock);
// Back to process start: epoch 0, clean, nothing running, no cached
// debounce (tests).
void reset_for_tests();

// The debounce and the maximum wait in seconds, as cached from the
// settings; (5, 60) until refresh_debounce_config has run.
std::pair<uint64_t, uint64_t> get_cached_debounce_config();
void refresh_debounce_config(lib::App& app);
// Stores the pair as refresh_debounce_config would (negatives count 0).
void store_debounce_config(int64_t debounce_secs, int64_t max_wait_secs);
// Seconds as milliseconds, saturating at the signed 64-bit limit.
int64_t secs_to_millis(uint64_t secs);

void mark_profile_dirty(lib::App& app);

enum class RecalcDecision { NotDirty, NotYet, Now };
RecalcDecision should_recalculate(int64_t debounce_ms, int64_t max_wait_ms);

// Claims RECALCULATING and clears the dirty state; the session epoch, or
// nothing (with a warning) while another recalculation runs.
std::optional<uint64_t> start_recalculation();
// The end of a recalculation without a session guard (the forced one):
// clears RECALCULATING and wakes the AI job queue.
void end_recalculation();

// Success without a session epoch or while the epoch is unchanged; else
// "profile_recalc_superseded:{phase}:started={e}:current={now}".
util::Status cancel_recalc_if_stale(std::optional<uint64_t> session_epoch, std::string_view phase);
// Tests: called with the phase of every checkpoint inside a session, before
// the epoch is compared (a hook may mark the profile dirty there).
void set_checkpoint_hook_for_tests(std::function<void(std::string_view phase)> hook);
inline constexpr std::string_view kSupersededPrefix = "profile_recalc_superseded";
// Whether an error text reports supersession (by its prefix alone).
bool is_superseded(std::string_view error);

struct ProfileDirtyStatus {
    bool is_dirty = false;
    bool is_recalculating = false;
    int64_t remaining_debounce_ms = 0;
    int64_t remaining_max_wait_ms = 0;
};
nlohmann::ordered_json to_json(const ProfileDirtyStatus& s);
// Reads the settings afresh (not the cache).
ProfileDirtyStatus get_profile_dirty_status(lib::App& app);

// One scheduler session: announces "profile-recalc-started" when made, and
// its destruction (also by an exception or a destroyed coroutine) emits
// exactly one "profile-recalc-complete" with the recorded outcome, or a
// failure "session_dropped_unexpectedly" when none was recorded, then
// clears RECALCULATING and wakes the AI job queue. The caller holds
// RECALCULATING from start_recalculation and passes its epoch.
class RecalcSessionGuard {
public:
    RecalcSessionGuard(lib::App& app, uint64_t epoch);
    ~RecalcSessionGuard();
    RecalcSessionGuard(const RecalcSessionGuard&) = delete;
    RecalcSessionGuard& operator=(const RecalcSessionGuard&) = delete;

    uint64_t epoch() const { return m_epoch; }
    // A later call replaces an earlier one; none emits anything.
    void complete_fresh(uint64_t updated_clips, uint64_t updated_feeds);
    void complete_failed(std::string error);
    void complete_superseded();

private:
    lib::App* m_app;
    uint64_t m_epoch;
    std::optional<nlohmann::json> m_completion;
};

}  // namespace score_persistence
