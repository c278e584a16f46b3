#pragma once
// The profile recalculation scheduler: one task that, once a second, looks
// at the dirty state and, when the signals have been quiet for the debounce
// or changing for longer than the maximum wait, runs one session: the
// user-signals run, the Read Later run when the list is not empty, the
// centroids event, then the rescoring of every clip and unread feed item.
// The session shows itself as placeholder jobs of the AI queue and gives
// way to a newer signal at its checkpoints.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "clips/db/clips_state.h"
#include "lib/app.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace score_persistence {

// Starts the loop (once, from the set-up phase) with its "config-changed"
// listener; an at-exit hook stops both.
void start_debounce_scheduler(lib::App& app);
// The start-up check: marks the profile dirty when either scope has no
// valid cached structure.
void restore_dirty_from_cluster_cache_health(lib::App& app);

struct SessionOutcome {
    enum class Kind { Fresh, Superseded, Failed } kind = Kind::Failed;
    uint64_t updated_clips = 0;
    uint64_t updated_feeds = 0;
    std::string error;
};
// One session with epoch E (the caller holds RECALCULATING and the guard).
runtime::Task<SessionOutcome> run_recalc_session(lib::App& app, clips::db::ClipsState state, uint64_t epoch);

// The loop's sleep (tests: a fake that advances a fake clock).
using SchedulerSleep = std::function<runtime::Task<void>(std::chrono::milliseconds)>;
void set_scheduler_sleep_for_tests(SchedulerSleep sleep);

// The forced recalculation: pending feed embeddings first, then every
// score cleared and rewritten. Claims RECALCULATING without consuming the
// dirty state. {"updatedClips", "updatedFeeds"} or an error text.
struct ForceRecalculateResult {
    uint64_t updated_clips = 0;
    uint64_t updated_feeds = 0;
};
runtime::Task<util::Result<ForceRecalculateResult>> force_recalculate_scores(lib::App& app, clips::db::ClipsState state);

}  // namespace score_persistence
