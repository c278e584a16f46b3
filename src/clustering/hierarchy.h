#pragma once
// The common middle of both clustering runs: a list of clip embeddings
// becomes a finished, named ClusteringResult. The k-means engine runs on the
// blocking pool; large clusters may get child clusters; parents and children
// are named from the label cache and one batched model call; each cluster
// gets its centroid and scoring context. Inside a session it gives way to a
// newer signal at its checkpoints. Writes nothing but label-cache rows.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "clips/db/clips_state.h"
#include "clustering/results.h"
#include "lib/app.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace clustering {

inline constexpr size_t kColdStartItems = 5;
inline constexpr size_t kChildMinMembers = 30;
inline constexpr size_t kChildNamingBudget = 100;

// "user-profile-progress" {"message", "phase"}; a failure is ignored.
void emit_profile_progress(lib::App& app, std::string_view phase, std::string_view message);

runtime::Task<util::Result<ClusteringResult>> build_clustering_result_with_hierarchy(
    std::optional<uint64_t> recalc_epoch, std::optional<uint64_t> naming_job_id,
    std::optional<std::map<int64_t, float>> weights, uint32_t max_k, bool build_children, std::vector<IdVector> embeddings,
    lib::App& app, clips::db::ClipsState state);

}  // namespace clustering
