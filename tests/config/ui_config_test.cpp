/*
 * Drives UI settings storage from four sides: the id parser and record encoder called directly,
 * the command handlers through a separate driver process, the same handlers in-process under a
 * fixture, and the ordering object alone. A patch carries a value, an operation id and an attempt
 * for each key. The id gives a session and a sequence, and these decide whether the entry is
 * written, ignored as stale or refused as a reused id. A full write replaces the record and ends
 * replays of earlier operations. Because that memory carries over from call to call, the order of
 * requests within a test is part of what it checks.
 */
#include "config/ui_config.h"

#include <thread>

#include "config/kv_store.h"
#include "settings_fixture.h"

namespace {

using namespace settings_test;
using testing_support::call;
using testing_support::run_driver;

// The sequence is what follows the last colon and the session is all that lies between "ui:" and
// it, so "ui:a:b:c:42" gives session "a:b:c" and sequence 42. The sequence must be plain decimal
// digits, above zero and within 64 bits; leading zeros are accepted and lost, so "007" is 7. The
// length limit counts the whole id: 3 bytes of prefix, 123 of session and 2 for ":1" make 128, and
// one more session byte is refused.
TEST(UiConfigOperationId, ParsesOnlyWellFormedPatchIds) {
    struct Case {
        std::string id;
        // Holds nullopt where the parser must refuse the id, otherwise the session and the
        // sequence in that order.
        std::optional<std::pair<std::string, uint64_t>> parsed;
    } cases[] = {
        {"ui:S:1", std::pair{"S", 1}},
        {"ui:a:b:c:42", std::pair{"a:b:c", 42}},
        {"ui:S:007", std::pair{"S", 7}},
        {"ui:S:18446744073709551615", std::pair{"S", UINT64_MAX}},
        {"ui:" + std::string(128 - 5, 'x') + ":1", std::pair{std::string(128 - 5, 'x'), 1}},
        {"ui:" + std::string(128 - 4, 'x') + ":1", std::nullopt},  // 129 bytes
        {"", std::nullopt},
        {"ui:", std::nullopt},
        {"ui::1", std::nullopt},
        {"ui:S:", std::nullopt},
        {"ui:S:0", std::nullopt},
        {"ui:S:-1", std::nullopt},
        {"ui:S:+1", std::nullopt},
        {"ui:S:1a", std::nullopt},
        {"ui:S: 1", std::nullopt},
        {"ui:S:18446744073709551616", std::nullopt},
        {"ui:S", std::nullopt},
        {"UI:S:1", std::nullopt},
        {"S:1", std::nullopt},
        {"full-write:1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = config::parse_ui_config_operation_id(c.id);
        // Has to be an ASSERT: once both sides agree on whether there is a value, the test of p
        // below also covers the dereference of c.parsed.
        ASSERT_EQ(p.has_value(), c.parsed.has_value()) << c.id;
        if (p) {
            EXPECT_EQ(p->session, c.parsed->first) << c.id;
            EXPECT_EQ(p->sequence, c.parsed->second) << c.id;
        }
    }
}

// Adding, removing or moving a setting means changing this list as well. The order matters because
// the record is handed out as JSON text, which other tests compare as a string.
TEST(UiConfigRecord, FortyKeysInTableOrder) {
    const std::vector<std::string> expected = {
        "isSidebarOpen", "sidebarWidth", "isPreviewPanelOpen", "previewPanelWidth", "lastViewedFilter",
        "zenMaxWidth", "theme", "clipsSortBy", "timelineAccessMode", "useClusterView", "listWidth",
        "showLibrarySummaries", "showLibraryHighlights", "isFeedsExpanded", "isSavedSearchesExpanded",
        "isTagsExpanded", "isStatsExpanded", "isHighlightsExpanded", "isClusterListExpanded", "expandedFolderIds",
        "feedsSortOrder", "feedsSortDirection", "feedsGroupingMode", "clipsSortOrder", "clipsSortDirection",
        "chatPanelWidth", "chatPanelHeight", "isUnreadOnly", "isFeedDisplayOptionsExpanded", "activityPulseRange",
        "activityPanelHeight", "filterPanelHeight", "isFiltersExpanded", "isFiltersEnabled", "isFeedOptionsExpanded",
        "clipsSectionOrder", "feedsSectionOrder", "isSummaryCollapsed", "isArticleCollapsed",
        "isPerspectivesCollapsed"};
    std::vector<std::string> keys;
    // ordered_json keeps insertion order, where plain json would sort the keys and hide a wrong
    // order. The record is a named variable because items() only refers to it; called on a
    // temporary, it could leave the loop reading a destroyed object.
    const ordered_json record = config::ui_config_to_json(config::UiConfig{});
    for (const auto& [k, v] : record.items()) {
        keys.push_back(k);
        // An unset field is still written, as null, so a full write yields the whole set of keys
        // and not just those with values.
        EXPECT_TRUE(v.is_null()) << k;
    }
    EXPECT_EQ(keys, expected);
    // The set ignores order, so this checks membership alone: the keys a patch may name are the
    // same as those the record writes.
    EXPECT_EQ(config::known_ui_config_keys(), std::set<std::string>(expected.begin(), expected.end()));
}

// One driver session: each step's reply must match, in order.
TEST(UiConfigPatch, SequenceThroughTheDriver) {
    testing_support::ScopedHome home;
    // Both ids are well formed apart from their length: 3 + 123 + 2 = 128 bytes here, and 129 in
    // the next one.
    const std::string id128 = "ui:" + std::string(128 - 5, 'L') + ":1";
    const std::string id129 = "ui:" + std::string(128 - 4, 'L') + ":1";
    auto patch = [](const json& entries) { return call("patch_ui_config", patch_args(entries)); };
    // Sends the patch text exactly as written, so the literal 1.0 reaches the parser as a floating
    // point number however a json value would be serialised.
    auto raw_patch = [](const std::string& text) { return call("patch_ui_config", {{"patchJson", text}}); };
    auto validation = [](const std::string& message) {
        return json{{"err", {{"kind", "validation"}, {"message", message}}}};
    };
    // The stored record comes back as a string of JSON, not as an object, so key order counts in
    // the comparison. After patches alone the keys stand in the order they were first written, not
    // in table order.
    auto ui = [](const std::string& text) { return json{{"ok", text}}; };
    const json ok = {{"ok", nullptr}};
    const json get = call("get_ui_config");

    // Names three keys only, while the expected text below has all of them, with null for the
    // rest. This shows that a full write replaces the record and does not merge into it.
    json full_record = {{"sidebarWidth", 500}, {"clipsSortOrder", "score"}, {"expandedFolderIds", {3, 9}}};
    std::string full_text;
    {
        config::UiConfig c;
        c.sidebar_width = 500;
        c.clips_sort_order = "score";
        c.expanded_folder_ids = std::vector<int64_t>{3, 9};
        full_text = config::ui_config_to_json(c).dump();
    }

    // Steps build on one another, so one added in the middle can change later replies. For
    // sidebarWidth, ui:S:5 stores 300; S:4 and S:005 are not above S's mark of 5 and are ignored
    // with success. ui:T:4 is accepted because T has its own mark, and from then on a retry of S:5
    // is no longer the latest and is ignored. Reusing T:4 with 251 is an error, since 250 is
    // remembered for it.
    struct Step {
        std::string what;
        // Two requests depend on strictness. nlohmann's == treats 1 and 1.0 as equal, so the check
        // for a reused id must also tell number types apart. After the patch with an unknown key
        // is refused, ui:S:11 is sent again with 441 instead of 440; had the refused patch been
        // remembered, that would fail as a reused id.
        json request;
        // Compared whole, so error texts must match to the letter. Ignored entries answer ok with
        // null just as written ones do, which is why get steps follow to show what was really
        // stored.
        json reply;
    } steps[] = {
        {"nothing stored yet", get, {{"ok", nullptr}}},
        {"first patch", patch({{"sidebarWidth", entry(300, "ui:S:5")}}), ok},
        {"written", get, ui(R"({"sidebarWidth":300})")},
        {"stale sequence of the same session is ignored", patch({{"sidebarWidth", entry(100, "ui:S:4")}}), ok},
        {"equal sequence spelt otherwise is stale too", patch({{"sidebarWidth", entry(120, "ui:S:005")}}), ok},
        {"still 300", get, ui(R"({"sidebarWidth":300})")},
        {"another session's lower sequence wins", patch({{"sidebarWidth", entry(250, "ui:T:4")}}), ok},
        {"now 250", get, ui(R"({"sidebarWidth":250})")},
        {"replay of the latest operation", patch({{"sidebarWidth", entry(250, "ui:T:4", "retry")}}), ok},
        {"replay of an older operation is ignored", patch({{"sidebarWidth", entry(300, "ui:S:5", "retry")}}), ok},
        {"still 250", get, ui(R"({"sidebarWidth":250})")},
        {"reused id with another value", patch({{"sidebarWidth", entry(251, "ui:T:4")}}),
         validation("UiConfig operation ID was reused with a different value for key: sidebarWidth")},
        {"1 and 1.0 differ (first)", patch({{"chatPanelWidth", entry(1, "ui:S:10")}}), ok},
        {"1 and 1.0 differ (second)", raw_patch(R"({"entries":{"chatPanelWidth":{"value":1.0,"operationId":"ui:S:10","attempt":"retry"}}})"),
         validation("UiConfig operation ID was reused with a different value for key: chatPanelWidth")},
        {"unknown key fails the whole patch",
         patch({{"listWidth", entry(440, "ui:S:11")}, {"notAUiKey", entry(1, "ui:S:11")}}),
         validation("Unknown UiConfig key: notAUiKey")},
        {"good key of the refused patch not written", get, ui(R"({"sidebarWidth":250,"chatPanelWidth":1})")},
        {"refused patch left no ordering trace", patch({{"listWidth", entry(441, "ui:S:11")}}), ok},
        {"128-byte id accepted", patch({{"zenMaxWidth", entry(900, id128)}}), ok},
        {"129-byte id refused", patch({{"zenMaxWidth", entry(901, id129)}}),
         validation("Invalid UiConfig operation ID for key: zenMaxWidth")},
        {"empty session", patch({{"zenMaxWidth", entry(1, "ui::2")}}),
         validation("Invalid UiConfig operation ID for key: zenMaxWidth")},
        {"empty sequence", patch({{"zenMaxWidth", entry(1, "ui:S:")}}),
         validation("Invalid UiConfig operation ID for key: zenMaxWidth")},
        {"sequence 0", patch({{"zenMaxWidth", entry(1, "ui:S:0")}}),
         validation("Invalid UiConfig operation ID for key: zenMaxWidth")},
        {"negative sequence", patch({{"zenMaxWidth", entry(1, "ui:S:-3")}}),
         validation("Invalid UiConfig operation ID for key: zenMaxWidth")},
        {"sequence beyond 64 bits", patch({{"zenMaxWidth", entry(1, "ui:S:18446744073709551616")}}),
         validation("Invalid UiConfig operation ID for key: zenMaxWidth")},
        {"no prefix", patch({{"zenMaxWidth", entry(1, "S:12")}}),
         validation("Invalid UiConfig operation ID for key: zenMaxWidth")},
        {"empty id", patch({{"zenMaxWidth", entry(1, "")}}),
         validation("Invalid UiConfig operation ID for key: zenMaxWidth")},
        {"null value is stored", patch({{"isSidebarOpen", entry(nullptr, "ui:S:12")}}), ok},
        {"all stale: success", patch({{"sidebarWidth", entry(1, "ui:S:3")}, {"listWidth", entry(2, "ui:S:1")}}), ok},
        {"state before the full write", get,
         ui(R"({"sidebarWidth":250,"chatPanelWidth":1,"listWidth":441,"zenMaxWidth":900,"isSidebarOpen":null})")},
        {"full write", call("save_ui_config", {{"config", full_record}}), ok},
        {"full write stores all 40 keys", get, ui(full_text)},
        {"replay from before the full write is ignored", patch({{"sidebarWidth", entry(250, "ui:T:4", "retry")}}), ok},
        {"new operation after the full write is accepted", patch({{"listWidth", entry(460, "ui:S:13")}}), ok},
        {"full-write id is not a patch id", patch({{"sidebarWidth", entry(500, "full-write:1")}}),
         validation("Invalid UiConfig operation ID for key: sidebarWidth")},
    };
    std::vector<json> requests;
    for (const auto& s : steps) requests.push_back(s.request);
    // All requests go to one process, because the ordering memory has to last from step to step.
    // None sets "nowait", so the driver answers each before reading the next and reply i belongs
    // to step i.
    auto out = run_driver(requests, home.env(), {"--no-setup"});
    auto replies = out.replies();
    // Stops here if replies are missing, since the loop below indexes steps by reply number; the
    // driver's standard error is printed to show why.
    ASSERT_EQ(replies.size(), std::size(steps)) << out.err;
    for (size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i], steps[i].reply) << steps[i].what;

    // Checks the file itself: the patch sent after the full write changed listWidth to 460 and
    // left the other keys of the full record, nulls included, as they were.
    json file = json::parse(read_file(home.data_dir() / "settings.json"));
    json expected = json::parse(full_text);
    expected["listWidth"] = 460;
    EXPECT_EQ(file["uiConfig"], expected);
}

// Covers the layers in the order they are checked: JSON syntax, the outer object, the entries map,
// then the fields of one entry. Each refusal is a validation error object.
TEST(UiConfigPatch, MalformedEnvelopesAndEntries) {
    testing_support::ScopedHome home;
    struct Case {
        std::string patch_json;
        // Only the start of the message is compared, so wording that comes after it, such as the
        // JSON parser's own detail, may change freely.
        std::string message_prefix;
    } cases[] = {
        {"not json", "Invalid UiConfig patch JSON: "},
        {"", "Invalid UiConfig patch JSON: "},
        {"[]", "Invalid UiConfig patch JSON: invalid type: sequence"},
        {"{}", "Invalid UiConfig patch JSON: missing field `entries`"},
        {R"({"entries": null})", "Invalid UiConfig patch entries: invalid type: null, expected a map"},
        {R"({"entries": []})", "Invalid UiConfig patch entries: invalid type: sequence, expected a map"},
        {R"({"entries": {"sidebarWidth": 5}})", "Invalid UiConfig patch entries: invalid type for `sidebarWidth`"},
        {R"({"entries": {"sidebarWidth": {"operationId": "ui:S:1", "attempt": "initial"}}})",
         "Invalid UiConfig patch entries: missing field `value`"},
        {R"({"entries": {"sidebarWidth": {"value": 1, "attempt": "initial"}}})",
         "Invalid UiConfig patch entries: missing field `operationId`"},
        {R"({"entries": {"sidebarWidth": {"value": 1, "operationId": 7, "attempt": "initial"}}})",
         "Invalid UiConfig patch entries: invalid type for `operationId`"},
        {R"({"entries": {"sidebarWidth": {"value": 1, "operationId": "ui:S:1"}}})",
         "Invalid UiConfig patch entries: missing field `attempt`"},
        {R"({"entries": {"sidebarWidth": {"value": 1, "operationId": "ui:S:1", "attempt": "again"}}})",
         "Invalid UiConfig patch entries: unknown variant for `attempt`"},
    };
    std::vector<json> requests;
    for (const auto& c : cases) requests.push_back(call("patch_ui_config", {{"patchJson", c.patch_json}}));
    // One request beyond the table, with a number where text is expected; its error is a plain
    // string and not an object, so it is checked apart from the others.
    requests.push_back(call("patch_ui_config", {{"patchJson", 5}}));
    auto out = run_driver(requests, home.env(), {"--no-setup"});
    auto replies = out.replies();
    ASSERT_EQ(replies.size(), std::size(cases) + 1) << out.err;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const json& err = replies[i]["err"];
        ASSERT_TRUE(err.is_object()) << cases[i].patch_json << " " << replies[i];
        EXPECT_EQ(err["kind"], "validation");
        // rfind with position 0 can match only at the very start, so a result of 0 means the
        // message begins with the prefix; anything else gives npos.
        EXPECT_EQ(err["message"].get<std::string>().rfind(cases[i].message_prefix, 0), 0u) << err["message"];
    }
    // A wrong argument type is the dispatcher's plain-text refusal.
    EXPECT_EQ(replies.back(),
              json({{"err", "invalid args `patchJson` for command `patch_ui_config`: invalid type: integer, expected a string"}}));
    // No refused request may create the settings file, not even an empty one.
    EXPECT_FALSE(fs::exists(home.data_dir() / "settings.json"));
}

