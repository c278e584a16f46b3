/*
 * Records each requested start in a process-wide list and logs that no job is planned; readers get
 * a copy of the list.
 */
#include "clips/automation.h"

#include <mutex>

#include "logging/logging.h"

namespace clips::automation {
namespace {

// Guards g_starts.
std::mutex g_mu;
std::vector<PipelineStart> g_starts;

}  // namespace

void spawn_auto_ai_pipeline(lib::App&, db::ClipsState, int64_t clip_id, bool summary, bool perspectives) {
    {
        // The inner block releases the lock before the log call.
        std::lock_guard lk(g_mu);
        g_starts.push_back({clip_id, summary, perspectives});
    }
    logging::debug("farrowlune::clips", "AI pipeline skipped: no planned jobs", {logging::num("clip_id", clip_id)});
}

std::vector<PipelineStart> pipeline_starts() {
    std::lock_guard lk(g_mu);
    return g_starts;
}

}  // namespace clips::automation
