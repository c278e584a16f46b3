/*
 * Names a batch of clusters with a single model call and caches the answers. The prompt is built
 * from the clusters, the call waits its turn in the AI job queue, and the reply is parsed, trimmed
 * to bounds and saved label by label. The recalculation epoch is checked before queueing, when the
 * job's turn comes, after the call and before each save, so a stale run stops early. A job planned
 * by the caller is failed or cancelled when the run gives up before activating it.
 */
#include "clustering/naming.h"

#include <regex>

#include "clustering/labels.h"
#include "config/app_config.h"
#include "llm/prepare.h"
#include "llm/provider.h"
#include "llm/structured.h"
#include "llm/usage.h"
#include "llm_queue/llm_queue.h"
#include "logging/logging.h"
#include "score_persistence/score_persistence.h"
#include "util/text.h"

namespace clustering {
namespace {

using nlohmann::json;
constexpr std::string_view kTarget = "farrowlune::clustering";
constexpr int64_t kLabelTtlSecs = 86'400;
constexpr size_t kMaxLabelChars = 64;
constexpr size_t kMaxDescriptionChars = 300;
// Applies to each line of a cluster's text, not to the text as a whole.
constexpr size_t kMaxPromptLineChars = 200;

// The keys asked for here are the ones parse_batch_cluster_outputs reads, so the two must change
// together. The emoji field carries an icon name, which checked enforces.
constexpr std::string_view kPrompt =
    "Below are multiple clusters of similar articles. For each cluster, provide a short label (2-4 words), one emoji, "
    "and a brief description (1 sentence).\n"
    "\n"
    "Clusters:\n"
    "{{CLUSTERS_JSON}}\n"
    "\n"
    "Constraints:\n"
    "- Output valid JSON array ONLY (even if there is only one cluster, wrap it in [ ]). No explanations or markdown.\n"
    "- Each item must have: id, label, emoji, description\n"
    "- id: Must match the cluster ID exactly\n"
    "- label: 2-4 words, short and specific\n"
    "- emoji: A valid Lucide icon name (PascalCase), e.g. \"Flame\", \"BookOpen\", \"Newspaper\"\n"
    "- description: A brief description of the group's content\n"
    "\n"
    "Notes:\n"
    "- The description should only convey the content (no phrases like \"A summary of...\").\n"
    "\n"
    "JSON Format:\n"
    "[\n"
    "  {\"id\":\"cluster_0\",\"label\":\"Trending News\",\"emoji\":\"Flame\",\"description\":\"Brief description.\"},\n"
    "  {\"id\":\"cluster_1\",\"label\":\"Learning Resources\",\"emoji\":\"BookOpen\",\"description\":\"Another "
    "description.\"}\n"
    "]\n";

// Each member line capped for the prompt; the cache key keeps the full
// text's hash.
std::string prompt_text(std::string_view representative) {
    std::string out;
    size_t start = 0;
    const std::string_view text = util::trim_white_space(representative);
    // The <= lets the last line through, since end then equals the size and start moves one past
    // it. Empty text takes one pass and gives an empty string.
    while (start <= text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        if (!out.empty()) out += '\n';
        out += std::string(util::first_chars(text.substr(start, end - start), kMaxPromptLineChars));
        start = end + 1;
    }
    return out;
}

// What the model wrote is shown and stored: a trimmed, bounded label and
// description and an icon name the front end can look up.
BatchClusterOutput checked(BatchClusterOutput o) {
    // Built once, on first use. The whole value has to match: Flame passes, while a real emoji
    // character, book-open or an empty string becomes HelpCircle.
    static const std::regex icon("^[A-Za-z0-9]{1,40}$");
    o.label = std::string(util::first_chars(util::trim_white_space(o.label), kMaxLabelChars));
    o.description = std::string(util::first_chars(util::trim_white_space(o.description), kMaxDescriptionChars));
    if (!std::regex_match(o.emoji, icon)) o.emoji = "HelpCircle";
    return o;
}

// Fails the planned job if there is one. The error is held by reference, so the caller must keep
// the string alive until this task has finished.
runtime::Task<void> end_planned(lib::App& app, std::optional<uint64_t> job, const std::string& error) {
    if (!job) co_return;
    // The naming did not happen: the job shows that it failed.
    auto failed = llm_queue::fail_job(app, *job, error);
    co_await std::move(failed);
}

}  // namespace

// Turns the reply into one output per entry, all or nothing: the first bad entry rejects the whole
// reply. Ids are not compared with expected_ids, which only fill in for missing ones, so the
// caller has to cope with unknown and repeated ids.
util::Result<std::vector<BatchClusterOutput>> parse_batch_cluster_outputs(const json& reply,
                                                                          const std::vector<std::string>& expected_ids) {
    // A model asked about one cluster may answer with a bare object; wrapping it lets the loop
    // treat both shapes alike.
    const json items = reply.is_array() ? reply : json::array({reply});
    std::vector<BatchClusterOutput> out;
    for (size_t i = 0; i < items.size(); ++i) {
        const json& item = items[i];
        if (!item.is_object())
            return util::err("Failed to parse JSON object at index " + std::to_string(i) + ": invalid type: " +
                             util::json_kind_name(item) + ", expected struct PartialBatchClusterOutput");
        BatchClusterOutput o;
        // Must come before the reads below: operator[] on a const json object requires the key to
        // exist, and a value of another type would throw on conversion.
        for (const char* key : {"label", "emoji", "description"}) {
            auto it = item.find(key);
            if (it == item.end())
                return util::err("Failed to parse JSON object at index " + std::to_string(i) + ": missing field `" + key + "`");
            if (!it->is_string())
                return util::err("Failed to parse JSON object at index " + std::to_string(i) + ": invalid type: " +
                                 util::json_kind_name(*it) + ", expected a string");
        }
        o.label = item["label"];
        o.emoji = item["emoji"];
        o.description = item["description"];
        auto id = item.find("id");
        // A null id counts as missing and is taken by position. With cluster_0 and cluster_1
        // expected, two entries without ids get those names in order, and a third without one is
        // an error.
        if (id != item.end() && !id->is_null()) {
            if (!id->is_string())
                return util::err("Failed to parse JSON object at index " + std::to_string(i) + ": invalid type: " +
                                 util::json_kind_name(*id) + ", expected a string");
            o.id = *id;
        } else if (i < expected_ids.size()) {
            o.id = expected_ids[i];
        } else {
            return util::err("Failed to infer cluster id for batch result at index " + std::to_string(i));
        }
        out.push_back(std::move(o));
    }
    return out;
}

// The dump throws when a text is not valid UTF-8, so callers need to catch.
std::string clusters_prompt_json(const std::vector<ClusterToName>& clusters) {
    json arr = json::array();
    for (const auto& c : clusters) arr.push_back({{"articles", prompt_text(c.representative_text)}, {"id", c.id}});
    return arr.dump(2);
}

runtime::Task<util::Result<NamingOutcome>> call_llm_for_batch_naming(lib::App& app, std::optional<uint64_t> recalc_epoch,
                                                                      std::optional<uint64_t> naming_job_id,
                                                                      std::vector<ClusterToName> clusters) {
    using score_persistence::cancel_recalc_if_stale;
    // Nothing to name is a success with no labels. A held job is cancelled, not failed, and no
    // configuration is needed.
    if (clusters.empty()) {
        auto cancel = llm_queue::cancel_held_ai_job(app, naming_job_id);
        co_await std::move(cancel);
        co_return NamingOutcome{};
    }
    // Ends the planned job with the same text the caller gets. The text stays in this coroutine's
    // frame while end_planned refers to it and is moved out only afterwards.
    auto refuse = [&](std::string text) -> runtime::Task<util::Result<NamingOutcome>> {
        auto end = end_planned(app, naming_job_id, text);
        co_await std::move(end);
        co_return util::err(std::move(text));
    };
    const std::optional<llm::LlmConfig> config = llm::load_llm_config();
    if (!config) {
        auto r = refuse("LLM config not found in settings");
        co_return co_await std::move(r);
    }
    // No active id and an id that matches no provider both end as nullopt and get the same
    // refusal.
    const std::optional<llm::LlmProvider> provider =
        config->active_provider_id ? llm::get_provider_by_id(app, *config, *config->active_provider_id) : std::nullopt;
    if (!provider) {
        auto r = refuse("No active AI provider configured");
        co_return co_await std::move(r);
    }
    std::string prompt(kPrompt);
    // The error is carried out of the try block as text because co_await is not allowed inside a
    // catch handler, and refusing has to await.
    std::string clusters_json, serialize_error;
    try {
        clusters_json = clusters_prompt_json(clusters);
    } catch (const std::exception& e) {
        serialize_error = std::string("Failed to serialize clusters: ") + e.what();
    }
    if (!serialize_error.empty()) {
        auto r = refuse(serialize_error);
        co_return co_await std::move(r);
    }
    for (size_t at; (at = prompt.find("{{CLUSTERS_JSON}}")) != std::string::npos;)
        prompt.replace(at, std::string_view("{{CLUSTERS_JSON}}").size(), clusters_json);
    std::vector<llm::Message> messages{{"user", prompt}};
    const std::string language = config::load_app_config(app).resolve_preferred_language();
    // Has to happen before work is created below, as that lambda captures a copy of the messages.
    llm::inject_language_instruction(messages, language.empty() ? std::nullopt : std::optional<std::string>(language));
    logging::info(kTarget, "🚀 Batch naming " + std::to_string(clusters.size()) + " clusters with single LLM call");
    // A stale run leaves before it takes a place in the queue, and its planned job is cancelled,
    // since nothing went wrong.
    if (auto s = cancel_recalc_if_stale(recalc_epoch, "before_batch_labeling_queue_turn"); !s.ok()) {
        auto cancel = llm_queue::cancel_held_ai_job(app, naming_job_id);
        co_await std::move(cancel);
        co_return util::err(s.error());
    }
    // Either way one job id results: the planned job is activated, or a new one is queued. A
    // failed activation means the job was already cancelled, so there is nothing left to end.
    uint64_t job_id = 0;
    if (naming_job_id) {
        auto activate = llm_queue::activate_planned_ai_job(app, *naming_job_id);
        if (!co_await std::move(activate)) co_return util::err("Planned cluster naming job was cancelled before activation");
        job_id = *naming_job_id;
    } else {
        llm_queue::AiJobDescriptor d;
        d.kind = llm_queue::AiJobKind::Clustering;
        d.priority = llm_queue::AiJobPriority::Analysis;
        d.detail = "Naming clusters";
        auto enqueue = llm_queue::enqueue_job(app, d, llm_queue::AiJobStatus::Queued);
        job_id = co_await std::move(enqueue);
    }
    // Repeats the stale check when the job's turn comes, because the wait in the queue may be
    // long. Returned text refuses the call, nullopt lets it go ahead.
    llm_queue::Preflight<std::string> preflight = [recalc_epoch]() -> runtime::Task<std::optional<std::string>> {
        auto s = score_persistence::cancel_recalc_if_stale(recalc_epoch, "before_batch_labeling_queue_turn");
        co_return s.ok() ? std::nullopt : std::optional<std::string>(s.error());
    };
    const llm::LlmProvider active = *provider;
    // Index 0 holds the completion and index 1 the error text. The provider and messages are
    // captured as copies, the app by reference.
    auto work = [&app, active, messages]() -> runtime::Task<std::variant<llm::JsonCompletion, std::string>> {
        auto call = llm::completion_json_with_provider(active, messages, std::nullopt, std::nullopt);
        llm::JsonOutcome outcome = co_await std::move(call);
        if (auto* e = std::get_if<llm::SummaryError>(&outcome))
            co_return std::variant<llm::JsonCompletion, std::string>(std::in_place_index<1>,
                                                                     "LLM API error: " + llm::debug_text(*e));
        auto& done = std::get<llm::JsonCompletion>(outcome);
        // Logged as soon as the call returns, so the tokens are recorded even if the reply is
        // later dropped as stale or unreadable.
        if (done.usage) (void)llm::log_ai_usage_with_provider(app, active, *done.usage, "cluster_naming");
        co_return std::variant<llm::JsonCompletion, std::string>(std::in_place_index<0>, std::move(done));
    };
    auto run = llm_queue::run_queued_ai_job_with_preflight_or_cancelled<llm::JsonCompletion, std::string>(
        app, job_id, std::string("Cluster naming job was cancelled before activation"), preflight, work);
    std::variant<llm::JsonCompletion, std::string> ran = co_await std::move(run);
    if (ran.index() == 1) co_return util::err(std::get<1>(ran));
    llm::JsonCompletion reply = std::move(std::get<0>(ran));
    if (auto s = cancel_recalc_if_stale(recalc_epoch, "after_batch_labeling_llm"); !s.ok()) co_return util::err(s.error());
    // Kept in prompt order, because an entry without an id is matched by its position.
    std::vector<std::string> ids;
    for (const auto& c : clusters) ids.push_back(c.id);
    util::Result<std::vector<BatchClusterOutput>> parsed = parse_batch_cluster_outputs(reply.value, ids);
    if (!parsed.ok()) co_return util::err(parsed.error());
    const auto state = app.state().get<clips::db::ClipsState>();
    NamingOutcome out;
    out.usage = reply.usage.value_or(llm::TokenUsage{});
    // Maps an id to its place in out.labels. A repeated id overwrites the earlier label in that
    // place: cluster_0, cluster_1, cluster_0 gives two labels, the first from the third entry.
    std::map<std::string, size_t> at;
    for (BatchClusterOutput& raw : *parsed) {
        BatchClusterOutput o = checked(std::move(raw));
        auto known = std::find_if(clusters.begin(), clusters.end(), [&](const ClusterToName& c) { return c.id == o.id; });
        if (auto seen = at.find(o.id); seen != at.end()) out.labels[seen->second] = o;
        else {
            at[o.id] = out.labels.size();
            out.labels.push_back(o);
        }
        // A label with an unknown id is still returned, but it has no text hash to be cached
        // under. Without a clips state nothing is cached at all.
        if (known == clusters.end() || !state) continue;
        // Checked for each label, so a run that turns stale midway returns an error, while rows
        // saved before that stay.
        if (auto s = cancel_recalc_if_stale(recalc_epoch, "before_label_cache_save"); !s.ok()) co_return util::err(s.error());
        // Every row carries the usage of the whole batch, not a share: three clusters named for
        // 900 tokens give three rows of 900. A failed save is only logged, as the label itself is
        // still returned.
        auto saved = save_label_to_cache(*state, known->text_hash, {o.label, o.emoji, o.description, out.usage}, kLabelTtlSecs);
        if (!saved.ok()) logging::debug(kTarget, "Failed to cache batch result for " + o.id + ": " + saved.error());
    }
    logging::info(kTarget, "Batch naming completed: " + std::to_string(out.labels.size()) + " results, " +
                               std::to_string(out.usage.total_tokens) + " tokens");
    co_return out;
}

}  // namespace clustering