// Reading does not validate: an object comes back as stored, with 1.5 for an integer setting, an
// unknown key and a null all kept. Other types count as nothing stored, but an empty object is a
// stored record and gives "{}", not null.
TEST(UiConfigGet, NullUnlessAnObjectIsStored) {
    struct Case {
        std::string file;
        json reply;
    } cases[] = {
        {"", nullptr},
        {R"({"appConfig": {}})", nullptr},
        {R"({"uiConfig": [1, 2]})", nullptr},
        {R"({"uiConfig": "text"})", nullptr},
        {R"({"uiConfig": null})", nullptr},
        {R"({"uiConfig": {"sidebarWidth": 1.5, "notAKey": "kept", "listWidth": null}})",
         R"({"sidebarWidth":1.5,"notAKey":"kept","listWidth":null})"},
        {R"({"uiConfig": {}})", "{}"},
    };
    // Each case gets its own home and its own driver process, so nothing stored or cached by one
    // can answer for the next.
    for (const auto& c : cases) {
        testing_support::ScopedHome home;
        // A case without text leaves settings.json absent, which must also read as null.
        if (!c.file.empty()) write_file(home.data_dir() / "settings.json", c.file);
        auto out = run_driver({call("get_ui_config")}, home.env(), {"--no-setup"});
        ASSERT_EQ(out.replies().size(), 1u) << out.err;
        EXPECT_EQ(out.replies()[0], json({{"ok", c.reply}})) << c.file;
    }
}

