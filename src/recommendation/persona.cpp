/*
 * Reads the persona kept in the cluster cache and has a language model write a new one from
 * cluster labels. The readers take the newest row whose fingerprint matches the user_signals_
 * pattern, and the two formatters wrap its persona in prompt text. Generation checks labels,
 * configuration and provider first, and gives up a planned job on those early exits. It then
 * activates that job or enqueues a new one and runs the model call through the queue. The new pair
 * goes back to the caller and is not written to the cache here.
 */
#include "recommendation/persona.h"

#include "clustering/cache.h"
#include "config/app_config.h"
#include "llm/prepare.h"
#include "llm/provider.h"
#include "llm/structured.h"
#include "llm/usage.h"
#include "logging/logging.h"
#include "util/json_util.h"
#include "llm_queue/llm_queue.h"
#include "util/text.h"

namespace recommendation {

std::optional<std::pair<std::string, std::string>> get_cached_persona_only(clips::db::Connection& conn) {
    auto row = conn.query_row(
        "SELECT persona, tagline\n         FROM cluster_structure_cache\n         WHERE fingerprint LIKE 'user_signals_%'\n"
        "         ORDER BY created_at DESC LIMIT 1",
        [](const clips::db::Statement& st) { return std::make_pair(st.column_opt_text(0), st.column_opt_text(1)); });
    // The outer value is the outcome of the query, the inner one the row; a failure of either kind
    // reads as no persona.
    if (!row.ok() || !*row) return std::nullopt;
    auto& [persona, tagline] = **row;
    if (!persona || util::trim_white_space(*persona).empty()) return std::nullopt;
    return std::make_pair(std::move(*persona), tagline.value_or(""));
}

// Only the persona enters the text; the tagline is dropped here and in format_persona_context.
std::string format_persona_inline(clips::db::Connection& conn) {
    auto p = get_cached_persona_only(conn);
    return p ? "(User Persona: " + p->first + ")" : std::string();
}

std::string format_persona_context(clips::db::Connection& conn) {
    auto p = get_cached_persona_only(conn);
    return p ? "\nUser Persona Context:\n" + p->first : std::string();
}

// Here the clusters and the noise list decide whether there is a result: both must be present and
// readable. A null or blank persona does not reject the row, unlike in get_cached_persona_only.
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
    // Passed on as stored, so either text may be null or blank.
    out.persona = std::move(r.persona);
    out.tagline = std::move(r.tagline);
    return out;
}

namespace {

constexpr std::string_view kTarget = "farrowlune::recommendation";

// The two keys in the JSON format must stay the same as those persona_output_check requires and
// generate_user_persona reads.
constexpr std::string_view kPersonaPrompt =
    "Based on the user's interest clusters, generate a persona phrase and a witty tagline that represents them.\n"
    "\n"
    "Input:\n"
    "{{CLUSTERS_JSON}}\n"
    "\n"
    "Constraints:\n"
    "- Output valid JSON only. No explanations or markdown.\n"
    "- persona: A single concise sentence describing the user\n"
    "- tagline: A short, witty, aphorism-like one-liner\n"
    "- Tone: Light humor with a professional touch\n"
    "\n"
    "JSON Format:\n"
    "{\"persona\": \"...\", \"tagline\": \"...\"}\n";

// PersonaOutput: both keys required texts, others ignored.
std::optional<std::string> persona_output_check(const nlohmann::json& v) {
    // The returned text is the reason for a rejection, so nullopt means the value is accepted.
    // {"persona": "x"} gives "missing field `tagline`"; with both keys missing, persona is the one
    // reported.
    if (!v.is_object()) return "invalid type: " + util::json_kind_name(v) + ", expected struct PersonaOutput";
    for (const char* key : {"persona", "tagline"}) {
        auto it = v.find(key);
        if (it == v.end()) return std::string("missing field `") + key + "`";
        if (!it->is_string()) return "invalid type: " + util::json_kind_name(*it) + ", expected a string";
    }
    return std::nullopt;
}

using PersonaPair = std::pair<std::string, std::string>;

}  // namespace

std::string persona_prompt(const std::vector<std::string>& labels) {
    std::string prompt(kPersonaPrompt);
    // dump throws on a label that is not valid UTF-8; generate_user_persona turns that into its
    // error result.
    const std::string list = nlohmann::json(labels).dump(2);
    for (size_t at; (at = prompt.find("{{CLUSTERS_JSON}}")) != std::string::npos;)
        prompt.replace(at, std::string_view("{{CLUSTERS_JSON}}").size(), list);
    return prompt;
}

