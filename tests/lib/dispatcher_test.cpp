/*
 * Checks the command catalogue, the decoding of arguments and the dispatch of calls to their
 * handlers, down to the exact error texts. The catalogue and decoding tests read specs or call
 * validate_args directly, with no application. The Dispatch fixture builds one and sends calls
 * through the shared command table, which ipc_builder must have filled first; its helper turns the
 * reply callback into a value to wait for. RecordArgs reuses that application with a private table
 * of test commands, whose readers show how arguments in array and object form reach a handler.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <set>

#include "lib/commands.h"
#include "lib/startup.h"
#include "platform/headless_platform.h"
#include "support/test_env.h"
#include "util/json_util.h"

using nlohmann::json;

namespace {

// Throws on an unknown name, so a renamed command fails its test instead of yielding a wrong spec.
// The result refers into the catalogue and is not a copy.
const lib::CommandSpec& spec(std::string_view name) {
    for (const auto& c : lib::command_catalogue())
        if (c.name == name) return c;
    throw std::runtime_error("no such command");
}

TEST(Catalogue, HasEveryCommandOnceWithTheTableSplit) {
    const auto& cat = lib::command_catalogue();
    std::set<std::string_view> names;
    int sync = 0, cannot_fail = 0, no_state = 0;
    for (const auto& c : cat) {
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
        // Names run from 8 to 40 characters; NamesMatchExactly tries lengths 7 and 41, just
        // outside.
        EXPECT_GE(c.name.size(), 8u) << c.name;
        EXPECT_LE(c.name.size(), 40u) << c.name;
        sync += c.exec == lib::Exec::Sync;
        cannot_fail += c.can_fail == lib::CanFail::No;
        no_state += c.state == lib::NeedsState::None;
    }
    // Adding, removing or reclassifying a command changes these totals, so they must be updated
    // with the catalogue.
    EXPECT_EQ(cat.size(), 192u);
    EXPECT_EQ(sync, 56);
    EXPECT_EQ(cannot_fail, 20);
    EXPECT_EQ(no_state, 47);
}

TEST(Catalogue, HandlersAttachWithoutWiringErrors) {
    lib::ipc_builder();
    EXPECT_EQ(lib::CommandTable::instance().attach_errors(), std::vector<std::string>{});
}

// The decoder over a command with a required i64 key.
TEST(ArgumentDecoding, RequiredI64Key) {
    const auto& get_clip = spec("get_clip");
    // Shared by three cases: an empty object, the key in snake case, and an array in place of the
    // arguments object. All three count as a missing key, not as a type error.
    const std::string missing =
        "invalid args `clipId` for command `get_clip`: command get_clip missing required key clipId";
    // An empty reply means the arguments are accepted. 9223372036854775807 is the largest i64,
    // while 18446744073709551615 fits only an unsigned 64-bit integer and must be refused, not
    // wrapped to -1. A 5.0 is refused although its value is whole.
    struct Case {
        const char* args;
        std::optional<std::string> reply;
    } cases[] = {
        {R"({"clipId": 5})", std::nullopt},
        {R"({"clipId": -5, "extra": "ignored"})", std::nullopt},
        {R"({"clipId": 9223372036854775807})", std::nullopt},
        {R"({})", missing},
        {R"({"clip_id": 5})", missing},
        {R"([1, 2])", missing},
        {R"({"clipId": null})", "invalid args `clipId` for command `get_clip`: invalid type: null, expected i64"},
        {R"({"clipId": "5"})", "invalid args `clipId` for command `get_clip`: invalid type: string, expected i64"},
        {R"({"clipId": 5.0})",
         "invalid args `clipId` for command `get_clip`: invalid type: floating point, expected i64"},
        {R"({"clipId": 18446744073709551615})",
         "invalid args `clipId` for command `get_clip`: invalid value: integer out of range, expected i64"},
        {R"({"clipId": true})", "invalid args `clipId` for command `get_clip`: invalid type: boolean, expected i64"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lib::validate_args(get_clip, json::parse(c.args)), c.reply) << c.args;
    }
}

TEST(ArgumentDecoding, NarrowAndUnsignedIntegersAndOptionals) {
    const auto& get_clips = spec("get_clips");  // limit: optional i32
    EXPECT_EQ(lib::validate_args(get_clips, json::parse(R"({"limit": null})")), std::nullopt);
    EXPECT_EQ(lib::validate_args(get_clips, json::object()), std::nullopt);
    // 2147483647 is the largest i32; one more must be refused, not wrapped to a negative limit.
    EXPECT_EQ(lib::validate_args(get_clips, json::parse(R"({"limit": 2147483647})")), std::nullopt);
    EXPECT_EQ(lib::validate_args(get_clips, json::parse(R"({"limit": 2147483648})")),
              "invalid args `limit` for command `get_clips`: invalid value: integer out of range, expected i32");
    const auto& logs = spec("get_recent_logs");  // lines: optional unsigned
    EXPECT_EQ(lib::validate_args(logs, json::parse(R"({"lines": -1})")),
              "invalid args `lines` for command `get_recent_logs`: invalid value: negative integer, expected usize");
}

TEST(ArgumentDecoding, ReasonsNeverQuoteTheValue) {
    const auto& save = spec("save_secret");
    json args = json::object();
    // Gives every argument a number, so that at least one has the wrong type and the reply has a
    // reason to give. Echoing the value there would leak a secret.
    for (const auto& a : save.args) args[std::string(a.key)] = 12345;
    auto reply = lib::validate_args(save, args);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->find("12345"), std::string::npos) << *reply;
}

class Dispatch : public ::testing::Test {
protected:
    Dispatch() : platform([](const json&) {}), app(platform) { lib::ipc_builder(); }

    // Dispatches and waits for the reply (async commands answer on the runtime).
    std::optional<lib::Reply> call(const std::string& name, json args) {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<lib::Reply> got;
        // A sync command may run this callback on the calling thread before dispatch returns, so
        // the mutex is not held across the call; locking it earlier would deadlock.
        bool handled = lib::CommandTable::instance().dispatch(app, name, std::move(args), "main", [&](lib::Reply r) {
            std::lock_guard lk(mu);
            got = std::move(r);
            cv.notify_all();
        });
        // An empty result thus means either an unknown command or no reply within ten seconds.
        if (!handled) return std::nullopt;
        std::unique_lock lk(mu);
        // The predicate covers a reply that came before the wait began, whose notification is
        // already gone.
        cv.wait_for(lk, std::chrono::seconds(10), [&] { return got.has_value(); });
        return got;
    }

    // Members are built in this order and destroyed in reverse, so the home and the platform
    // outlive the app that was given the platform.
    testing_support::ScopedHome home;
    platform::HeadlessPlatform platform;
    lib::App app;
};

TEST_F(Dispatch, NamesMatchExactly) {
    ASSERT_TRUE(call("is_dev_mode", json::object()).has_value());
    // Near misses: wrong case, a trailing space, a lost last letter, and lengths 7 and 41. The
    // last name is the 16 characters of a real command plus a null byte, which a C-string
    // comparison would wrongly match.
    std::vector<std::string> bad_names{"Is_dev_mode", "is_dev_mode ", "is_dev_mod", "abcdefg", std::string(41, 'a'),
                                       std::string("get_app_data_dir\0", 17)};
    for (const auto& bad : bad_names) {
        EXPECT_FALSE(call(bad, json::object()).has_value()) << bad;
    }
    EXPECT_EQ(lib::command_not_found_text("Get_recent_logs"), "Command Get_recent_logs not found");
}

TEST_F(Dispatch, GetRecentLogsArgumentCases) {
    struct Case {
        const char* args;
        bool ok;
        std::string err;
    } cases[] = {
        {R"({"lines": "5"})", false,
         "invalid args `lines` for command `get_recent_logs`: invalid type: string, expected usize"},
        {R"({"lines": -1})", false,
         "invalid args `lines` for command `get_recent_logs`: invalid value: negative integer, expected usize"},
        {R"({"lines": 5.0})", false,
         "invalid args `lines` for command `get_recent_logs`: invalid type: floating point, expected usize"},
        {R"({"lines": null})", true, ""},
        {R"({})", true, ""},
        {R"({"lines": 0, "other": 1})", true, ""},
    };
    for (const auto& c : cases) {
        auto r = call("get_recent_logs", json::parse(c.args));
        ASSERT_TRUE(r.has_value()) << c.args;
        EXPECT_EQ(r->ok, c.ok) << c.args;
        if (!c.ok) {
            EXPECT_EQ(r->value, json(c.err)) << c.args;
        }
    }
}

TEST_F(Dispatch, DatabaseCommandsNeedTheDatabaseState) {
    // No ClipsState registered here, as in degraded mode.
    auto& table = lib::CommandTable::instance();
    for (const auto& c : lib::command_catalogue()) {
        if (c.state != lib::NeedsState::Clips || !table.has_handler(c.name)) continue;
        // With empty arguments, a command that also has required keys must still report the
        // missing state first, since just that text is accepted.
        auto r = call(std::string(c.name), json::object());
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(r->value, json("state not managed for field `state` on command `" + std::string(c.name) +
                                 "`. You must call `.manage()` before using this command"));
    }
    auto r = call("get_app_data_dir", json::object());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ok);
}

}  // namespace

namespace {

// A record whose reader takes both forms: {"feedId", "limit"} or
// [feedId, limit].
struct PairArgs {
    int64_t feed_id = 0;
    std::optional<int32_t> limit;
};

// nlohmann finds this by argument-dependent lookup, so it has to stay in the namespace of
// PairArgs.
void from_json(const json& j, PairArgs& p) {
    // The library's what() puts a bracketed error id before the text, yet the replies expected
    // below hold the text alone.
    auto fail = [](const std::string& text) { throw json::other_error::create(501, text, nullptr); };
    if (j.is_array()) {
        // The array form needs both places filled: [7, null] gives feed 7 with no limit, while [7]
        // is refused. The object form may leave limit out.
        if (j.size() != 2)
            fail("invalid length " + std::to_string(j.size()) + ", expected struct PairArgs with 2 elements");
        p.feed_id = j[0].get<int64_t>();
        if (!j[1].is_null()) p.limit = j[1].get<int32_t>();
        return;
    }
    if (!j.is_object()) fail("invalid type: " + util::json_kind_name(j) + ", expected struct PairArgs");
    if (!j.contains("feedId")) fail("missing field `feedId`");
    p.feed_id = j["feedId"].get<int64_t>();
    if (j.contains("limit") && !j["limit"].is_null()) p.limit = j["limit"].get<int32_t>();
}

// Only objects: the form a reader has when its record has no array form.
struct ObjectOnly {
    int64_t id = 0;
};

void from_json(const json& j, ObjectOnly& o) {
    // Without this check at() would still throw on an array, but with the library's own wording
    // instead of the record's.
    if (!j.is_object())
        throw json::other_error::create(501, "invalid type: " + util::json_kind_name(j) + ", expected struct ObjectOnly",
                                        nullptr);
    o.id = j.at("id").get<int64_t>();
}

const std::vector<lib::CommandSpec>& record_catalogue() {
    static const std::vector<lib::CommandSpec> c = {
        {"test_pair_sync", "test", lib::Exec::Sync, lib::CanFail::Yes, lib::NeedsState::None, {{"args", "record:PairArgs"}},
         "unknown"},
        {"test_pair_async", "test", lib::Exec::Async, lib::CanFail::Yes, lib::NeedsState::None,
         {{"args", "record:PairArgs"}}, "unknown"},
        {"test_object_only", "test", lib::Exec::Sync, lib::CanFail::Yes, lib::NeedsState::None,
         {{"input", "record:ObjectOnly"}}, "unknown"},
    };
    return c;
}

// Serves both the sync and the blocking command. A missing limit is written as null, so the caller
// can see what the reader made of either form.
lib::Reply pair_reply(lib::Invocation& inv) {
    auto p = inv.record<PairArgs>("args");
    return lib::ok_reply(json{{"feedId", p.feed_id}, {"limit", p.limit ? json(*p.limit) : json(nullptr)}});
}

class RecordArgs : public Dispatch {
protected:
    RecordArgs() : table(record_catalogue()) {
        table.attach_sync("test_pair_sync", pair_reply);
        table.attach_blocking("test_pair_async", pair_reply);
        table.attach_sync("test_object_only", [](lib::Invocation& inv) {
            return lib::ok_reply(inv.record<ObjectOnly>("input").id);
        });
    }

    // Like call(), but on the private table; an unhandled name fails the test, and a timeout
    // becomes an error reply instead of an empty result.
    lib::Reply run(const std::string& name, json args) {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<lib::Reply> got;
        bool handled = table.dispatch(app, name, std::move(args), "main", [&](lib::Reply r) {
            std::lock_guard lk(mu);
            got = std::move(r);
            cv.notify_all();
        });
        EXPECT_TRUE(handled) << name;
        std::unique_lock lk(mu);
        cv.wait_for(lk, std::chrono::seconds(10), [&] { return got.has_value(); });
        return got.value_or(lib::err_reply("no reply"));
    }

    lib::CommandTable table;
};

TEST_F(RecordArgs, ArrayAndObjectFormsReachTheReaderAlike) {
    ASSERT_EQ(table.attach_errors(), std::vector<std::string>{});
    for (std::string name : {"test_pair_sync", "test_pair_async"}) {
        struct Case {
            const char* args;
            bool ok;
            const char* value;
        } cases[] = {
            {R"({"args": {"feedId": 7, "limit": 3}})", true, R"({"feedId":7,"limit":3})"},
            {R"({"args": [7, 3]})", true, R"({"feedId":7,"limit":3})"},
            {R"({"args": [7, null]})", true, R"({"feedId":7,"limit":null})"},
            {R"({"args": [7]})", false,
             R"("invalid args `args` for command `)" "%s" R"(`: invalid length 1, expected struct PairArgs with 2 elements")"},
            {R"({"args": [7, 3, 1]})", false,
             R"("invalid args `args` for command `)" "%s" R"(`: invalid length 3, expected struct PairArgs with 2 elements")"},
            // Neither form: the dispatcher refuses it before the reader runs.
            {R"({"args": 7})", false,
             R"("invalid args `args` for command `)" "%s" R"(`: invalid type: integer, expected struct PairArgs")"},
            {R"({"args": "x"})", false,
             R"("invalid args `args` for command `)" "%s" R"(`: invalid type: string, expected struct PairArgs")"},
        };
        for (const auto& c : cases) {
            std::string expected = c.value;
            // The command name takes the place of %s, so one case list serves both commands;
            // success texts have no marker and stay as they are. dump() keeps the quotes around a
            // string, which is why the expected errors carry them.
            if (auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, name);
            auto r = run(name, json::parse(c.args));
            EXPECT_EQ(r.ok, c.ok) << name << " " << c.args;
            EXPECT_EQ(r.value.dump(), expected) << name << " " << c.args;
        }
    }
}

TEST_F(RecordArgs, ObjectOnlyReadersKeepTheirText) {
    // The array reaches the ObjectOnly reader, and the refusal is its text with the argument and
    // command put in front.
    auto r = run("test_object_only", json::parse(R"({"input": [1]})"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "invalid args `input` for command `test_object_only`: invalid type: sequence, expected struct ObjectOnly");
    r = run("test_object_only", json::parse(R"({"input": {"id": 4}})"));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, 4);
}

// The settings records take only objects: an array is refused with the
// text an object-only record always gave.
TEST_F(Dispatch, SettingsRecordsRefuseArrays) {
    for (const char* name : {"save_app_config", "save_ui_config"}) {
        auto r = call(name, json::parse(R"({"config": [true, false]})"));
        ASSERT_TRUE(r.has_value()) << name;
        EXPECT_FALSE(r->ok) << name;
        std::string record = std::string(name) == "save_app_config" ? "AppConfig" : "UiConfig";
        EXPECT_EQ(r->value, "invalid args `config` for command `" + std::string(name) +
                                "`: invalid type: sequence, expected struct " + record)
            << name;
    }
}

}  // namespace
