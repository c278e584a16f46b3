// The Read Later run: back-fill, fingerprint and cache checks, the
// hierarchy (at most 15 clusters with children), the embedding-less clips
// as noise, item scores and order from the interest profile, the cached row.
#include <atomic>
#include <set>

#include "clips/db/clips_state.h"
#include "clustering/cache.h"
#include "clustering/fetch.h"
#include "clustering/fingerprint.h"
#include "clustering/hierarchy.h"
#include "clustering/runs.h"
#include "clustering/single_flight.h"
#include "config/app_config.h"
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
// Held by one run at a time; a session's run waits for it, while a run without an epoch falls back
// to the latest cached row.
SingleFlight CLUSTERING_READ_LATER_IN_PROGRESS;

// Scores and order (step 12); the persona and tagline of the profile row.
util::Status score_and_sort(Connection& conn, ClusteringResult& result) {
    auto segments = get_user_signals_centroids(conn);
    // A profile that can't be read counts as no profile: the result keeps its order and the call
    // still succeeds.
    if (!segments.ok() || !*segments || (*segments)->empty()) return {};
    // The scores cover the fetched Inbox vectors, not just the clustered clips, and the whole map
    // goes out in item_scores. A failure here, unlike the one above, fails the call.
    TRY_ASSIGN(auto inbox, fetch_all_inbox_embeddings(conn));
    std::map<int64_t, std::vector<float>> vectors;
    for (auto& [id, v] : inbox.first) vectors[id] = std::move(v);
    const std::map<int64_t, float> scores = calculate_item_scores(vectors, **segments);
    for (Cluster& c : result.clusters) {
        if (c.item_ids.size() >= 2) scoring::sort_items_by_score_desc(c.item_ids, scores);
        if (c.children) {
            for (Cluster& child : *c.children) scoring::sort_items_by_score_desc(child.item_ids, scores);
            sort_clusters_by_score(*c.children, scores);
        }
    }
    // This also overwrites each cluster's weight with its mean item score. Children are sorted in
    // the loop above because the function does not descend into them.
    sort_clusters_by_score(result.clusters, scores);
    result.item_scores = scores;
    return {};
}

}  // namespace

// The cache key is made from clip ids alone, so a hit can be older than the current profile;
// scoring again here brings the order up to date without saving the row.
util::Result<ClusteringResult> handle_cache_hit(Connection& conn, ClusteringResult cached) {
    logging::info(kTarget, "Full cache hit: " + std::to_string(cached.clusters.size()) + " clusters, " +
                               std::to_string(cached.others.size()) + " noise (clustering + LLM skipped)");
    TRY_STATUS(score_and_sort(conn, cached));
    return cached;
}

