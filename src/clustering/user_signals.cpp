// The user-signals run: back-fill, fingerprint and cache checks, the
// hierarchy (at most 5 weighted clusters, no children), cluster weights,
// the persona, and the structure row that is the interest profile.
#include <atomic>
#include <mutex>

#include "clips/db/retry.h"
#include "clips/helpers.h"
#include "clustering/cache.h"
#include "clustering/fetch.h"
#include "clustering/fingerprint.h"
#include "clustering/hierarchy.h"
#include "clustering/runs.h"
#include "clustering/single_flight.h"
#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"
#include "lib/commands.h"
#include "llm_queue/llm_queue.h"
#include "logging/logging.h"
#include "recommendation/persona.h"
#include "score_persistence/score_persistence.h"

namespace clustering {
namespace {

using clips::db::ClipsState;
using clips::db::Connection;
using score_persistence::cancel_recalc_if_stale;

constexpr std::string_view kTarget = "farrowlune::clustering";
constexpr int64_t kBackfillBatch = 200;
constexpr size_t kMaxUserSignals = 800;
constexpr size_t kMaxReadLaterBackfill = 200;

// Shared by the command, the scheduler and the replay, as they all go through
// cluster_user_signals_internal.
SingleFlight CLUSTERING_USER_SIGNALS_IN_PROGRESS;

// Guards the function in embed_cell. That accessor takes no lock itself, so its callers must hold
// this one while they use the reference.
std::mutex EMBED_MU;
clips::crud::EmbedFunction& embed_cell() {
    static clips::crud::EmbedFunction f;
    return f;
}
// The back-fill never downloads the model: without a loaded or cached one
// it embeds nothing, and a later run does the work.
clips::crud::EmbedFunction backfill_embedder() {
    std::lock_guard lk(EMBED_MU);
    // A function that has been set wins over the model checks, so it works with no model present.
    // The caller gets a copy and runs it after the lock is released.
    if (embed_cell()) return embed_cell();
    if (!embeddings::embedding_model_is_loaded() &&
        !embeddings::model_cache_is_available(embeddings::get_model_cache_dir()))
        return {};
    return clips::generate_feature_embedding;
}


// The jobs the run still holds, cancelled on an early exit.
struct HeldJobs {
    // An empty slot means that there is no such job or that it was handed on. Whoever passes a job
    // to another owner empties its slot with std::exchange, so that a later cancel doesn't reach a
    // job the run no longer owns.
    std::optional<uint64_t> naming;
    std::optional<uint64_t> persona;
    runtime::Task<void> cancel(lib::App& app) {
        for (auto* job : {&naming, &persona}) {
            auto c = llm_queue::cancel_held_ai_job(app, *job);
            co_await std::move(c);
        }
    }
};

}  // namespace

runtime::AsyncMutex& analysis_lock() {
    // One mutex for all callers, made on first use. It is an async one because the run keeps it
    // across co_awaits, where a std::mutex would block a thread and be tied to it.
    static runtime::AsyncMutex m;
    return m;
}

clips::crud::EmbedFunction embedder_override_for_tests() {
    std::lock_guard lk(EMBED_MU);
    return embed_cell();
}

void set_backfill_embedder_for_tests(clips::crud::EmbedFunction embed) {
    std::lock_guard lk(EMBED_MU);
    // Setting an empty function takes the override away: backfill_embedder tests it for content
    // and then goes on to the model checks.
    embed_cell() = std::move(embed);
}

// The shared back-fill: batches of the scope's clips without a usable
// feature embedding, each clip tried at most once per call, until a batch
// stores nothing or `max_clips` have been tried.
runtime::Task<util::Result<uint64_t>> backfill_feature_embeddings(ClipsState state,
                                                                  std::function<util::Result<std::string>(Connection&)> scope,
                                                                  size_t max_clips) {
    uint64_t stored = 0;
    // Failed clips still lack an embedding and would match the query again. This list keeps them
    // out of the next batch and also counts towards max_clips.
    std::vector<int64_t> tried;
    const clips::crud::EmbedFunction embed = backfill_embedder();
    if (!embed) {
        logging::debug(kTarget, "Embedding model not available; skipping the embedding back-fill");
        co_return stored;
    }
    while (tried.size() < max_clips) {
        // The last batch shrinks to what is left: with max_clips 800 and 700 tried, the limit is
        // 100 rather than 200.
        const int64_t limit = std::min<int64_t>(kBackfillBatch, static_cast<int64_t>(max_clips - tried.size()));
        util::Result<std::vector<clips::EmbeddingRequest>> batch = [&]() -> util::Result<std::vector<clips::EmbeddingRequest>> {
            // The lock lives only as long as this lambda, so the database is free while the texts
            // are embedded.
            auto db = state.lock();
            // The scope is worked out anew for each batch under the same lock as the query, so a
            // change of scope during a long back-fill takes effect with the next batch.
            TRY_ASSIGN(std::string condition, scope(*db));
            // The scope's condition is pasted into the SQL text. It must refer to the clips table
            // as c, and it needs its own parentheses if it has an OR at the top level, because the
            // AND that follows binds tighter.
            TRY_ASSIGN(auto st, db->prepare(
                                    "SELECT c.id, c.title, COALESCE(c.content, '') FROM clips c WHERE " + condition +
                                    " AND NOT EXISTS (SELECT 1 FROM clip_embeddings e WHERE e.clip_id = c.id AND e.model = "
                                    "?1 AND " + std::string(embeddings::kUsableEmbeddingCondition) +
                                    ") AND c.id NOT IN (SELECT value FROM json_each(?2)) LIMIT ?3"));
            TRY_STATUS(st.bind_all(embeddings::FEATURE_MODEL_KEY, clips::helpers::ids_json(tried), limit));
            std::vector<clips::EmbeddingRequest> out;
            for (;;) {
                TRY_ASSIGN(bool row, st.step());
                if (!row) break;
                out.push_back({st.column_int64(0), st.column_text(1), st.column_text(2)});
            }
            return out;
        }();
        if (!batch.ok()) co_return util::err(batch.error());
        if (batch->empty()) break;
        logging::info(kTarget, "🧩 Backfilling embeddings for " + std::to_string(batch->size()) + " items...");
        uint64_t stored_now = 0;
        for (const auto& request : *batch) {
            // Noted before the embedding is tried, so that a failure counts as an attempt too.
            tried.push_back(request.clip_id);
            auto run = embed(clips::feature_text(request));
            util::Result<std::vector<float>> vector = co_await std::move(run);
            if (!vector.ok()) {
                // Nothing is stored: a later run tries this clip again.
                logging::warn(kTarget, "Failed to generate embedding for clip " + std::to_string(request.clip_id) + ": " +
                                           vector.error());
                continue;
            }
            // The operation may be run again, so it reads the request and the vector by reference
            // and moves nothing out of them.
            auto saved = clips::db::run_db_op_retry(state, "save_clip_feature_embedding", [&](Connection& c) {
                return clips::save_feature_embedding_if_source_is_current(c, request, *vector);
            });
            // A database error ends the whole back-fill, unlike a failed embedding, which costs
            // one clip. Embeddings saved before it stay stored, though the caller gets the error
            // and not their count.
            if (!saved.ok()) co_return util::err(saved.error());
            if (*saved) {
                ++stored_now;
                logging::debug(kTarget, " Generated embedding for clip " + std::to_string(request.clip_id));
            }
        }
        stored += stored_now;
        // A model that fails every text would otherwise be asked again and
        // again in this call.
        if (stored_now == 0) break;
    }
    co_return stored;
}

runtime::Task<util::Result<uint64_t>> ensure_user_signals_embeddings_async(ClipsState state) {
    // Not a coroutine itself: it hands back the task of the shared back-fill. State and scope are
    // by-value parameters there, so they live in that task's frame after this function has
    // returned.
    return backfill_feature_embeddings(
        std::move(state),
        [](Connection& c) -> util::Result<std::string> {
            TRY_ASSIGN(bool include_archived, resolve_user_signal_profile_scope(c));
            return signal_scope_condition(include_archived);
        },
        kMaxUserSignals);
}

runtime::Task<util::Result<uint64_t>> ensure_read_later_embeddings_async(ClipsState state) {
    return backfill_feature_embeddings(
        std::move(state),
        [](Connection&) -> util::Result<std::string> { return read_later_scope_condition(); },
        kMaxReadLaterBackfill);
}

// Runs the whole analysis in one coroutine. With a recalc_epoch it belongs to a session: it waits
// for a running analysis, and checkpoints after the long steps end it once the epoch is stale. The
// two job ids become the run's to cancel or hand on, whichever way it exits. app is kept by
// reference and must outlive the task.
runtime::Task<util::Result<ClusteringResult>> cluster_user_signals_internal(lib::App& app, ClipsState state, bool force,
                                                                            bool emit_centroids_event,
                                                                            std::optional<uint64_t> recalc_epoch,
                                                                            std::optional<uint64_t> naming_job_id,
                                                                            std::optional<uint64_t> persona_job_id) {
    HeldJobs held{naming_job_id, persona_job_id};
    FlightClaim in_progress(CLUSTERING_USER_SIGNALS_IN_PROGRESS);
    // A session must not take another run's possibly stale structure as
    // its own: it waits for that run to end and then looks again.
    while (!in_progress.claim()) {
        // Without an epoch the caller gets the latest stored structure at once, even when it asked
        // for force. If there is none, or reading it fails, the answer is an empty result and not
        // an error.
        if (!recalc_epoch) {
            logging::debug(kTarget, "🧠 cluster_user_signals: already in progress, returning cache");
            auto latest = [&] {
                auto db = state.lock();
                return get_latest_user_signals_cache(*db);
            }();
            auto cancel = held.cancel(app);
            co_await std::move(cancel);
            if (latest.ok() && *latest) {
                logging::debug(kTarget, "🧠 cluster_user_signals: returning latest STALE cache");
                co_return std::move(**latest);
            }
            co_return ClusteringResult{};
        }
        // Being woken does not grant the flag. Several waiters may wake together and one of them
        // claims it; the others come round the loop and wait again.
        auto wait = wait_for_flight(CLUSTERING_USER_SIGNALS_IN_PROGRESS);
        co_await std::move(wait);
        if (auto stale = cancel_recalc_if_stale(recalc_epoch, "user_signals_after_embeddings"); !stale.ok()) {
            auto cancel = held.cancel(app);
            co_await std::move(cancel);
            co_return util::err(stale.error());
        }
    }
    // Fails after cancelling the jobs still held.
    auto fail = [&](std::string text) -> runtime::Task<util::Result<ClusteringResult>> {
        // This lambda is a coroutine that reaches the run's locals through its captures, so its
        // task must be awaited while the run's frame is alive, as each use below does at once.
        auto cancel = held.cancel(app);
        co_await std::move(cancel);
        co_return util::err(std::move(text));
    };
    auto checkpoint = [&](std::string_view phase) { return cancel_recalc_if_stale(recalc_epoch, phase); };

    // Taken before any data is read, so the event at the end carries the epoch the run started
    // from, even if the profile has moved on meanwhile.
    const uint64_t start_epoch = score_persistence::profile_epoch();
    logging::info(kTarget, std::string("🧠 Starting clustering for User Signals (Starred + ReadLater; Archived fallback) (force=") +
                               (force ? "true" : "false") + ")");
    emit_profile_progress(app, "embeddings", "Preparing article embeddings...");
    auto backfill = ensure_user_signals_embeddings_async(state);
    // A failed back-fill is logged and no more: the run goes on with the embeddings already
    // stored.
    if (auto filled = co_await std::move(backfill); !filled.ok())
        logging::warn(kTarget, "Failed to backfill user signal embeddings: " + filled.error());
    if (auto s = checkpoint("user_signals_after_embeddings"); !s.ok()) {
        auto f = fail(s.error());
        co_return co_await std::move(f);
    }
    auto weights = [&] {
        // Locked inside the lambda so that the connection is released before any co_await that
        // follows, including the one on the failure path.
        auto db = state.lock();
        return fetch_signal_weights_for_clips(*db);
    }();
    if (!weights.ok()) {
        auto f = fail(weights.error());
        co_return co_await std::move(f);
    }
    if (auto s = checkpoint("user_signals_after_weights"); !s.ok()) {
        auto f = fail(s.error());
        co_return co_await std::move(f);
    }
    auto fetched = [&] {
        auto db = state.lock();
        return fetch_user_signals_embeddings(*db);
    }();
    if (!fetched.ok()) {
        auto f = fail(fetched.error());
        co_return co_await std::move(f);
    }
    // No signals is a success with an empty result. It leaves before the save, so a profile row
    // stored earlier is not overwritten.
    if (fetched->all_clip_ids.empty()) {
        logging::debug(kTarget, " No User Signal items found");
        auto cancel = held.cancel(app);
        co_await std::move(cancel);
        co_return ClusteringResult{};
    }
    // The clips that have an embedding go into the key beside all the clips and their weights, so
    // the key can change when a clip gains its embedding although the set of signals is the same.
    const std::string key = std::string(kUserSignalsKeyPrefix) +
                            compute_weighted_clip_embedding_state_fingerprint(fetched->all_clip_ids,
                                                                              fetched->embedded_clip_ids(), *weights);
    logging::info(kTarget, "Found " + std::to_string(fetched->embeddings.size()) +
                               " User Signal items with embeddings (fingerprint=" + key.substr(0, 20) + "...)");
    auto check_cache = [&] {
        auto db = state.lock();
        return check_structure_cache(*db, key);
    };
    if (force) {
        logging::debug(kTarget, " Force refresh requested. Skipping cache check.");
    } else {
        auto hit = check_cache();
        if (!hit.ok()) {
            auto f = fail(hit.error());
            co_return co_await std::move(f);
        }
        if (*hit) {
            logging::info(kTarget, "[Smart Analysis] Initial cache hit for User Signals! Skipping redundant work.");
            auto cancel = held.cancel(app);
            co_await std::move(cancel);
            emit_profile_progress(app, "complete", "Analysis complete!");
            co_return std::move(**hit);
        }
    }
    logging::info(kTarget, "[Smart Analysis] Cache miss for User Signals. Acquiring ANALYSIS_LOCK for serialization...");
    auto locking = analysis_lock().lock();
    runtime::AsyncMutex::Guard analysis = co_await std::move(locking);
    // The wait for the lock can be long, so a session checks its epoch again before it starts the
    // costly part.
    if (auto s = checkpoint("user_signals_after_analysis_lock"); !s.ok()) {
        auto f = fail(s.error());
        co_return co_await std::move(f);
    }
    // Another holder of the lock may have changed the cache during the wait, hence the second
    // look. It uses the same key: clips, embeddings and weights are those read before the lock was
    // taken.
    if (!force) {
        auto hit = check_cache();
        if (!hit.ok()) {
            auto f = fail(hit.error());
            co_return co_await std::move(f);
        }
        if (*hit) {
            logging::info(kTarget,
                          "[Smart Analysis] SECONDARY cache hit after lock! Redundant execution PREVENTED for User Signals.");
            auto cancel = held.cancel(app);
            co_await std::move(cancel);
            emit_profile_progress(app, "complete", "Analysis complete!");
            co_return std::move(**hit);
        }
    }
    emit_profile_progress(app, "clustering", "Clustering articles...");
    emit_profile_progress(app, "labeling", "Generating interest labels...");
    // A caller that brought no persona job gets one here, planned before the long build begins. It
    // sits in held, so a failure in the build cancels it.
    if (!held.persona) {
        llm_queue::AiJobDescriptor persona;
        persona.kind = llm_queue::AiJobKind::Persona;
        persona.priority = llm_queue::AiJobPriority::Analysis;
        persona.detail = "Learning preferences";
        auto enqueue = llm_queue::enqueue_job(app, persona, llm_queue::AiJobStatus::Planned);
        held.persona = co_await std::move(enqueue);
    }
    // The naming job passes to the build. The slot is emptied first, so if the build fails, fail
    // cancels the persona job alone.
    const std::optional<uint64_t> naming = std::exchange(held.naming, std::nullopt);
    auto build = build_clustering_result_with_hierarchy(recalc_epoch, naming, *weights, 5, false, fetched->embeddings, app,
                                                        state);
    util::Result<ClusteringResult> built = co_await std::move(build);
    if (!built.ok()) {
        auto f = fail(built.error());
        co_return co_await std::move(f);
    }
    ClusteringResult result = std::move(built).value();
    if (auto s = checkpoint("user_signals_after_structure"); !s.ok()) {
        auto f = fail(s.error());
        co_return co_await std::move(f);
    }
    logging::info(kTarget, "[Smart Analysis] Calculating scores and weights using user centroids...");
    // Changes the clusters in place and has to come before the save, so that the stored profile
    // carries the weights.
    apply_weights_to_clusters(result.clusters, *weights);
    if (auto s = checkpoint("user_signals_before_persona"); !s.ok()) {
        auto f = fail(s.error());
        co_return co_await std::move(f);
    }
    emit_profile_progress(app, "persona", "Creating your profile description...");
    std::vector<std::string> labels;
    for (const auto& c : result.clusters) labels.push_back(c.label);
    // The persona job is handed on in the same way, which leaves both slots empty.
    auto generate = recommendation::generate_user_persona(app, std::move(labels), std::exchange(held.persona, std::nullopt));
    auto persona = co_await std::move(generate);
    std::optional<std::string> persona_text, tagline;
    // Three outcomes: an error, a success without a value, and a pair of text and tagline. The
    // first two leave both fields unset, and the structure is saved all the same.
    if (!persona.ok()) {
        logging::warn(kTarget, "Persona generation failed: " + persona.error() + ". Continuing without persona.");
    } else if (*persona) {
        persona_text = (*persona)->first;
        tagline = (*persona)->second;
    }
    // No job is held any more, so from here on an error is returned directly instead of through
    // fail.
    if (auto s = checkpoint("user_signals_before_structure_cache_save"); !s.ok()) co_return util::err(s.error());
    auto saved = clips::db::run_db_op_retry(state, "save_user_signals_cache", [&](Connection& c) -> util::Status {
        // Checked again inside the operation because the epoch can go stale between the check
        // above and the write, or between two attempts. An error here ends the operation before
        // anything is saved.
        TRY_STATUS(checkpoint("user_signals_inside_structure_cache_save"));
        return save_structure_cache(c, key, result, persona_text, tagline);
    });
    if (!saved.ok()) {
        // A superseded save does not return here: the run goes on to the last checkpoint, which
        // gives a stale session its error and keeps the event from being sent.
        if (score_persistence::is_superseded(saved.error())) {
            logging::debug(kTarget, "Failed to save user signals structure cache: " + saved.error());
        } else {
            // The profile was not stored: not a success. A session fails and
            // leaves the profile dirty so that the next one stores it.
            logging::warn(kTarget, "Failed to save user signals structure cache: " + saved.error());
            if (recalc_epoch) score_persistence::mark_profile_dirty(app);
            co_return util::err(saved.error());
        }
    }
    emit_profile_progress(app, "complete", "Analysis complete!");
    if (auto s = checkpoint("user_signals_before_centroid_side_effects"); !s.ok()) co_return util::err(s.error());
    if (emit_centroids_event) app.emit_quietly("user-profile-centroids-updated", nlohmann::json{{"epoch", start_epoch}});
    // Dropped after the save, which was still given the scores. The returned result has none, so
    // its JSON leaves out itemScores.
    result.item_scores.reset();
    co_return result;
}

runtime::Task<util::Result<ClusteringResult>> cluster_user_signals_for_scheduler(lib::App& app, ClipsState state,
                                                                                 uint64_t recalc_epoch,
                                                                                 std::optional<uint64_t> naming_job_id,
                                                                                 std::optional<uint64_t> persona_job_id) {
    // Passes the epoch, which makes this run wait for another one instead of taking its old
    // structure. It uses the cache and sends no centroid event.
    return cluster_user_signals_internal(app, std::move(state), false, false, recalc_epoch, naming_job_id, persona_job_id);
}

runtime::Task<util::Result<ClusteringResult>> cluster_user_signals_for_replay(lib::App& app, ClipsState state,
                                                                              std::optional<uint64_t> naming_job_id,
                                                                              std::optional<uint64_t> persona_job_id) {
    // Has no epoch, so if another run is busy it returns the latest stored structure and cancels
    // the two jobs it was given.
    return cluster_user_signals_internal(app, std::move(state), false, false, std::nullopt, naming_job_id, persona_job_id);
}

FARROWLUNE_COMMANDS(register_user_signals_commands) {
    table.attach_async("cluster_user_signals", [](std::shared_ptr<lib::Invocation> inv) -> runtime::Task<lib::Reply> {
        const bool force = inv->get<bool>("force");
        auto state = inv->state<ClipsState>();
        // Of the three entry points this is the one that can force a rebuild and that asks for the
        // centroid event. It brings no jobs, so the run plans its own persona job and the build
        // gets no naming job.
        auto run = cluster_user_signals_internal(inv->app(), *state, force, true, std::nullopt, std::nullopt, std::nullopt);
        util::Result<ClusteringResult> r = co_await std::move(run);
        if (!r.ok()) co_return lib::err_reply(r.error());
        co_return lib::ok_ordered(to_json(*r));
    });
}

}  // namespace clustering