// A patch merges into the stored object. The array [1] cannot be merged into, so the result holds
// only the patched key, while the three neighbouring top-level settings must come through the
// rewrite unchanged.
TEST(UiConfigPatch, NonObjectStoredValueCountsAsEmptyAndOtherKeysSurvive) {
    testing_support::ScopedHome home;
    write_file(home.data_dir() / "settings.json",
               R"({"uiConfig": [1], "llmConfig": {"p": 1}, "tokenUsage": {"t": 2}, "appConfig": {"a": 3}})");
    auto out = run_driver({call("patch_ui_config", patch_args({{"theme", entry("dark", "ui:S:1")}})),
                           call("get_ui_config")},
                          home.env(), {"--no-setup"});
    auto replies = out.replies();
    ASSERT_EQ(replies.size(), 2u) << out.err;
    EXPECT_EQ(replies[1], json({{"ok", R"({"theme":"dark"})"}}));
    EXPECT_EQ(json::parse(read_file(home.data_dir() / "settings.json")),
              json::parse(R"({"uiConfig": {"theme": "dark"}, "llmConfig": {"p": 1}, "tokenUsage": {"t": 2},
                              "appConfig": {"a": 3}})"));
}

// A full record is typed, unlike a patch value, and is checked while the arguments are decoded.
// The error is therefore plain text naming the command and the argument, not a validation object.
// Numbers are not converted: 300.5 is no i32 and 1 is no boolean. One bad array element refuses
// the whole record.
TEST(UiConfigSave, RecordThatDoesNotFitIsRefused) {
    testing_support::ScopedHome home;
    struct Case {
        json config;
        std::string reply;
    } cases[] = {
        {{{"sidebarWidth", 300.5}},
         "invalid args `config` for command `save_ui_config`: invalid type for `sidebarWidth`: floating point, expected i32"},
        {{{"clipsSortOrder", "random"}},
         "invalid args `config` for command `save_ui_config`: unknown variant for `clipsSortOrder`, expected one of "
         "`time`, `score`, `progress`"},
        {{{"expandedFolderIds", {1, "2"}}},
         "invalid args `config` for command `save_ui_config`: invalid type for `expandedFolderIds`: string, expected i64"},
        {{{"isSidebarOpen", 1}},
         "invalid args `config` for command `save_ui_config`: invalid type for `isSidebarOpen`: integer, expected a boolean"},
    };
    std::vector<json> requests;
    for (const auto& c : cases) requests.push_back(call("save_ui_config", {{"config", c.config}}));
    // Unknown keys and nulls are fine.
    requests.push_back(call("save_ui_config", {{"config", {{"somethingElse", 1}, {"theme", nullptr}}}}));
    auto out = run_driver(requests, home.env(), {"--no-setup"});
    auto replies = out.replies();
    ASSERT_EQ(replies.size(), std::size(cases) + 1) << out.err;
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(replies[i], json({{"err", cases[i].reply}}));
    EXPECT_EQ(replies.back(), json({{"ok", nullptr}}));
    // The saved record equals an empty one: the unknown key was dropped, and nothing from the
    // refused requests was stored.
    EXPECT_EQ(json::parse(read_file(home.data_dir() / "settings.json"))["uiConfig"],
              json(config::ui_config_to_json(config::UiConfig{})));
}

