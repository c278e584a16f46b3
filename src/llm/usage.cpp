/*
 * Records what each call cost in tokens, in two places: a row in the ai_usage_logs table and
 * running totals kept as one JSON value in the settings store. Both recording functions insert the
 * row first and then add to the totals, but they differ in what a failed insert means. Adding and
 * resetting share a mutex, since each replaces the whole stored value. The commands at the end
 * expose reading and resetting the totals.
 */
#include "llm/usage.h"

#include <chrono>
#include <mutex>

#include "clips/db/clips_state.h"
#include "config/kv_store.h"
#include "lib/commands.h"
#include "logging/logging.h"

namespace llm {

using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "farrowlune::llm";
constexpr const char* kKey = "tokenUsage";

// Orders every read-add-set of the totals and the reset.
std::mutex& totals_mutex() {
    // A function-local static is built on first use, and the language makes that safe when several
    // threads arrive together.
    static std::mutex mu;
    return mu;
}

int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Zero counts dated now: the value a reset stores, and the starting point when no readable totals
// exist.
TokenUsageStats fresh() {
    TokenUsageStats s;
    s.last_reset = logging::rfc3339_now();
    return s;
}

// A missing type or model is stored as "unknown", while name and operation are bound as the
// optionals they are. The bound values must keep the order of the columns, ?1 to ?8.
util::Status insert_row(lib::App& app, const TokenUsage& u, std::optional<std::string> type,
                        std::optional<std::string> name, std::optional<std::string> model,
                        std::optional<std::string> operation) {
    auto state = app.state().get<clips::db::ClipsState>();
    if (!state) return util::ok();  // degraded mode: totals only
    auto db = state->lock();
    auto st = db->prepare(
        "INSERT INTO ai_usage_logs (created_at, provider_type, provider_name, model, prompt_tokens, completion_tokens, "
        "total_tokens, operation) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!st.ok()) return util::err(st.error());
    TRY_STATUS(st->bind_all(now_secs(), type.value_or("unknown"), name, model.value_or("unknown"),
                            int64_t{u.prompt_tokens}, int64_t{u.completion_tokens}, int64_t{u.total_tokens}, operation));
    return st->run();
}

util::Status add_to_totals(const TokenUsage& u) {
    // Held from the read to the save. If two calls both read 100 and add 20 and 30 without it, the
    // later write would lose the other's share.
    std::lock_guard lk(totals_mutex());
    auto store = config::open_settings_store();
    if (!store.ok()) return util::err("Failed to open store: " + store.error());
    TokenUsageStats s = fresh();
    if (auto v = (*store)->get(kKey)) {
        // Stored totals are taken whole or not at all. If one field is missing or has the wrong
        // type, s stays fresh and counting starts again from this usage.
        if (auto read = read_token_usage_stats(json(*v)); read.ok()) s = std::move(read).value();
    }
    s.total_prompt_tokens += u.prompt_tokens;
    s.total_completion_tokens += u.completion_tokens;
    s.total_tokens += u.total_tokens;
    s.call_count += 1;
    (*store)->set(kKey, to_json(s));
    // A usage that could not be saved now is still counted in memory and
    // saved with the next write; the call it records succeeded.
    if (auto saved = (*store)->save(); !saved.ok())
        logging::warn(kTarget, "Failed to save token usage", {logging::str("error", saved.error())});
    return util::ok();
}

// Reports a bad field by throwing std::runtime_error, which read_token_usage_stats catches and
// turns into its error result.
uint64_t u64_of(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) throw std::runtime_error(std::string("missing field `") + key + "`");
    // nlohmann keeps a value set from a signed int as signed, so a non-negative one is accepted as
    // well; -1 and 1.5 are refused. Testing before get also matters because the library's own
    // exceptions do not derive from std::runtime_error and would pass the catch.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0))
        throw std::runtime_error(std::string("invalid type for `") + key + "`, expected u64");
    return it->get<uint64_t>();
}

}  // namespace

