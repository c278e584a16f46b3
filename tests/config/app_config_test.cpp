/*
 * Checks how the settings record is decoded, given defaults, overridden per machine and written
 * back. Cases edit copies of builtin() or stored() and send them through a driver run with its own
 * home, straight into the decoder, or through commands dispatched in the test process. Driver
 * cases judge the replies, the log lines and the file; the in-process ones can also see values
 * that are not on disk yet.
 */
#include "config/app_config.h"
#include "config/kv_store.h"

#include "settings_fixture.h"

namespace {

using namespace settings_test;
using testing_support::call;
using testing_support::run_driver;

// The keys of the stored record, in the order the writer must emit them.
const std::vector<std::string> kKeysInOrder = {
    "trayIconVisible", "confirmBeforeDelete", "preferredLanguage", "uiLanguage", "checkUpdatesOnStartup",
    "notifyOnFeedRefreshed", "notifyOnClipAdded", "enableSemanticSearch", "semanticSearchThreshold",
    "readerFontSizePx", "readerFontFamily", "enableReadingProgress", "enableRichEmbeds", "enableAutoSummary",
    "enableAutoTagging", "enableAutoPerspectives", "enableClusteredInbox", "enableSummaryFeature",
    "enablePerspectivesFeature", "enableAutoTaggingFeature", "enableScrollMarkAsRead", "enableSmartFeeds",
    "enableAutoScroll", "enableHighlights", "enableChat", "enableClusterView", "obsidianExportPath",
    "obsidianSyncEnabled", "obsidianIncludeSummary", "obsidianIncludePerspectives", "profileRecalcDebounceSecs",
    "profileRecalcMaxWaitSecs", "isOnboarded", "onboardingProgress", "coachTourCompleted", "browserSelection",
    "browserProfile", "maxItemsPerRefresh", "autoCleanupOldArticles", "confirmBeforeMarkAllRead",
    "articleChatContextLength", "articleChatHistoryLimit", "articleChatSystemPrompt", "showChatFab",
    "showArticleThumbnails", "oembedAllowedDomains", "oembedDomainSettings"};

// The built-in record, written out by hand from the settings table.
json builtin() {
    // Numbers compare by value, so 16.0 also equals a reply of 16, but 0.8 must come back as the
    // same double: a 32-bit float widened to 0.800000011920929 would not be equal.
    return json::parse(R"({
        "trayIconVisible": true, "confirmBeforeDelete": true, "preferredLanguage": "auto", "uiLanguage": "en",
        "checkUpdatesOnStartup": true, "notifyOnFeedRefreshed": true, "notifyOnClipAdded": true,
        "enableSemanticSearch": true, "semanticSearchThreshold": 0.8, "readerFontSizePx": 16.0,
        "readerFontFamily": "inherit", "enableReadingProgress": true, "enableRichEmbeds": true,
        "enableAutoSummary": true, "enableAutoTagging": false, "enableAutoPerspectives": true,
        "enableClusteredInbox": true, "enableSummaryFeature": true, "enablePerspectivesFeature": true,
        "enableAutoTaggingFeature": false, "enableScrollMarkAsRead": true, "enableSmartFeeds": false,
        "enableAutoScroll": true, "enableHighlights": true, "enableChat": true, "enableClusterView": true,
        "obsidianExportPath": null, "obsidianSyncEnabled": false, "obsidianIncludeSummary": true,
        "obsidianIncludePerspectives": true, "profileRecalcDebounceSecs": 5, "profileRecalcMaxWaitSecs": 60,
        "isOnboarded": false, "onboardingProgress": [], "coachTourCompleted": false,
        "browserSelection": "default", "browserProfile": null, "maxItemsPerRefresh": 0,
        "autoCleanupOldArticles": false, "confirmBeforeMarkAllRead": true, "articleChatContextLength": 8000,
        "articleChatHistoryLimit": 10, "articleChatSystemPrompt": null, "showChatFab": true,
        "showArticleThumbnails": false, "oembedAllowedDomains": [], "oembedDomainSettings": {}})");
}

// A complete stored record that differs from the built-in one in every key
// that the cases look at, so a fallback is visible.
json stored() {
    // Seven keys change and the others keep their built-in values. When a record is refused as a
    // whole, the reply shows uiLanguage "en" instead of "ja", so a fallback cannot pass for a
    // successful read.
    json r = builtin();
    r["uiLanguage"] = "ja";
    r["preferredLanguage"] = "es";
    r["browserSelection"] = "firefox";
    r["browserProfile"] = "p1";
    r["articleChatContextLength"] = 2000;
    r["maxItemsPerRefresh"] = 25;
    r["showChatFab"] = false;
    return r;
}

