// The four chat commands: the history (read, ask, delete) and the question
// whose answer streams through the caller's channel.
#include <nlohmann/json.hpp>

#include "article_chat/chat.h"
#include "clips/automation/automation.h"
#include "clips/db/clips_state.h"
#include "config/app_config.h"
#include "lib/app.h"
#include "lib/commands.h"
#include "llm/anthropic.h"
#include "llm/gemini.h"
#include "llm/openai.h"
#include "llm/prepare.h"
#include "llm/provider.h"
#include "llm/structured.h"
#include "llm/transport.h"
#include "llm/usage.h"
#include "logging/logging.h"
#include "recommendation/persona.h"
#include "util/text.h"

namespace article_chat {
namespace {

constexpr std::string_view kTarget = "farrowlune::article_chat";
using clips::db::ClipsState;
using llm::SummaryError;
using Answer = std::variant<ChatMessage, SummaryError>;

// Hands the request to the client for the provider's dialect, passing `out` on so that the answer
// can stream while this task waits for the whole Completion. Each branch ends the task, so at most
// one client is called, and a dialect none of them covers comes back as an error without a request
// being made.
runtime::Task<util::Result<llm::Completion>> stream_answer(llm::LlmProvider p, std::vector<llm::Message> messages,
                                                           lib::Channel out) {
    // This type has to report ready before its request goes out. When it does not, the task ends
    // here with that error and no client is called.
    if (p.type == "foundation") {
        auto ready = llm::ensure_afm_ready(p.type);
        util::Status started = co_await std::move(ready);
        if (!started.ok()) co_return util::err(started.error());
    }
    const std::string dialect = llm::dialect_of(p);
    // A provider without a key is not refused here: the client gets an empty string instead.
    const std::string key = p.api_key.value_or("");
    if (dialect == "openai") {
        auto call = llm::openai::stream_completion(key, p.endpoint, p.model, std::move(messages), out);
        co_return co_await std::move(call);
    }
    if (dialect == "anthropic") {
        auto call = llm::anthropic::stream_completion_anthropic(key, p.endpoint, p.model, std::move(messages), out);
        co_return co_await std::move(call);
    }
    if (dialect == "gemini") {
        auto call = llm::gemini::stream_completion_gemini(key, p.endpoint, p.model, std::move(messages), out);
        co_return co_await std::move(call);
    }
    co_return util::err("Unsupported API format: " + dialect);
}

// A plain failure text as the queue's error value: classified for the
// queue's view, the text itself kept for the reply.
SummaryError chat_error(std::string text) {
    // The text is parsed before it is moved into the message. In the other order the parser would
    // see a moved-from string.
    SummaryError e = llm::parse_api_error_string(text);
    e.message = std::move(text);
    return e;
}

// Used in two places: as the result handed to the job runner for a cancelled job, and by
// answer_body when the clip is found gone at the moment of storing. The reader gets the same text
// either way.
SummaryError chat_cancellation() {
    return SummaryError::make("clip_cancelled", "Chat cancelled because the clip was deleted.");
}

// The answer stored under the lock, unless the clip went away.
util::Result<std::optional<ChatMessage>> store_answer(const ClipsState& state, int64_t clip_id, const std::string& text,
                                                      const std::string& model, std::optional<int64_t> tokens) {
    // One lock spans both the check and the insert, so no one else who goes through this lock can
    // delete the clip between them.
    auto db = state.lock();
    TRY_ASSIGN(int64_t exists, db->query_scalar<int64_t>("SELECT EXISTS (SELECT 1 FROM clips WHERE id = ?1)", clip_id));
    // An empty optional is not a failure. It lets answer_body tell a deleted clip, answered with
    // the cancellation, from a database error, answered with a save error.
    if (!exists) return std::optional<ChatMessage>();
    TRY_ASSIGN(ChatMessage m, store_message(*db, clip_id, "assistant", text, model, tokens));
    return std::optional<ChatMessage>(std::move(m));
}

// The body of the queued job: stream, check the text, store it, then record the usage. Every early
// return comes before or instead of a stored answer. All parameters but `app` are taken by value,
// because the coroutine goes on running after the call that created it has returned; `app` itself
// has to outlive the job.
runtime::Task<Answer> answer_body(lib::App& app, ClipsState state, int64_t clip_id, llm::LlmProvider provider,
                                  std::vector<llm::Message> messages, lib::Channel out) {
    const std::string key = provider.api_key.value_or("");
    auto stream = stream_answer(provider, std::move(messages), out);
    util::Result<llm::Completion> streamed = co_await std::move(stream);
    // The error text ends up in the reply and in the log line written by send_message, so the
    // provider's key is removed from it first.
    if (!streamed.ok()) co_return chat_error(llm::scrub_key(streamed.error(), key));
    // Trimming serves this test only. An answer of spaces and line breaks counts as empty, while "
    // Yes\n" passes and is stored with its blanks.
    if (util::trim_white_space(streamed->text).empty())
        co_return chat_error("The model returned an empty answer.");

    // When the provider reports no usage this stays empty: the answer is stored without a token
    // count and the usage record below is skipped.
    std::optional<int64_t> tokens;
    if (streamed->usage) tokens = streamed->usage->total_tokens;
    // The work runs on a pool thread, so it carries its own copies. `streamed` is still needed
    // afterwards for its usage.
    auto store = [state, clip_id, text = streamed->text, model = provider.model, tokens] {
        return store_answer(state, clip_id, text, model, tokens);
    };
    auto store_task = runtime::spawn_blocking(store);
    util::Result<std::optional<ChatMessage>> stored = co_await std::move(store_task);
    if (!stored.ok()) co_return chat_error("Failed to save the answer: " + stored.error());
    if (!*stored) co_return chat_cancellation();

    // Recorded only once the answer is stored. A failure here is logged and goes no further, so it
    // cannot turn a saved answer into an error reply.
    if (streamed->usage) {
        auto record = [&app, provider, usage = *streamed->usage] {
            auto logged = llm::log_ai_usage_with_provider(app, provider, usage, "article_chat");
            if (!logged.ok())
                logging::error(kTarget, "Failed to log AI usage for article_chat", {logging::str("error", logged.error())});
        };
        auto record_task = runtime::spawn_blocking(record);
        co_await std::move(record_task);
    }
    // The first star opens the Result, the second the optional; both were checked above.
    co_return std::move(**stored);
}

// What the question needs from the library, read before it is stored.
struct Prepared {
    // When set, the caller must stop: the other fields may be empty, or may be filled for a
    // question that was not saved.
    std::optional<std::string> error;
    std::string title;
    std::vector<llm::Message> messages;
};

// Runs on the blocking pool and takes the lock anew for each step, so other users of the database
// can get in between. The question is stored last: the history loaded before it does not contain
// it, and a failed read leaves no question behind.
Prepared prepare(const ClipsState& state, int64_t clip_id, const std::string& question, const config::AppConfig& cfg) {
    Prepared p;
    ChatContext ctx;
    {
        auto db = state.lock();
        auto row = db->query_row("SELECT title, content FROM clips WHERE id = ?1",
                                 [](const clips::db::Statement& st) {
                                     return std::pair(st.column_text(0), st.column_opt_text(1).value_or(""));
                                 },
                                 clip_id);
        if (!row.ok()) {
            p.error = row.error();
            return p;
        }
        // send_message has already looked for the clip, but it may have been deleted since, as the
        // lock was not held in between.
        if (!*row) {
            p.error = "Clip " + std::to_string(clip_id) + " was not found";
            return p;
        }
        ctx.title = (*row)->first;
        ctx.content = std::move((*row)->second);
    }
    std::vector<ChatMessage> history;
    {
        auto db = state.lock();
        auto loaded = load_history(*db, clip_id);
        if (!loaded.ok()) {
            p.error = loaded.error();
            return p;
        }
        history = std::move(loaded).value();
    }
    {
        auto db = state.lock();
        ctx.persona_inline = recommendation::format_persona_inline(*db);
    }
    ctx.context_length = cfg.article_chat_context_length;
    ctx.history_limit = cfg.article_chat_history_limit;
    ctx.system_prompt = cfg.article_chat_system_prompt;
    ctx.language = cfg.resolve_preferred_language();
    p.title = ctx.title;
    p.messages = build_chat_messages(ctx, history, question);
    {
        auto db = state.lock();
        auto stored = store_message(*db, clip_id, "user", question, std::nullopt, std::nullopt);
        // The request is already built at this point, but the caller looks at `error` first, so a
        // question that could not be saved is never sent.
        if (!stored.ok()) p.error = "Failed to save the question: " + stored.error();
    }
    return p;
}

// The refusals up to the missing provider come before anything is written, so they leave the
// conversation as it was. Once prepare has succeeded the question stays stored, whatever becomes
// of the answer.
runtime::Task<lib::Reply> send_message(lib::App& app, ClipsState state, int64_t clip_id, std::string question,
                                       lib::Channel out) {
    if (util::trim_white_space(question).empty()) co_return lib::err_reply("Message is empty");
    auto probe = [state, clip_id] { return clips::automation::clip_exists(state, clip_id); };
    auto probe_task = runtime::spawn_blocking(probe);
    util::Result<bool> exists = co_await std::move(probe_task);
    if (!exists.ok()) co_return lib::err_reply(exists.error());
    if (!*exists) co_return lib::err_reply("Clip " + std::to_string(clip_id) + " was not found");
    // Loaded once and copied into the work below, so the on/off check and the request are based on
    // the same settings.
    const config::AppConfig cfg = config::load_app_config(app);
    if (!cfg.enable_chat) co_return lib::err_reply("AI Chat is disabled in settings.");
    auto find = [&app] { return llm::active_provider(app); };
    auto find_task = runtime::spawn_blocking(find);
    std::optional<llm::LlmProvider> provider = co_await std::move(find_task);
    if (!provider) co_return lib::err_reply("No active AI provider configured");

    auto read = [state, clip_id, question, cfg] { return prepare(state, clip_id, question, cfg); };
    auto read_task = runtime::spawn_blocking(read);
    Prepared prepared = co_await std::move(read_task);
    if (prepared.error) co_return lib::err_reply(*prepared.error);
    // Only the messages are moved out of `prepared`; its title is still needed for the job below.
    std::vector<llm::Message> messages =
        llm::prepare_messages_for_provider_with_policy(*provider, std::move(prepared.messages), false);

    llm_queue::AiJobDescriptor descriptor;
    descriptor.clip_id = clip_id;
    descriptor.title = prepared.title;
    descriptor.kind = llm_queue::AiJobKind::Chat;
    descriptor.priority = llm_queue::AiJobPriority::Interactive;
    // The job may start much later, so the body owns what it needs. answer_body copies these
    // values again into its own coroutine, which therefore does not depend on this lambda staying
    // alive.
    auto body = [&app, state, clip_id, provider = *provider, messages = std::move(messages), out] {
        return answer_body(app, state, clip_id, provider, messages, out);
    };
    auto run = clips::automation::run_clip_ai_job_or_cancelled<ChatMessage>(app, state, clip_id, std::move(descriptor),
                                                                            chat_cancellation(), std::move(body));
    Answer answer = co_await std::move(run);
    // The reader gets the message alone; the error type goes only to the log.
    if (auto* e = std::get_if<SummaryError>(&answer)) {
        logging::warn(kTarget, "Article chat answer failed",
                      {logging::num("clip_id", clip_id), logging::str("error_type", e->error_type),
                       logging::str("error", e->message)});
        co_return lib::err_reply(e->message);
    }
    co_return lib::ok_ordered(to_json(std::get<ChatMessage>(answer)));
}

}  // namespace

FARROWLUNE_COMMANDS(register_article_chat_commands) {
    table.attach_sync("get_article_chat_history", [](lib::Invocation& inv) {
        const int64_t clip_id = inv.get<int64_t>("clipId");
        auto state = inv.state<ClipsState>();
        // `db` holds the lock until the handler returns, which covers the whole read.
        auto db = state->lock();
        return lib::from_records(load_history(*db, clip_id));
    });
    table.attach_sync("has_article_chat_history", [](lib::Invocation& inv) {
        const int64_t clip_id = inv.get<int64_t>("clipId");
        auto state = inv.state<ClipsState>();
        auto db = state->lock();
        return lib::from_result(has_history(*db, clip_id));
    });
    table.attach_async("delete_article_chat_history", [](std::shared_ptr<lib::Invocation> inv) -> runtime::Task<lib::Reply> {
        const int64_t clip_id = inv->get<int64_t>("clipId");
        // A copy of the state, not a pointer into the invocation, goes to the pool thread.
        ClipsState state = *inv->state<ClipsState>();
        auto work = [state, clip_id] {
            auto db = state.lock();
            return delete_history(*db, clip_id);
        };
        auto task = runtime::spawn_blocking(work);
        util::Status done = co_await std::move(task);
        co_return lib::from_status(done);
    });
    table.attach_async("send_article_chat_message", [](std::shared_ptr<lib::Invocation> inv) -> runtime::Task<lib::Reply> {
        const int64_t clip_id = inv->get<int64_t>("clipId");
        std::string question = inv->get<std::string>("userMessage");
        // The same channel is passed down to the provider client for the chunks and closed here,
        // after the reply is known. Closing it any earlier would cut off an answer still arriving.
        lib::Channel out = inv->channel("onChunk");
        ClipsState state = *inv->state<ClipsState>();
        auto send = send_message(inv->app(), state, clip_id, std::move(question), out);
        lib::Reply reply = co_await std::move(send);
        // Every way out ends the stream, so the window never waits on it.
        out.close();
        co_return reply;
    });
}

}  // namespace article_chat