// Works in the order claim, back-fill, fingerprint, cache check, analysis lock, second check,
// build, score, save. The waits between may be long, so a session's epoch is checked again after
// them, and a stale one ends the run with an error before the structure row is saved.
runtime::Task<util::Result<ClusteringResult>> cluster_read_later_items_internal(lib::App& app, ClipsState state, bool force,
                                                                                std::optional<uint64_t> recalc_epoch,
                                                                                std::optional<uint64_t> naming_job_id) {
    // Holds the naming job while this run is responsible for it. Exits before the build cancel it;
    // the build call empties this and takes the job over.
    std::optional<uint64_t> job = naming_job_id;
    auto cached_answer = [&](ClusteringResult cached) {
        auto db = state.lock();
        return handle_cache_hit(*db, std::move(cached));
    };
    FlightClaim in_progress(CLUSTERING_READ_LATER_IN_PROGRESS);
    // A session waits for a run in progress and then looks again, rather
    // than taking a structure that may predate its signals.
    while (recalc_epoch && !in_progress.claim()) {
        auto wait = wait_for_flight(CLUSTERING_READ_LATER_IN_PROGRESS);
        co_await std::move(wait);
        if (auto s = cancel_recalc_if_stale(recalc_epoch, "read_later_after_embeddings"); !s.ok()) {
            auto r = llm_queue::cancel_held_ai_job(app, job);
            co_await std::move(r);
            co_return util::err(s.error());
        }
    }
    // For a session the loop above has already made the claim, and the first test keeps it from
    // being tried a second time.
    if (!recalc_epoch && !in_progress.claim()) {
        logging::debug(kTarget, "🔮 cluster_read_later_items: already in progress, returning cache");
        // The lambda ends the database lock before the co_await below; the lock must not be held
        // across a suspension. The row is the newest one, whatever list it was made for, and a
        // failed read or no row gives an empty result.
        auto latest = [&] {
            auto db = state.lock();
            return get_latest_read_later_cache(*db);
        }();
        auto r = llm_queue::cancel_held_ai_job(app, job);
        co_await std::move(r);
        if (!latest.ok() || !*latest) co_return ClusteringResult{};
        logging::debug(kTarget, "🔮 cluster_read_later_items: returning latest STALE cache");
        co_return cached_answer(std::move(**latest));
    }
    // A coroutine lambda that captures by reference: it must be awaited while this frame's locals
    // are alive, as each use does at once. It serves only exits before the job is handed to the
    // build.
    auto fail = [&](std::string text) -> runtime::Task<util::Result<ClusteringResult>> {
        auto r = llm_queue::cancel_held_ai_job(app, job);
        co_await std::move(r);
        co_return util::err(std::move(text));
    };
    logging::info(kTarget, std::string("🔮 Starting Vector-First + LLM-Last clustering for Read Later items (force=") +
                               (force ? "true" : "false") + ")");
    auto backfill = ensure_read_later_embeddings_async(state);
    // A failed back-fill is only logged; clips still without a vector end up among the noise.
    if (auto filled = co_await std::move(backfill); !filled.ok())
        logging::warn(kTarget, "Failed to backfill embeddings: " + filled.error());
    if (auto s = cancel_recalc_if_stale(recalc_epoch, "read_later_after_embeddings"); !s.ok()) {
        auto f = fail(s.error());
        co_return co_await std::move(f);
    }
    auto fetched = [&] {
        auto db = state.lock();
        return fetch_read_later_embeddings(*db);
    }();
    if (!fetched.ok()) {
        auto f = fail(fetched.error());
        co_return co_await std::move(f);
    }
    if (fetched->all_clip_ids.empty()) {
        logging::debug(kTarget, " No Read Later items found");
        auto r = llm_queue::cancel_held_ai_job(app, job);
        co_await std::move(r);
        co_return ClusteringResult{};
    }
    const std::vector<int64_t> embedded = fetched->embedded_clip_ids();
    // Taken after the back-fill because the embedded ids are part of the key: a clip that has just
    // gained a vector leads to a new structure rather than the old row.
    const std::string key = compute_clip_embedding_state_fingerprint(fetched->all_clip_ids, embedded);
    logging::info(kTarget, "Found " + std::to_string(embedded.size()) + " Read Later items with embeddings (fingerprint=" +
                               key.substr(0, 16) + "...)");
    auto check_cache = [&] {
        auto db = state.lock();
        return check_structure_cache(*db, key);
    };
    // A forced run skips both cache checks but still saves its result under the same key.
    if (force) {
        logging::debug(kTarget, " Force refresh requested. Skipping initial cache check.");
    } else {
        auto hit = check_cache();
        if (!hit.ok()) {
            auto f = fail(hit.error());
            co_return co_await std::move(f);
        }
        if (*hit) {
            logging::info(kTarget, "[Smart Analysis] Initial cache hit for Read Later items! Skipping redundant work.");
            auto r = llm_queue::cancel_held_ai_job(app, job);
            co_await std::move(r);
            co_return cached_answer(std::move(**hit));
        }
    }
    logging::info(kTarget, "[Smart Analysis] Cache miss for Read Later. Acquiring ANALYSIS_LOCK for serialization...");
    auto locking = analysis_lock().lock();
    // This guard lives until the coroutine returns, so it also covers scoring and saving. It comes
    // before the database lock; taking them the other way round could deadlock with the other run.
    runtime::AsyncMutex::Guard analysis = co_await std::move(locking);
    if (auto s = cancel_recalc_if_stale(recalc_epoch, "read_later_after_analysis_lock"); !s.ok()) {
        auto f = fail(s.error());
        co_return co_await std::move(f);
    }
    if (!force) {
        auto hit = check_cache();
        if (!hit.ok()) {
            auto f = fail(hit.error());
            co_return co_await std::move(f);
        }
        if (*hit) {
            logging::info(kTarget, "[Smart Analysis] SECONDARY cache hit after lock! Redundant execution PREVENTED for Read Later.");
            auto r = llm_queue::cancel_held_ai_job(app, job);
            co_await std::move(r);
            co_return cached_answer(std::move(**hit));
        }
    }
    emit_profile_progress(app, "clustering", "Analyzing clusters...");
    ClusteringResult result;
    // Nothing to cluster or name, so the job is cancelled, but the result still goes on to be
    // scored and cached.
    if (embedded.empty()) {
        logging::debug(kTarget, " No embeddings available, all " + std::to_string(fetched->all_clip_ids.size()) +
                                    " clips will be noise");
        auto r = llm_queue::cancel_held_ai_job(app, job);
        co_await std::move(r);
        result.others = fetched->all_clip_ids;
        result.created_at = logging::rfc3339_now();
        result.usage = llm::TokenUsage{};
    } else {
        // std::exchange empties job as it passes it on, so the build alone answers for it and the
        // later exits return without cancelling.
        auto build = build_clustering_result_with_hierarchy(recalc_epoch, std::exchange(job, std::nullopt), std::nullopt, 15,
                                                            true, fetched->embeddings, app, state);
        util::Result<ClusteringResult> built = co_await std::move(build);
        if (!built.ok()) co_return util::err(built.error());
        result = std::move(built).value();
        if (auto s = cancel_recalc_if_stale(recalc_epoch, "read_later_after_structure"); !s.ok())
            co_return util::err(s.error());
        const std::set<int64_t> with_vectors(embedded.begin(), embedded.end());
        std::vector<int64_t> missing;
        // The build saw only clips with vectors, so the rest are added here or they would be lost
        // from the result: list 1, 2, 3 with vectors for 1 and 3 puts 2 in others.
        for (int64_t id : fetched->all_clip_ids)
            if (!with_vectors.count(id)) missing.push_back(id);
        if (!missing.empty()) {
            logging::debug(kTarget, " 🔥 Adding " + std::to_string(missing.size()) + " embedding-less clips to noise (total noise: " +
                                        std::to_string(result.others.size()) + " -> " +
                                        std::to_string(result.others.size() + missing.size()) + ")");
            result.others.insert(result.others.end(), missing.begin(), missing.end());
        }
    }
    if (auto s = cancel_recalc_if_stale(recalc_epoch, "read_later_before_scores"); !s.ok()) co_return util::err(s.error());
    std::optional<std::string> persona, tagline;
    {
        // One hold of the lock covers the scoring and the persona read. The persona is copied into
        // the new row, and stays unset when there is none.
        auto db = state.lock();
        if (auto scored = score_and_sort(*db, result); !scored.ok()) co_return util::err(scored.error());
        if (auto with = recommendation::get_cached_clustering_result_with_persona(*db)) {
            persona = with->persona;
            tagline = with->tagline;
        }
    }
    if (auto s = cancel_recalc_if_stale(recalc_epoch, "read_later_before_structure_cache_save"); !s.ok())
        co_return util::err(s.error());
    {
        auto db = state.lock();
        // Repeated with the lock held, because the session may have been superseded while this run
        // waited for it.
        if (auto s = cancel_recalc_if_stale(recalc_epoch, "read_later_inside_structure_cache_save"); !s.ok())
            co_return util::err(s.error());
        if (auto saved = save_structure_cache(*db, key, result, persona, tagline); !saved.ok())
            co_return util::err(saved.error());
    }
    co_return result;
}

