#pragma once
// Perspectives of a clip: short imagined reader reactions, each anchored to
// a quotation of the article, written by the active model through the AI
// job queue. Until their generation is built, the pipeline's step below
// checks what it can and generates nothing.

#include <cstdint>
#include <optional>

#include "clips/db/clips_state.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace lib {
class App;
}

namespace perspectives {

// The automatic pipeline's step. Does nothing when the feature is off or
// the clip already has perspectives ("Skipping auto-perspectives: disabled
// in settings" / "... already exists"), leaving `queued_job` as it was. When
// it generates, it takes the job out of `queued_job` (or enqueues its own)
// and emits its own events. The slot is emptied only when the work starts:
// the caller cancels a job still left there. Errors are texts for the
// caller's log.
runtime::Task<util::Status> generate_perspectives_if_empty(lib::App& app, clips::db::ClipsState state,
                                                            std::optional<uint64_t>& queued_job, int64_t clip_id);

}  // namespace perspectives
