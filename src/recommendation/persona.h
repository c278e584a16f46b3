#pragma once
// The persona and tagline stored beside the user-signals profile, as the
// prompts use them. Readers on a connection the caller has locked; none
// fails: a missing row, a failed query or an unreadable row is no persona.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clips/db/connection.h"
#include "clustering/types.h"
#include "lib/app.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace recommendation {

// (persona untrimmed, tagline or "") of the newest user-signals row; nothing
// when it has no persona or only white space.
std::optional<std::pair<std::string, std::string>> get_cached_persona_only(clips::db::Connection& conn);
// "(User Persona: {persona})", or "".
std::string format_persona_inline(clips::db::Connection& conn);
// "\nUser Persona Context:\n{persona}", or "".
std::string format_persona_context(clips::db::Connection& conn);

// The persona and tagline written by the active model from the cluster
// labels, through the AI job queue (the planned job, when given, is
// activated, else one is enqueued). Nothing for every ordinary failure; an
// error only for labels that cannot be written as JSON.
runtime::Task<util::Result<std::optional<std::pair<std::string, std::string>>>> generate_user_persona(
    lib::App& app, std::vector<std::string> labels, std::optional<uint64_t> planned_job_id);

// The prompt: the labels as a pretty-printed JSON array in its place.
std::string persona_prompt(const std::vector<std::string>& labels);

struct CachedClusteringWithPersona {
    clustering::ClusteringResult result;  // clusters, others, createdAt
    std::optional<std::string> persona;
    std::optional<std::string> tagline;
};
std::optional<CachedClusteringWithPersona> get_cached_clustering_result_with_persona(clips::db::Connection& conn);

}  // namespace recommendation
