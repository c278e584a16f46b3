// The automatic summary of a clip, its time-limited run of the summary
// pipeline, the job body that stores the result, and the rescoring after it.
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "clips/automation/automation.h"
#include "clips/automation/summary_job.h"
#include "clips/interest.h"
#include "clips/mod.h"
#include "config/app_config.h"
#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"
#include "lib/app.h"
#include "llm/transport.h"
#include "llm/usage.h"
#include "logging/logging.h"
#include "recommendation/persona.h"
#include "util/json_util.h"
#include "util/text.h"

namespace clips::automation {
namespace {

constexpr std::string_view kTarget = "farrowlune::clips::automation";
using summary_pipeline::Outcome;
using summary_pipeline::SummaryInput;
using std::chrono::steady_clock;

std::mutex g_limit_mu;
// Empty means the built-in limit applies; guarded by g_limit_mu because tests may set it while a
// run reads it.
std::optional<steady_clock::duration> g_limit_override;

// Read once as each run begins, so a changed limit applies to later runs and not to one already
// under way.
steady_clock::duration summary_time_limit() {
    std::lock_guard lk(g_limit_mu);
    return g_limit_override.value_or(std::chrono::seconds(180));
}

// The client lives in this coroutine's frame, so the inner task has to be awaited here; returning
// it directly would destroy the client while the task still uses it. The stop token goes into the
// client, which is how the time limit reaches a provider call in progress.
runtime::Task<Outcome<std::string>> run_pipeline(llm::LlmProvider provider, SummaryInput input,
                                                 summary_pipeline::SummaryModelBudget budget,
                                                 summary_pipeline::AvailabilityHook available,
                                                 summary_pipeline::UsageHook usage, std::stop_token stop) {
    summary_pipeline::ProviderSummaryClient client(std::move(provider), std::move(stop));
    auto task = summary_pipeline::summarize_article_with_client(client, std::move(input), budget, std::move(available),
                                                                std::move(usage));
    co_return co_await std::move(task);
}

// Takes the API key out of an error's message before the error leaves this module's run, since the
// text goes on to events and logs.
SummaryError without_key(SummaryError e, const std::string& key) {
    e.message = llm::scrub_key(std::move(e.message), key);
    return e;
}

// The store of a finished summary, under one lock: dropped when the clip is
// gone or going; an automatic run never writes over a summary that is there.
util::Result<StoredSummary> store_summary(db::Connection& conn, int64_t clip_id, const std::string& summary,
                                          bool overwrite) {
    if (!clip_is_available_for_summary(conn, clip_id)) return StoredSummary{StoredSummary::Kind::Discarded, summary};
    TRY_ASSIGN(auto tx, db::Transaction::begin(conn));
    // Checked again although the step looked before its job: the model run takes a while, and a
    // summary may have been written meanwhile. Returning here skips the commit, as nothing has
    // been changed.
    if (!overwrite) {
        TRY_ASSIGN(auto existing, conn.query_row("SELECT summary FROM clips WHERE id = ?1",
                                                 [](const db::Statement& st) { return st.column_opt_text(0); }, clip_id));
        if (existing && *existing && !util::trim_white_space(**existing).empty())
            return StoredSummary{StoredSummary::Kind::KeptExisting, summary};
    }
    TRY_ASSIGN(int64_t changed, conn.execute("UPDATE clips SET summary = ?1 WHERE id = ?2", summary, clip_id));
    // No row matched, so the clip no longer exists; that counts as dropped, not as a failure.
    if (changed == 0) return StoredSummary{StoredSummary::Kind::Discarded, summary};
    // Stored is reported after a successful commit and not before. A failed commit returns as an
    // error, which the job body turns into a "db_error".
    TRY_STATUS(tx.commit());
    return StoredSummary{StoredSummary::Kind::Stored, summary};
}

// The clip's usable feature vector, else its feed item's (with a warning);
// an error text when neither has one.
util::Result<std::vector<float>> rescoring_vector(db::Connection& conn, int64_t clip_id) {
    // Copies the bytes into a string, because the view points into the statement's current row and
    // would not outlive it.
    auto blob = [](const db::Statement& st) { return std::string(st.column_blob_view(0)); };
    TRY_ASSIGN(auto clip_blob, conn.query_row("SELECT vector FROM clip_embeddings WHERE clip_id = ?1 AND model = ?2",
                                              blob, clip_id, embeddings::FEATURE_MODEL_KEY));
    // A blob that is there but can't be decoded to the expected dimension is treated like a
    // missing one and falls through to the feed item.
    if (clip_blob)
        if (auto v = embeddings::decode_usable_vector(*clip_blob, embeddings::EMBEDDING_DIM)) return std::move(*v);
    logging::warn(kTarget, "Clip embedding missing, falling back to feed embedding (Potential score degradation)",
                  {logging::num("clip_id", clip_id)});
    TRY_ASSIGN(auto item, conn.query_row("SELECT id FROM feed_items WHERE clip_id = ?1",
                                         [](const db::Statement& st) { return st.column_int64(0); }, clip_id));
    // Clips without a feed item end here with the same text as an unusable vector, so callers
    // can't tell the two apart.
    if (!item) return util::err("Vector not found for recalculation");
    TRY_ASSIGN(auto item_blob,
               conn.query_row("SELECT vector FROM feed_item_embeddings WHERE feed_item_id = ?1 AND model = ?2", blob,
                              *item, embeddings::FEATURE_MODEL_KEY));
    if (item_blob)
        if (auto v = embeddings::decode_usable_vector(*item_blob, embeddings::EMBEDDING_DIM)) return std::move(*v);
    return util::err("Vector not found for recalculation");
}

// What the "clip-updated" event needs: the new score with the clip's three time marks, each empty
// when its column is NULL.
struct Rescored {
    float score = 0;
    std::optional<int64_t> starred_at, read_later_at, archived_at;
};

// Loads vector and scorer first and writes last, so a clip without a usable vector, or a user
// without centroids, keeps its old score. The caller holds the connection lock throughout, so the
// times read at the end belong to the same state as the score just written.
util::Result<Rescored> rescore(db::Connection& conn, int64_t clip_id) {
    TRY_ASSIGN(std::vector<float> vector, rescoring_vector(conn, clip_id));
    TRY_ASSIGN(std::optional<interest::ClipScorer> scorer, interest::load_clip_scorer(conn));
    if (!scorer) return util::err("No user centroids found");
    Rescored r;
    r.score = (*scorer)(vector);
    // Tested before the update, so a NaN or infinite score never reaches the column or the event.
    if (!std::isfinite(r.score)) return util::err("Interest score is not finite");
    TRY_STATUS(conn.execute("UPDATE clips SET interest_score = ?1 WHERE id = ?2", static_cast<double>(r.score), clip_id));
    TRY_ASSIGN(auto times, conn.query_row("SELECT starred_at, read_later_at, archived_at FROM clips WHERE id = ?1",
                                          [](const db::Statement& st) {
                                              return std::array<std::optional<int64_t>, 3>{
                                                  st.column_opt_int64(0), st.column_opt_int64(1), st.column_opt_int64(2)};
                                          },
                                          clip_id));
    // An empty result means there is no clip row; the update before it then changed nothing and
    // raised no error, so this is where the absence shows.
    if (!times) return util::err(db::Connection::no_rows_text());
    r.starred_at = (*times)[0];
    r.read_later_at = (*times)[1];
    r.archived_at = (*times)[2];
    return r;
}

// What the automatic step found before its job: go on with the title and
// content, or end (ok with a log already written, or an error text).
struct StepInput {
    std::optional<std::string> error;
    bool skip = false;
    std::string title, content;
};

// Runs on a blocking thread. The connection lock is taken twice, once for the summary and once for
// title and content, and other work may use the database in between.
StepInput read_step_input(const db::ClipsState& state, int64_t clip_id) {
    StepInput in;
    {
        auto db = state.lock();
        auto summary = db->query_row("SELECT summary FROM clips WHERE id = ?1",
                                     [](const db::Statement& st) { return st.column_opt_text(0); }, clip_id);
        // Just a failed query ends here. A missing row and a NULL summary both pass on to the
        // reads below.
        if (!summary.ok()) {
            in.error = summary.error();
            return in;
        }
        // A blank summary is no summary.
        if (*summary && **summary && !util::trim_white_space(***summary).empty()) {
            logging::debug(kTarget, "Skipping auto-summary: summary already exists", {logging::num("clip_id", clip_id)});
            in.skip = true;
            return in;
        }
    }
    auto db = state.lock();
    auto title = db->query_scalar<std::string>("SELECT title FROM clips WHERE id = ?1", clip_id);
    if (!title.ok()) {
        in.error = title.error();
        return in;
    }
    auto content = db->query_row("SELECT content FROM clips WHERE id = ?1",
                                 [](const db::Statement& st) { return st.column_opt_text(0); }, clip_id);
    if (!content.ok()) {
        in.error = content.error();
        return in;
    }
    // Looks through three layers: no row, a NULL column, and text that is blank once trimmed. Each
    // ends the step quietly, with no job run and no "summary-started" event.
    if (!*content || !**content || util::trim_white_space(***content).empty()) {
        logging::debug(kTarget, "Skipping auto-summary: no content", {logging::num("clip_id", clip_id)});
        in.skip = true;
        return in;
    }
    in.title = std::move(title).value();
    // Moved, as article text can be long; `content` is not used after this.
    in.content = std::move(***content);
    return in;
}

}  // namespace

// Passing an empty optional brings back the built-in limit.
void set_summary_time_limit_for_tests(std::optional<steady_clock::duration> limit) {
    std::lock_guard lk(g_limit_mu);
    g_limit_override = limit;
}

runtime::Task<Outcome<std::string>> summarize_article_with_provider(llm::LlmProvider provider, SummaryInput input,
                                                                    summary_pipeline::AvailabilityHook available,
                                                                    summary_pipeline::UsageHook usage) {
    // Copied first, because `provider` is moved into the work below while the key is still needed
    // to scrub an error after the run.
    const std::string key = provider.api_key.value_or("");
    auto budget = summary_pipeline::summary_model_budget(provider);
    // A provider without a usable budget fails here, before the clock starts and before any
    // request is made.
    if (auto* e = std::get_if<SummaryError>(&budget)) co_return without_key(*e, key);
    // The lambda is no coroutine itself: it passes its captures by value to run_pipeline, whose
    // frame then owns its own copies. The running task therefore doesn't depend on the lambda
    // staying alive.
    auto work = [provider = std::move(provider), input = std::move(input), b = std::get<0>(budget),
                 available = std::move(available), usage = std::move(usage)](std::stop_token stop) {
        return run_pipeline(provider, input, b, available, usage, std::move(stop));
    };
    auto limited = runtime::with_time_limit<Outcome<std::string>>(summary_time_limit(), std::move(work));
    std::optional<Outcome<std::string>> out = co_await std::move(limited);
    // An empty optional means the time limit ended the run; an error of the pipeline itself
    // arrives as a value and is handled next.
    if (!out)
        co_return SummaryError::make("summary_timeout", "Summary generation exceeded its 180 second time limit.");
    if (auto* e = std::get_if<SummaryError>(&*out)) co_return without_key(std::move(*e), key);
    co_return std::move(*out);
}

namespace detail {

// The constructor doesn't take the mark, so an object may be made only after mark_summary_start
// returned true for this clip.
SummaryMark::~SummaryMark() { clips::mark_summary_end(m_clip_id); }

runtime::Task<std::variant<StoredSummary, SummaryError>> summary_job_body(lib::App& app, db::ClipsState state,
                                                                         llm::LlmProvider provider, SummaryInput input,
                                                                         int64_t clip_id, bool overwrite,
                                                                         std::shared_ptr<std::atomic<bool>> store_failed) {
    // Holds its own copy of the state handle, since the pipeline calls it during the run to learn
    // whether the clip is still worth the work.
    auto available = [state, clip_id] { return clip_is_available_for_summary(state, clip_id); };
    auto usage = [&app, clip_id](const llm::TokenUsage& u) {
        // Failing to record token usage is logged and goes no further: the summary has been
        // generated by then and is still stored.
        auto recorded = llm::update_token_usage(app, u);
        if (!recorded.ok())
            logging::error(kTarget, "Failed to update summary token usage",
                           {logging::num("clip_id", clip_id), logging::str("error", recorded.error())});
    };
    auto run = summarize_article_with_provider(std::move(provider), std::move(input), available, usage);
    Outcome<std::string> summary = co_await std::move(run);
    if (auto* e = std::get_if<SummaryError>(&summary)) co_return std::move(*e);

    // The lock is taken inside the blocking task and kept through the whole store, as
    // store_summary requires.
    auto store = [state, clip_id, text = std::get<std::string>(summary), overwrite] {
        auto db = state.lock();
        return store_summary(*db, clip_id, text, overwrite);
    };
    auto store_task = runtime::spawn_blocking(store);
    util::Result<StoredSummary> stored = co_await std::move(store_task);
    if (!stored.ok()) {
        // Set before the error is returned, so the step sees it once the result arrives. The flag
        // is shared because the job body and the waiting step each need it to stay alive on their
        // own side.
        store_failed->store(true);
        co_return SummaryError::make("db_error",
                                     "Failed to save summary for clip " + std::to_string(clip_id) + ": " + stored.error());
    }
    co_return std::move(stored).value();
}

}  // namespace detail

// Works out the interest score again once a clip has its summary, stores it and tells listeners.
// It reports problems through its status and emits no event for them; the automatic summary step
// ignores that status.
runtime::Task<util::Status> recalculate_and_emit_score(lib::App& app, db::ClipsState state, int64_t clip_id) {
    auto probe = [state, clip_id] { return clip_exists(state, clip_id); };
    auto probe_task = runtime::spawn_blocking(probe);
    util::Result<bool> exists = co_await std::move(probe_task);
    if (!exists.ok()) co_return std::move(exists).take_error();
    if (!*exists) {
        logging::info(kTarget, "Skipping score recalculation: clip deleted", {logging::num("clip_id", clip_id)});
        // A deleted clip is an error status here although it is logged as info, so a caller can
        // tell that no score was written.
        co_return util::err("clip deleted");
    }
    // The lock lives inside this lambda and is gone when the task's result arrives, which is what
    // lets the event below go out unlocked.
    auto work = [state, clip_id] {
        auto db = state.lock();
        return rescore(*db, clip_id);
    };
    auto task = runtime::spawn_blocking(work);
    util::Result<Rescored> r = co_await std::move(task);
    if (!r.ok()) co_return std::move(r).take_error();
    // Emitted with the lock released: listeners may read the database.
    nlohmann::json payload{{"id", clip_id},
                           {"interestScore", nlohmann::json(util::json_f32(r->score))},
                           {"starredAt", nlohmann::json(util::json_or_null(r->starred_at))},
                           {"readLaterAt", nlohmann::json(util::json_or_null(r->read_later_at))},
                           {"archivedAt", nlohmann::json(util::json_or_null(r->archived_at))}};
    app.emit_quietly("clip-updated", payload);
    logging::debug(kTarget, "Clip score recalculated and emitted",
                   {logging::num("clip_id", clip_id), logging::num("score", static_cast<double>(r->score))});
    co_return util::ok();
}

// The pipeline's summary step, also usable with an empty slot. Reasons not to run (disabled,
// already in progress, no provider, summary present, no content) return ok. Until the job is taken
// further down, an early return leaves `queued_job` filled, and the pipeline's step runner then
// cancels it.
runtime::Task<util::Status> generate_summary_if_empty(lib::App& app, db::ClipsState state, JobSlot& queued_job,
                                                      int64_t clip_id) {
    const config::AppConfig cfg = config::load_app_config(app);
    if (!cfg.enable_summary_feature) {
        logging::debug(kTarget, "Skipping auto-summary: disabled in settings",
                       {logging::num("clip_id", clip_id), logging::str("reason", "AI Summary is disabled in settings.")});
        co_return util::ok();
    }
    // Must return before the guard below exists: the mark belongs to another run, and a guard made
    // here would end that run's mark on the way out.
    if (!clips::mark_summary_start(clip_id)) {
        logging::info(kTarget, "Auto-summary: already in progress, skipping", {logging::num("clip_id", clip_id)});
        co_return util::ok();
    }
    // From here on every return, and also the dropping of this coroutine's frame, ends the
    // in-progress mark, so a later summary of the clip isn't refused.
    detail::SummaryMark mark(clip_id);

    std::optional<llm::LlmConfig> llm_config = llm::load_llm_config();
    // A missing configuration is an error status. A configuration without an active provider, or
    // with an id that isn't found, is shown to the user through "ai-error" instead and returns ok.
    if (!llm_config) co_return util::err("LLM config not found");
    std::optional<llm::LlmProvider> provider;
    if (llm_config->active_provider_id) provider = llm::get_provider_by_id(app, *llm_config, *llm_config->active_provider_id);
    if (!provider) {
        logging::debug(kTarget, "Skipping auto-summary: no active provider", {logging::num("clip_id", clip_id)});
        const SummaryError none = SummaryError::no_provider();
        app.emit_quietly("ai-error", nlohmann::json{{"operation", "auto_summary"},
                                                    {"clip_id", clip_id},
                                                    {"error_type", none.error_type},
                                                    {"message", none.message}});
        co_return util::ok();
    }

    auto read = [state, clip_id] { return read_step_input(state, clip_id); };
    auto read_task = runtime::spawn_blocking(read);
    StepInput in = co_await std::move(read_task);
    if (in.error) co_return util::err(*in.error);
    if (in.skip) co_return util::ok();

    // Sent after the checks have passed, so listeners don't show progress for a skipped clip.
    // Later outcomes send an event of their own to end it, except when the app is exiting.
    app.emit_quietly("summary-started", nlohmann::json{{"id", clip_id}});
    logging::info(kTarget, "Starting auto-summary generation", {logging::num("clip_id", clip_id)});

    auto persona = [state] {
        auto db = state.lock();
        return recommendation::format_persona_context(*db);
    };
    auto persona_task = runtime::spawn_blocking(persona);
    std::string persona_context = co_await std::move(persona_task);

    // The title is copied because the job descriptor may still need it below; the content is
    // moved, as this is its last use.
    SummaryInput input{in.title, std::move(in.content), cfg.resolve_preferred_language(), std::move(persona_context)};
    auto store_failed = std::make_shared<std::atomic<bool>>(false);
    // Hands copies of provider and input to the job, leaving its own captures untouched. `app` is
    // held by reference and so must outlive the job.
    auto body = [&app, state, provider = *provider, input = std::move(input), clip_id, store_failed] {
        return detail::summary_job_body(app, state, provider, input, clip_id, /*overwrite=*/false, store_failed);
    };

    std::variant<StoredSummary, SummaryError> result;
    if (queued_job) {
        const uint64_t job_id = *queued_job;
        // Emptied before the wait, which marks the job as taken: the pipeline's clean-up after the
        // step finds no id and leaves this job alone. The id is copied out first.
        queued_job.reset();
        auto run = run_clip_queued_ai_job_or_cancelled<StoredSummary>(app, state, clip_id, job_id,
                                                                      summary_cancellation_error(), std::move(body));
        result = co_await std::move(run);
    } else {
        // No planned job came with the call, or it is gone, so the step describes its own, with
        // the same background priority the planner uses.
        llm_queue::AiJobDescriptor descriptor;
        descriptor.clip_id = clip_id;
        descriptor.title = in.title;
        descriptor.priority = llm_queue::AiJobPriority::Background;
        descriptor.kind = llm_queue::AiJobKind::Summary;
        auto run = run_clip_ai_job_or_cancelled<StoredSummary>(app, state, clip_id, std::move(descriptor),
                                                               summary_cancellation_error(), std::move(body));
        result = co_await std::move(run);
    }

    if (auto* e = std::get_if<SummaryError>(&result)) {
        // Ended by the exit: the job stays for the next start, nothing shown.
        if (app.exiting()) co_return util::err(e->message);
        // A true answer ends the step as ok, so the pipeline doesn't also log this failure as an
        // error.
        if (emit_summary_failure_events(app, clip_id, "auto_summary", *e)) co_return util::ok();
        // Keeps a storage failure from being labelled as the model's: it reads "Failed to save
        // summary for clip 7: ...", while other errors get the "LLM error: " prefix.
        if (store_failed->load()) co_return util::err(e->message);
        co_return util::err("LLM error: " + e->message);
    }
    const StoredSummary& stored = std::get<StoredSummary>(result);
    switch (stored.kind) {
        // The text was generated but not kept. This and the next case are normal ends: they send
        // the terminal event that closes "summary-started", skip the rescoring and return ok.
        case StoredSummary::Kind::Discarded:
            logging::info(kTarget, "Skipping summary save: clip deleted during LLM call", {logging::num("clip_id", clip_id)});
            emit_clip_summary_terminal(app, clip_id);
            co_return util::ok();
        case StoredSummary::Kind::KeptExisting:
            logging::info(kTarget, "Skipping auto-summary save: summary already exists", {logging::num("clip_id", clip_id)});
            emit_clip_summary_terminal(app, clip_id);
            co_return util::ok();
        case StoredSummary::Kind::Stored: break;
    }
    // Sent before the rescoring, so the summary shows without waiting for the score.
    app.emit_quietly("clip-summary-generated", nlohmann::json{{"id", clip_id}, {"summary", stored.summary}});
    // Its status is dropped on purpose: the summary is already stored, and a missing vector or "No
    // user centroids found" must not turn the step into a failure.
    auto rescore_task = recalculate_and_emit_score(app, state, clip_id);
    (void)co_await std::move(rescore_task);
    co_return util::ok();
}

}  // namespace clips::automation