// The record is taken by value, so calls can nest. Passing nullptr stores a JSON null, which is
// not the same as an absent key: checkUpdatesOnStartup defaults to true when absent, but null
// refuses the record.
json with(json r, const std::string& key, const json& v) {
    r[key] = v;
    return r;
}
json without(json r, const std::string& key) {
    r.erase(key);
    return r;
}

// Matched as substrings of stderr. A case may append the decoder's reason to pin the full message,
// or use the prefix alone when only the refusal matters.
const std::string kDeserializationFailed = "load_app_config: Deserialization failed: ";
const std::string kOverridesFailed = "load_app_config: Failed to parse machineOverrides: ";

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa". An empty needle gives the length plus one, so callers must handle an empty log line
// separately.
size_t count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
    return n;
}

// Decoding is all or nothing: one missing required key yields the complete built-in record, not a
// mix. This host's override is then applied to whichever record came out, so the last case ends
// with "chromium" and "home" on top of built-in values.
TEST(AppConfigRead, StoredRecordCasesThroughTheDriver) {
    // Used as the key under machineOverrides. The driver has to arrive at the same name for the
    // override cases to take effect.
    const std::string host = host_name();
    // The seven keys with a default of their own when absent.
    const std::vector<std::pair<std::string, bool>> if_absent = {
        {"checkUpdatesOnStartup", true}, {"enableRichEmbeds", true},  {"obsidianIncludePerspectives", true},
        {"coachTourCompleted", false},   {"confirmBeforeMarkAllRead", true}, {"showChatFab", true},
        {"showArticleThumbnails", false}};
    // Both start from stored(), where showChatFab is false. A reply with showChatFab true
    // therefore shows that the default was filled in, while uiLanguage "ja" shows that the rest
    // was still read.
    json if_absent_removed = stored(), if_absent_filled = stored();
    for (const auto& [k, v] : if_absent) {
        if_absent_removed.erase(k);
        if_absent_filled[k] = v;
    }
    // An absent key can refuse the record, take its own default, or become null, as
    // articleChatContextLength does although the built-in record holds 8000. Types are strict:
    // 2147483648 is one more than an int32 holds, and 5.0 is refused for an int64, yet the integer
    // 1 is accepted for a float. In the oEmbed map true becomes "always" and false "never", while
    // the number and the null are dropped without a log line.
    struct Case {
        std::string name;
        std::optional<json> settings;  // the whole file; nothing: no file
        json expected;                 // the reply of get_app_config
        std::string log_line;          // an error or warning line that must appear once per read ("" none)
    } cases[] = {
        {"no settings file", std::nullopt, builtin(), ""},
        {"no appConfig key", json{{"llmConfig", json::object()}}, builtin(), ""},
        {"complete record", json{{"appConfig", stored()}}, stored(), ""},
        {"required key missing", json{{"appConfig", without(stored(), "trayIconVisible")}}, builtin(),
         kDeserializationFailed + "missing field `trayIconVisible`"},
        {"if-absent default showChatFab", json{{"appConfig", without(stored(), "showChatFab")}},
         with(stored(), "showChatFab", true), ""},
        {"if-absent defaults of all seven", json{{"appConfig", if_absent_removed}}, if_absent_filled, ""},
        {"optional missing is null, not the built-in number",
         json{{"appConfig", without(without(stored(), "articleChatContextLength"), "articleChatHistoryLimit")}},
         with(with(stored(), "articleChatContextLength", nullptr), "articleChatHistoryLimit", nullptr), ""},
        {"null in a key that is not optional", json{{"appConfig", with(stored(), "checkUpdatesOnStartup", nullptr)}},
         builtin(), kDeserializationFailed},
        {"null in an optional key", json{{"appConfig", with(stored(), "browserProfile", nullptr)}},
         with(stored(), "browserProfile", nullptr), ""},
        {"fraction in an int32", json{{"appConfig", with(stored(), "maxItemsPerRefresh", 2.5)}}, builtin(),
         kDeserializationFailed},
        {"5.0 in an int64", json{{"appConfig", with(stored(), "profileRecalcDebounceSecs", 5.0)}}, builtin(),
         kDeserializationFailed},
        {"int32 out of range", json{{"appConfig", with(stored(), "maxItemsPerRefresh", 2147483648LL)}}, builtin(),
         kDeserializationFailed},
        {"text in a float", json{{"appConfig", with(stored(), "semanticSearchThreshold", "0.8")}}, builtin(),
         kDeserializationFailed},
        {"integer in a float", json{{"appConfig", with(stored(), "semanticSearchThreshold", 1)}},
         with(stored(), "semanticSearchThreshold", 1.0), ""},
        {"number in a list of texts", json{{"appConfig", with(stored(), "onboardingProgress", json{"a", 1})}},
         builtin(), kDeserializationFailed},
        {"oEmbed map members", json{{"appConfig", with(stored(), "oembedDomainSettings",
                                                       json{{"a.com", true}, {"b.com", "never"}, {"c.com", 3},
                                                            {"d.com", false}, {"e.com", nullptr}})}},
         with(stored(), "oembedDomainSettings", json{{"a.com", "always"}, {"b.com", "never"}, {"d.com", "never"}}),
         ""},
        {"oEmbed map null", json{{"appConfig", with(stored(), "oembedDomainSettings", nullptr)}}, builtin(),
         kDeserializationFailed},
        {"oEmbed map as list", json{{"appConfig", with(stored(), "oembedDomainSettings", json::array())}}, builtin(),
         kDeserializationFailed},
        {"unknown keys ignored", json{{"appConfig", with(stored(), "somethingNew", json{1, 2})}}, stored(), ""},
        {"appConfig not an object", json{{"appConfig", json{1, 2}}}, builtin(), kDeserializationFailed},
        {"machineOverrides as a list", json{{"appConfig", stored()}, {"machineOverrides", json::array()}}, stored(),
         kOverridesFailed},
        {"machineOverrides entry is text", json{{"appConfig", stored()}, {"machineOverrides", {{host, "firefox"}}}},
         stored(), kOverridesFailed},
        {"machineOverrides member of the wrong type",
         json{{"appConfig", stored()}, {"machineOverrides", {{host, {{"browserSelection", 3}}}}}}, stored(),
         kOverridesFailed},
        {"this host's browser with a null profile",
         json{{"appConfig", stored()},
              {"machineOverrides", {{host, {{"browserSelection", "chromium"}, {"browserProfile", nullptr}}}}}},
         with(with(stored(), "browserSelection", "chromium"), "browserProfile", nullptr), ""},
        {"this host's null browser with a profile",
         json{{"appConfig", stored()},
              {"machineOverrides", {{host, {{"browserSelection", nullptr}, {"browserProfile", "work"}}}}}},
         with(stored(), "browserProfile", "work"), ""},
        {"this host's entry without members clears the profile",
         json{{"appConfig", stored()}, {"machineOverrides", {{host, json::object()}}}},
         with(stored(), "browserProfile", nullptr), ""},
        {"another machine only",
         json{{"appConfig", stored()}, {"machineOverrides", {{host + "-other", {{"browserSelection", "x"}}}}}},
         stored(), ""},
        {"broken appConfig still gets this host's choice",
         json{{"appConfig", without(stored(), "uiLanguage")},
              {"machineOverrides", {{host, {{"browserSelection", "chromium"}, {"browserProfile", "home"}}}}}},
         with(with(builtin(), "browserSelection", "chromium"), "browserProfile", "home"),
         kDeserializationFailed + "missing field `uiLanguage`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::ScopedHome home;
        if (c.settings) write_file(home.data_dir() / "settings.json", c.settings->dump());
        std::string before = c.settings ? read_file(home.data_dir() / "settings.json") : "";
        // Both reads go to one driver run. The second must give the same reply and log its error
        // again, so a failed decode may not turn silent after the first read.
        auto out = run_driver({call("get_app_config"), call("get_app_config")}, home.env(), {"--no-setup"});
        auto replies = out.replies();
        ASSERT_EQ(replies.size(), 2u) << out.err;
        EXPECT_EQ(replies[0], json({{"ok", c.expected}}));
        EXPECT_EQ(replies[1], replies[0]);
        if (c.log_line.empty()) {
            EXPECT_EQ(count(out.err, kDeserializationFailed), 0u) << out.err;
            EXPECT_EQ(count(out.err, kOverridesFailed), 0u) << out.err;
        } else {
            // Two reads with one line each make two. Fewer would mean a silent fallback, more a
            // line logged twice within one read.
            EXPECT_EQ(count(out.err, c.log_line), 2u) << out.err;
        }
        // Reading never repairs or creates the file.
        if (c.settings) EXPECT_EQ(read_file(home.data_dir() / "settings.json"), before);
        else EXPECT_FALSE(fs::exists(home.data_dir() / "settings.json"));
    }
}

// Calls the decoder directly and compares the whole reason. An error in a member names its key in
// backticks, while a list in place of the record names the expected struct. -2147483649 is one
// below the smallest int32 and is reported as out of range, whereas 2.5 is reported as a wrong
// type.
TEST(AppConfigRead, ErrorLineNamesTheDecoderReason) {
    struct Case {
        json record;
        std::string reason;
    } cases[] = {
        {with(stored(), "maxItemsPerRefresh", 2.5), "invalid type for `maxItemsPerRefresh`: floating point, expected i32"},
        {with(stored(), "profileRecalcMaxWaitSecs", 60.0),
         "invalid type for `profileRecalcMaxWaitSecs`: floating point, expected i64"},
        {with(stored(), "maxItemsPerRefresh", -2147483649LL),
         "invalid value for `maxItemsPerRefresh`: integer out of range, expected i32"},
        {with(stored(), "checkUpdatesOnStartup", nullptr), "invalid type for `checkUpdatesOnStartup`: null, expected a boolean"},
        {with(stored(), "browserProfile", 7), "invalid type for `browserProfile`: integer, expected a string"},
        {with(stored(), "oembedDomainSettings", nullptr),
         "invalid value for `oembedDomainSettings`: invalid type: null, expected a map"},
        {json::array(), "invalid type: sequence, expected struct AppConfig"},
    };
    for (const auto& c : cases) {
        auto r = config::app_config_from_json(c.record);
        ASSERT_FALSE(r.ok()) << c.reason;
        EXPECT_EQ(r.error(), c.reason);
    }
}

// Only the exact text "auto" hands over to the UI language: "auto" with "ja" gives "ja", while
// "Auto" is returned unchanged because the comparison is case sensitive.
TEST(AppConfigRead, ResolvePreferredLanguage) {
    struct Case {
        const char* preferred;
        const char* ui;
        const char* resolved;
    } cases[] = {{"auto", "ja", "ja"}, {"Auto", "ja", "Auto"}, {"fr", "ja", "fr"}, {"auto", "zh", "zh"}};
    for (const auto& c : cases) {
        config::AppConfig a;
        a.preferred_language = c.preferred;
        a.ui_language = c.ui;
        EXPECT_EQ(a.resolve_preferred_language(), c.resolved) << c.preferred;
    }
    EXPECT_EQ(config::AppConfig::defaults().resolve_preferred_language(), "en");
}

TEST(AppConfigSave, WritesAllKeysInTableOrderAndLeavesOtherKeysAlone) {
    testing_support::ScopedHome home;
    fs::path file = home.data_dir() / "settings.json";
    json others = {{"llmConfig", {{"activeProviderId", "openai"}, {"providers", {{{"id", "openai"}, {"model", "m"}}}}}},
                   {"tokenUsage", {{"total_input_tokens", 10}, {"total_output_tokens", 4}}},
                   {"uiConfig", {{"sidebarWidth", 280}, {"unknownUiKey", "kept"}}}};
    json file_content = others;
    // The extra key sits in the old record on disk. A save replaces appConfig as a whole instead
    // of merging into it, so extraKey must be gone afterwards.
    file_content["appConfig"] = with(builtin(), "extraKey", "dropped by the writer");
    write_file(file, file_content.dump());

    json record = stored();
    // "always" is the form the reader returns, so this map comes back unchanged; true would be
    // turned into "always" and break the equality with record.
    record["oembedDomainSettings"] = {{"x.com", "always"}};
    record["onboardingProgress"] = {"mission_language"};
    auto out = run_driver({call("save_app_config", {{"config", record}}), call("get_app_config")}, home.env(),
                          {"--no-setup"});
    auto replies = out.replies();
    ASSERT_EQ(replies.size(), 2u) << out.err;
    EXPECT_EQ(replies[0], json({{"ok", nullptr}}));
    EXPECT_EQ(replies[1], json({{"ok", record}}));

    // Parsed with ordered_json because json sorts its keys, which would hide the order in the
    // file.
    auto written = ordered_json::parse(read_file(file));
    std::vector<std::string> keys;
    for (const auto& [k, v] : written["appConfig"].items()) keys.push_back(k);
    EXPECT_EQ(keys, kKeysInOrder);
    EXPECT_EQ(json(written["appConfig"]), record);
    for (const auto& [k, v] : others.items()) EXPECT_EQ(json(written[k]), v) << k;
}

// The argument meets the same decoding rules as a stored record, but a failure is an error reply,
// not a fallback. Otherwise a save with maxItemsPerRefresh 2.5 would replace the user's settings
// with the built-in ones.
TEST(AppConfigSave, ArgumentThatDoesNotDecodeIsRefused) {
    testing_support::ScopedHome home;
    struct Case {
        json args;
        std::string reply;
    } cases[] = {
        {{{"config", without(builtin(), "trayIconVisible")}},
         "invalid args `config` for command `save_app_config`: missing field `trayIconVisible`"},
        {{{"config", with(builtin(), "maxItemsPerRefresh", 2.5)}},
         "invalid args `config` for command `save_app_config`: invalid type for `maxItemsPerRefresh`: floating point, "
         "expected i32"},
        {{{"config", "text"}},
         "invalid args `config` for command `save_app_config`: invalid type: string, expected struct AppConfig"},
        {json::object(),
         "invalid args `config` for command `save_app_config`: command save_app_config missing required key config"},
    };
    std::vector<json> requests;
    for (const auto& c : cases) requests.push_back(call("save_app_config", c.args));
    auto out = run_driver(requests, home.env(), {"--no-setup"});
    auto replies = out.replies();
    ASSERT_EQ(replies.size(), std::size(cases)) << out.err;
    for (size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i], json({{"err", cases[i].reply}}));
    // The home had no settings file at the start, so a file here would mean that a refused
    // argument was saved.
    EXPECT_FALSE(fs::exists(home.data_dir() / "settings.json"));
}

