/*
 * Keeps the view-state record in the settings store and decides which writes to it count. One
 * field table drives encoding, decoding and the set of keys a patch may name. A patch is parsed,
 * checked against that key set and the operations remembered so far, then filtered by sequence,
 * and what survives is merged into the stored object. Full writes and patches both record their
 * operations in the shared UiConfigPatchOrder, under its lock, before they change the store, so
 * later replays and late patches can be judged against them.
 */
#include "config/ui_config.h"
#include "util/json_util.h"

#include <charconv>

#include "config/json_read.h"
#include "config/kv_store.h"
#include "logging/logging.h"
#include "paths/paths.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace config {
namespace {

constexpr std::string_view kTarget = "farrowlune::config";
constexpr size_t kMaxOperationIdBytes = 128;

using namespace detail;

std::string read_sort_order(const std::string& key, const json& v) {
    return read_choice(key, v, {"time", "score", "progress"});
}
std::string read_sort_direction(const std::string& key, const json& v) { return read_choice(key, v, {"desc", "asc"}); }
std::string read_grouping_mode(const std::string& key, const json& v) {
    return read_choice(key, v, {"none", "feed", "category"});
}

// The record's fields in table order: member, JSON key, reader.
#define FARROWLUNE_UI_CONFIG_FIELDS(X)                                     \
    X(is_sidebar_open, "isSidebarOpen", read_bool)                         \
    X(sidebar_width, "sidebarWidth", read_i32)                             \
    X(is_preview_panel_open, "isPreviewPanelOpen", read_bool)              \
    X(preview_panel_width, "previewPanelWidth", read_i32)                  \
    X(last_viewed_filter, "lastViewedFilter", read_text)                   \
    X(zen_max_width, "zenMaxWidth", read_i32)                              \
    X(theme, "theme", read_text)                                           \
    X(clips_sort_by, "clipsSortBy", read_text)                             \
    X(timeline_access_mode, "timelineAccessMode", read_text)               \
    X(use_cluster_view, "useClusterView", read_bool)                       \
    X(list_width, "listWidth", read_i32)                                   \
    X(show_library_summaries, "showLibrarySummaries", read_bool)           \
    X(show_library_highlights, "showLibraryHighlights", read_bool)         \
    X(is_feeds_expanded, "isFeedsExpanded", read_bool)                     \
    X(is_saved_searches_expanded, "isSavedSearchesExpanded", read_bool)    \
    X(is_tags_expanded, "isTagsExpanded", read_bool)                       \
    X(is_stats_expanded, "isStatsExpanded", read_bool)                     \
    X(is_highlights_expanded, "isHighlightsExpanded", read_bool)           \
    X(is_cluster_list_expanded, "isClusterListExpanded", read_bool)        \
    X(expanded_folder_ids, "expandedFolderIds", read_i64s)                 \
    X(feeds_sort_order, "feedsSortOrder", read_sort_order)                 \
    X(feeds_sort_direction, "feedsSortDirection", read_sort_direction)     \
    X(feeds_grouping_mode, "feedsGroupingMode", read_grouping_mode)        \
    X(clips_sort_order, "clipsSortOrder", read_sort_order)                 \
    X(clips_sort_direction, "clipsSortDirection", read_sort_direction)     \
    X(chat_panel_width, "chatPanelWidth", read_i32)                        \
    X(chat_panel_height, "chatPanelHeight", read_i32)                      \
    X(is_unread_only, "isUnreadOnly", read_bool)                           \
    X(is_feed_display_options_expanded, "isFeedDisplayOptionsExpanded", read_bool) \
    X(activity_pulse_range, "activityPulseRange", read_text)               \
    X(activity_panel_height, "activityPanelHeight", read_i32)              \
    X(filter_panel_height, "filterPanelHeight", read_i32)                  \
    X(is_filters_expanded, "isFiltersExpanded", read_bool)                 \
    X(is_filters_enabled, "isFiltersEnabled", read_bool)                   \
    X(is_feed_options_expanded, "isFeedOptionsExpanded", read_bool)        \
    X(clips_section_order, "clipsSectionOrder", read_texts)                \
    X(feeds_section_order, "feedsSectionOrder", read_texts)                \
    X(is_summary_collapsed, "isSummaryCollapsed", read_bool)               \
    X(is_article_collapsed, "isArticleCollapsed", read_bool)               \
    X(is_perspectives_collapsed, "isPerspectivesCollapsed", read_bool)

// Deep equality where 1 and 1.0 differ: a replay must carry exactly the value
// it was first sent with.
bool same_value(const json& a, const json& b) {
    // Numbers are handled before the type check below because the library keeps signed and
    // unsigned integers as different types: 5 built from an int must match 5 parsed from text,
    // while 5 and 5.0 must not.
    bool a_int = a.is_number_integer(), b_int = b.is_number_integer();
    if (a.is_number() && b.is_number()) {
        if (a_int != b_int) return false;
        if (!a_int) return a.get<double>() == b.get<double>();
        return a == b;
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        // Equal sizes plus each key of a found in b mean the key sets match, so one direction is
        // enough. Key order plays no part.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same_value(*it, *other)) return false;
        }
        return true;
    }
    return a == b;
}

