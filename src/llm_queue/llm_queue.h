#pragma once
// The AI job queue: every language-model job of the core runs one at a
// time, by priority and the clip the reader shows. The queue runs nothing
// itself: the task that asks for work enqueues a job, waits until the
// scheduler's pick names it, runs the work and reports completion or
// failure. Every change is mirrored in the table ai_jobs (a failed write is
// logged and the in-memory queue goes on), emitted whole as
// "ai-queue-updated", and wakes the waiting tasks.
//
// Locks: the queue's state sits behind a plain mutex held only for short
// sections that never suspend and never touch the database; table steps run
// on the blocking pool under the connection lock, never with the queue lock
// held.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "clips/db/connection.h"
#include "lib/app.h"
#include "llm/types.h"
#include "llm_queue/job.h"
#include "runtime/runtime.h"

namespace llm_queue {

// The waiting tasks' wake-up (QUEUE_NOTIFY).
runtime::EventCount& queue_notify();
void wake_waiters();

// Whether background jobs may run: neither PROFILE_DIRTY nor RECALCULATING
// is set (the interest profile's recalculation owns both).
bool allow_background();

// The queue's state for reading (tests, the restore).
QueueState queue_state_copy();
std::vector<AiQueueJobSnapshot> current_snapshot();
void emit_snapshot(lib::App& app, const std::vector<AiQueueJobSnapshot>& snapshot);
// The reader's clip: applied (the snapshot to emit) unless `sequence` is
// below the highest accepted so far, so that late updates are dropped.
std::optional<std::vector<AiQueueJobSnapshot>> set_focus_clip(std::optional<int64_t> clip_id, uint64_t sequence);

// One table step under the connection lock: its value, no database (no
// ClipsState), or "{operation}: {error}". `now` is clips::db::now_unix_secs().
struct NoDatabase {};
template <class T>
using DbOutcome = std::variant<T, NoDatabase, std::string>;
using TableStep = std::function<util::Result<int64_t>(clips::db::Connection&, int64_t now)>;
DbOutcome<int64_t> with_db(lib::App& app, std::string_view operation, const TableStep& step);

runtime::Task<uint64_t> enqueue_job(lib::App& app, AiJobDescriptor descriptor, AiJobStatus initial);
runtime::Task<uint64_t> enqueue_ai_job(lib::App& app, AiJobDescriptor descriptor);
runtime::Task<bool> activate_planned_ai_job(lib::App& app, uint64_t job_id);

// What a start attempt came to; the snapshot to emit when it started.
struct StartOutcome {
    enum class Kind { Started, NotStarted, Dropped } kind = Kind::NotStarted;
    std::vector<AiQueueJobSnapshot> snapshot;
};
// Starts the job when it is the pick. Emits nothing, wakes nobody. A pick
// whose row cannot be claimed is never left blocking the queue: a row that
// is gone or finished drops the job (Dropped), any other state starts it
// from memory alone.
runtime::Task<StartOutcome> try_start_job(lib::App& app, uint64_t job_id, bool allow_background);

runtime::Task<void> complete_job(lib::App& app, uint64_t job_id);
// The error is stored without the active provider's key and cut to 2 KB.
runtime::Task<void> fail_job(lib::App& app, uint64_t job_id, std::string error);
runtime::Task<void> cancel_ai_job(lib::App& app, uint64_t job_id);
// A job a caller may still hold (a placeholder handed to it): cancelled
// when there is one, and the holder's id cleared.
runtime::Task<void> cancel_held_ai_job(lib::App& app, std::optional<uint64_t>& job_id);
// Cancels the waiting jobs of these clips ("clip_deleted"); the number of
// jobs removed. No ids: nothing happens.
runtime::Task<uint64_t> cancel_clip_jobs_for_clips(lib::App& app, std::vector<int64_t> clip_ids);
runtime::Task<uint64_t> cancel_clip_jobs(lib::App& app, int64_t clip_id);
runtime::Task<void> cancel_waiting_job_for_preflight(lib::App& app, uint64_t job_id);
// A running job with one of the keys keeps the slot until its task ends.
runtime::Task<void> cancel_active_ai_jobs_by_dedupe_keys(lib::App& app, std::vector<std::string> keys, std::string reason);
void cancel_started_ai_job_claim(lib::App& app, uint64_t job_id);
void rollback_started_ai_job_claim(lib::App& app, uint64_t job_id);

// ---- what the start-up restore does to the queue ----

// Raises the job id and sequence counters to at least max_id + 1 (an atomic
// maximum, saturating; never lowered).
void raise_job_counters(uint64_t max_id);
// Puts restored jobs in: persisted jobs with one of their ids leave first,
// the running slot is cleared when its job is restored or gone, and the
// restored jobs follow the rest in their order. The snapshot after.
std::vector<AiQueueJobSnapshot> merge_recovered_jobs(std::vector<AiQueueJob> restored);
// The failed-job clean-up (removed after the linger if still failed) of a
// restored failure.
void start_failed_job_cleanup(lib::App& app, uint64_t job_id);

// The clip ids of every clip cancellation asked for in this process.
std::vector<int64_t> recorded_clip_cancellations();

// How long a failed job stays visible (10 s); tests shorten it.
void set_failed_job_linger_for_tests(std::chrono::milliseconds linger);
// Ends every failed job's linger now (a test's App at its end).
void end_lingering_for_tests();
// Empties the queue (jobs, slot, focus and its sequence); ids go on.
void reset_queue_for_tests();

// A job's failure text as the table stores it.
std::string job_error_text(const llm::SummaryError& e);
std::string job_error_text(const std::string& e);

template <class E>
using Preflight = std::function<runtime::Task<std::optional<E>>()>;

namespace detail {

enum class Turn { Started, Gone, PreflightCancelled, Wait };
// One look at the queue for a waiting job (steps 3 to 7 of the wait).
runtime::Task<Turn> take_turn(lib::App& app, uint64_t job_id, bool preflight_failed);

// Held while a job's work runs: unless disarmed, its end (an exception
// passing, the coroutine destroyed) fails the job, except during exit,
// when the row stays running for the next start's restore.
class JobTicket {
public:
    JobTicket(lib::App& app, uint64_t job_id);
    ~JobTicket();
    JobTicket(const JobTicket&) = delete;
    JobTicket& operator=(const JobTicket&) = delete;
    void disarm() { m_armed = false; }
    bool exiting() const;

private:
    lib::App* m_app;
    uint64_t m_job_id;
    std::shared_ptr<lib::AppExiting> m_exiting;
    bool m_armed = true;
};

std::string exception_text(const std::exception_ptr& e);
bool is_cancelled(const std::exception_ptr& e);

}  // namespace detail

// Waits until the job runs (nothing) or must not (the preflight's error,
// else `cancellation` when the job left the queue).
template <class E>
runtime::Task<std::optional<E>> wait_for_turn_with_preflight_or_cancelled(lib::App& app, uint64_t job_id, E cancellation,
                                                                          Preflight<E> preflight) {
    for (;;) {
        // Taken before anything is looked at: a change made between the
        // look and the wait wakes it.
        const uint64_t token = queue_notify().prepare();
        std::optional<E> refused;
        if (preflight) {
            auto check = preflight();
            refused = co_await std::move(check);
        }
        auto look = detail::take_turn(app, job_id, refused.has_value());
        const detail::Turn turn = co_await std::move(look);
        switch (turn) {
            case detail::Turn::Started: co_return std::nullopt;
            case detail::Turn::Gone:
                if (refused) co_return refused;
                co_return std::optional<E>(std::move(cancellation));
            case detail::Turn::PreflightCancelled: co_return refused;
            case detail::Turn::Wait: break;
        }
        auto wake = queue_notify().wait(token);
        co_await std::move(wake);
    }
}

// Runs `work` (a callable giving runtime::Task<std::variant<T, E>>) as the
// existing job once it is its turn: complete_job on a value, fail_job with
// the error's text on an error (except during the exit). An exception fails the job ("Job abandoned:
// {what}") and passes on; during exit the row stays running.
template <class T, class E, class Work>
runtime::Task<std::variant<T, E>> run_queued_ai_job_with_preflight_or_cancelled(lib::App& app, uint64_t job_id,
                                                                               E cancellation, Preflight<E> preflight,
                                                                               Work work) {
    auto wait = wait_for_turn_with_preflight_or_cancelled<E>(app, job_id, std::move(cancellation), std::move(preflight));
    std::optional<E> refused = co_await std::move(wait);
    if (refused) co_return std::variant<T, E>(std::in_place_index<1>, std::move(*refused));

    detail::JobTicket ticket(app, job_id);
    std::optional<std::variant<T, E>> outcome;
    std::exception_ptr thrown;
    try {
        auto task = work();
        outcome.emplace(co_await std::move(task));
    } catch (...) {
        thrown = std::current_exception();
    }
    ticket.disarm();
    if (thrown) {
        if (!(detail::is_cancelled(thrown) && ticket.exiting())) {
            auto failed = fail_job(app, job_id, "Job abandoned: " + detail::exception_text(thrown));
            co_await std::move(failed);
        }
        std::rethrow_exception(thrown);
    }
    if (outcome->index() == 0) {
        auto done = complete_job(app, job_id);
        co_await std::move(done);
    } else if (!ticket.exiting()) {
        auto failed = fail_job(app, job_id, job_error_text(std::get<1>(*outcome)));
        co_await std::move(failed);
    }
    // A failure during the exit (its transfers end at once) is no failure
    // of the job: the row stays active for the next start's restore.
    co_return std::move(*outcome);
}

// The same for a new job enqueued from `descriptor`.
template <class T, class E, class Work>
runtime::Task<std::variant<T, E>> run_ai_job_with_preflight_or_cancelled(lib::App& app, AiJobDescriptor descriptor,
                                                                        E cancellation, Preflight<E> preflight, Work work) {
    auto enqueue = enqueue_ai_job(app, std::move(descriptor));
    const uint64_t job_id = co_await std::move(enqueue);
    auto run = run_queued_ai_job_with_preflight_or_cancelled<T, E, Work>(app, job_id, std::move(cancellation),
                                                                        std::move(preflight), std::move(work));
    co_return co_await std::move(run);
}

}  // namespace llm_queue
