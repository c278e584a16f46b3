// generate_summary: the summary a reader asks for now, with the provider
// settings the front end passes; it overwrites an existing summary.
#include <nlohmann/json.hpp>

#include "clips/automation/automation.h"
#include "clips/automation/summary_job.h"
#include "clips/mod.h"
#include "config/app_config.h"
#include "lib/app.h"
#include "lib/commands.h"
#include "llm/gemini.h"
#include "logging/logging.h"
#include "recommendation/persona.h"
#include "util/text.h"

namespace clips::automation {
namespace {

constexpr std::string_view kTarget = "farrowlune::clips::automation";

// When error is set, title and content are left empty and must not be used.
struct ManualInput {
    std::optional<std::string> error;  // "content_not_found" or the database's text
    std::string title, content;
};

// Runs on the blocking pool and holds the database lock until it returns, covering one query.
ManualInput read_manual_input(const db::ClipsState& state, int64_t clip_id) {
    auto db = state.lock();
    auto row = db->query_row("SELECT content, title FROM clips WHERE id = ?1",
                             [](const db::Statement& st) {
                                 return std::pair(st.column_opt_text(st.column_index("content")),
                                                  st.column_text(st.column_index("title")));
                             },
                             clip_id);
    ManualInput in;
    if (!row.ok()) {
        in.error = row.error();
        return in;
    }
    // A blank article has nothing to summarise.
    if (!*row || !(*row)->first || util::trim_white_space(*(*row)->first).empty()) {
        // A missing clip, NULL content and content of nothing but white space all end with this
        // same text.
        in.error = "content_not_found";
        return in;
    }
    in.content = std::move(*(*row)->first);
    in.title = std::move((*row)->second);
    return in;
}

// Owned copies of the command's arguments, passed by value into the coroutine so they outlast its
// suspensions.
struct ManualArgs {
    int64_t clip_id = 0;
    std::optional<std::string> api_key;
    std::string model;
    std::optional<std::string> endpoint;
    std::string provider_type;
    std::optional<std::string> api_format;
};

// Runs in a fixed order: settings check, in-progress mark, endpoint, article text,
// "summary-started", persona, then the queued job and its closing event. Database reads go to the
// blocking pool, and no lock is held while the job waits or the provider answers.
runtime::Task<lib::Reply> generate_summary(lib::App& app, db::ClipsState state, ManualArgs args) {
    const int64_t clip_id = args.clip_id;
    const config::AppConfig cfg = config::load_app_config(app);
    // Checked before the mark is taken, so a disabled feature leaves no trace on the clip.
    if (!cfg.enable_summary_feature) co_return lib::err_reply("AI Summary is disabled in settings.");
    // Tests and sets the mark in one call, so a second request for the same clip is turned away
    // while the first still runs.
    if (!clips::mark_summary_start(clip_id)) {
        logging::info(kTarget, "Summary generation already in progress, skipping", {logging::num("clip_id", clip_id)});
        co_return lib::err_reply("already_in_progress");
    }
    // Created only after the mark was won, so a refused call never touches the mark of the running
    // summary. It lives in the coroutine's frame and so covers every co_return below.
    detail::SummaryMark mark(clip_id);

    // Used only to choose an endpoint. Without a readable configuration or an active provider it
    // stays empty, and the kind's default address applies.
    std::optional<llm::LlmProvider> active;
    if (auto config = llm::load_llm_config(); config && config->active_provider_id)
        active = llm::get_provider_by_id(app, *config, *config->active_provider_id);
    std::string endpoint = resolve_summary_endpoint(args.endpoint, args.provider_type, args.api_format, active);

    auto read = [state, clip_id] { return read_manual_input(state, clip_id); };
    auto read_task = runtime::spawn_blocking(read);
    ManualInput in = co_await std::move(read_task);
    // Leaves before "summary-started" is sent, so the reply alone carries this failure.
    if (in.error) co_return lib::err_reply(*in.error);

    // From here on the front end may show a loading state, so the outcomes below send
    // "clip-summary-generated", apart from the exit of the application.
    app.emit_quietly("summary-started", nlohmann::json{{"id", clip_id}});

    auto persona = [state] {
        auto db = state.lock();
        return recommendation::format_persona_context(*db);
    };
    auto persona_task = runtime::spawn_blocking(persona);
    std::string persona_context = co_await std::move(persona_task);

    // Model, key, kind and dialect come from the command's arguments; none of them is filled in
    // from the active provider.
    llm::LlmProvider provider;
    provider.type = args.provider_type;
    provider.endpoint = std::move(endpoint);
    provider.model = args.model;
    provider.api_format = args.api_format;
    provider.api_key = args.api_key;

    llm_queue::AiJobDescriptor descriptor;
    descriptor.clip_id = clip_id;
    descriptor.title = in.title;
    descriptor.priority = llm_queue::AiJobPriority::Manual;
    descriptor.kind = llm_queue::AiJobKind::Summary;

    // The title is copied, but the content is moved out, so in.content must not be read after
    // this.
    summary_pipeline::SummaryInput input{in.title, std::move(in.content), cfg.resolve_preferred_language(),
                                         std::move(persona_context)};
    // Shared ownership, because the body is moved into the job while this coroutine still reads
    // the flag once the job has ended.
    auto store_failed = std::make_shared<std::atomic<bool>>(false);
    // Everything but app is captured by value, since the body may run long after it was queued.
    auto body = [&app, state, provider = std::move(provider), input = std::move(input), clip_id, store_failed] {
        return detail::summary_job_body(app, state, provider, input, clip_id, /*overwrite=*/true, store_failed);
    };
    auto run = run_clip_ai_job_or_cancelled<StoredSummary>(app, state, clip_id, std::move(descriptor),
                                                           summary_cancellation_error(), std::move(body));
    std::variant<StoredSummary, SummaryError> result = co_await std::move(run);

    if (auto* e = std::get_if<SummaryError>(&result)) {
        // Ended by the exit: the job stays for the next start, nothing shown.
        if (app.exiting()) co_return lib::err_reply(e->message);
        // A clip deleted meanwhile is no error to the reader: the bare event has been sent and the
        // reply is a successful null.
        if (emit_summary_failure_events(app, clip_id, "summary", *e)) co_return lib::ok_reply(nullptr);
        // With the flag set the message is returned bare; otherwise it gets the "LLM error: "
        // prefix. Both cases have already sent their events.
        if (store_failed->load()) co_return lib::err_reply(e->message);
        co_return lib::err_reply("LLM error: " + e->message);
    }
    const StoredSummary& stored = std::get<StoredSummary>(result);
    // The provider did answer, but the text was not stored, so the reader gets null and not a
    // summary that exists nowhere.
    if (stored.kind != StoredSummary::Kind::Stored) {
        logging::info(kTarget, "Skipping manual summary save: clip deleted during LLM call",
                      {logging::num("clip_id", clip_id)});
        emit_clip_summary_terminal(app, clip_id);
        co_return lib::ok_reply(nullptr);
    }
    // The event carries the same text as the reply, so listeners other than the caller can show it
    // too.
    app.emit_quietly("clip-summary-generated", nlohmann::json{{"id", clip_id}, {"summary", stored.summary}});
    co_return lib::ok_reply(stored.summary);
}

}  // namespace

std::string default_endpoint(std::string_view provider_type) {
    if (provider_type == "anthropic") return "https://api.anthropic.com/v1";
    if (provider_type == "gemini") return std::string(llm::gemini::kPublicRoot);
    if (provider_type == "foundation") return "http://127.0.0.1:9999/v1";
    return "https://api.openai.com/v1";
}

// For example, with a blank endpoint, kind "gemini" and an active "anthropic" provider, the kinds
// differ and Gemini's default is returned. Two absent dialects count as equal, but an absent one
// and a set one do not, even for the same kind.
std::string resolve_summary_endpoint(const std::optional<std::string>& endpoint, std::string_view provider_type,
                                     const std::optional<std::string>& api_format,
                                     const std::optional<llm::LlmProvider>& active) {
    // Trimming serves only the blank test; the address is returned with any surrounding white
    // space intact.
    if (endpoint && !util::trim_white_space(*endpoint).empty()) return *endpoint;
    // The active provider's address only for the same kind and dialect: a
    // key meant for one vendor never goes to another's host.
    if (active && active->type == provider_type && active->api_format == api_format && !active->endpoint.empty())
        return active->endpoint;
    return default_endpoint(provider_type);
}

FARROWLUNE_COMMANDS(register_generate_summary_command) {
    table.attach_async("generate_summary", [](std::shared_ptr<lib::Invocation> inv) -> runtime::Task<lib::Reply> {
        ManualArgs args;
        args.clip_id = inv->get<int64_t>("clipId");
        args.api_key = inv->opt<std::string>("apiKey");
        args.model = inv->get<std::string>("model");
        args.endpoint = inv->opt<std::string>("endpoint");
        args.provider_type = inv->get<std::string>("providerType");
        args.api_format = inv->opt<std::string>("apiFormat");
        auto state = inv->state<db::ClipsState>();
        // inv stays in this coroutine's frame until the inner task ends, while the state is passed
        // on as a copy.
        auto run = generate_summary(inv->app(), *state, std::move(args));
        co_return co_await std::move(run);
    });
}

}  // namespace clips::automation
