#pragma once
// The key-value store over the JSON files of the application data folder (in
// practice "settings.json"): a JSON object of top-level keys, each holding one
// JSON value. There is one in-memory copy per file for the whole process, so
// the core and every window share it: a value set by one side is what the
// other reads next, even before it is saved. A save writes every key (keys a
// writer never touched, such as "llmConfig" or "tokenUsage", are written back
// as they were) to a temporary file, syncs it and renames it over the file,
// so a crash leaves either the old or the new file, never half of one.
// All methods are safe from any thread.
//
// The front end reaches the store through the command bridge. The shell maps
// each "plugin:store|<op>" call to `handle_store_call(op, args)` and hands its
// Reply back unchanged (an error is a plain text):
//   "load"   {path}               -> {"path": absolute file path}
//   "get"    {path, key}          -> {"exists": bool, "value": value or null}
//   "set"    {path, key, value}   -> null   (in memory only until a save)
//   "save"   {path}               -> null
//   "reload" {path}               -> null   (drops unsaved changes)
// `path` is a plain file name or an absolute path; either way it must name a
// ".json" file directly inside the application data folder, or the call is
// refused. The front end's 100 ms autosave is a "save" call after its "set"s.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/commands.h"
#include "util/result.h"

namespace config {

inline constexpr std::string_view kSettingsFileName = "settings.json";

class KvStore {
public:
    // The shared store of `name` (a file name, or an absolute path, inside the
    // application data folder). Opening reads the file once; a missing or
    // empty file is an empty store. A file that cannot be read or is not a
    // JSON object is an error and is never overwritten.
    [[nodiscard]] static util::Result<std::shared_ptr<KvStore>> open(std::string_view name);

    const std::filesystem::path& path() const { return m_path; }

    // The value of a top-level key, or nothing when the key is absent.
    std::optional<nlohmann::ordered_json> get(std::string_view key) const;
    // Sets a top-level key in memory; an existing key keeps its place.
    void set(std::string_view key, nlohmann::ordered_json value);
    // Writes every key to the file atomically (creating the folder if needed).
    [[nodiscard]] util::Status save();
    // Replaces the in-memory copy with the file's content; on failure the
    // copy is kept as it was.
    [[nodiscard]] util::Status reload();

    // Only open() makes stores, so there is never a second copy of a file.
    class Key {
        friend class KvStore;
        Key() = default;
    };
    KvStore(Key, std::filesystem::path path) : m_path(std::move(path)) {}
    KvStore(const KvStore&) = delete;

private:
    std::filesystem::path m_path;
    mutable std::mutex m_mu;   // guards m_data
    std::mutex m_save_mu;      // orders saves, so the last snapshot taken is the one left on disk
    nlohmann::ordered_json m_data = nlohmann::ordered_json::object();
};

// The store of "settings.json" in the application data folder.
[[nodiscard]] util::Result<std::shared_ptr<KvStore>> open_settings_store();

// The bridge's entry point (see the header comment).
lib::Reply handle_store_call(const std::string& op, const nlohmann::json& args);

}  // namespace config
