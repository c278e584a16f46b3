#pragma once
// What the clip library needs of the AI job queue: cancelling the waiting
// jobs of clips that are deleted or about to be. The queue itself (its jobs,
// persistence, snapshot event and wake-ups) joins this module when it is
// built; until then there is no job to cancel, so the calls only record the
// clip ids they were given and report 0 removed. Callers await them with no
// database lock held; they never fail towards the caller. Any thread.

#include <cstdint>
#include <vector>

#include "runtime/runtime.h"

namespace lib {
class App;
}

namespace llm_queue {

// Cancels the waiting jobs of these clips ("clip_deleted"); the number of
// jobs removed. No ids: nothing happens.
runtime::Task<uint64_t> cancel_clip_jobs_for_clips(lib::App& app, std::vector<int64_t> clip_ids);
// The same for one clip.
runtime::Task<uint64_t> cancel_clip_jobs(lib::App& app, int64_t clip_id);

// The clip ids of every cancellation asked for in this process, in order
// (what the stand-in records).
std::vector<int64_t> recorded_clip_cancellations();

}  // namespace llm_queue
