/*
 * Turns the stored "llmConfig" JSON into LlmProvider and LlmConfig values and back, and picks the
 * provider for a call. The private readers throw ReadError at the first value that does not fit;
 * the two public readers catch it and return its text as an error. load_llm_config opens the store
 * on every call and caches nothing here. Lookups by id then put the keychain's key over a copy of
 * the stored provider, while get_llm_settings strips the keys before the command replies.
 */
#include "llm/provider.h"

#include "config/kv_store.h"
#include "lib/commands.h"
#include "logging/logging.h"
#include "security/security.h"
#include "util/json_util.h"

namespace llm {

using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "farrowlune::llm";

// Array form: the eleven values in declaration order.
constexpr const char* kProviderOrder[] = {"id", "name", "type", "apiFormat", "endpoint", "apiKey", "model",
                                          "availableModels", "modelsLastFetched", "createdAt", "updatedAt"};

// Private to this file and not derived from std::exception, so a handler for that type would miss
// it. Code that calls the throwing helpers must catch it, as read_llm_provider and read_llm_config
// do.
struct ReadError {
    std::string text;
};

// Names a value for an error text. A float is shown with its digits, so 1.5 gives "floating point
// `1.5`", but a string is named by kind only, which keeps its content, possibly a key, out of the
// message.
std::string value_text(const json& v) {
    if (v.is_number_float()) return "floating point `" + v.dump() + "`";
    if (v.is_string()) return "string";
    return util::json_kind_name(v);
}

std::string text_of(const json& v) {
    if (!v.is_string()) throw ReadError{"invalid type: " + value_text(v) + ", expected a string"};
    return v.get<std::string>();
}

// A float is refused even when it is whole: 5.0 gives "invalid type: floating point `5.0`,
// expected i64".
int64_t i64_of(const json& v) {
    if (v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() <= INT64_MAX)) return v.get<int64_t>();
    throw ReadError{"invalid type: " + value_text(v) + ", expected i64"};
}

std::vector<std::string> texts_of(const json& v) {
    if (!v.is_array()) throw ReadError{"invalid type: " + value_text(v) + ", expected a sequence"};
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(text_of(e));
    return out;
}

LlmProvider read_provider(const json& j) {
    // Fields by key, from either form.
    auto field = [&](const char* key) -> const json* {
        if (j.is_array()) {
            // In the array form a key stands for its position, so "type" reads element 2. The
            // index is not checked here: the length test below must run before the first lookup.
            for (size_t i = 0; i < std::size(kProviderOrder); ++i)
                if (std::string_view(key) == kProviderOrder[i]) return &j[i];
            return nullptr;
        }
        auto it = j.find(key);
        return it == j.end() ? nullptr : &*it;
    };
    if (j.is_array()) {
        if (j.size() < 11)
            throw ReadError{"invalid length " + std::to_string(j.size()) + ", expected struct LlmProvider with 11 elements"};
        if (j.size() > 11) throw ReadError{"invalid length " + std::to_string(j.size()) + ", expected fewer elements in array"};
    } else if (!j.is_object()) {
        throw ReadError{"invalid type: " + value_text(j) + ", expected struct LlmProvider"};
    }
    // Only a missing key is reported here. A null counts as present and is then refused by text_of
    // or i64_of as a wrong type.
    auto required = [&](const char* key) -> const json& {
        const json* v = field(key);
        if (!v) throw ReadError{std::string("missing field `") + key + "`"};
        return *v;
    };
    // Missing and null mean the same for an optional field; in the array form, null is the only
    // way to leave one out.
    auto optional = [&](const char* key) -> const json* {
        const json* v = field(key);
        return v && !v->is_null() ? v : nullptr;
    };
    LlmProvider p;
    // The order of these reads decides which error is reported when several fields are bad, since
    // the first throw ends the reading.
    p.id = text_of(required("id"));
    p.name = text_of(required("name"));
    p.type = text_of(required("type"));
    if (const json* v = optional("apiFormat")) p.api_format = text_of(*v);
    p.endpoint = text_of(required("endpoint"));
    if (const json* v = optional("apiKey")) p.api_key = text_of(*v);
    p.model = text_of(required("model"));
    if (const json* v = optional("availableModels")) p.available_models = texts_of(*v);
    if (const json* v = optional("modelsLastFetched")) p.models_last_fetched = i64_of(*v);
    p.created_at = i64_of(required("createdAt"));
    p.updated_at = i64_of(required("updatedAt"));
    return p;
}

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// ordered_json keeps insertion order, so these lines fix the order of the written keys, which
// matches kProviderOrder. The apiKey is written when present; a caller that must withhold it has
// to reset it first, as get_llm_settings does.
nlohmann::ordered_json to_json(const LlmProvider& p) {
    nlohmann::ordered_json j;
    j["id"] = p.id;
    j["name"] = p.name;
    j["type"] = p.type;
    j["apiFormat"] = or_null(p.api_format);
    j["endpoint"] = p.endpoint;
    j["apiKey"] = or_null(p.api_key);
    j["model"] = p.model;
    j["availableModels"] = or_null(p.available_models);
    j["modelsLastFetched"] = or_null(p.models_last_fetched);
    j["createdAt"] = p.created_at;
    j["updatedAt"] = p.updated_at;
    return j;
}