// Per key, the order keeps a queue of recent operations and, apart from it, the highest sequence
// of each session. An operation that has left the queue can therefore no longer be recognised by
// its id, but its sequence still falls below the mark.
TEST(UiConfigOrder, RecentQueueKeepsTheLast256AndFullWriteOverflowFails) {
    config::UiConfigPatchOrder order;
    // 257 operations are one more than the queue holds, so exactly the first is pushed out and the
    // second becomes the oldest one left.
    for (int i = 1; i <= 257; ++i)
        order.remember_latest_operation("listWidth", {"ui:Q:" + std::to_string(i), i});
    EXPECT_EQ(order.seen_operation("listWidth", "ui:Q:1"), nullptr);
    ASSERT_NE(order.seen_operation("listWidth", "ui:Q:2"), nullptr);
    EXPECT_EQ(order.latest("listWidth")->operation_id, "ui:Q:257");
    EXPECT_EQ(order.highest_sequence("listWidth", "Q"), 257u);
    // A lower sequence never lowers the session's mark.
    order.remember_latest_operation("listWidth", {"ui:Q:3", 3});
    EXPECT_EQ(order.highest_sequence("listWidth", "Q"), 257u);

    // Starts just below the limit, as counting there is not feasible. The first mark reaches the
    // largest 64-bit number and still succeeds; the second would wrap round to 0 and must return
    // an error instead.
    order.set_full_write_generation(UINT64_MAX - 1);
    auto last = order.mark_full_write();
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last.value(), "full-write:18446744073709551615");
    auto overflow = order.mark_full_write();
    ASSERT_FALSE(overflow.ok());
    EXPECT_EQ(overflow.error(), "UiConfig full-write generation overflowed");
}

