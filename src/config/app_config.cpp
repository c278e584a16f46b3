/*
 * Turns the settings record into JSON and back, and moves it between memory and the shared
 * settings store. Loading takes the value under "appConfig", runs it through decode field by field
 * and then applies the machine overrides; saving builds the full object and writes it through the
 * same store. The field readers throw DecodeError, app_config_from_json turns that into a Result,
 * and from_json turns the Result into the JSON library's exception. The key strings in decode and
 * app_config_to_json must stay in step, because a saved record is later read back by the strict
 * reader.
 */
#include "config/app_config.h"
#include "util/json_util.h"

#include "config/json_read.h"
#include "config/kv_store.h"
#include "config/machine.h"
#include "logging/logging.h"
#include "paths/paths.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace config {
namespace {

constexpr std::string_view kTarget = "farrowlune::config";

using namespace detail;

// Gives the domain map reader the (key, value) shape that required expects, and puts the key into
// its error text, which the map reader itself does not know.
std::map<std::string, std::string> read_domain_map(const std::string& key, const json& v) {
    auto m = deserialize_oembed_domain_settings(v);
    if (!m.ok()) throw DecodeError("invalid value for `" + key + "`: " + m.error());
    return std::move(m).value();
}

// Fields are read in this order and the first bad one throws, so one error is reported at a time:
// an empty object fails with "missing field `trayIconVisible`" whatever else is absent. A new
// field read with required makes every record stored without it unreadable; or_absent or optional
// keeps such records loading.
AppConfig decode(const json& o) {
    if (!o.is_object()) throw DecodeError("invalid type: " + kind_name(o) + ", expected struct AppConfig");
    AppConfig c;
    c.tray_icon_visible = required(o, "trayIconVisible", read_bool);
    c.confirm_before_delete = required(o, "confirmBeforeDelete", read_bool);
    c.preferred_language = required(o, "preferredLanguage", read_text);
    c.ui_language = required(o, "uiLanguage", read_text);
    // A record without this key reads as true, but an explicit null is refused. The fallback is
    // given here separately from the member initializer in the struct, so a changed default has to
    // be changed in both places.
    c.check_updates_on_startup = or_absent(o, "checkUpdatesOnStartup", read_bool, true);
    c.notify_on_feed_refreshed = required(o, "notifyOnFeedRefreshed", read_bool);
    c.notify_on_clip_added = required(o, "notifyOnClipAdded", read_bool);
    c.enable_semantic_search = required(o, "enableSemanticSearch", read_bool);
    c.semantic_search_threshold = required(o, "semanticSearchThreshold", read_float);
    // Whole numbers are accepted for float fields, so 16 becomes 16.0, while the integer fields
    // below refuse 5.0.
    c.reader_font_size_px = required(o, "readerFontSizePx", read_float);
    c.reader_font_family = required(o, "readerFontFamily", read_text);
    c.enable_reading_progress = required(o, "enableReadingProgress", read_bool);
    c.enable_rich_embeds = or_absent(o, "enableRichEmbeds", read_bool, true);
    c.enable_auto_summary = required(o, "enableAutoSummary", read_bool);
    c.enable_auto_tagging = required(o, "enableAutoTagging", read_bool);
    c.enable_auto_perspectives = required(o, "enableAutoPerspectives", read_bool);
    c.enable_clustered_inbox = required(o, "enableClusteredInbox", read_bool);
    c.enable_summary_feature = required(o, "enableSummaryFeature", read_bool);
    c.enable_perspectives_feature = required(o, "enablePerspectivesFeature", read_bool);
    c.enable_auto_tagging_feature = required(o, "enableAutoTaggingFeature", read_bool);
    c.enable_scroll_mark_as_read = required(o, "enableScrollMarkAsRead", read_bool);
    c.enable_smart_feeds = required(o, "enableSmartFeeds", read_bool);
    c.enable_auto_scroll = required(o, "enableAutoScroll", read_bool);
    c.enable_highlights = required(o, "enableHighlights", read_bool);
    c.enable_chat = required(o, "enableChat", read_bool);
    c.enable_cluster_view = required(o, "enableClusterView", read_bool);
    c.obsidian_export_path = optional(o, "obsidianExportPath", read_text);
    c.obsidian_sync_enabled = required(o, "obsidianSyncEnabled", read_bool);
    c.obsidian_include_summary = required(o, "obsidianIncludeSummary", read_bool);
    c.obsidian_include_perspectives = or_absent(o, "obsidianIncludePerspectives", read_bool, true);
    c.profile_recalc_debounce_secs = required(o, "profileRecalcDebounceSecs", read_i64);
    c.profile_recalc_max_wait_secs = required(o, "profileRecalcMaxWaitSecs", read_i64);
    c.is_onboarded = required(o, "isOnboarded", read_bool);
    // One element that is not a string refuses the whole record, not just that element.
    c.onboarding_progress = required(o, "onboardingProgress", read_texts);
    c.coach_tour_completed = or_absent(o, "coachTourCompleted", read_bool, false);
    c.browser_selection = required(o, "browserSelection", read_text);
    c.browser_profile = optional(o, "browserProfile", read_text);
    // Must fit 32 bits: 3000000000 is a valid JSON integer but exceeds 2147483647, so it is
    // refused rather than cut down.
    c.max_items_per_refresh = required(o, "maxItemsPerRefresh", read_i32);
    c.auto_cleanup_old_articles = required(o, "autoCleanupOldArticles", read_bool);
    c.confirm_before_mark_all_read = or_absent(o, "confirmBeforeMarkAllRead", read_bool, true);
    // The result is assigned even when the key is missing, so an absent value replaces the number
    // the struct starts with.
    c.article_chat_context_length = optional(o, "articleChatContextLength", read_i32);
    c.article_chat_history_limit = optional(o, "articleChatHistoryLimit", read_i32);
    c.article_chat_system_prompt = optional(o, "articleChatSystemPrompt", read_text);
    c.show_chat_fab = or_absent(o, "showChatFab", read_bool, true);
    c.show_article_thumbnails = or_absent(o, "showArticleThumbnails", read_bool, false);
    c.oembed_allowed_domains = required(o, "oembedAllowedDomains", read_texts);
    c.oembed_domain_settings = required(o, "oembedDomainSettings", read_domain_map);
    return c;
}

}  // namespace

