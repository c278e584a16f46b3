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

// Back-fills the feature embeddings of the scope's clips that have no
// usable one, 200 per batch: a failed embedding stores nothing (a later run
// retries it), no clip is tried twice in one call, and the call stops after
// a batch that stored nothing. The number stored.
runtime::Task<util::Result<uint64_t>> ensure_user_signals_embeddings_async(clips::db::ClipsState state);
// The same for the Read Later list, at most 200 clips per call.
runtime::Task<util::Result<uint64_t>> ensure_read_later_embeddings_async(clips::db::ClipsState state);
// The embedding function of the back-fills (tests); empty restores the model.
void set_backfill_embedder_for_tests(clips::crud::EmbedFunction embed);

}  // namespace clustering