// The keys must match those read_token_usage_stats looks for, as every one of them is required
// there: a renamed key would make totals already stored unreadable.
nlohmann::ordered_json to_json(const TokenUsageStats& s) {
    nlohmann::ordered_json j;
    j["total_prompt_tokens"] = s.total_prompt_tokens;
    j["total_completion_tokens"] = s.total_completion_tokens;
    j["total_tokens"] = s.total_tokens;
    j["last_reset"] = s.last_reset;
    j["call_count"] = s.call_count;
    return j;
}

util::Result<TokenUsageStats> read_token_usage_stats(const json& j) {
    if (!j.is_object()) return util::err("invalid type: " + util::json_kind_name(j) + ", expected struct TokenUsageStats");
    try {
        TokenUsageStats s;
        s.total_prompt_tokens = u64_of(j, "total_prompt_tokens");
        s.total_completion_tokens = u64_of(j, "total_completion_tokens");
        s.total_tokens = u64_of(j, "total_tokens");
        auto reset = j.find("last_reset");
        if (reset == j.end()) return util::err("missing field `last_reset`");
        if (!reset->is_string()) return util::err("invalid type for `last_reset`, expected a string");
        s.last_reset = reset->get<std::string>();
        s.call_count = u64_of(j, "call_count");
        return s;
    } catch (const std::runtime_error& e) {
        return util::err(e.what());
    }
}

// A failed insert is only logged, and the totals still grow. The row has no provider details, so
// its type and model read "unknown".
util::Status update_token_usage(lib::App& app, const TokenUsage& usage) {
    if (auto row = insert_row(app, usage, std::nullopt, std::nullopt, std::nullopt, std::nullopt); !row.ok())
        logging::error(kTarget, "Failed to log AI usage to database", {logging::str("error", row.error())});
    return add_to_totals(usage);
}

// Here a failed insert returns before the totals are touched, so the usage is counted in neither
// place. Without a database the insert reports success and the totals are still updated.
util::Status log_ai_usage_with_provider(lib::App& app, const LlmProvider& provider, const TokenUsage& usage,
                                        const std::string& operation) {
    TRY_STATUS(insert_row(app, usage, provider.type, provider.name, provider.model, operation));
    return add_to_totals(usage);
}

// Returns nothing alike for a store that does not open, for absent totals and for unreadable ones.
std::optional<TokenUsageStats> get_token_usage() {
    auto store = config::open_settings_store();
    if (!store.ok()) return std::nullopt;
    auto v = (*store)->get(kKey);
    if (!v) return std::nullopt;
    auto s = read_token_usage_stats(json(*v));
    if (!s.ok()) return std::nullopt;
    return std::move(s).value();
}

util::Status reset_token_usage() {
    // The same mutex as in add_to_totals: a usage recorded meanwhile lands wholly before or wholly
    // after the reset. The rows in ai_usage_logs stay.
    std::lock_guard lk(totals_mutex());
    auto store = config::open_settings_store();
    if (!store.ok()) return util::err(store.error());
    (*store)->set(kKey, to_json(fresh()));
    // Reported: the user asked for the reset and must learn that it did not stick.
    return (*store)->save();
}

FARROWLUNE_COMMANDS(register_token_usage_commands) {
    table.attach_sync("get_token_usage", [](lib::Invocation&) -> lib::Reply {
        auto s = get_token_usage();
        // Missing totals are sent as null, which the receiver can tell from counts of zero.
        return lib::ok_ordered(s ? to_json(*s) : nlohmann::ordered_json(nullptr));
    });
    table.attach_sync("reset_token_usage", [](lib::Invocation&) -> lib::Reply {
        if (auto r = reset_token_usage(); !r.ok()) return lib::err_reply(r.error());
        return lib::ok_reply();
    });
}

}  // namespace llm
