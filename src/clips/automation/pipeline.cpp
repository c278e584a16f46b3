// The pipeline of a freshly saved clip: plan its jobs, announce them, run
// the summary, perspectives and (paused) tagging steps one after another,
// and cancel whatever a step left unused.
#include <condition_variable>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "clips/automation/automation.h"
#include "lib/app.h"
#include "lib/tasks.h"
#include "logging/logging.h"
#include "perspectives/perspectives.h"
#include "util/text.h"

namespace clips::automation {
namespace {

// Shares its text with the summary step's log target, so the log lines of both sources can be
// filtered together.
constexpr std::string_view kTarget = "farrowlune::clips::automation";

// Guards g_starts alone. It is released before a start takes g_planning_mu, so the two locks are
// never held together.
std::mutex g_starts_mu;
std::vector<PipelineStart> g_starts;

// Pipelines from their start to the end of their planning, by start number.
std::mutex g_planning_mu;
// The _any form is needed because waiting with a stop token exists only on this type, not on
// std::condition_variable.
std::condition_variable_any g_planning_cv;
// Ordered on purpose: the first element is the oldest pipeline still planning, which is what the
// waiter compares with its snapshot.
std::set<uint64_t> g_planning;
// Counts up and is never reset. The first start gets 1, which leaves 0 free to mean "no place
// held" in a PlanningMark.
uint64_t g_started = 0;

std::mutex g_hook_mu;
std::function<void(int64_t)> g_before_planning;

// Returns a copy made under the lock, so the hook itself runs with g_hook_mu free and may block,
// or be replaced meanwhile, without stalling the setter.
std::function<void(int64_t)> before_planning_hook() {
    std::lock_guard lk(g_hook_mu);
    return g_before_planning;
}

// A pipeline's place among those planning; it leaves when released, or when
// the task's frame goes without having run that far (dropped at the exit).
class PlanningMark {
public:
    PlanningMark() = default;
    // The number is drawn and entered in the set under one lock, so a waiter can't see a start
    // counted in g_started but not yet listed as planning.
    static PlanningMark start() {
        std::lock_guard lk(g_planning_mu);
        const uint64_t n = ++g_started;
        g_planning.insert(n);
        return PlanningMark(n);
    }
    // Leaves 0 in the source, so after the mark travels into the task's frame just one object
    // still holds the number and the emptied one releases nothing.
    PlanningMark(PlanningMark&& other) noexcept : m_number(std::exchange(other.m_number, 0)) {}
    PlanningMark& operator=(PlanningMark&&) = delete;
    ~PlanningMark() { release(); }
    // Can be called again without effect, as the number is zeroed after the first time. The
    // pipeline relies on this: it releases by hand after planning, and the destructor runs release
    // once more when the frame ends.
    void release() {
        if (!m_number) return;
        {
            std::lock_guard lk(g_planning_mu);
            g_planning.erase(m_number);
        }
        m_number = 0;
        // Notified after the inner scope has given up the mutex, so a woken waiter can take it at
        // once. The erase comes first, so the waiter's check already sees the shorter set.
        g_planning_cv.notify_all();
    }

private:
    explicit PlanningMark(uint64_t number) : m_number(number) {}
    uint64_t m_number = 0;
};

llm_queue::AiJobDescriptor planned_descriptor(int64_t clip_id, const std::string& title, llm_queue::AiJobKind kind) {
    llm_queue::AiJobDescriptor d;
    d.clip_id = clip_id;
    d.title = title;
    d.priority = llm_queue::AiJobPriority::Background;
    d.kind = kind;
    return d;
}

// Ends a pipeline whose existence probe failed: the held jobs are cancelled before the events go
// out, and the completion event follows the error so that listeners still see the pipeline end.
// `plan` is a reference into the caller's frame, so the caller must await this. `probe_error` is a
// copy because it is used again after the suspension.
runtime::Task<void> finish_pipeline_after_db_probe_error(lib::App& app, AutoAiJobPlan& plan, std::string_view phase,
                                                         int64_t clip_id, std::string probe_error) {
    logging::error(kTarget, "AI pipeline aborted: clip DB probe failed",
                   {logging::num("clip_id", clip_id), logging::str("phase", phase),
                    logging::str("probe_error", probe_error)});
    auto cancel = plan.cancel_remaining(app);
    co_await std::move(cancel);
    app.emit_quietly("ai-error", nlohmann::json{{"operation", "auto_ai_pipeline"},
                                                {"clip_id", clip_id},
                                                {"error_type", "db_error"},
                                                {"message", probe_error}});
    app.emit_quietly("ai-pipeline-completed", nlohmann::json{{"id", clip_id}});
}

// Stop means the completion event has already been sent and the plan cancelled, so the pipeline
// must return without doing either again.
enum class StepEnd { Next, Stop };

using StepFn = runtime::Task<util::Status> (*)(lib::App&, db::ClipsState, JobSlot&, int64_t);

// The text views are not owned; they must point to text that outlives the step, as the string
// literals given by the pipeline do. `failure_is_error` picks the log level of a failed step and
// has no effect on whether the pipeline goes on.
struct StepSpec {
    std::string_view phase;
    std::string_view deleted_log;
    std::string_view failed_log;
    bool failure_is_error = true;
    StepFn run = nullptr;
};

// One step: the existence probe, the step on its slot, then the slot's
// job cancelled when the step did not take it.
runtime::Task<StepEnd> run_step(lib::App& app, db::ClipsState state, AutoAiJobPlan& plan, JobSlot& slot,
                                int64_t clip_id, StepSpec spec) {
    // Probed anew before each step because the clip can be deleted while an earlier step waits for
    // its model.
    auto probe = [state, clip_id] { return clip_exists(state, clip_id); };
    auto probe_task = runtime::spawn_blocking(probe);
    util::Result<bool> exists = co_await std::move(probe_task);
    if (!exists.ok()) {
        auto finish = finish_pipeline_after_db_probe_error(app, plan, spec.phase, clip_id, exists.error());
        co_await std::move(finish);
        co_return StepEnd::Stop;
    }
    if (!*exists) {
        logging::info(kTarget, spec.deleted_log, {logging::num("clip_id", clip_id)});
        // Cancels the whole plan, not just this slot: with the clip gone, the later steps won't
        // run to take their jobs.
        auto cancel = plan.cancel_remaining(app);
        co_await std::move(cancel);
        app.emit_quietly("ai-pipeline-completed", nlohmann::json{{"id", clip_id}});
        co_return StepEnd::Stop;
    }
    auto step = spec.run(app, state, slot, clip_id);
    util::Status done = co_await std::move(step);
    // A failed step is logged and nothing more; the result is still Next, so a failed summary does
    // not keep the perspectives from running.
    if (!done.ok()) {
        std::vector<logging::Field> fields{logging::num("clip_id", clip_id), logging::str("error", done.error())};
        if (spec.failure_is_error)
            logging::error(kTarget, spec.failed_log, fields);
        else
            logging::info(kTarget, spec.failed_log, fields);
    }
    // A step that takes over its job empties the slot, so this touches just a job left behind, for
    // example when the summary step returned early because the feature is disabled.
    auto cancel = llm_queue::cancel_held_ai_job(app, slot);
    co_await std::move(cancel);
    co_return StepEnd::Next;
}

// Not a coroutine: it hands back the inner task directly. `slot` refers to the plan in the
// pipeline's frame, which stays alive while the step is awaited.
runtime::Task<util::Status> perspectives_step(lib::App& app, db::ClipsState state, JobSlot& slot, int64_t clip_id) {
    return perspectives::generate_perspectives_if_empty(app, std::move(state), slot, clip_id);
}

}  // namespace

// Awaits each cancellation in turn. The plan must stay in place until the task ends, since the
// coroutine works on its members through `this`.
runtime::Task<void> AutoAiJobPlan::cancel_remaining(lib::App& app) {
    for (JobSlot* slot : {&summary, &perspectives, &tagging}) {
        auto cancel = llm_queue::cancel_held_ai_job(app, *slot);
        co_await std::move(cancel);
    }
}

// Three outcomes: an error when the query fails, an empty optional when no such clip exists, else
// the context.
util::Result<std::optional<PlanningContext>> get_clip_ai_planning_context(const db::ClipsState& state, int64_t clip_id) {
    auto db = state.lock();
    return db->query_row("SELECT title, content FROM clips WHERE id = ?1",
                         [](const db::Statement& st) {
                             PlanningContext c;
                             c.title = st.column_text(st.column_index("title"));
                             auto content = st.column_opt_text(st.column_index("content"));
                             // NULL, empty and whitespace-only content count alike as no content,
                             // so a clip whose content is just blanks and line breaks gets no
                             // jobs.
                             c.has_content = content && !util::trim_white_space(*content).empty();
                             return c;
                         },
                         clip_id);
}

util::Result<bool> should_generate_auto_summary(const db::ClipsState& state, int64_t clip_id) {
    auto db = state.lock();
    TRY_ASSIGN(auto row, db->query_row("SELECT summary FROM clips WHERE id = ?1",
                                       [](const db::Statement& st) { return st.column_opt_text(0); }, clip_id));
    // True for a missing row as well as for a NULL or blank summary; the planner has already ruled
    // out a missing clip by then.
    return !row || !*row || util::trim_white_space(**row).empty();
}

bool should_generate_auto_perspectives(const db::ClipsState& state, int64_t clip_id) {
    auto db = state.lock();
    auto count = db->query_scalar<int64_t>("SELECT COUNT(*) FROM article_perspectives WHERE clip_id = ?1", clip_id);
    // A failed count answers true, so the job is planned anyway. The summary question differs:
    // there a failed read is passed on as an error and the planner enqueues nothing.
    return !count.ok() || *count == 0;
}

// Fills a slot for each job that is both requested and still needed. The database reads go to
// blocking tasks, so waiting for the connection lock does not hold up the coroutine's thread.
runtime::Task<AutoAiJobPlan> plan_auto_ai_jobs(lib::App& app, db::ClipsState state, int64_t clip_id, bool summary,
                                               bool perspectives, bool tagging) {
    (void)tagging;  // never planned: the tagging step is paused
    AutoAiJobPlan plan;
    auto read = [state, clip_id] {
        // Runs on the blocking thread before the first read, so a hook that blocks keeps the
        // pipeline in its planning phase.
        if (auto hook = before_planning_hook()) hook(clip_id);
        return get_clip_ai_planning_context(state, clip_id);
    };
    auto read_task = runtime::spawn_blocking(read);
    util::Result<std::optional<PlanningContext>> context = co_await std::move(read_task);
    // A failed read, a missing clip and blank content all give an empty plan, which the pipeline
    // treats as nothing to do.
    if (!context.ok() || !*context || !(*context)->has_content) co_return plan;
    const std::string title = (*context)->title;

    if (summary) {
        auto ask = [state, clip_id] { return should_generate_auto_summary(state, clip_id); };
        auto ask_task = runtime::spawn_blocking(ask);
        util::Result<bool> wanted = co_await std::move(ask_task);
        if (wanted.ok() && *wanted) {
            auto enqueue = llm_queue::enqueue_job(app, planned_descriptor(clip_id, title, llm_queue::AiJobKind::Summary),
                                                  llm_queue::AiJobStatus::Queued);
            plan.summary = co_await std::move(enqueue);
        }
    }
    if (perspectives) {
        auto ask = [state, clip_id] { return should_generate_auto_perspectives(state, clip_id); };
        auto ask_task = runtime::spawn_blocking(ask);
        if (co_await std::move(ask_task)) {
            // Planned, not queued: activated when its step begins, so it
            // never stands before a summary job its own pipeline waits for.
            auto enqueue = llm_queue::enqueue_job(
                app, planned_descriptor(clip_id, title, llm_queue::AiJobKind::Perspectives), llm_queue::AiJobStatus::Planned);
            plan.perspectives = co_await std::move(enqueue);
        }
    }
    co_return plan;
}

// Ends with the paused text as an error and leaves the slot alone. The pipeline passes false for
// `failure_is_error`, so this is logged as info.
runtime::Task<util::Status> generate_tags_for_untagged_clip(lib::App&, db::ClipsState, JobSlot&, int64_t) {
    co_return util::err(std::string(kTaggingPausedText));
}

namespace {

runtime::Task<void> pipeline_task(lib::App& app, db::ClipsState state, int64_t clip_id, bool summary, bool perspectives,
                                  bool tagging, PlanningMark mark) {
    auto planning = plan_auto_ai_jobs(app, state, clip_id, summary, perspectives, tagging);
    AutoAiJobPlan plan = co_await std::move(planning);
    // Released as soon as the plan is known and before the empty check, so waiters are held up by
    // the planning and not by the model runs that follow.
    mark.release();
    if (plan.empty()) {
        logging::debug(kTarget, "AI pipeline skipped: no planned jobs", {logging::num("clip_id", clip_id)});
        co_return;
    }

    auto reread = [state, clip_id] { return get_clip_ai_planning_context(state, clip_id); };
    auto reread_task = runtime::spawn_blocking(reread);
    util::Result<std::optional<PlanningContext>> context = co_await std::move(reread_task);
    // Read again after the enqueues, since the plan carries no title. If the read fails or the
    // clip has gone, the event carries a null title rather than being left out.
    nlohmann::json title = context.ok() && *context ? nlohmann::json((*context)->title) : nlohmann::json(nullptr);
    app.emit_quietly("ai-pipeline-queued", nlohmann::json{{"id", clip_id}, {"title", title}});
    logging::debug(kTarget, "AI pipeline queued", {logging::num("clip_id", clip_id)});

    // The flags decide here, not the slots: a requested step runs even with an empty slot. If the
    // summary already exists and just perspectives were planned, the summary step still runs,
    // finds the text and returns ok.
    if (summary) {
        auto step = run_step(app, state, plan, plan.summary, clip_id,
                             {"summary", "AI pipeline aborted: clip deleted", "Auto-summary generation failed (pipeline)",
                              true, &generate_summary_if_empty});
        if (co_await std::move(step) == StepEnd::Stop) co_return;
    }
    if (perspectives) {
        if (plan.perspectives) {
            auto activate = llm_queue::activate_planned_ai_job(app, *plan.perspectives);
            // When activation is refused the slot is emptied, so the step is not handed the id of
            // a job that did not become active.
            if (!co_await std::move(activate)) plan.perspectives.reset();
        }
        auto step = run_step(app, state, plan, plan.perspectives, clip_id,
                             {"perspectives", "AI pipeline aborted: clip deleted before perspectives",
                              "Auto-perspectives generation failed (pipeline)", true, &perspectives_step});
        if (co_await std::move(step) == StepEnd::Stop) co_return;
    }
    if (tagging) {
        auto step = run_step(app, state, plan, plan.tagging, clip_id,
                             {"tagging", "AI pipeline aborted: clip deleted before tagging",
                              "Auto-tagging skipped or failed (pipeline)", false, &generate_tags_for_untagged_clip});
        if (co_await std::move(step) == StepEnd::Stop) co_return;
    }

    // Cancelled before the completion event, so nothing this plan still holds is left when
    // listeners hear that the pipeline has ended.
    auto cancel = plan.cancel_remaining(app);
    co_await std::move(cancel);
    logging::debug(kTarget, "AI pipeline completed", {logging::num("clip_id", clip_id)});
    app.emit_quietly("ai-pipeline-completed", nlohmann::json{{"id", clip_id}});
}

}  // namespace

runtime::Task<void> run_auto_ai_pipeline(lib::App& app, db::ClipsState state, int64_t clip_id, bool summary,
                                         bool perspectives, bool tagging) {
    // An empty mark: a pipeline run this way is neither recorded in g_starts nor waited for, and
    // its release does nothing.
    return pipeline_task(app, std::move(state), clip_id, summary, perspectives, tagging, PlanningMark());
}

void spawn_auto_ai_pipeline(lib::App& app, db::ClipsState state, int64_t clip_id, bool summary, bool perspectives) {
    {
        std::lock_guard lk(g_starts_mu);
        g_starts.push_back({clip_id, summary, perspectives});
    }
    // The mark is taken here in the caller, before the task is handed over, so a wait begun right
    // after this call already counts the pipeline even if its task has not run yet.
    lib::spawn_detached(app, pipeline_task(app, std::move(state), clip_id, summary, perspectives, false, PlanningMark::start()));
}

// Waits for the pipelines started before the call and ignores later ones, so a steady flow of new
// clips can't prolong it. With 5 started and {3, 6} still planning it waits for 3; then the first
// element is 6, above 5, and it returns true. It returns false if stop is requested while an older
// one is still planning.
bool wait_for_started_pipelines_to_plan(std::stop_token stop) {
    std::unique_lock lk(g_planning_mu);
    const uint64_t started = g_started;
    return g_planning_cv.wait(lk, stop, [&] { return g_planning.empty() || *g_planning.begin() > started; });
}

void set_before_planning_for_tests(std::function<void(int64_t)> hook) {
    std::lock_guard lk(g_hook_mu);
    g_before_planning = std::move(hook);
}

// Returns a copy, so the caller can walk the list while further pipelines are being added.
std::vector<PipelineStart> pipeline_starts() {
    std::lock_guard lk(g_starts_mu);
    return g_starts;
}

}  // namespace clips::automation