// The comparison is exact, so "Auto" would be returned as a language of its own. With "auto" and a
// ui_language of "en" the result is "en"; with "fr" it is "fr" whatever ui_language holds.
std::string AppConfig::resolve_preferred_language() const {
    return preferred_language == "auto" ? ui_language : preferred_language;
}

// Each key read by decode is written here, including those with defaults, so a saved record does
// not depend on the fallbacks when it is loaded again. The ordered type keeps the keys in the
// order of these assignments.
ordered_json app_config_to_json(const AppConfig& c) {
    ordered_json j = ordered_json::object();
    j["trayIconVisible"] = c.tray_icon_visible;
    j["confirmBeforeDelete"] = c.confirm_before_delete;
    j["preferredLanguage"] = c.preferred_language;
    j["uiLanguage"] = c.ui_language;
    j["checkUpdatesOnStartup"] = c.check_updates_on_startup;
    j["notifyOnFeedRefreshed"] = c.notify_on_feed_refreshed;
    j["notifyOnClipAdded"] = c.notify_on_clip_added;
    j["enableSemanticSearch"] = c.enable_semantic_search;
    j["semanticSearchThreshold"] = c.semantic_search_threshold;
    j["readerFontSizePx"] = c.reader_font_size_px;
    j["readerFontFamily"] = c.reader_font_family;
    j["enableReadingProgress"] = c.enable_reading_progress;
    j["enableRichEmbeds"] = c.enable_rich_embeds;
    j["enableAutoSummary"] = c.enable_auto_summary;
    j["enableAutoTagging"] = c.enable_auto_tagging;
    j["enableAutoPerspectives"] = c.enable_auto_perspectives;
    j["enableClusteredInbox"] = c.enable_clustered_inbox;
    j["enableSummaryFeature"] = c.enable_summary_feature;
    j["enablePerspectivesFeature"] = c.enable_perspectives_feature;
    j["enableAutoTaggingFeature"] = c.enable_auto_tagging_feature;
    j["enableScrollMarkAsRead"] = c.enable_scroll_mark_as_read;
    j["enableSmartFeeds"] = c.enable_smart_feeds;
    j["enableAutoScroll"] = c.enable_auto_scroll;
    j["enableHighlights"] = c.enable_highlights;
    j["enableChat"] = c.enable_chat;
    j["enableClusterView"] = c.enable_cluster_view;
    // An absent value is written as null instead of being left out; the optional reader takes both
    // as nothing, so the round trip keeps it absent.
    j["obsidianExportPath"] = util::json_or_null(c.obsidian_export_path);
    j["obsidianSyncEnabled"] = c.obsidian_sync_enabled;
    j["obsidianIncludeSummary"] = c.obsidian_include_summary;
    j["obsidianIncludePerspectives"] = c.obsidian_include_perspectives;
    j["profileRecalcDebounceSecs"] = c.profile_recalc_debounce_secs;
    j["profileRecalcMaxWaitSecs"] = c.profile_recalc_max_wait_secs;
    j["isOnboarded"] = c.is_onboarded;
    j["onboardingProgress"] = c.onboarding_progress;
    j["coachTourCompleted"] = c.coach_tour_completed;
    j["browserSelection"] = c.browser_selection;
    j["browserProfile"] = util::json_or_null(c.browser_profile);
    j["maxItemsPerRefresh"] = c.max_items_per_refresh;
    j["autoCleanupOldArticles"] = c.auto_cleanup_old_articles;
    j["confirmBeforeMarkAllRead"] = c.confirm_before_mark_all_read;
    j["articleChatContextLength"] = util::json_or_null(c.article_chat_context_length);
    j["articleChatHistoryLimit"] = util::json_or_null(c.article_chat_history_limit);
    j["articleChatSystemPrompt"] = util::json_or_null(c.article_chat_system_prompt);
    j["showChatFab"] = c.show_chat_fab;
    j["showArticleThumbnails"] = c.show_article_thumbnails;
    j["oembedAllowedDomains"] = c.oembed_allowed_domains;
    // Starting from an explicit object makes an empty map come out as {}. A default-constructed
    // value would be null, which the map reader refuses on the next load.
    ordered_json domains = ordered_json::object();
    for (const auto& [k, v] : c.oembed_domain_settings) domains[k] = v;
    j["oembedDomainSettings"] = std::move(domains);
    return j;
}