// The call member inherited from SettingsHome hides the free function call, so commands run in
// this process and share the store with direct config calls.
class AppConfigShared : public SettingsHome {};

// A record the front end sets through the store is what the next core read
// gets, before any save.
TEST_F(AppConfigShared, ReadersSeeTheFrontEndsUnsavedValue) {
    write_settings({{"appConfig", builtin()}, {"machineOverrides", {{host_name() + "-other", json::object()}}}});
    EXPECT_EQ(json(call("get_app_config").value), builtin());
    // In sorted order the first key would be "articleChatContextLength", so this fails if the
    // reply loses the table order.
    EXPECT_EQ(call("get_app_config").value.begin().key(), "trayIconVisible");  // table order
    json record = with(builtin(), "uiLanguage", "zh");
    auto set = config::handle_store_call("set", {{"path", settings_path().string()}, {"key", "appConfig"}, {"value", record}});
    ASSERT_TRUE(set.ok);
    EXPECT_EQ(json(call("get_app_config").value), record);
    // The record still has preferredLanguage "auto", so the resolved language follows the unsaved
    // uiLanguage "zh".
    EXPECT_EQ(config::load_app_config().resolve_preferred_language(), "zh");
    EXPECT_EQ(file_json()["appConfig"], builtin());
}

class AppConfigSaveFailure : public SettingsHome {};

