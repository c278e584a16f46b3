#pragma once
// The two clustering runs and what they share: the user-signals run (the
// interest profile: at most 5 weighted clusters of the starred and Read
// Later clips, named, with a persona, cached under the signals' weighted
// fingerprint) and the Read Later run. Each is single flight; the
// expensive middle of both is serialised by one fair analysis lock, always
// taken before the database lock, which never spans a suspension.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clips/db/clips_state.h"
#include "clips/feature_embedding.h"
#include "clustering/types.h"
#include "lib/app.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace clustering {

// Serialises the expensive phase of the two runs; waiters in arrival order.
runtime::AsyncMutex& analysis_lock();

runtime::Task<util::Result<ClusteringResult>> cluster_user_signals_internal(
    lib::App& app, clips::db::ClipsState state, bool force, bool emit_centroids_event,
    std::optional<uint64_t> recalc_epoch, std::optional<uint64_t> naming_job_id, std::optional<uint64_t> persona_job_id);
runtime::Task<util::Result<ClusteringResult>> cluster_user_signals_for_scheduler(lib::App& app,
                                                                                 clips::db::ClipsState state,
                                                                                 uint64_t recalc_epoch,
                                                                                 std::optional<uint64_t> naming_job_id,
                                                                                 std::optional<uint64_t> persona_job_id);
runtime::Task<util::Result<ClusteringResult>> cluster_user_signals_for_replay(lib::App& app, clips::db::ClipsState state,
                                                                              std::optional<uint64_t> naming_job_id,
                                                                              std::optional<uint64_t> persona_job_id);

// The Read Later run: at most 15 named clusters with child clusters, items
// and clusters ordered by the interest profile, cached under the list's
// fingerprint. The job handed to it is used or cancelled on every path.
runtime::Task<util::Result<ClusteringResult>> cluster_read_later_items_internal(lib::App& app, clips::db::ClipsState state,
                                                                                bool force,
                                                                                std::optional<uint64_t> recalc_epoch,
                                                                                std::optional<uint64_t> naming_job_id);
runtime::Task<util::Result<ClusteringResult>> cluster_read_later_items_for_recalc(lib::App& app,
                                                                                  clips::db::ClipsState state,
                                                                                  uint64_t recalc_epoch,
                                                                                  std::optional<uint64_t> job_id);
runtime::Task<util::Result<ClusteringResult>> cluster_read_later_items_for_replay(lib::App& app, clips::db::ClipsState state,
                                                                                  std::optional<uint64_t> job_id);

// A cached Read Later result made current: item scores for every Inbox clip
// and the items and clusters ordered by them, when a profile exists.
util::Result<ClusteringResult> handle_cache_hit(clips::db::Connection& conn, ClusteringResult cached);

// Deletes expired label rows and structure rows older than a day, keeping
// the newest row of each kind; the number removed.
util::Result<int64_t> cleanup_expired_cache(clips::db::Connection& conn);
// Deletes every label row and every structure row but the newest of each
// kind, which are expired instead; the number of rows deleted or expired.
util::Result<int64_t> clear_ai_cache(clips::db::Connection& conn);
// {clip_id, has_embedding, model, dim, norm, is_zero, updated_at} of the
// clip's feature row (nulls without one); "Clip {id} was not found".
nlohmann::ordered_json clip_embedding_stats(clips::db::Connection& conn, int64_t clip_id, util::Status& error);
// Re-embeds every clip and feed item, 50 at a time by id, replacing a row
// only with a new vector; one run at a time; the profile is marked dirty at
// the end.
runtime::Task<util::Status> force_regenerate_all_embeddings(lib::App& app, clips::db::ClipsState state);

// Back-fills the feature embeddings of the scope's clips that have no
// usable one, 200 per batch: a failed embedding stores nothing (a later run
// retries it), no clip is tried twice in one call, and the call stops after
// a batch that stored nothing. The number stored.
runtime::Task<util::Result<uint64_t>> ensure_user_signals_embeddings_async(clips::db::ClipsState state);
// The same for the Read Later list, at most 200 clips per call.
runtime::Task<util::Result<uint64_t>> ensure_read_later_embeddings_async(clips::db::ClipsState state);
// The embedding function of the back-fills (tests); empty restores the model.
void set_backfill_embedder_for_tests(clips::crud::EmbedFunction embed);
// The embedder a test installed, or nothing.
clips::crud::EmbedFunction embedder_override_for_tests();

}  // namespace clustering