// Inside this fixture call() runs the command in the test process and returns a reply with ok and
// value; it hides the call() used above, which only builds a request for the driver. The tests use
// different session names, io-1 and io-2, so a sequence mark left by one cannot make the other's
// ids stale.
class UiConfigIo : public SettingsHome {};

TEST_F(UiConfigIo, FailedSaveIsAnIoErrorAndALaterFullWriteSupersedesIt) {
    ASSERT_TRUE(call("patch_ui_config", patch_args({{"sidebarWidth", entry(300, "ui:io-1:5")}})).ok);
    const json retry_entries = {{"sidebarWidth", entry(320, "ui:io-1:6")}};
    {
        // The file is immutable only within this block. Leaving it lifts the lock, and the writes
        // further down rely on that.
        ImmutableFile lock(settings_path());
        if (!lock.active()) GTEST_SKIP() << "file system cannot mark files immutable";
        auto r = call("patch_ui_config", patch_args(retry_entries));
        ASSERT_FALSE(r.ok);
        ASSERT_TRUE(r.value.is_object()) << r.value;
        EXPECT_EQ(r.value["kind"], "io");
        EXPECT_NE(r.value["message"].get<std::string>().find("Failed to save " + settings_path().string()),
                  std::string::npos)
            << r.value;
        // The failed save must leave the old content in place: still 300, neither 320 nor a
        // truncated file.
        EXPECT_EQ(file_json()["uiConfig"]["sidebarWidth"], 300);

        // Stale writes are decided without touching the file, so they succeed.
        EXPECT_TRUE(call("patch_ui_config", patch_args({{"sidebarWidth", entry(1, "ui:io-1:4")}})).ok);

        // A full write fails with the plain text.
        auto full = call("save_ui_config", {{"config", {{"listWidth", 10}}}});
        // The same disk failure takes two shapes: a patch reports an object with kind and message,
        // a full write a bare string.
        EXPECT_FALSE(full.ok);
        EXPECT_TRUE(full.value.is_string()) << full.value;
    }
    // The failed full write still counts for the ordering: the earlier
    // operation is no longer the latest, so its retry is ignored, while a new
    // sequence of the session is written.
    EXPECT_TRUE(call("patch_ui_config", patch_args({{"sidebarWidth", entry(320, "ui:io-1:6", "retry")}})).ok);
    // Success does not mean written here. 320 never reached the file, and its retry was ignored
    // because the full write came in between.
    EXPECT_EQ(file_json()["uiConfig"]["sidebarWidth"], 300);
    // Sequence 7 is above the 6 that the failed patch used, so it counts as new work and not as a
    // replay.
    auto retry = call("patch_ui_config", patch_args({{"sidebarWidth", entry(330, "ui:io-1:7")}}));
    EXPECT_TRUE(retry.ok) << retry.value;
    EXPECT_EQ(file_json()["uiConfig"]["sidebarWidth"], 330);
}

