#pragma once
// The automatic AI pipeline of a freshly saved clip: a detached task that
// plans a summary and a perspectives job at background priority. Callers
// start it and never await or inspect it. Until the AI job queue is built,
// this records each start (for tests and diagnostics) and plans nothing.

#include <cstdint>
#include <vector>

#include "clips/db/clips_state.h"

namespace lib {
class App;
}

namespace clips::automation {

void spawn_auto_ai_pipeline(lib::App& app, db::ClipsState state, int64_t clip_id, bool summary, bool perspectives);

struct PipelineStart {
    int64_t clip_id = 0;
    bool summary = false;
    bool perspectives = false;
};
// Every start in this process, oldest first.
std::vector<PipelineStart> pipeline_starts();

}  // namespace clips::automation
