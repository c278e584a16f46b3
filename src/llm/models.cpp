/*
 * Asks a provider for its model names and tests whether it answers a chat request. list_models
 * picks URL, headers and JSON keys by dialect, sends one GET through post and lets read_names
 * decode the body. check_provider_connection goes through completion_with_provider, which waits
 * for ensure_afm_ready, prepares the messages and hands them to the dialect's own completion.
 * Failures travel upwards as util::Result texts until the command handlers at the end turn them
 * into error replies.
 */
#include "llm/models.h"

#include "lib/commands.h"
#include "llm/anthropic.h"
#include "llm/gemini.h"
#include "llm/prepare.h"
#include "llm/structured.h"
#include "llm/transport.h"
#include "llm/wire.h"
#include "logging/logging.h"

namespace llm {

namespace {

constexpr std::string_view kTarget = "farrowlune::llm";
constexpr std::string_view kAi = "ai";

// What sets one dialect's listing apart: the request to send, the key of the array in the answer
// and the key of the name inside each entry. The dialect text also goes into log lines and error
// messages.
struct Listing {
    std::string dialect;  // "OpenAI", "Gemini", "Anthropic"
    Post get;
    const char* list_key;
    const char* name_key;
};

// The names of a model-list answer, or the reader's message.
util::Result<std::vector<std::string>> read_names(std::string_view body, const Listing& l) {
    auto parsed = wire::parse(body);
    if (!parsed.ok()) return util::err(parsed.error());
    const auto& j = *parsed;
    std::string record = l.dialect + "ListResponse";
    // The general rule would give "OpenAIListResponse"; this record's name is spelled differently,
    // hence the exception.
    if (l.dialect == "OpenAI") record = "OpenAiListResponse";
    if (!j.is_object()) return util::err("invalid type: " + util::json_kind_name(j) + ", expected struct " + record);
    auto it = j.find(l.list_key);
    if (it == j.end()) return util::err(std::string("missing field `") + l.list_key + "`");
    if (!it->is_array()) return util::err("invalid type: " + util::json_kind_name(*it) + ", expected a sequence");
    std::vector<std::string> names;
    // One malformed entry fails the whole list, so a caller never gets a partial one. An empty
    // array is a success with no names.
    for (const auto& m : *it) {
        if (!m.is_object()) return util::err("invalid type: " + util::json_kind_name(m) + ", expected a map");
        auto n = m.find(l.name_key);
        if (n == m.end()) return util::err(std::string("missing field `") + l.name_key + "`");
        if (!n->is_string()) return util::err("invalid type: " + util::json_kind_name(*n) + ", expected a string");
        names.push_back(n->get<std::string>());
    }
    return names;
}

// Erases in place and searches on from the same position, since the text after the match has moved
// there. An empty pattern must not be passed: it would match without erasing, and the loop would
// not end.
void remove_all(std::string& s, std::string_view what) {
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

}  // namespace

// The provider is taken by value because the coroutine suspends: its frame then owns the record,
// whatever the caller does with its own.
runtime::Task<util::Result<std::vector<std::string>>> list_models(LlmProvider provider) {
    logging::info(kTarget, "list_models called: provider_type=" + provider.type + ", endpoint=" + http::redact_url(provider.endpoint));
    // Answered without a request: this type has the one fixed model name.
    if (provider.type == "foundation") co_return std::vector<std::string>{"foundation"};
    (void)http_client();
    // api_format counts only for "custom", where a missing one means "openai"; for the other types
    // the type itself is the dialect.
    std::string dialect = provider.type == "custom" ? provider.api_format.value_or("openai") : provider.type;
    std::string key = provider.api_key.value_or("");
    Listing l;
    l.get.method = "GET";
    l.get.key = key;
    if (dialect == "openai") {
        std::string e = provider.endpoint;
        while (!e.empty() && e.back() == '/') e.pop_back();
        // The assignment replaces the whole record, so l.get is passed back in to keep the method
        // and key set above. The same holds in the other two branches.
        l = Listing{"OpenAI", l.get, "data", "id"};
        l.get.url = e + "/models";
        if (!key.empty()) l.get.headers.emplace_back("Authorization", "Bearer " + key);
    } else if (dialect == "gemini") {
        l = Listing{"Gemini", l.get, "models", "name"};
        l.get.url = gemini::build_gemini_base_url(provider.endpoint) + "/models";
        // In a header, not the query: URLs reach logs and error texts.
        if (!key.empty()) l.get.headers.emplace_back("x-goog-api-key", key);
    } else if (dialect == "anthropic") {
        l = Listing{"Anthropic", l.get, "data", "id"};
        l.get.url = anthropic::build_anthropic_base_url(provider.endpoint) + "/models";
        // Sent even when there is no key, unlike the key header below it.
        l.get.headers.emplace_back("anthropic-version", "2023-06-01");
        if (!key.empty()) l.get.headers.emplace_back("x-api-key", key);
    } else {
        co_return util::err("Unsupported provider type for listing models: " + dialect);
    }
    logging::info(kAi, l.dialect + " list_models request");
    auto task = post(l.get);
    Exchanged ex = co_await std::move(task);
    // The failure must be tested first: the response is dereferenced right after, on the
    // understanding that an exchange without a failure holds one.
    if (ex.failure) co_return util::err(ex.failure->message);
    const http::Response& r = *ex.response;
    if (!r.success()) {
        std::string status = http::status_text(r.status);
        logging::error(kAi, l.dialect + " list_models error: status=" + status + ", text=" + r.body);
        co_return util::err(l.dialect + " API Error (" + status + "): " + r.body);
    }
    auto names = read_names(r.body, l);
    if (!names.ok()) co_return util::err("Failed to parse " + l.dialect + " response: error decoding response body: " + names.error());
    // Gemini lists its models as resource names, so "models/gemini-pro" becomes "gemini-pro".
    if (l.dialect == "Gemini")
        for (auto& n : *names) remove_all(n, "models/");
    logging::info(kTarget, l.dialect + " list_models success: found " + std::to_string(names->size()) + " models");
    co_return names;
}

// Sends one non-streamed completion in the provider's dialect. The readiness wait comes before
// everything else, and its failure ends the call before messages are prepared or a request is
// made.
runtime::Task<util::Result<Completion>> completion_with_provider(LlmProvider provider, std::vector<Message> messages,
                                                                 std::optional<float> temperature) {
    auto ready = ensure_afm_ready(provider.type);
    util::Status started = co_await std::move(ready);
    if (!started.ok()) co_return util::err("AFM startup failed: " + started.error());
    std::vector<Message> prepared = prepare_messages_for_provider_with_policy(provider, std::move(messages), false);
    (void)http_client();
    logging::info(kAi, "completion_with_provider called: provider_type=" + provider.type + ", model=" + provider.model);
    std::string dialect = dialect_of(provider);
    std::string key = provider.api_key.value_or("");
    if (dialect == "anthropic") {
        auto task = anthropic::completion_anthropic(std::nullopt, std::move(prepared), temperature, key, provider.endpoint, provider.model);
        co_return co_await std::move(task);
    }
    if (dialect == "openai") {
        auto task = openai::completion(std::move(prepared), temperature, key, provider.endpoint, provider.model);
        util::Result<Completion> r = co_await std::move(task);
        // Token counts are logged in this branch alone; the other two return their result as it
        // comes. Without usage the line ends after the length.
        if (r.ok()) {
            std::string line = "OpenAI completion success (length=" + std::to_string(r->text.size()) + ")";
            if (r->usage)
                line += " - tokens: " + std::to_string(r->usage->total_tokens) + " (prompt: " + std::to_string(r->usage->prompt_tokens) +
                        ", completion: " + std::to_string(r->usage->completion_tokens) + ")";
            logging::info(kAi, line);
        }
        co_return r;
    }
    if (dialect == "gemini") {
        // completion_gemini has no temperature parameter, so the caller's value has no effect in
        // this dialect.
        auto task = gemini::completion_gemini(key, provider.endpoint, provider.model, std::move(prepared));
        co_return co_await std::move(task);
    }
    co_return util::err("Unsupported provider type: " + dialect);
}

// Success means that the completion itself succeeded, not that the text is sensible: the reply
// goes to the log and the caller gets an empty string. An unreachable host, a rejected key and an
// unreadable answer all come back as the error text.
runtime::Task<util::Result<std::string>> check_provider_connection(LlmProvider provider) {
    logging::info(kTarget, "check_provider_connection: provider_type=" + provider.type + ", model=" + provider.model);
    auto task = completion_with_provider(provider, {{"user", "Hello"}}, 0.7f);
    util::Result<Completion> r = co_await std::move(task);
    if (r.ok()) {
        logging::info(kAi, "Connection check success: " + r->text);
        co_return std::string();
    }
    logging::error(kAi, "Connection check failed: " + r.error());
    co_return util::err("Connection Failed: " + r.error());
}

namespace {

// Holding the invocation by shared_ptr in the coroutine's frame keeps it alive across the wait for
// the provider.
runtime::Task<lib::Reply> list_models_command(std::shared_ptr<lib::Invocation> inv) {
    auto provider = inv->record<LlmProvider>("provider");
    auto task = list_models(std::move(provider));
    auto r = co_await std::move(task);
    if (!r.ok()) co_return lib::err_reply(r.error());
    co_return lib::ok_reply(*r);
}

runtime::Task<lib::Reply> check_connection_command(std::shared_ptr<lib::Invocation> inv) {
    auto provider = inv->record<LlmProvider>("provider");
    auto task = check_provider_connection(std::move(provider));
    auto r = co_await std::move(task);
    if (!r.ok()) co_return lib::err_reply(r.error());
    co_return lib::ok_reply(*r);
}

}  // namespace

// The two handlers have internal linkage, so this table is how they are reached from outside; a
// handler added above needs its own line here.
FARROWLUNE_COMMANDS(register_llm_provider_commands) {
    table.attach_async("list_models", list_models_command);
    table.attach_async("check_provider_connection", check_connection_command);
}

}  // namespace llm
