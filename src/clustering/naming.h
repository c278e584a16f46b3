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

// Names the clusters with one model call through the AI queue; the job
// (when given) is activated and used, or ended on every path (failed, so
// the user sees it, when there is no provider). Labels come back trimmed,
// bounded and with a known icon-name form, and are cached for a day.
// The reply as naming results: an array (or one object), an item without
// id taking the expected id at its position.
util::Result<std::vector<BatchClusterOutput>> parse_batch_cluster_outputs(const nlohmann::json& reply,
                                                                          const std::vector<std::string>& expected_ids);
// The clusters as the prompt shows them: [{"articles", "id"}], pretty-printed.
std::string clusters_prompt_json(const std::vector<ClusterToName>& clusters);

runtime::Task<util::Result<NamingOutcome>> call_llm_for_batch_naming(lib::App& app, std::optional<uint64_t> recalc_epoch,
                                                                      std::optional<uint64_t> naming_job_id,
                                                                      std::vector<ClusterToName> clusters);

}  // namespace clustering