// Differs from the test above in that no full write comes between failure and retry. The operation
// is still the latest for both keys, so the retry is accepted and its values now reach the disk.
TEST_F(UiConfigIo, RetryWithTheSameIdIsAcceptedAsAReplay) {
    ASSERT_TRUE(call("get_ui_config").ok);
    write_settings({{"llmConfig", {{"keep", true}}}});
    // The file was just written behind the store's back. The reload makes the store take up
    // llmConfig, which the last check expects to survive the patch.
    ASSERT_TRUE(config::KvStore::open("settings.json").value()->reload().ok());
    const json entries = {{"listWidth", entry(500, "ui:io-2:1")}, {"theme", entry("dark", "ui:io-2:1")}};
    {
        ImmutableFile lock(settings_path());
        if (!lock.active()) GTEST_SKIP() << "file system cannot mark files immutable";
        auto r = call("patch_ui_config", patch_args(entries));
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.value["kind"], "io");
    }
    json retry_entries = entries;
    // Changes only the attempt. The id and value must stay the same, because the same id with
    // another value is refused. Here e refers into retry_entries, so the assignment changes the
    // entries that are sent.
    for (auto& [k, e] : retry_entries.items()) e["attempt"] = "retry";
    EXPECT_TRUE(call("patch_ui_config", patch_args(retry_entries)).ok);
    EXPECT_EQ(file_json(), json({{"llmConfig", {{"keep", true}}}, {"uiConfig", {{"listWidth", 500}, {"theme", "dark"}}}}));
}