runtime::Task<util::Result<ClusteringResult>> cluster_read_later_items_for_recalc(lib::App& app, ClipsState state,
                                                                                  uint64_t recalc_epoch,
                                                                                  std::optional<uint64_t> job_id) {
    return cluster_read_later_items_internal(app, std::move(state), false, recalc_epoch, job_id);
}

runtime::Task<util::Result<ClusteringResult>> cluster_read_later_items_for_replay(lib::App& app, ClipsState state,
                                                                                  std::optional<uint64_t> job_id) {
    // Without an epoch, a replay that meets a run in progress cancels its job and returns the
    // cached result.
    return cluster_read_later_items_internal(app, std::move(state), false, std::nullopt, job_id);
}

FARROWLUNE_COMMANDS(register_read_later_clustering_commands) {
    table.attach_async("cluster_read_later_items", [](std::shared_ptr<lib::Invocation> inv) -> runtime::Task<lib::Reply> {
        const bool force = inv->get<bool>("force");
        const config::AppConfig cfg = config::load_app_config(inv->app());
        // Both settings must be on; with either off the run is not started and the caller gets an
        // error.
        if (!cfg.enable_clustered_inbox || !cfg.enable_cluster_view)
            co_return lib::err_reply("AI Clustering is disabled in settings.");
        auto state = inv->state<ClipsState>();
        auto run = cluster_read_later_items_internal(inv->app(), *state, force, std::nullopt, std::nullopt);
        util::Result<ClusteringResult> r = co_await std::move(run);
        if (!r.ok()) co_return lib::err_reply(r.error());
        co_return lib::ok_ordered(to_json(*r));
    });
}

}  // namespace clustering