// nlohmann prefixes its texts with "[json.exception.<kind>.<id>] ".
std::string parser_text(const std::exception& e) {
    std::string w = e.what();
    auto close = w.find("] ");
    return close == std::string::npos ? w : w.substr(close + 2);
}

// What the ordering needs from one entry. The attempt word is checked while decoding but not kept,
// so "initial" and "retry" are treated alike afterwards.
struct PatchEntry {
    json value;
    std::string operation_id;
};

// Throws at the first entry that does not fit, so the caller gets all entries or none. Whether a
// key is known and its id well formed is left to patch_ui_config.
std::map<std::string, PatchEntry> decode_entries(const json& entries) {
    if (!entries.is_object()) throw DecodeError("invalid type: " + kind_name(entries) + ", expected a map");
    std::map<std::string, PatchEntry> out;
    for (const auto& item : entries.items()) {
        // Named, not a structured binding: clang before 16 cannot capture one.
        const std::string& key = item.key();
        const json& e = item.value();
        if (!e.is_object())
            throw DecodeError("invalid type for `" + key + "`: " + kind_name(e) +
                              ", expected struct UiConfigPatchEntry");
        auto missing = [&](const char* member) {
            return DecodeError("missing field `" + std::string(member) + "` in entry `" + key + "`");
        };
        auto value = e.find("value");
        if (value == e.end()) throw missing("value");
        auto op = e.find("operationId");
        if (op == e.end()) throw missing("operationId");
        if (!op->is_string()) type_mismatch("operationId", *op, "a string");
        auto attempt = e.find("attempt");
        if (attempt == e.end()) throw missing("attempt");
        if (!attempt->is_string()) type_mismatch("attempt", *attempt, "a string");
        if (*attempt != "initial" && *attempt != "retry")
            throw DecodeError("unknown variant for `attempt` in entry `" + key +
                              "`, expected `initial` or `retry`");
        out[key] = PatchEntry{*value, op->get<std::string>()};
    }
    return out;
}

UiConfigPatchError validation(std::string message) {
    return UiConfigPatchError{UiConfigPatchErrorKind::Validation, std::move(message)};
}
UiConfigPatchError io(std::string message) { return UiConfigPatchError{UiConfigPatchErrorKind::Io, std::move(message)}; }

// Sets the accepted keys on the stored object and writes the file.
util::Status write_keys(const std::vector<std::pair<std::string, json>>& accepted) {
    TRY_STATUS(paths::app_data_dir());
    TRY_ASSIGN(auto store, open_settings_store());
    // Starting from the stored object keeps the keys this patch does not name. The read, change
    // and write back rely on the ordering lock held by the caller: two running at once could drop
    // each other's keys.
    ordered_json ui = store->get("uiConfig").value_or(ordered_json::object());
    if (!ui.is_object()) ui = ordered_json::object();
    for (const auto& [key, value] : accepted) ui[key] = ordered_json(value);
    store->set("uiConfig", std::move(ui));
    return store->save();
}

}  // namespace

// The macro turns each table row into one assignment, such as j["isSidebarOpen"] from
// c.is_sidebar_open. A field added to the struct is not saved, read or patchable until it has a
// row in the table.
ordered_json ui_config_to_json(const UiConfig& c) {
    ordered_json j = ordered_json::object();
#define FARROWLUNE_UI_ENCODE(member, key, read) j[key] = util::json_or_null(c.member);
    FARROWLUNE_UI_CONFIG_FIELDS(FARROWLUNE_UI_ENCODE)
#undef FARROWLUNE_UI_ENCODE
    return j;
}

// Runs the same table with each row's reader. The first DecodeError ends the decoding and becomes
// the error text, so a half-filled record is not returned.
util::Result<UiConfig> ui_config_from_json(const json& o) {
    try {
        if (!o.is_object()) throw DecodeError("invalid type: " + kind_name(o) + ", expected struct UiConfig");
        UiConfig c;
#define FARROWLUNE_UI_DECODE(member, key, read) c.member = optional(o, key, read);
        FARROWLUNE_UI_CONFIG_FIELDS(FARROWLUNE_UI_DECODE)
#undef FARROWLUNE_UI_DECODE
        return c;
    } catch (const DecodeError& e) {
        return util::err(e.what());
    }
}