class UiConfigConcurrency : public SettingsHome {};

// Two writer sessions patch at the same time while a window writes another
// settings key through the store: at the end the file holds every session's
// latest value and the window's value.
TEST_F(UiConfigConcurrency, ConcurrentWritersNeverLoseAnUpdate) {
    constexpr int kRounds = 150;
    // Each session has one key nobody else writes, so its final value must be its last round, 150.
    // Both also write theme, to make them compete for one key. Sequences rise within a session, so
    // none of its own patches is stale.
    auto writer = [&](const std::string& session, const std::string& own_key) {
        for (int i = 1; i <= kRounds; ++i) {
            std::string id = "ui:" + session + ":" + std::to_string(i);
            auto r = call("patch_ui_config", patch_args({{own_key, entry(i, id)}, {"theme", entry(session, id)}}));
            EXPECT_TRUE(r.ok) << r.value;
        }
    };
    // Set and save are separate calls, so patches from the other threads can fall between them;
    // neither side may write back an outdated copy of the other's data.
    auto window = [&] {
        for (int i = 1; i <= kRounds; ++i) {
            const std::string path = settings_path().string();
            EXPECT_TRUE(config::handle_store_call("set", {{"path", path}, {"key", "appConfig"}, {"value", {{"n", i}}}}).ok);
            EXPECT_TRUE(config::handle_store_call("save", {{"path", path}}).ok);
        }
    };
    std::thread a(writer, "conc-A", "sidebarWidth");
    std::thread b(writer, "conc-B", "listWidth");
    std::thread w(window);
    // All three threads must finish before the file is read, and before the lambdas they use,
    // which capture by reference, go out of scope.
    a.join();
    b.join();
    w.join();

    json file = file_json();
    EXPECT_EQ(file["uiConfig"]["sidebarWidth"], kRounds);
    EXPECT_EQ(file["uiConfig"]["listWidth"], kRounds);
    // Sequences are ordered within a session only, so whichever writer's patch came last decides
    // the theme; either is right, but nothing else is.
    EXPECT_TRUE(file["uiConfig"]["theme"] == "conc-A" || file["uiConfig"]["theme"] == "conc-B");
    EXPECT_EQ(file["appConfig"], json({{"n", kRounds}}));
    // What the file holds is what every reader sees.
    auto got = call("get_ui_config");
    EXPECT_EQ(json::parse(got.value.get<std::string>()), file["uiConfig"]);
}

}  // namespace