// The partly filled record is lost when decode throws, so a caller gets either a complete record
// or an error text, never a mixture.
util::Result<AppConfig> app_config_from_json(const json& v) {
    try {
        return decode(v);
    } catch (const DecodeError& e) {
        return util::err(e.what());
    }
}

// Converting to the plain json type sorts the keys by name, so code that needs the table order
// must call app_config_to_json directly.
void to_json(json& j, const AppConfig& c) { j = json(app_config_to_json(c)); }

// The target is assigned after the whole record has been decoded, so a refused argument leaves c
// as it was.
void from_json(const json& j, AppConfig& c) {
    auto r = app_config_from_json(j);
    if (!r.ok()) throw json::other_error::create(501, r.error(), nullptr);
    c = std::move(r).value();
}

// For example {"a": true, "b": "ask", "c": 5} gives a = "always" and b = "ask" and has no entry
// for c. A member of another kind is no error here, unlike in the list readers; only a value that
// is not an object is.
util::Result<std::map<std::string, std::string>> deserialize_oembed_domain_settings(const json& v) {
    if (!v.is_object()) return util::err("invalid type: " + kind_name(v) + ", expected a map");
    std::map<std::string, std::string> out;
    for (const auto& [k, e] : v.items()) {
        if (e.is_boolean()) out[k] = e.get<bool>() ? "always" : "never";
        else if (e.is_string()) out[k] = e.get<std::string>();
    }
    return out;
}

// The two early returns hand back plain defaults without machine overrides, because those are read
// through the store that could not be opened. The path is checked first so that a missing folder
// path gets its own log line.
AppConfig load_app_config() {
    auto dir = paths::app_data_dir();
    if (!dir.ok()) {
        logging::error(kTarget, "load_app_config: Failed to get settings path: " + dir.error());
        return AppConfig::defaults();
    }
    auto store = open_settings_store();
    if (!store.ok()) {
        logging::error(kTarget, "load_app_config: Failed to build store: " + store.error());
        return AppConfig::defaults();
    }
    // Starts as the built-in record, which stays in place both when the key is missing and when
    // decoding fails; one bad field therefore gives defaults for all fields.
    AppConfig config;
    if (auto stored = store.value()->get("appConfig")) {
        // The store holds ordered JSON, while the reader takes the plain type, hence the
        // conversion.
        auto decoded = app_config_from_json(json(*stored));
        if (decoded.ok()) config = std::move(decoded).value();
        else logging::error(kTarget, "load_app_config: Deserialization failed: " + decoded.error());
    }
    // Comes last so that the overrides also apply on top of the defaults used after a failed
    // decode.
    merge_machine_overrides(*store.value(), config);
    return config;
}

// Nothing is merged with the stored record, so a caller changing one setting should start from a
// loaded record, or the other fields are overwritten with whatever c holds. A path or store
// failure returns before anything has been set.
util::Status save_app_config(const AppConfig& c) {
    TRY_STATUS(paths::app_data_dir());
    TRY_ASSIGN(auto store, open_settings_store());
    // Changes the shared in-memory copy at once, so other readers see the new record before save
    // has written it.
    store->set("appConfig", app_config_to_json(c));
    return store->save();
}

}  // namespace config
