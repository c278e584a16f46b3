#pragma once
// The provider configuration as the core reads it: the "llmConfig" record
// of "settings.json" (written only by the front end), read afresh for every
// AI call, and the active provider with its key from the keychain
// ("provider_<id>"). Readers are strict: a missing required field or a
// wrong type makes the whole configuration unreadable. Any thread; the
// keychain read may block (run it on the blocking pool).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/app.h"
#include "util/result.h"

namespace llm {

struct LlmProvider {
    std::string id;
    std::string name;
    std::string type;  // "openai", "anthropic", "gemini", "custom" or "foundation"
    std::optional<std::string> api_format;
    std::string endpoint;
    std::optional<std::string> api_key;
    std::string model;
    std::optional<std::vector<std::string>> available_models;
    std::optional<int64_t> models_last_fetched;
    int64_t created_at = 0;
    int64_t updated_at = 0;
};

struct LlmConfig {
    std::optional<std::vector<LlmProvider>> providers;
    std::optional<std::string> active_provider_id;
};

// All eleven keys, absent values as null.
nlohmann::ordered_json to_json(const LlmProvider& p);
nlohmann::ordered_json to_json(const LlmConfig& c);

// From an object (unknown keys ignored) or an array of the eleven values.
util::Result<LlmProvider> read_llm_provider(const nlohmann::json& j);
util::Result<LlmConfig> read_llm_config(const nlohmann::json& j);
// For Invocation::record<LlmProvider>: a refusal throws the JSON library's
// exception that the command surface turns into "invalid args".
void from_json(const nlohmann::json& j, LlmProvider& p);

// The stored configuration; nothing (after an error line) when the store or
// the value cannot be read; the empty configuration when the key is missing.
std::optional<LlmConfig> load_llm_config();

// A copy of the first provider with that id, its key from the keychain when
// the keychain holds a non-empty one.
std::optional<LlmProvider> get_provider_by_id(lib::App& app, const LlmConfig& config, const std::string& id);
// The active provider, key included, or nothing.
std::optional<LlmProvider> active_provider(lib::App& app);

// The configuration with every key removed, or nothing.
std::optional<LlmConfig> get_llm_settings();

// The dialect a provider speaks: "foundation" speaks "openai", "custom" its
// apiFormat ("openai" when none), every other kind its own name.
std::string dialect_of(const LlmProvider& p);

}  // namespace llm