void to_json(json& j, const UiConfig& c) { j = json(ui_config_to_json(c)); }

void from_json(const json& j, UiConfig& c) {
    auto r = ui_config_from_json(j);
    // The library's from_json hook returns nothing, so a refused record has to leave as a json
    // exception; c is still unchanged at this point.
    if (!r.ok()) throw json::other_error::create(501, r.error(), nullptr);
    c = std::move(r).value();
}

// Built once from an empty record. Absent fields are still encoded, as null, so each key of the
// table appears and the set cannot drift from it.
const std::set<std::string>& known_ui_config_keys() {
    static const std::set<std::string> keys = [] {
        std::set<std::string> s;
        const ordered_json record = ui_config_to_json(UiConfig{});
        for (const auto& [k, v] : record.items()) s.insert(k);
        return s;
    }();
    return keys;
}

json UiConfigPatchError::to_json() const {
    return json{{"kind", kind == UiConfigPatchErrorKind::Validation ? "validation" : "io"}, {"message", message}};
}

// Splits at the last colon, so the session may hold colons itself: "ui:win:a:7" gives session
// "win:a" and sequence 7, while "ui::7" fails on its empty session.
std::optional<ParsedUiConfigOperationId> parse_ui_config_operation_id(std::string_view id) {
    constexpr std::string_view prefix = "ui:";
    if (id.empty() || id.size() > kMaxOperationIdBytes || id.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view rest = id.substr(prefix.size());
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view seq = rest.substr(colon + 1);
    if (seq.empty()) return std::nullopt;
    for (char c : seq)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(seq.data(), seq.data() + seq.size(), n);
    // A number past 2^64-1 sets ec. Refusing zero lets remember_latest_operation use 0 as the
    // starting mark of a new session.
    if (ec != std::errc() || end != seq.data() + seq.size() || n == 0) return std::nullopt;
    return ParsedUiConfigOperationId{std::string(rest.substr(0, colon)), n};
}

// Null means the id was not remembered or has left the bounded queue; patch_ui_config then relies
// on highest_sequence. The pointer aims into the queue, so use it before the next
// remember_latest_operation on this key, which may drop that element.
const LatestUiConfigOperation* UiConfigPatchOrder::seen_operation(const std::string& key,
                                                                  const std::string& id) const {
    auto it = m_recent.find(key);
    if (it == m_recent.end()) return nullptr;
    for (auto op = it->second.rbegin(); op != it->second.rend(); ++op)
        if (op->operation_id == id) return &*op;
    return nullptr;
}

const LatestUiConfigOperation* UiConfigPatchOrder::latest(const std::string& key) const {
    auto it = m_latest.find(key);
    return it == m_latest.end() ? nullptr : &it->second;
}

// Nothing means no patch of this session has been remembered for the key. Unlike the recent queue
// these marks are not trimmed, so an id pushed out of the queue is still recognised as late.
std::optional<uint64_t> UiConfigPatchOrder::highest_sequence(const std::string& key,
                                                             const std::string& session) const {
    auto k = m_highest.find(key);
    if (k == m_highest.end()) return std::nullopt;
    auto s = k->second.find(session);
    if (s == k->second.end()) return std::nullopt;
    return s->second;
}

void UiConfigPatchOrder::remember_latest_operation(const std::string& key, LatestUiConfigOperation op) {
    // Full-write ids do not parse as patch ids and raise no mark: after "full-write:3" a session
    // that had reached 7 can still send 8.
    if (auto parsed = parse_ui_config_operation_id(op.operation_id)) {
        uint64_t& high = m_highest[key][parsed->session];
        if (parsed->sequence > high) high = parsed->sequence;
    }
    auto& recent = m_recent[key];
    // Copied here and moved below; the other way round would queue an emptied operation. The 257th
    // push drops the oldest.
    recent.push_back(op);
    while (recent.size() > kRecentPerKey) recent.pop_front();
    m_latest[key] = std::move(op);
}

util::Result<std::string> UiConfigPatchOrder::mark_full_write() {
    // Refusing at the maximum instead of wrapping keeps full-write ids from repeating. The counter
    // grows before use, so the first id is "full-write:1".
    if (m_generation == UINT64_MAX) return util::err("UiConfig full-write generation overflowed");
    ++m_generation;
    return "full-write:" + std::to_string(m_generation);
}

util::RecoverableMutex<UiConfigPatchOrder>& ui_config_patch_order() {
    static util::RecoverableMutex<UiConfigPatchOrder> order{UiConfigPatchOrder{}};
    return order;
}

// The returned guard owns the lock, so it must stay alive while the caller uses the state and
// writes the file.
util::RecoverableMutex<UiConfigPatchOrder>::Guard recover_mutex_lock() {
    auto guard = ui_config_patch_order().lock();
    if (guard.poisoned()) logging::warn(kTarget, "UiConfig persistence mutex was poisoned; recovering its state");
    return guard;
}

std::optional<std::string> get_ui_config() {
    if (!paths::app_data_dir().ok()) return std::nullopt;
    auto store = open_settings_store();
    if (!store.ok()) return std::nullopt;
    auto ui = store.value()->get("uiConfig");
    if (!ui || !ui->is_object()) return std::nullopt;
    // Invalid UTF-8 in a stored string is replaced; the library's default handler would throw
    // instead.
    return ui->dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

util::Status save_ui_config(const UiConfig& c) {
    auto order = recover_mutex_lock();
    TRY_STATUS(paths::app_data_dir());
    TRY_ASSIGN(auto store, open_settings_store());
    ordered_json record = ui_config_to_json(c);
    auto full_write_id = order->mark_full_write();
    if (!full_write_id.ok()) return std::move(full_write_id).take_error();
    // Absent fields are remembered too, as null. A patch sent earlier and replayed after this is
    // no longer its key's latest, so it cannot undo the full write.
    for (const auto& [key, value] : record.items())
        order->remember_latest_operation(key, LatestUiConfigOperation{full_write_id.value(), json(value)});
    store->set("uiConfig", std::move(record));
    return store->save();
}

std::optional<UiConfigPatchError> patch_ui_config(const std::string& patch_json) {
    json envelope;
    try {
        envelope = json::parse(patch_json);
    } catch (const json::exception& e) {
        return validation("Invalid UiConfig patch JSON: " + parser_text(e));
    }
    if (!envelope.is_object())
        return validation("Invalid UiConfig patch JSON: invalid type: " + kind_name(envelope) +
                          ", expected struct UiConfigPatchEnvelope");
    auto entries_it = envelope.find("entries");
    if (entries_it == envelope.end()) return validation("Invalid UiConfig patch JSON: missing field `entries`");

    auto order = recover_mutex_lock();
    std::map<std::string, PatchEntry> entries;
    try {
        entries = decode_entries(*entries_it);
    } catch (const DecodeError& e) {
        return validation(std::string("Invalid UiConfig patch entries: ") + e.what());
    }

    // Everything is checked before anything changes.
    const auto& known = known_ui_config_keys();
    for (const auto& [key, entry] : entries) {
        if (!known.count(key)) return validation("Unknown UiConfig key: " + key);
        if (!parse_ui_config_operation_id(entry.operation_id))
            return validation("Invalid UiConfig operation ID for key: " + key);
        // A remembered id stands for one value: resending "ui:a:5" with 300 after it carried 200
        // is an error, not an update.
        if (auto seen = order->seen_operation(key, entry.operation_id); seen && !same_value(seen->value, entry.value))
            return validation("UiConfig operation ID was reused with a different value for key: " + key);
    }

    std::vector<std::pair<std::string, json>> accepted;
    // Say session "a" has reached 5 on a key. "ui:a:6" is remembered and written; an unseen
    // "ui:a:4" is skipped; "ui:a:5" sent again is written only if no other operation on that key
    // came after it. Each key is judged by itself, so part of a patch may be accepted.
    for (auto& [key, entry] : entries) {
        if (order->seen_operation(key, entry.operation_id)) {
            // A replay is written again only while it is still the key's latest.
            const auto* latest = order->latest(key);
            // Needed after a failed file write: the operation was remembered before the write, so
            // a retry under the same id must still reach the store.
            if (latest && latest->operation_id == entry.operation_id) accepted.emplace_back(key, entry.value);
            continue;
        }
        // Dereferenced without a test because the checking loop above already parsed this same id.
        auto id = *parse_ui_config_operation_id(entry.operation_id);
        auto high = order->highest_sequence(key, id.session);
        if (high && id.sequence <= *high) continue;  // late and stale
        order->remember_latest_operation(key, LatestUiConfigOperation{entry.operation_id, entry.value});
        accepted.emplace_back(key, std::move(entry.value));
    }
    // Skipped entries count as success, and the store is not opened when nothing else is left.
    if (accepted.empty()) return std::nullopt;
    if (auto written = write_keys(accepted); !written.ok()) return io(written.error());
    return std::nullopt;
}

}  // namespace config