nlohmann::ordered_json to_json(const LlmConfig& c) {
    nlohmann::ordered_json j;
    // An absent list is written as null and an empty one as [], and read_llm_config keeps the two
    // apart when reading them back.
    if (c.providers) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& p : *c.providers) list.push_back(to_json(p));
        j["providers"] = std::move(list);
    } else {
        j["providers"] = nullptr;
    }
    j["activeProviderId"] = or_null(c.active_provider_id);
    return j;
}

util::Result<LlmProvider> read_llm_provider(const json& j) {
    try {
        return read_provider(j);
    } catch (const ReadError& e) {
        return util::err(e.text);
    }
}

// Unlike a provider, the configuration is accepted only as an object. One unreadable provider
// fails the whole result, even when the active one is fine.
util::Result<LlmConfig> read_llm_config(const json& j) {
    if (!j.is_object()) return util::err("invalid type: " + value_text(j) + ", expected struct LlmConfig");
    try {
        LlmConfig c;
        if (auto it = j.find("providers"); it != j.end() && !it->is_null()) {
            if (!it->is_array()) throw ReadError{"invalid type: " + value_text(*it) + ", expected a sequence"};
            c.providers.emplace();
            for (const auto& p : *it) c.providers->push_back(read_provider(p));
        }
        if (auto it = j.find("activeProviderId"); it != j.end() && !it->is_null()) c.active_provider_id = text_of(*it);
        return c;
    } catch (const ReadError& e) {
        return util::err(e.text);
    }
}

// Assigns only after a successful read, so p keeps its old value when this throws.
void from_json(const json& j, LlmProvider& p) {
    auto r = read_llm_provider(j);
    if (!r.ok()) throw json::other_error::create(501, r.error(), nullptr);
    p = std::move(r).value();
}

std::optional<LlmConfig> load_llm_config() {
    auto store = config::open_settings_store();
    if (!store.ok()) {
        logging::error(kTarget, "load_llm_config: Failed to build store: " + store.error());
        return std::nullopt;
    }
    auto value = (*store)->get("llmConfig");
    if (!value) {
        logging::info(kTarget, "load_llm_config: 'llmConfig' key not found, using default config");
        return LlmConfig{};
    }
    auto config = read_llm_config(json(*value));
    if (!config.ok()) {
        logging::error(kTarget, "load_llm_config: Failed to deserialize LlmConfig: " + config.error());
        return std::nullopt;
    }
    return std::move(config).value();
}

std::optional<LlmProvider> get_provider_by_id(lib::App& app, const LlmConfig& config, const std::string& id) {
    if (!config.providers) return std::nullopt;
    for (const auto& p : *config.providers) {
        if (p.id != id) continue;
        // The keychain's key goes into this copy only; the caller's configuration stays as it was.
        LlmProvider copy = p;
        auto secret = security::read_secret(app, "provider_" + p.id);
        // Any other outcome of the read, or an empty secret, leaves the key from the stored
        // configuration in place.
        if (auto* key = std::get_if<std::string>(&secret); key && !key->empty()) copy.api_key = *key;
        return copy;
    }
    return std::nullopt;
}

std::optional<LlmProvider> active_provider(lib::App& app) {
    auto config = load_llm_config();
    if (!config || !config->active_provider_id) return std::nullopt;
    // An active id that matches no provider also gives nothing.
    return get_provider_by_id(app, *config, *config->active_provider_id);
}

std::optional<LlmConfig> get_llm_settings() {
    auto config = load_llm_config();
    if (!config) return std::nullopt;
    if (config->providers)
        for (auto& p : *config->providers) p.api_key.reset();
    return config;
}

std::string dialect_of(const LlmProvider& p) {
    if (p.type == "foundation") return "openai";
    // The default covers only an absent apiFormat; one that is present is returned unchecked.
    if (p.type == "custom") return p.api_format.value_or("openai");
    return p.type;
}

FARROWLUNE_COMMANDS(register_llm_settings_commands) {
    table.attach_sync("get_llm_settings", [](lib::Invocation&) -> lib::Reply {
        auto settings = get_llm_settings();
        // An unreadable configuration replies null, while a missing "llmConfig" key replies an
        // object whose two members are null.
        return lib::ok_ordered(settings ? to_json(*settings) : nlohmann::ordered_json(nullptr));
    });
}

}  // namespace llm
