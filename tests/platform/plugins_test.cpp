/*
 * Sends command strings of the form "plugin:service|op" through dispatch_plugin and checks where
 * each one lands: in the store slot, in a handler registered by name, or in an error reply. The
 * event bus test then follows broadcasts made directly and through the application, up to the
 * moment the listener leaves.
 */
#include <gtest/gtest.h>

#include "platform/event_bus.h"
#include "platform/headless_platform.h"
#include "platform/plugins.h"

using nlohmann::json;

namespace {

struct Fixture {
    // This must stay declared before app, which is constructed from it.
    platform::HeadlessPlatform platform{[](const json&) {}};
    lib::App app{platform};
    std::optional<lib::Reply> call(std::string_view cmd, json args = json::object()) {
        std::optional<lib::Reply> out;
        // The callback writes to a local by reference, so call() reports only a reply given before
        // dispatch_plugin returns; nullopt means none came.
        platform::dispatch_plugin(app, cmd, args, "main", [&](lib::Reply r) { out = std::move(r); });
        return out;
    }
};

TEST(PluginCalls, StoreCallsGoToTheStoreSlot) {
    Fixture f;
    // The slot is global, so the old value is put back at the end for later tests.
    auto saved = platform::store_call;
    platform::store_call = nullptr;
    auto unwired = f.call("plugin:store|get", {{"key", "appConfig"}});
    ASSERT_TRUE(unwired);
    EXPECT_FALSE(unwired->ok);

    platform::store_call = [](const std::string& op, const json& args) {
        return lib::ok_reply({{"op", op}, {"args", args}});
    };
    auto wired = f.call("plugin:store|set", {{"key", "k"}, {"value", 1}});
    ASSERT_TRUE(wired && wired->ok);
    EXPECT_EQ(wired->value, (json{{"op", "set"}, {"args", {{"key", "k"}, {"value", 1}}}}));
    platform::store_call = saved;
}

TEST(PluginCalls, OtherServicesByNameAndUnknownOnes) {
    Fixture f;
    platform::register_plugin("echo", [](lib::App&, const std::string& op, const json& args, const std::string& window,
                                         platform::ReplyFn reply) {
        reply(lib::ok_reply({{"op", op}, {"args", args}, {"window", window}}));
    });
    auto echo = f.call("plugin:echo|ping", {{"n", 1}});
    ASSERT_TRUE(echo && echo->ok);
    EXPECT_EQ(echo->value, (json{{"op", "ping"}, {"args", {{"n", 1}}}, {"window", "main"}}));

    auto unknown = f.call("plugin:nothing|x");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->value, "Command plugin:nothing|x not found");
    // Without the "|" there is no operation to run, yet a failing reply must still arrive.
    auto malformed = f.call("plugin:store");
    ASSERT_TRUE(malformed);
    EXPECT_FALSE(malformed->ok);
    EXPECT_TRUE(platform::is_plugin_call("plugin:store|get"));
    EXPECT_FALSE(platform::is_plugin_call("get_app_config"));
}

TEST(EventBus, CoreListenersGetBroadcastsUntilTheyLeave) {
    std::vector<json> got;
    auto id = platform::listen("config-changed", [&](const json& p) { got.push_back(p); });
    platform::notify("config-changed", {{"source", "ui"}});
    platform::notify("other", 1);
    Fixture f;  // a broadcast through the application reaches the bus too
    f.app.emit("config-changed", {{"source", "llm"}});
    platform::unlisten(id);
    platform::notify("config-changed", {{"source", "app"}});
    // The "other" event and the broadcast after unlisten() are both absent.
    EXPECT_EQ(got, (std::vector<json>{{{"source", "ui"}}, {{"source", "llm"}}}));
}

}  // namespace
