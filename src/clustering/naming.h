#pragma once
// The batched naming of clusters by the language model: one call names
// every cluster whose representative text has no cached label, through the
// AI job queue, and takes over the naming job handed to it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clustering/types.h"
#include "lib/app.h"
#include "llm/types.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace clustering {

struct ClusterToName {
    std::string id;
    std::string text_hash;  // SHA-256 of the representative text
    std::string representative_text;
};

struct NamingOutcome {
    std::vector<BatchClusterOutput> labels;
    llm::TokenUsage usage;
};

// Names the clusters; the job (when given) is used for the call or ended by
// it on every path. Until the model call is built: no labels (the clusters
// keep their fallback names) and the job is cancelled.
runtime::Task<util::Result<NamingOutcome>> call_llm_for_batch_naming(lib::App& app, std::optional<uint64_t> recalc_epoch,
                                                                      std::optional<uint64_t> naming_job_id,
                                                                      std::vector<ClusterToName> clusters);

}  // namespace clustering