// The failed save and the retry use the same process and store, so an error must not leave the
// store unable to save later.
TEST_F(AppConfigSaveFailure, FailedWriteIsReportedAndRetrySucceeds) {
    write_settings({{"appConfig", builtin()}});
    ASSERT_TRUE(call("get_app_config").ok);  // opens the shared store
    json record = with(builtin(), "uiLanguage", "es");
    {
        // The block limits the lock's life: its destructor clears the flag, and the retry below
        // can only work after that.
        ImmutableFile lock(settings_path());
        if (!lock.active()) GTEST_SKIP() << "file system cannot mark files immutable";
        auto r = call("save_app_config", {{"config", record}});
        EXPECT_FALSE(r.ok);
        ASSERT_TRUE(r.value.is_string());
        EXPECT_NE(r.value.get<std::string>().find("Failed to save"), std::string::npos) << r.value;
        // Read from disk, so the failed save must have left the old record there, still whole
        // enough to parse.
        EXPECT_EQ(file_json()["appConfig"]["uiLanguage"], "en");
    }
    auto r = call("save_app_config", {{"config", record}});
    EXPECT_TRUE(r.ok) << r.value;
    EXPECT_EQ(file_json()["appConfig"]["uiLanguage"], "es");
    EXPECT_EQ(config::load_app_config(app).ui_language, "es");
}

}  // namespace
