#pragma once
// The restore of the AI queue at start-up: work that was waiting or running
// when the last run ended (a quit, a crash, a power cut) comes back into the
// queue and is handed to the replay. It runs on the main thread right after
// the library is registered, before any command, the loopback server or the
// profile scheduler can enqueue a job, so no new job shares an id with a
// stored row and no live job is replaced by its restored copy; the replay
// starts once the set-up has completed.

#include <vector>

#include "ai_job_replay/replay.h"
#include "clips/db/clips_state.h"

namespace lib {
class App;
}

namespace llm_queue {

// The table made consistent (old finished rows pruned, running rows queued
// again, unreadable and unreplayable rows cancelled), the id counters
// raised, the jobs merged and the snapshot emitted. Returns the jobs for the
// replay.
std::vector<ai_job_replay::PersistedAiJob> initialize_persisted_queue(lib::App& app, const clips::db::ClipsState& state);

}  // namespace llm_queue
