#include "recommendation/persona.h"

#include "clustering/cache.h"
#include "llm_queue/llm_queue.h"
#include "util/text.h"

namespace recommendation {

std::optional<std::pair<std::string, std::string>> get_cached_persona_only(clips::db::Connection& conn) {
    auto row = conn.query_row(
        "SELECT persona, tagline\n         FROM cluster_structure_cache\n         WHERE fingerprint LIKE 'user_signals_%'\n"
        "         ORDER BY created_at DESC LIMIT 1",
        [](const clips::db::Statement& st) { return std::make_pair(st.column_opt_text(0), st.column_opt_text(1)); });
    if (!row.ok() || !*row) return std::nullopt;
    auto& [persona, tagline] = **row;
    if (!persona || util::trim_white_space(*persona).empty()) return std::nullopt;
    return std::make_pair(std::move(*persona), tagline.value_or(""));
}

std::string format_persona_inline(clips::db::Connection& conn) {
    auto p = get_cached_persona_only(conn);
    return p ? "(User Persona: " + p->first + ")" : std::string();
}

std::string format_persona_context(clips::db::Connection& conn) {
    auto p = get_cached_persona_only(conn);
    return p ? "\nUser Persona Context:\n" + p->first : std::string();
}

std::optional<CachedClusteringWithPersona> get_cached_clustering_result_with_persona(clips::db::Connection& conn) {
    struct Row {
        std::optional<std::string> clusters, noise, persona, tagline;
        int64_t created_at;
    };
    auto row = conn.query_row(
        "SELECT clusters_json, noise_json, persona, tagline, created_at\n         FROM cluster_structure_cache\n"
        "         WHERE fingerprint LIKE 'user_signals_%'\n         ORDER BY created_at DESC LIMIT 1",
        [](const clips::db::Statement& st) {
            return Row{st.column_opt_text(0), st.column_opt_text(1), st.column_opt_text(2), st.column_opt_text(3),
                       st.column_int64(4)};
        });
    if (!row.ok() || !*row || !(*row)->clusters || !(*row)->noise) return std::nullopt;
    Row& r = **row;
    auto clusters = clustering::read_clusters_text(*r.clusters);
    if (!clusters.ok()) return std::nullopt;
    auto noise = clustering::read_clip_ids_text(*r.noise);
    if (!noise.ok()) return std::nullopt;
    CachedClusteringWithPersona out;
    out.result.clusters = std::move(clusters).value();
    out.result.others = std::move(noise).value();
    out.result.created_at = clustering::structure_created_at_text(r.created_at);
    out.persona = std::move(r.persona);
    out.tagline = std::move(r.tagline);
    return out;
}

runtime::Task<util::Result<std::optional<std::pair<std::string, std::string>>>> generate_user_persona(
    lib::App& app, std::vector<std::string>, std::optional<uint64_t> planned_job_id) {
    if (planned_job_id) {
        auto cancel = llm_queue::cancel_ai_job(app, *planned_job_id);
        co_await std::move(cancel);
    }
    co_return std::optional<std::pair<std::string, std::string>>();
}

}  // namespace recommendation
