/*
 * Turns a list of restored jobs into replay actions and runs each action in a detached task of its
 * own. resume_persisted_ai_jobs checks the Read Later precondition under the database lock, has
 * plan_replay_actions group the jobs without touching the queue, and spawns run_replay_action for
 * the result. startup_cancel_job_ids goes through the same plan just to read out its
 * cancellations, so the two agree as long as the jobs and the precondition are the same. The
 * shared state is g_entries, behind its mutex, through which tests replace the clustering runs.
 */
#include "ai_job_replay/replay.h"

#include <mutex>

#include "clips/automation/automation.h"
#include "clustering/fetch.h"
#include "clustering/runs.h"
#include "lib/app.h"
#include "lib/tasks.h"
#include "llm_queue/llm_queue.h"
#include "logging/logging.h"
#include "perspectives/perspectives.h"

namespace ai_job_replay {
namespace {

constexpr std::string_view kTarget = "farrowlune::ai_job_replay";

using llm_queue::AiJobKind;
using llm_queue::AiJobStatus;

// Running counts as well: the task that ran the job did not survive the restart, so it needs a new
// one as much as a queued job does.
bool waiting(const PersistedAiJob& j) {
    return j.status == AiJobStatus::Planned || j.status == AiJobStatus::Queued || j.status == AiJobStatus::Running;
}
// A job without a detail matches no text, not even an empty one.
bool has_detail(const PersistedAiJob& j, std::string_view text) { return j.detail && *j.detail == text; }
bool read_later_job(const PersistedAiJob& j) {
    return j.kind == AiJobKind::Clustering && (has_detail(j, kNamingClusters) || has_detail(j, kUpdatingReadLater));
}

std::mutex g_entries_mu;
std::optional<ClusteringEntries> g_entries;

// Hands out a copy, so an action that has started keeps its entries even when a test swaps them
// meanwhile.
ClusteringEntries entries() {
    {
        std::lock_guard lk(g_entries_mu);
        if (g_entries) return *g_entries;
    }
    ClusteringEntries real;
    // Captures nothing, so the coroutine does not depend on the life of this closure. The value of
    // the run is dropped; success or the error is what remains.
    real.user_signals = [](lib::App& app, clips::db::ClipsState state, uint64_t job,
                           std::optional<uint64_t> persona) -> runtime::Task<util::Status> {
        auto run = clustering::cluster_user_signals_for_replay(app, std::move(state), job, persona);
        auto r = co_await std::move(run);
        if (!r.ok()) co_return std::move(r).take_error();
        co_return util::ok();
    };
    real.read_later = [](lib::App& app, clips::db::ClipsState state, uint64_t job) -> runtime::Task<util::Status> {
        auto run = clustering::cluster_read_later_items_for_replay(app, std::move(state), job);
        auto r = co_await std::move(run);
        if (!r.ok()) co_return std::move(r).take_error();
        co_return util::ok();
    };
    return real;
}

runtime::Task<void> cancel(lib::App& app, uint64_t job_id) {
    auto task = llm_queue::cancel_ai_job(app, job_id);
    co_await std::move(task);
}

}  // namespace

bool read_later_replay_precondition(clips::db::Connection& conn) {
    util::Result<bool> any = clustering::has_read_later_items(conn);
    if (any.ok()) return *any;
    // A failed check must not answer false: the plan would then cancel the waiting Read Later jobs
    // because of a database error.
    logging::warn(kTarget, "Failed to check Read Later replay precondition", {logging::str("error", any.error())});
    return true;
}

// Works in two passes over the same list, with consumed marking jobs that already belong to an
// action. Example with read_later_ok: 0 Persona "Learning preferences", 1 Clustering "Naming
// interest clusters", 2 Clustering "Naming clusters", 3 Summary with a clip id. The first pass
// makes one UserSignals of 1, 0 and 2, the second a ClipJob of 3. Without read_later_ok, job 2
// stays out of the group and becomes a Cancel ahead of that ClipJob.
std::vector<ReplayAction> plan_replay_actions(std::vector<PersistedAiJob> jobs, bool read_later_ok) {
    std::vector<bool> consumed(jobs.size(), false);
    std::vector<ReplayAction> actions;
    // Searches from the start of the list, so a partner may stand before or after the clustering
    // job it is joined to.
    auto first = [&](size_t except, auto pred) -> std::optional<size_t> {
        for (size_t i = 0; i < jobs.size(); ++i)
            if (i != except && !consumed[i] && waiting(jobs[i]) && pred(jobs[i])) return i;
        return std::nullopt;
    };
    // This pass has to finish before the next one starts; in a single pass, a persona job listed
    // ahead of its clustering job would be cancelled before it could be joined.
    for (size_t i = 0; i < jobs.size(); ++i) {
        const PersistedAiJob& j = jobs[i];
        if (consumed[i] || !waiting(j) || j.kind != AiJobKind::Clustering || !has_detail(j, kNamingInterestClusters))
            continue;
        UserSignals us{j, std::nullopt, std::nullopt};
        consumed[i] = true;
        // With two interest clustering jobs and one persona job, the first clustering job takes it
        // and the second goes without.
        if (auto p = first(i, [](const PersistedAiJob& c) {
                return c.kind == AiJobKind::Persona && has_detail(c, kLearningPreferences);
            })) {
            consumed[*p] = true;
            us.persona = jobs[*p];
        }
        if (read_later_ok)
            if (auto r = first(i, read_later_job)) {
                consumed[*r] = true;
                us.read_later = jobs[*r];
            }
        actions.emplace_back(std::move(us));
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (consumed[i] || !waiting(jobs[i])) continue;
        const PersistedAiJob& j = jobs[i];
        switch (j.kind) {
            case AiJobKind::Summary:
            case AiJobKind::Perspectives:
            case AiJobKind::Tagging:
                // resume_persisted_clip_ai_job dereferences clip_id unchecked, so a job without
                // one must not become a ClipJob.
                if (j.clip_id) actions.emplace_back(ClipJob{j});
                else actions.emplace_back(Cancel{j});
                break;
            case AiJobKind::Clustering:
                if (read_later_ok && read_later_job(j)) actions.emplace_back(ReadLater{j});
                else actions.emplace_back(Cancel{j});
                break;
            // A persona job is replayed only as part of a UserSignals action; one left over here
            // has no run of its own.
            case AiJobKind::Persona:
            case AiJobKind::Chat: actions.emplace_back(Cancel{j}); break;
        }
    }
    return actions;
}

// Collects ids only and changes nothing in the queue; the cancelling is up to the caller.
std::set<uint64_t> startup_cancel_job_ids(clips::db::Connection& conn, const std::vector<PersistedAiJob>& jobs) {
    std::set<uint64_t> ids;
    for (const ReplayAction& a : plan_replay_actions(jobs, read_later_replay_precondition(conn)))
        if (const auto* c = std::get_if<Cancel>(&a)) ids.insert(c->job.id);
    return ids;
}

// Needs a job with a clip id and of kind Summary, Perspectives or Tagging, as the plan ensures;
// any other kind would fall through to the tagging step.
runtime::Task<util::Status> resume_persisted_clip_ai_job(lib::App& app, clips::db::ClipsState state, PersistedAiJob job) {
    std::optional<uint64_t> queued_job = job.id;
    if (job.status == AiJobStatus::Planned) {
        auto activate = llm_queue::activate_planned_ai_job(app, job.id);
        // When activation returns false, the resume ends as a success, with neither the step nor
        // the release below being run.
        if (!co_await std::move(activate)) co_return util::ok();
    }
    const int64_t clip_id = *job.clip_id;
    // Kept until after the release, so that a failed step still gives up its job before the error
    // is returned.
    util::Status done;
    if (job.kind == AiJobKind::Summary) {
        auto step = clips::automation::generate_summary_if_empty(app, state, queued_job, clip_id);
        done = co_await std::move(step);
    } else if (job.kind == AiJobKind::Perspectives) {
        auto step = perspectives::generate_perspectives_if_empty(app, state, queued_job, clip_id);
        done = co_await std::move(step);
    } else {
        auto step = clips::automation::generate_tags_for_untagged_clip(app, state, queued_job, clip_id);
        done = co_await std::move(step);
    }
    // A job the step did not take over has nobody left to run it.
    auto release = llm_queue::cancel_held_ai_job(app, queued_job);
    co_await std::move(release);
    co_return done;
}

// state and action are taken by value and live in the coroutine frame after the spawning loop is
// gone; app is a reference and has to outlive the task. Nobody receives an error from here, so
// failures are logged.
runtime::Task<void> run_replay_action(lib::App& app, clips::db::ClipsState state, ReplayAction action) {
    // Kept in this frame: a run may hold on to what its entry captured.
    const ClusteringEntries runs = entries();
    if (auto* clip = std::get_if<ClipJob>(&action)) {
        auto resume = resume_persisted_clip_ai_job(app, std::move(state), clip->job);
        util::Status done = co_await std::move(resume);
        // No cancel is needed here: the resume releases its job itself, also after a failed step.
        if (!done.ok()) logging::warn(kTarget, "Failed to resume persisted clip AI job", {logging::str("error", done.error())});
        co_return;
    }
    if (auto* us = std::get_if<UserSignals>(&action)) {
        std::optional<uint64_t> persona;
        if (us->persona) persona = us->persona->id;
        // state is copied, not moved, because the Read Later run below needs it again.
        auto run = runs.user_signals(app, state, us->clustering.id, persona);
        util::Status done = co_await std::move(run);
        // The persona and Read Later jobs were consumed by this action and appear in no other, so
        // a failure has to cancel them too or they would stay in the queue with no task.
        if (!done.ok()) {
            logging::warn(kTarget, "Failed to replay user signal clustering job", {logging::str("error", done.error())});
            auto c1 = cancel(app, us->clustering.id);
            co_await std::move(c1);
            if (us->persona) {
                auto c2 = cancel(app, us->persona->id);
                co_await std::move(c2);
            }
            if (us->read_later) {
                auto c3 = cancel(app, us->read_later->id);
                co_await std::move(c3);
            }
            co_return;
        }
        // Starts only after the user signal run has succeeded; a failure here cancels just the
        // Read Later job.
        if (us->read_later) {
            auto rl = runs.read_later(app, state, us->read_later->id);
            util::Status later = co_await std::move(rl);
            if (!later.ok()) {
                logging::warn(kTarget, "Failed to replay read-later clustering after user profile replay",
                              {logging::str("error", later.error())});
                auto c = cancel(app, us->read_later->id);
                co_await std::move(c);
            }
        }
        co_return;
    }
    if (auto* rl = std::get_if<ReadLater>(&action)) {
        auto run = runs.read_later(app, state, rl->job.id);
        util::Status done = co_await std::move(run);
        if (!done.ok()) {
            logging::warn(kTarget, "Failed to replay read-later clustering job", {logging::str("error", done.error())});
            auto c = cancel(app, rl->job.id);
            co_await std::move(c);
        }
        co_return;
    }
    // Cancel is the one alternative left. A new alternative without a branch above would make
    // std::get throw here.
    const PersistedAiJob& job = std::get<Cancel>(action).job;
    logging::debug(kTarget, "Cancelling unreplayable persisted AI job",
                   {logging::num("job_id", job.id), logging::str("kind", llm_queue::value_name(job.kind))});
    auto c = cancel(app, job.id);
    co_await std::move(c);
}

void resume_persisted_ai_jobs(lib::App& app, clips::db::ClipsState state, std::vector<PersistedAiJob> jobs) {
    bool read_later_ok;
    {
        // The lock is let go at the end of this block, before tasks that share the same state are
        // started.
        auto db = state.lock();
        read_later_ok = read_later_replay_precondition(*db);
    }
    std::vector<ReplayAction> actions = plan_replay_actions(std::move(jobs), read_later_ok);
    if (actions.empty()) return;
    logging::debug(kTarget, "Resuming persisted AI queue jobs",
                   {logging::num("action_count", static_cast<uint64_t>(actions.size()))});
    // Each action gets its own task, so a slow or failing one does not hold up the others; they
    // start in plan order but may finish in any.
    for (ReplayAction& a : actions) lib::spawn_detached(app, run_replay_action(app, state, std::move(a)));
}

// nullopt brings the real runs back.
void set_clustering_entries_for_tests(std::optional<ClusteringEntries> e) {
    std::lock_guard lk(g_entries_mu);
    g_entries = std::move(e);
}

}  // namespace ai_job_replay
