#pragma once
// The AI work a saved clip gets by itself, and the summary a reader asks
// for. A freshly saved clip runs through a detached pipeline: its summary
// and perspectives jobs are planned in the AI job queue, the summary step
// writes a summary with the active provider (never over one the user saved)
// and rescores the clip, then the perspectives step runs. The manual
// command summarises a clip now with the provider settings it is given.
// Every summary, however it ends, sends exactly one "clip-summary-generated"
// for its clip, so the front end's loading state always ends.
//
// Locks: the database lock is held for single short sections on the
// blocking pool, never across a wait for the queue or a provider; the
// in-progress mark of a clip (clips::mark_summary_start) is held from a
// summary's checks until it ends, also while its job waits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "clips/db/clips_state.h"
#include "clips/summary_pipeline.h"
#include "llm/provider.h"
#include "llm/types.h"
#include "llm_queue/llm_queue.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace lib {
class App;
}

namespace clips::automation {

using llm::SummaryError;
// A job id handed to a step: the step empties it when it runs its work under
// that job; a job still left in it when the step returns is the caller's.
using JobSlot = std::optional<uint64_t>;

// ---- clip checks and the end-of-summary events ----

// Whether the clip row exists (pending deletions included), through
// run_db_op_retry ("clip_exists").
util::Result<bool> clip_exists(const db::ClipsState& state, int64_t clip_id);
// Whether the clip exists and is not inside its deletion undo window; false
// on any database failure.
bool clip_is_available_for_summary(const db::ClipsState& state, int64_t clip_id);
bool clip_is_available_for_summary(db::Connection& conn, int64_t clip_id);
// Nothing while the clip exists; the caller's cancellation error once it is
// gone; a "db_error" naming the clip when the probe fails.
std::optional<SummaryError> clip_ai_preflight_error(const db::ClipsState& state, int64_t clip_id,
                                                    const SummaryError& cancellation);

// The bare "clip-summary-generated" {id}: a summary that ended without text.
void emit_clip_summary_terminal(lib::App& app, int64_t clip_id);
// "clip-summary-generated" {error, id}.
void emit_clip_summary_generated_error(lib::App& app, int64_t clip_id, std::string_view message);
// A cancelled clip ("clip_cancelled"): the bare terminal event, true.
// Otherwise "ai-error" {clip_id, error_type, message, operation,
// status_code} and the error form of "clip-summary-generated", false.
bool emit_summary_failure_events(lib::App& app, int64_t clip_id, std::string_view operation, const SummaryError& error);

// The error of a summary whose clip went away: "clip_cancelled".
SummaryError summary_cancellation_error();

// ---- the clip runners ----

namespace detail {
runtime::Task<std::optional<SummaryError>> preflight_task(db::ClipsState state, int64_t clip_id, SummaryError cancellation);
}  // namespace detail

// The preflight the queue's wait runs at every look.
llm_queue::Preflight<SummaryError> clip_preflight(db::ClipsState state, int64_t clip_id, SummaryError cancellation);

// Runs `body` (a callable giving Task<std::variant<T, SummaryError>>) as the
// already queued job once it is its turn; completes or fails it.
template <class T, class Body>
runtime::Task<std::variant<T, SummaryError>> run_clip_queued_ai_job_or_cancelled(lib::App& app, db::ClipsState state,
                                                                                int64_t clip_id, uint64_t job_id,
                                                                                SummaryError cancellation, Body body) {
    auto preflight = clip_preflight(state, clip_id, cancellation);
    auto run = llm_queue::run_queued_ai_job_with_preflight_or_cancelled<T, SummaryError, Body>(
        app, job_id, std::move(cancellation), std::move(preflight), std::move(body));
    co_return co_await std::move(run);
}

// The same for a new job; a clip already gone (or a failed probe) enqueues
// nothing.
template <class T, class Body>
runtime::Task<std::variant<T, SummaryError>> run_clip_ai_job_or_cancelled(lib::App& app, db::ClipsState state,
                                                                         int64_t clip_id,
                                                                         llm_queue::AiJobDescriptor descriptor,
                                                                         SummaryError cancellation, Body body) {
    auto first = detail::preflight_task(state, clip_id, cancellation);
    std::optional<SummaryError> refused = co_await std::move(first);
    if (refused) co_return std::variant<T, SummaryError>(std::in_place_index<1>, std::move(*refused));
    auto preflight = clip_preflight(state, clip_id, cancellation);
    auto run = llm_queue::run_ai_job_with_preflight_or_cancelled<T, SummaryError, Body>(
        app, std::move(descriptor), std::move(cancellation), std::move(preflight), std::move(body));
    co_return co_await std::move(run);
}

// ---- the summary ----

// The pipeline's run under its time limit (180 s of requests; the wait in
// the queue is not counted): the summary, or "summary_timeout" once the
// limit ran out, the request in flight closed and nothing more sent. Error
// messages never hold the provider's key.
runtime::Task<summary_pipeline::Outcome<std::string>> summarize_article_with_provider(
    llm::LlmProvider provider, summary_pipeline::SummaryInput input, summary_pipeline::AvailabilityHook available,
    summary_pipeline::UsageHook usage);
// Tests: another limit (nothing: 180 s again).
void set_summary_time_limit_for_tests(std::optional<std::chrono::steady_clock::duration> limit);

// What became of a summary the job body produced: stored; dropped because
// the clip went away; or kept out because a summary the user wrote is
// there (automatic runs only).
struct StoredSummary {
    enum class Kind { Stored, Discarded, KeptExisting } kind = Kind::Stored;
    std::string summary;
};

// The automatic summary step of a clip: checks, "summary-started", the job
// (`queued_job` when given, else a new background job), the store, the
// events, the rescoring. Most outcomes are success; error texts are for the
// caller's log.
runtime::Task<util::Status> generate_summary_if_empty(lib::App& app, db::ClipsState state, JobSlot& queued_job,
                                                      int64_t clip_id);

// Scores the clip's feature vector (or its feed item's) against the
// user-signal centroids, stores the score and emits "clip-updated".
runtime::Task<util::Status> recalculate_and_emit_score(lib::App& app, db::ClipsState state, int64_t clip_id);

// The manual command's endpoint: the given one when it is not blank (as
// given); else the active provider's, only when that provider is of the
// same kind and dialect; else the kind's default address.
std::string resolve_summary_endpoint(const std::optional<std::string>& endpoint, std::string_view provider_type,
                                     const std::optional<std::string>& api_format,
                                     const std::optional<llm::LlmProvider>& active);
// The public default address of a provider kind ("custom" and unknown
// kinds: OpenAI's).
std::string default_endpoint(std::string_view provider_type);

// ---- the pipeline ----

struct AutoAiJobPlan {
    JobSlot summary;
    JobSlot perspectives;
    JobSlot tagging;
    // Cancels every job still in the plan, one after another, and empties it.
    runtime::Task<void> cancel_remaining(lib::App& app);
    bool empty() const { return !summary && !perspectives && !tagging; }
};

struct PlanningContext {
    std::string title;
    bool has_content = false;  // content not NULL and not blank
};
// Nothing for a missing clip.
util::Result<std::optional<PlanningContext>> get_clip_ai_planning_context(const db::ClipsState& state, int64_t clip_id);
// Yes for a NULL or blank summary and for a missing clip.
util::Result<bool> should_generate_auto_summary(const db::ClipsState& state, int64_t clip_id);
// Yes when the clip has no stored perspectives, also when the count fails.
bool should_generate_auto_perspectives(const db::ClipsState& state, int64_t clip_id);

// The summary job is queued at once; the perspectives job waits planned
// until its step begins, so it never becomes the pick while the summary
// step's own job waits behind it.
runtime::Task<AutoAiJobPlan> plan_auto_ai_jobs(lib::App& app, db::ClipsState state, int64_t clip_id, bool summary,
                                               bool perspectives, bool tagging);

// The pipeline task itself.
runtime::Task<void> run_auto_ai_pipeline(lib::App& app, db::ClipsState state, int64_t clip_id, bool summary,
                                         bool perspectives, bool tagging);
// The paused tagging step: an error text at once, nothing touched.
runtime::Task<util::Status> generate_tags_for_untagged_clip(lib::App& app, db::ClipsState state, JobSlot& queued_job,
                                                            int64_t clip_id);
inline constexpr std::string_view kTaggingPausedText =
    "Skipping auto-tagging: feature paused until tag quality is redesigned";

// Starts the pipeline of a saved clip as a detached task (tagging off) and
// returns at once. Callers call it only when a switch is on, and before they
// mark the profile dirty: the pipeline counts as planning from this call on.
void spawn_auto_ai_pipeline(lib::App& app, db::ClipsState state, int64_t clip_id, bool summary, bool perspectives);

// Waits until every pipeline started before the call has planned its jobs
// (they are then in the queue's snapshot) or ended; false when `stop` came
// first. Lets the vault export decide on a saved clip's pending AI content
// only once its jobs are known.
bool wait_for_started_pipelines_to_plan(std::stop_token stop);
// Tests: runs on the blocking pool before a pipeline's planning reads
// anything, given the clip id (nothing: none).
void set_before_planning_for_tests(std::function<void(int64_t)> hook);

struct PipelineStart {
    int64_t clip_id = 0;
    bool summary = false;
    bool perspectives = false;
};
// Every start in this process, oldest first (tests, diagnostics).
std::vector<PipelineStart> pipeline_starts();

}  // namespace clips::automation
