#pragma once
// The replay of AI jobs restored at start-up: a restored job lost the task
// that would have waited for its turn, so the work it stands for is started
// once more and handed the old job (its id and place in the queue). Clip
// jobs go back to their clip's step; the profile's clustering placeholders
// go back to the clustering runs; everything else is cancelled.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "clips/db/clips_state.h"
#include "clips/db/connection.h"
#include "llm_queue/job.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace lib {
class App;
}

namespace ai_job_replay {

struct PersistedAiJob {
    std::optional<int64_t> clip_id;
    std::optional<std::string> title;
    std::optional<std::string> detail;
    uint64_t id = 0;
    llm_queue::AiJobPriority priority = llm_queue::AiJobPriority::Background;
    llm_queue::AiJobKind kind = llm_queue::AiJobKind::Summary;
    llm_queue::AiJobStatus status = llm_queue::AiJobStatus::Queued;
    bool operator==(const PersistedAiJob&) const = default;
};

// One unit of replay work.
struct ClipJob {
    PersistedAiJob job;
};
struct UserSignals {
    PersistedAiJob clustering;
    std::optional<PersistedAiJob> persona;
    std::optional<PersistedAiJob> read_later;
};
struct ReadLater {
    PersistedAiJob job;
};
struct Cancel {
    PersistedAiJob job;
};
using ReplayAction = std::variant<ClipJob, UserSignals, ReadLater, Cancel>;

// The detail texts of the profile recalculation's placeholders.
inline constexpr std::string_view kNamingInterestClusters = "Naming interest clusters";
inline constexpr std::string_view kLearningPreferences = "Learning preferences";
inline constexpr std::string_view kNamingClusters = "Naming clusters";
inline constexpr std::string_view kUpdatingReadLater = "Updating Read Later clusters";

// Whether Read Later clustering jobs are worth replaying: the list is not
// empty (true, with a warning, when the check fails).
bool read_later_replay_precondition(clips::db::Connection& conn);
// Every UserSignals action first, then one action per other waiting job,
// each group in list order; finished jobs get none.
std::vector<ReplayAction> plan_replay_actions(std::vector<PersistedAiJob> jobs, bool read_later_ok);
// The ids the plan would cancel (the restore cancels them before anything
// is shown).
std::set<uint64_t> startup_cancel_job_ids(clips::db::Connection& conn, const std::vector<PersistedAiJob>& jobs);

// Plans and starts one detached task per action; returns once they are
// started.
void resume_persisted_ai_jobs(lib::App& app, clips::db::ClipsState state, std::vector<PersistedAiJob> jobs);
runtime::Task<void> run_replay_action(lib::App& app, clips::db::ClipsState state, ReplayAction action);
runtime::Task<util::Status> resume_persisted_clip_ai_job(lib::App& app, clips::db::ClipsState state, PersistedAiJob job);

// Tests: the two clustering runs the replay hands its jobs to (nothing: the
// real ones).
struct ClusteringEntries {
    std::function<runtime::Task<util::Status>(lib::App&, clips::db::ClipsState, uint64_t, std::optional<uint64_t>)> user_signals;
    std::function<runtime::Task<util::Status>(lib::App&, clips::db::ClipsState, uint64_t)> read_later;
};
void set_clustering_entries_for_tests(std::optional<ClusteringEntries> entries);

}  // namespace ai_job_replay
