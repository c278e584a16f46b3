#pragma once
// The application settings record `AppConfig`, stored under "appConfig" in
// "settings.json". Readers in every subsystem call `load_app_config` per
// operation (nothing caches the record), so a change any window has written
// is seen by the next reader. Safe from any thread; takes no lock of its own
// besides the store's.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace lib {
class App;
}

namespace config {

struct AppConfig {
    bool tray_icon_visible = true;
    bool confirm_before_delete = true;
    std::string preferred_language = "auto";
    std::string ui_language = "en";
    bool check_updates_on_startup = true;
    bool notify_on_feed_refreshed = true;
    bool notify_on_clip_added = true;
    bool enable_semantic_search = true;
    double semantic_search_threshold = 0.8;
    double reader_font_size_px = 16.0;
    std::string reader_font_family = "inherit";
    bool enable_reading_progress = true;
    bool enable_rich_embeds = true;
    bool enable_auto_summary = true;
    bool enable_auto_tagging = false;
    bool enable_auto_perspectives = true;
    bool enable_clustered_inbox = true;
    bool enable_summary_feature = true;
    bool enable_perspectives_feature = true;
    bool enable_auto_tagging_feature = false;
    bool enable_scroll_mark_as_read = true;
    bool enable_smart_feeds = false;
    bool enable_auto_scroll = true;
    bool enable_highlights = true;
    bool enable_chat = true;
    bool enable_cluster_view = true;
    std::optional<std::string> obsidian_export_path;
    bool obsidian_sync_enabled = false;
    bool obsidian_include_summary = true;
    bool obsidian_include_perspectives = true;
    int64_t profile_recalc_debounce_secs = 5;
    int64_t profile_recalc_max_wait_secs = 60;
    bool is_onboarded = false;
    std::vector<std::string> onboarding_progress;
    bool coach_tour_completed = false;
    std::string browser_selection = "default";
    std::optional<std::string> browser_profile;
    int32_t max_items_per_refresh = 0;
    bool auto_cleanup_old_articles = false;
    bool confirm_before_mark_all_read = true;
    // The built-in record holds 8000 and 10; a stored record without them
    // holds null (readers then use the same numbers).
    std::optional<int32_t> article_chat_context_length = 8000;
    std::optional<int32_t> article_chat_history_limit = 10;
    std::optional<std::string> article_chat_system_prompt;
    bool show_chat_fab = true;
    bool show_article_thumbnails = false;
    std::vector<std::string> oembed_allowed_domains;
    std::map<std::string, std::string> oembed_domain_settings;

    // The built-in record (a default-constructed one).
    static AppConfig defaults() { return AppConfig{}; }

    // The language of AI output: `uiLanguage` when `preferredLanguage` is
    // exactly "auto", otherwise `preferredLanguage`.
    std::string resolve_preferred_language() const;

    bool operator==(const AppConfig&) const = default;
};

// The 47 keys in table order; absent optional values as null.
nlohmann::ordered_json app_config_to_json(const AppConfig& c);
// The strict reader: a missing required key or any ill-typed value (null
// included, except for the optional keys) refuses the record; unknown keys
// are ignored. The error text names the offending key.
util::Result<AppConfig> app_config_from_json(const nlohmann::json& v);

// For records given as command arguments: mismatches throw nlohmann's
// exception carrying the reader's text.
void to_json(nlohmann::json& j, const AppConfig& c);
void from_json(const nlohmann::json& j, AppConfig& c);

// The legacy per-domain embed map: an object whose true members read as
// "always", false as "never", texts as they are; other members are dropped.
util::Result<std::map<std::string, std::string>> deserialize_oembed_domain_settings(const nlohmann::json& v);

// Never fails: falls back to the built-in record as a whole (one error log
// line per call, none when "appConfig" is simply missing), then applies this
// machine's browser choice when the store could be opened.
AppConfig load_app_config();
inline AppConfig load_app_config(lib::App&) { return load_app_config(); }

// Replaces "appConfig" with the whole record and writes the file; a failed
// write is reported (the value stays set in the shared store).
[[nodiscard]] util::Status save_app_config(const AppConfig& c);
[[nodiscard]] inline util::Status save_app_config(lib::App&, const AppConfig& c) { return save_app_config(c); }

}  // namespace config
