#include <gtest/gtest.h>

#include <condition_variable>
#include <set>

#include "lib/commands.h"
#include "lib/startup.h"
#include "platform/headless_platform.h"
#include "support/test_env.h"

using nlohmann::json;

namespace {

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
        EXPECT_GE(c.name.size(), 8u) << c.name;
        EXPECT_LE(c.name.size(), 40u) << c.name;
        sync += c.exec == lib::Exec::Sync;
        cannot_fail += c.can_fail == lib::CanFail::No;
        no_state += c.state == lib::NeedsState::None;
    }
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
    const std::string missing =
        "invalid args `clipId` for command `get_clip`: command get_clip missing required key clipId";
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
        bool handled = lib::CommandTable::instance().dispatch(app, name, std::move(args), "main", [&](lib::Reply r) {
            std::lock_guard lk(mu);
            got = std::move(r);
            cv.notify_all();
        });
        if (!handled) return std::nullopt;
        std::unique_lock lk(mu);
        cv.wait_for(lk, std::chrono::seconds(10), [&] { return got.has_value(); });
        return got;
    }

    testing_support::ScopedHome home;
    platform::HeadlessPlatform platform;
    lib::App app;
};

TEST_F(Dispatch, NamesMatchExactly) {
    ASSERT_TRUE(call("is_dev_mode", json::object()).has_value());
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
