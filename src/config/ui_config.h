#pragma once
// The front end's view state `UiConfig`, stored under "uiConfig" in
// "settings.json". The core is its only writer: windows send per-key patches
// whose operation ids ("ui:<session>:<sequence>") let the core order them per
// key and writer session, apply replays idempotently and drop late ones. One
// process-wide ordering lock is held for a whole patch or full write,
// including the file write, and never together with the database lock.
// Safe from any thread.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/recoverable_mutex.h"
#include "util/result.h"

namespace config {

// Every field may be absent (null): the front end then uses its own default.
// The enumerated texts (`TimelineSortOrder` "time" / "score" / "progress",
// `SortDirection` "desc" / "asc", `FeedGroupingMode` "none" / "feed" /
// "category") are checked when a whole record is decoded.
struct UiConfig {
    std::optional<bool> is_sidebar_open;
    std::optional<int32_t> sidebar_width;
    std::optional<bool> is_preview_panel_open;
    std::optional<int32_t> preview_panel_width;
    std::optional<std::string> last_viewed_filter;
    std::optional<int32_t> zen_max_width;
    std::optional<std::string> theme;
    std::optional<std::string> clips_sort_by;
    std::optional<std::string> timeline_access_mode;
    std::optional<bool> use_cluster_view;
    std::optional<int32_t> list_width;
    std::optional<bool> show_library_summaries;
    std::optional<bool> show_library_highlights;
    std::optional<bool> is_feeds_expanded;
    std::optional<bool> is_saved_searches_expanded;
    std::optional<bool> is_tags_expanded;
    std::optional<bool> is_stats_expanded;
    std::optional<bool> is_highlights_expanded;
    std::optional<bool> is_cluster_list_expanded;
    std::optional<std::vector<int64_t>> expanded_folder_ids;
    std::optional<std::string> feeds_sort_order;
    std::optional<std::string> feeds_sort_direction;
    std::optional<std::string> feeds_grouping_mode;
    std::optional<std::string> clips_sort_order;
    std::optional<std::string> clips_sort_direction;
    std::optional<int32_t> chat_panel_width;
    std::optional<int32_t> chat_panel_height;
    std::optional<bool> is_unread_only;
    std::optional<bool> is_feed_display_options_expanded;
    std::optional<std::string> activity_pulse_range;
    std::optional<int32_t> activity_panel_height;
    std::optional<int32_t> filter_panel_height;
    std::optional<bool> is_filters_expanded;
    std::optional<bool> is_filters_enabled;
    std::optional<bool> is_feed_options_expanded;
    std::optional<std::vector<std::string>> clips_section_order;
    std::optional<std::vector<std::string>> feeds_section_order;
    std::optional<bool> is_summary_collapsed;
    std::optional<bool> is_article_collapsed;
    std::optional<bool> is_perspectives_collapsed;

    bool operator==(const UiConfig&) const = default;
};

// All 40 keys in table order, absent fields as null.
nlohmann::ordered_json ui_config_to_json(const UiConfig& c);
// Unknown keys are ignored; a value of the wrong type refuses the record.
util::Result<UiConfig> ui_config_from_json(const nlohmann::json& v);
void to_json(nlohmann::json& j, const UiConfig& c);
void from_json(const nlohmann::json& j, UiConfig& c);

// The 40 JSON keys, from the record's serialised form.
const std::set<std::string>& known_ui_config_keys();

enum class UiConfigPatchErrorKind { Validation, Io };

// The only command error that is an object: {"kind": "validation"|"io", "message"}.
struct UiConfigPatchError {
    UiConfigPatchErrorKind kind;
    std::string message;
    nlohmann::json to_json() const;
};

struct ParsedUiConfigOperationId {
    std::string session;
    uint64_t sequence = 0;
};

// "ui:" + session (not empty, may contain colons) + ":" + decimal sequence
// (1 to 2^64-1), at most 128 bytes in all; anything else is nothing.
std::optional<ParsedUiConfigOperationId> parse_ui_config_operation_id(std::string_view id);

struct LatestUiConfigOperation {
    std::string operation_id;
    nlohmann::json value;
};

// The ordering state of one process: in memory only, never persisted.
class UiConfigPatchOrder {
public:
    static constexpr size_t kRecentPerKey = 256;

    // The most recent remembered operation of `key` with this id.
    const LatestUiConfigOperation* seen_operation(const std::string& key, const std::string& id) const;
    const LatestUiConfigOperation* latest(const std::string& key) const;
    std::optional<uint64_t> highest_sequence(const std::string& key, const std::string& session) const;
    // Raises the (key, session) sequence for a patch id, appends the
    // operation to the key's recent queue and makes it the key's latest.
    void remember_latest_operation(const std::string& key, LatestUiConfigOperation op);
    // "full-write:<n>" for the next generation.
    [[nodiscard]] util::Result<std::string> mark_full_write();

    // Test hook: the generation counter.
    void set_full_write_generation(uint64_t g) { m_generation = g; }

private:
    std::map<std::string, LatestUiConfigOperation> m_latest;
    std::map<std::string, std::deque<LatestUiConfigOperation>> m_recent;
    std::map<std::string, std::map<std::string, uint64_t>> m_highest;
    uint64_t m_generation = 0;
};

// The process-wide ordering state and its lock.
util::RecoverableMutex<UiConfigPatchOrder>& ui_config_patch_order();
// Locks the ordering state, logging once per take when an earlier holder failed.
util::RecoverableMutex<UiConfigPatchOrder>::Guard recover_mutex_lock();

// The stored "uiConfig" as compact JSON text, or nothing when it is missing,
// not an object, or the store cannot be reached. Takes no lock.
std::optional<std::string> get_ui_config();
// Replaces the whole record (every key, absent ones as null).
[[nodiscard]] util::Status save_ui_config(const UiConfig& c);
// Applies a patch envelope (JSON text); nothing on success.
std::optional<UiConfigPatchError> patch_ui_config(const std::string& patch_json);

}  // namespace config
