/*
 * Rebuilds the job queue from the table ai_jobs at start-up and passes the surviving jobs on for
 * replay. Two hooks, registered during static initialization, split the work: the first cleans and
 * loads the rows, fills the queue and parks the replay list in g_pending, and the second takes
 * that list once the set-up is done. The table steps share one hold of the connection lock, and
 * the merge, snapshot and wake-up follow after its release. A failed table step is logged and the
 * start goes on.
 */
#include "llm_queue/restore.h"

#include <mutex>

#include "lib/app.h"
#include "lib/services.h"
#include "llm_queue/llm_queue.h"
#include "llm_queue/table.h"
#include "logging/logging.h"

namespace llm_queue {
namespace {

constexpr std::string_view kTarget = "farrowlune::llm_queue";
constexpr std::string_view kUnreplayable = "unreplayable_on_startup";

ai_job_replay::PersistedAiJob persisted_of(const AiQueueJob& j) {
    ai_job_replay::PersistedAiJob p;
    p.clip_id = j.clip_id;
    p.title = j.title;
    p.detail = j.detail;
    p.id = j.id;
    p.priority = j.priority;
    p.kind = j.kind;
    p.status = j.status;
    return p;
}

// Handed from the restore (after the database) to the replay (after the
// set-up), both on the main thread.
std::mutex g_pending_mu;
std::vector<ai_job_replay::PersistedAiJob> g_pending;

}  // namespace

// Returns the jobs to replay: those loaded with their persisted flag set and not cancelled here.
// If the load fails, the list is empty and the queue gains nothing.
std::vector<ai_job_replay::PersistedAiJob> initialize_persisted_queue(lib::App& app, const clips::db::ClipsState& state) {
    // One clamped time serves the pruning, the load and the cancellations, so they agree on the
    // present; a clock before 1970 counts as 0.
    const int64_t now = std::max<int64_t>(0, clips::db::now_unix_secs());
    std::vector<AiQueueJob> loaded;
    std::vector<ai_job_replay::PersistedAiJob> persisted;
    {
        auto db = state.lock();
        clips::db::Connection& conn = *db;

        if (auto pruned = table::prune_finished_jobs_core(conn, now); !pruned.ok())
            logging::warn(kTarget, "Failed to prune finished AI jobs", {logging::str("error", pruned.error())});
        else if (*pruned > 0)
            logging::debug(kTarget, "Pruned finished AI jobs", {logging::num("count", *pruned)});

        // Must precede the load, so that rows left running by the last process are read back as
        // queued.
        auto recovered = table::recover_stale_running_jobs_core(conn);
        if (!recovered.ok())
            logging::warn(kTarget, "Failed to recover stale AI jobs", {logging::str("error", recovered.error())});
        else if (*recovered > 0)
            logging::info(kTarget, "Recovered stale running AI jobs as queued", {logging::num("count", *recovered)});

        auto load = table::load_active_jobs_core(conn, now);
        if (!load.ok()) {
            logging::warn(kTarget, "Failed to load persisted AI jobs", {logging::str("error", load.error())});
        } else {
            for (const auto& bad : load->unreadable) {
                logging::warn(kTarget, "Skipping unreadable persisted AI job",
                              {logging::str("id", bad.id_text), logging::str("error", bad.error)});
                // Addressed by the id's text because no job could be built from the row.
                auto cancelled = table::cancel_row_by_id_text_core(conn, bad.id_text, now, std::string(kUnreplayable));
                if (!cancelled.ok())
                    logging::warn(kTarget, "Failed to cancel unreadable persisted AI job",
                                  {logging::str("id", bad.id_text), logging::str("error", cancelled.error())});
            }
            loaded = std::move(load->jobs);
        }

        // Raised whatever became of the load: a new job never takes an id a
        // stored row holds.
        if (auto max = table::max_persisted_job_id_core(conn); max.ok())
            raise_job_counters(*max);
        else
            logging::warn(kTarget, "Failed to restore AI job id counter", {logging::str("error", max.error())});

        for (const auto& j : loaded)
            if (j.persisted) persisted.push_back(persisted_of(j));

        std::set<uint64_t> cancel = ai_job_replay::startup_cancel_job_ids(conn, persisted);
        if (!cancel.empty()) {
            auto done = table::cancel_active_jobs_by_ids_core(conn, cancel, now, std::string(kUnreplayable));
            if (!done.ok()) {
                logging::warn(kTarget, "Failed to cancel unreplayable startup AI jobs; falling back to replay cancellation",
                              {logging::str("error", done.error())});
                // An empty set turns both erasures below into no-ops. With 3 ids but 2 rows
                // changed, all 3 jobs stay in the queue and in the replay list.
                cancel.clear();
            } else if (static_cast<uint64_t>(*done) != cancel.size()) {
                logging::warn(kTarget, "Startup AI job cancellation count mismatch; falling back to replay cancellation",
                              {logging::num("expected", static_cast<uint64_t>(cancel.size())), logging::num("count", *done)});
                cancel.clear();
            } else {
                logging::debug(kTarget, "Cancelled unreplayable startup AI jobs before initial snapshot",
                               {logging::num("count", *done)});
            }
        }
        // Both lists lose the same ids, so the replay gets no job that was kept out of the queue.
        std::erase_if(loaded, [&](const AiQueueJob& j) { return cancel.count(j.id) > 0; });
        std::erase_if(persisted, [&](const ai_job_replay::PersistedAiJob& j) { return cancel.count(j.id) > 0; });
    }

    // Collected now because the merge below takes the list over.
    std::vector<uint64_t> failed;
    for (const auto& j : loaded)
        if (j.status == AiJobStatus::Failed) failed.push_back(j.id);
    std::vector<AiQueueJobSnapshot> snapshot = merge_recovered_jobs(std::move(loaded));
    emit_snapshot(app, snapshot);
    wake_waiters();
    // Started after the merge, when the failed jobs are in the queue for the clean-up to find.
    for (uint64_t id : failed) start_failed_job_cleanup(app, id);
    return persisted;
}

namespace {

// Only the initializer's side effect matters: it adds both hooks, and nobody reads the value.
[[maybe_unused]] const bool kRegistered = [] {
    auto& services = lib::startup_services();
    services.add_after_database([](lib::App& app) {
        auto state = app.state().get<clips::db::ClipsState>();
        if (!state) return;
        auto jobs = initialize_persisted_queue(app, *state);
        std::lock_guard lk(g_pending_mu);
        g_pending = std::move(jobs);
    });
    services.add_after_startup([](lib::App& app) {
        std::vector<ai_job_replay::PersistedAiJob> jobs;
        {
            std::lock_guard lk(g_pending_mu);
            // The swap empties the global and lets the mutex go before the replay starts.
            jobs.swap(g_pending);
        }
        auto state = app.state().get<clips::db::ClipsState>();
        if (state) ai_job_replay::resume_persisted_ai_jobs(app, *state, std::move(jobs));
    });
    return true;
}();

}  // namespace

}  // namespace llm_queue
