/*
 * Obtains a JSON completion from whichever provider is configured. The wrapper readies the local
 * model, prepares the messages, then loops over attempts; each attempt asks dialect_of for the
 * provider's dialect and awaits the matching route. Outcomes travel back as one variant, and the
 * error's kind and status alone steer what follows: JSON-mode kinds move the OpenAI chain to its
 * next request form, transient ones make the wrapper try again. The two sets do not overlap, so a
 * chain that ran out of forms is not repeated. The replaceable retry sleep is shared state behind
 * its own mutex.
 */
#include "llm/structured.h"

#include <mutex>

#include "lib/commands.h"
#include "lib/sidecar.h"
#include "llm/anthropic.h"
#include "llm/gate.h"
#include "llm/gemini.h"
#include "llm/json_reply.h"
#include "llm/prepare.h"
#include "llm/transport.h"
#include "logging/logging.h"
#include "paths/paths.h"

namespace llm {

namespace {

constexpr std::string_view kTarget = "farrowlune::llm";
constexpr std::string_view kAi = "ai";

// The kinds which say that a request form did not yield usable JSON, so another form may still
// work. Anything else, such as auth_failed after a 401, would fail the same way in every form and
// ends the chain at once.
bool json_mode_kind(const SummaryError& e) {
    return e.error_type == "json_mode_ignored" || e.error_type == "json_parse_failed" ||
           e.error_type == "response_format_not_supported";
}

// The error inside the outcome, or null on success. The pointer refers into the variant, so the
// outcome must be a named value that outlives it.
const SummaryError* failure(const JsonOutcome& o) { return std::get_if<SummaryError>(&o); }

// Guards the replacement and the copying of g_retry_sleep; the sleep itself runs on a copy,
// outside the lock.
std::mutex g_sleep_mu;
std::function<runtime::Task<void>(std::chrono::seconds)> g_retry_sleep = [](std::chrono::seconds s) {
    return runtime::sleep_for(s);
};

// Tries up to three request forms, one after another. Normally they are JSON mode, json_schema,
// plain text; for a provider marked local_first they are JSON mode, plain text, json_schema. The
// reference parameters live in the frame of execute_completion_json, which stays suspended until
// this task is done; a caller that did not await it would leave them dangling.
runtime::Task<JsonOutcome> openai_chain(const LlmProvider& p, const std::vector<Message>& messages,
                                        std::optional<float> temperature, std::optional<uint32_t> timeout,
                                        const RecordCheck& check, std::stop_token stop) {
    const std::string key = p.api_key.value_or("");
    bool local_first = should_prefer_text_json_before_json_schema(p.type, p.api_format, p.api_key, p.endpoint);
    auto object = openai::completion_json(timeout, messages, temperature, key, p.endpoint, p.model, check, stop);
    JsonOutcome first = co_await std::move(object);
    const SummaryError* first_error = failure(first);
    if (!first_error || !json_mode_kind(*first_error)) co_return first;
    std::string first_kind = first_error->error_type;
    if (local_first) {
        logging::info(kAi, "Falling back to plain text JSON before json_schema for local OpenAI-compatible provider",
                      {logging::str("error_type", first_kind)});
        auto text = completion_text_json_openai_compatible(timeout, messages, temperature, key, p.endpoint, p.model, check,
                                                           stop);
        JsonOutcome r = co_await std::move(text);
        // A success ends the chain here, and so does a failure of another kind: a 500 goes back to
        // the wrapper, which may retry the whole chain.
        if (!failure(r) || !json_mode_kind(*failure(r))) co_return r;
    }
    logging::info(kAi, "Falling back to json_schema response_format for JSON mode (provider type: openai/custom)",
                  {logging::str("error_type", first_kind)});
    auto schema = openai::completion_json_with_response_format(timeout, messages,
                                                               openai::generic_json_schema_response_format(),
                                                               temperature, key, p.endpoint, p.model, check, stop);
    JsonOutcome r = co_await std::move(schema);
    if (!failure(r) || !json_mode_kind(*failure(r))) co_return r;
    // Plain text was already tried above for these providers, so the chain stops after three
    // requests instead of sending the text form twice.
    if (local_first)
        co_return SummaryError::json_parse_failed("Local OpenAI-compatible JSON fallback failed before json_schema recovered output");
    logging::info(kAi, "Falling back to text completion for JSON mode (provider type: openai/custom)");
    auto text = completion_text_json_openai_compatible(timeout, messages, temperature, key, p.endpoint, p.model, check,
                                                       stop);
    co_return co_await std::move(text);
}

// Asks for ordinary text and takes the JSON out of it. The completion reports errors as text, so
// parse_api_error_string has to recover the status: a text with "Error 529" becomes status 529,
// which is_transient accepts, while without that step the wrapper could not tell it from a
// permanent failure.
runtime::Task<JsonOutcome> anthropic_route(const LlmProvider& p, const std::vector<Message>& messages,
                                           std::optional<float> temperature, std::optional<uint32_t> timeout,
                                           const RecordCheck& check, std::stop_token stop) {
    auto task = anthropic::completion_anthropic(timeout, messages, temperature, p.api_key.value_or(""), p.endpoint, p.model,
                                                std::move(stop));
    util::Result<Completion> reply = co_await std::move(task);
    if (!reply.ok()) co_return parse_api_error_string(reply.error());
    std::string cleaned = strip_markdown_code_block(reply->text);
    auto value = deserialize_json_body(cleaned);
    // The check runs only on a body that parsed. No problem therefore means that value holds JSON,
    // which the move at the end relies on. A parse error and a rejected record both end as
    // json_parse_failed, whose status 0 keeps the wrapper from retrying.
    std::optional<std::string> problem = value.ok() ? check(*value) : std::optional<std::string>(value.error());
    if (problem) co_return SummaryError::json_parse_failed("JSON parse failed: " + *problem + "\nRaw: " + cleaned);
    co_return JsonCompletion{std::move(value).value(), reply->usage};
}

}  // namespace

std::function<runtime::Task<util::Status>(std::string provider_type)> ensure_afm_ready =
    [](std::string provider_type) { return sidecar::ensure_afm_ready(std::move(provider_type)); };

std::function<bool()> sidecar_executable_exists = [] { return sidecar::executable().has_value(); };

// The lambda reads sidecar_executable_exists on each call, so a replacement made after
// registration still takes effect.
FARROWLUNE_COMMANDS(register_afm_support_command) {
    // Offered only where the on-device model can actually run.
    table.attach_sync("is_afm_supported", [](lib::Invocation&) -> lib::Reply { return lib::ok_reply(sidecar_executable_exists()); });
}

// The kind is tested beside the status because connection_failed carries status 0. Time-outs of
// the HTTP client count too, since from_http_error gives them that kind.
bool is_transient(const SummaryError& e) {
    return e.status_code >= 500 || e.status_code == 429 || e.error_type == "connection_failed";
}

void set_retry_sleep_for_tests(std::function<runtime::Task<void>(std::chrono::seconds)> sleep) {
    std::lock_guard lk(g_sleep_mu);
    g_retry_sleep = std::move(sleep);
}

// Takes its arguments by value so that they live in the coroutine frame across every suspension;
// the OpenAI and Anthropic routes borrow them from there.
runtime::Task<JsonOutcome> execute_completion_json(LlmProvider provider, std::vector<Message> messages,
                                                   std::optional<float> temperature,
                                                   std::optional<uint32_t> timeout_secs, RecordCheck check,
                                                   std::stop_token stop) {
    logging::info(kTarget, "completion_json_with_provider called: provider_type=" + provider.type + ", model=" + provider.model);
    (void)http_client();
    std::string dialect = dialect_of(provider);
    if (dialect == "openai") {
        auto task = openai_chain(provider, messages, temperature, timeout_secs, check, stop);
        co_return co_await std::move(task);
    }
    if (dialect == "gemini") {
        auto task = gemini::completion_gemini_json(provider.endpoint, provider.api_key.value_or(""), provider.model,
                                                   std::move(messages), timeout_secs, check, stop);
        co_return co_await std::move(task);
    }
    if (dialect == "anthropic") {
        auto task = anthropic_route(provider, messages, temperature, timeout_secs, check, stop);
        co_return co_await std::move(task);
    }
    // Status 0 and a kind that is not transient: the wrapper returns this at once.
    co_return SummaryError::make("unsupported_provider", "Unsupported provider for JSON mode: " + dialect);
}

runtime::Task<JsonOutcome> completion_json_with_provider(LlmProvider provider, std::vector<Message> messages,
                                                         std::optional<float> temperature,
                                                         std::optional<uint32_t> timeout_secs, bool skip_trim,
                                                         RecordCheck check, std::stop_token stop) {
    auto ready = ensure_afm_ready(provider.type);
    util::Status started = co_await std::move(ready);
    // The kind is transient, but this return comes before the loop, so a failed start is reported
    // without another attempt.
    if (!started.ok()) co_return SummaryError::connection_failed("AFM startup failed: " + started.error());
    std::vector<Message> prepared = prepare_messages_for_provider_with_policy(provider, std::move(messages), skip_trim);
    // Attempts count 0, 1, 2. Each one passes the gate first, the first attempt included, and a
    // retry then also waits its back-off.
    for (int attempt = 0;; ++attempt) {
        auto gating = enforce_llm_interval();
        co_await std::move(gating);
        if (attempt > 0) {
            // 2 << 0 gives 2 s before the second attempt, 2 << 1 gives 4 s before the third.
            std::chrono::seconds wait(2 << (attempt - 1));
            logging::warn(kTarget, "Retrying LLM call after transient error",
                          {logging::str("provider", provider.model), logging::num("attempt", int64_t{attempt + 1}),
                           logging::num("max_attempts", int64_t{3}), logging::num("wait_secs", int64_t{wait.count()})});
            std::function<runtime::Task<void>(std::chrono::seconds)> sleep;
            {
                // The lock ends with this block, before the co_await: the coroutine may resume on
                // another thread, and a mutex must be released by the thread that took it.
                std::lock_guard lk(g_sleep_mu);
                sleep = g_retry_sleep;
            }
            co_await sleep(wait);
        }
        // Passes a copy of the prepared messages, because the Gemini route moves from its own;
        // moving them here would leave a retry with nothing to send.
        auto task = execute_completion_json(provider, prepared, temperature, timeout_secs, check, stop);
        JsonOutcome result = co_await std::move(task);
        const SummaryError* e = failure(result);
        // At exit, or once the caller stopped, every transfer fails at once:
        // another attempt would only wait.
        if (e && attempt < 2 && is_transient(*e) && !http::transfers_stopped() && !stop.stop_requested()) continue;
        co_return result;
    }
}

}  // namespace llm