// A coroutine: labels and the job id are held by value in its frame, but app is a reference and
// must outlive the task.
runtime::Task<util::Result<std::optional<PersonaPair>>> generate_user_persona(lib::App& app, std::vector<std::string> labels,
                                                                              std::optional<uint64_t> planned_job_id) {
    // A successful result without a pair. The caller cannot tell from it which check or failure
    // ended the run; only the log does.
    const auto none = [] { return util::Result<std::optional<PersonaPair>>(std::optional<PersonaPair>()); };
    if (labels.empty()) {
        logging::debug(kTarget, "Empty cluster labels, skipping persona generation");
        // The planned job was set aside for this call, so each exit before activation has to
        // withdraw it.
        auto c = llm_queue::cancel_held_ai_job(app, planned_job_id);
        co_await std::move(c);
        co_return none();
    }
    const std::optional<llm::LlmConfig> config = llm::load_llm_config();
    if (!config) {
        logging::debug(kTarget, "LLM config not found, skipping persona generation");
        auto c = llm_queue::cancel_held_ai_job(app, planned_job_id);
        co_await std::move(c);
        co_return none();
    }
    // No chosen provider id and an id that yields no provider end in the same exit below.
    const std::optional<llm::LlmProvider> provider =
        config->active_provider_id ? llm::get_provider_by_id(app, *config, *config->active_provider_id) : std::nullopt;
    if (!provider) {
        logging::debug(kTarget, "No active AI provider, skipping persona generation");
        auto c = llm_queue::cancel_held_ai_job(app, planned_job_id);
        co_await std::move(c);
        co_return none();
    }
    // co_await is not allowed inside a catch handler, so the error text is carried out of the try
    // block and the job is cancelled after it. The fixed prefix keeps the text non-empty whenever
    // something was caught.
    std::string prompt, serialize_error;
    try {
        prompt = persona_prompt(labels);
    } catch (const std::exception& e) {
        serialize_error = std::string("Failed to serialize clusters: ") + e.what();
    }
    if (!serialize_error.empty()) {
        auto c = llm_queue::cancel_held_ai_job(app, planned_job_id);
        co_await std::move(c);
        co_return util::err(serialize_error);
    }
    std::vector<llm::Message> messages{{"user", prompt}};
    const std::string language = config::load_app_config(app).resolve_preferred_language();
    // An empty language is passed as nullopt, not as an empty name.
    llm::inject_language_instruction(messages, language.empty() ? std::nullopt : std::optional<std::string>(language));
    logging::info(kTarget, "Generating user persona with LLM...");
    uint64_t job_id = 0;
    // With a planned id no second job is created. When activation reports false the job is gone,
    // and the model is not called.
    if (planned_job_id) {
        auto activate = llm_queue::activate_planned_ai_job(app, *planned_job_id);
        if (!co_await std::move(activate)) {
            logging::debug(kTarget, "Planned persona job disappeared before activation");
            co_return none();
        }
        job_id = *planned_job_id;
    } else {
        llm_queue::AiJobDescriptor d;
        d.kind = llm_queue::AiJobKind::Persona;
        d.priority = llm_queue::AiJobPriority::Analysis;
        d.detail = "Learning preferences";
        auto enqueue = llm_queue::enqueue_job(app, d, llm_queue::AiJobStatus::Queued);
        job_id = co_await std::move(enqueue);
    }
    const llm::LlmProvider active = *provider;
    // A coroutine lambda reads its captures through the closure object, so the closure must
    // outlive the task it returns. work is a local of this coroutine and lives across the co_await
    // below; provider and messages are copies, app is a reference.
    auto work = [&app, active, messages]() -> runtime::Task<std::variant<PersonaPair, llm::SummaryError>> {
        // The check is handed over with the request, because the two get calls below rely on both
        // keys holding texts.
        auto call = llm::completion_json_with_provider(active, messages, std::nullopt, std::nullopt, false,
                                                       persona_output_check);
        llm::JsonOutcome outcome = co_await std::move(call);
        if (auto* e = std::get_if<llm::SummaryError>(&outcome))
            co_return std::variant<PersonaPair, llm::SummaryError>(std::in_place_index<1>, *e);
        auto& done = std::get<llm::JsonCompletion>(outcome);
        // Usage is logged only when the provider reported it, and the result of logging is
        // discarded, so it does not decide the outcome.
        if (done.usage) (void)llm::log_ai_usage_with_provider(app, active, *done.usage, "persona");
        co_return std::variant<PersonaPair, llm::SummaryError>(
            std::in_place_index<0>, PersonaPair{done.value["persona"].get<std::string>(), done.value["tagline"].get<std::string>()});
    };
    // Cancellation is given the form of an ordinary SummaryError, so it arrives as index 1 like a
    // failed call.
    auto run = llm_queue::run_queued_ai_job_with_preflight_or_cancelled<PersonaPair, llm::SummaryError>(
        app, job_id, llm::SummaryError::make("queue_cancelled", "Persona generation cancelled before execution."), {}, work);
    std::variant<PersonaPair, llm::SummaryError> ran = co_await std::move(run);
    if (ran.index() == 1) {
        logging::debug(kTarget, "Persona generation failed: " + llm::debug_text(std::get<1>(ran)));
        co_return none();
    }
    PersonaPair& pair = std::get<0>(ran);
    // Only the character counts are logged, not the generated texts.
    logging::info(kTarget, "Persona generated",
                  {logging::num("persona_len", static_cast<uint64_t>(util::char_count(pair.first))),
                   logging::num("tagline_len", static_cast<uint64_t>(util::char_count(pair.second)))});
    co_return std::optional<PersonaPair>(std::move(pair));
}

}  // namespace recommendation
