#include <gtest/gtest.h>

#include <csignal>
#include <gio/gio.h>

#include "lib/commands.h"
#include "lib/startup.h"
#include "platform/headless_platform.h"
#include "security/security.h"
#include "support/desktop_session.h"
#include "support/test_env.h"

using nlohmann::json;
using testing_support::LogCapture;

namespace {

struct Fixture {
    platform::HeadlessPlatform platform{[](const json&) {}};
    lib::App app{platform};
    Fixture() { lib::ipc_builder(); }
    // Calls a sync command as the front end does; {"ok": v} or {"err": text}.
    json call(const std::string& name, json args) {
        json out;
        bool found = lib::CommandTable::instance().dispatch(app, name, std::move(args), "main", [&](lib::Reply r) {
            out = r.ok ? json{{"ok", r.value}} : json{{"err", r.value}};
        });
        EXPECT_TRUE(found) << name;
        return out;
    }
};

// Key names and secrets unlikely to appear in any log line by chance.
const std::string kKey = "provider_5f0c9b1e-keyname";
const std::string kSecret = "sk-live-7d3a-SECRETVALUE";

void expect_masked(const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("keyname"), std::string::npos) << l;
        EXPECT_EQ(l.find("SECRETVALUE"), std::string::npos) << l;
    }
}

int count_containing(const std::vector<std::string>& lines, std::string_view needle) {
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
}

TEST(DesktopSessionKeychain, SaveReadReplaceDeleteThroughTheCommands) {
    SKIP_UNLESS_DESKTOP_SESSION();
    testing_support::ScopedHome home;
    Fixture f;
    LogCapture logs;

    // A key never written: NotFound, and the read logs nothing.
    EXPECT_EQ(f.call("get_secret", {{"key", kKey}}), (json{{"err", "Secret not found"}}));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{});

    EXPECT_EQ(f.call("save_secret", {{"key", kKey}, {"value", kSecret}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(f.call("get_secret", {{"key", kKey}}), (json{{"ok", kSecret}}));
    // A second save replaces the password; one item remains.
    EXPECT_EQ(f.call("save_secret", {{"key", kKey}, {"value", kSecret + "-2"}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(f.call("get_secret", {{"key", kKey}}), (json{{"ok", kSecret + "-2"}}));
    // Another key is its own item.
    EXPECT_EQ(f.call("get_secret", {{"key", kKey + "-other"}}), (json{{"err", "Secret not found"}}));

    EXPECT_EQ(f.call("delete_secret", {{"key", kKey}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(f.call("get_secret", {{"key", kKey}}), (json{{"err", "Secret not found"}}));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{});

    // Deleting an absent item: NotFound and exactly one masked error line.
    EXPECT_EQ(f.call("delete_secret", {{"key", kKey}}), (json{{"err", "Secret not found"}}));
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("❌ Security: delete_credential failed (service=Farrowlune, key=***): "), std::string::npos)
        << lines[0];
    expect_masked(lines);
}

TEST(DesktopSessionKeychain, SecretsSurviveAsBytesAndAreSeenByOtherClients) {
    SKIP_UNLESS_DESKTOP_SESSION();
    Fixture f;
    // UTF-8 and an embedded newline come back exactly.
    const std::string value = "clé\nseconde ligne ✓";
    ASSERT_TRUE(security::save_secret(f.app, kKey + "-utf8", value).ok());
    auto read = security::get_secret(f.app, kKey + "-utf8");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, value);
    // The item is a regular Secret Service item under service "Farrowlune".
    auto tool = testing_support::run_process(
        {"/usr/bin/secret-tool", "lookup", "service", "Farrowlune", "account", kKey + "-utf8"}, {}, "", 20);
    EXPECT_EQ(tool.exit_code, 0) << tool.err;
    EXPECT_EQ(tool.out, value);
    ASSERT_TRUE(security::delete_secret(f.app, kKey + "-utf8").ok());
}

TEST(DesktopSessionKeychain, EmptyKeyIsRefusedByEveryOperation) {
    SKIP_UNLESS_DESKTOP_SESSION();
    Fixture f;
    LogCapture logs;
    const json refused = {{"err", "Invalid value: the key name must not be empty"}};
    EXPECT_EQ(f.call("save_secret", {{"key", ""}, {"value", kSecret}}), refused);
    EXPECT_EQ(f.call("get_secret", {{"key", ""}}), refused);
    EXPECT_EQ(f.call("delete_secret", {{"key", ""}}), refused);
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& l : lines)
        EXPECT_NE(l.find("❌ Security: Entry::new failed (service=Farrowlune, key=***): Invalid value"), std::string::npos)
            << l;
    expect_masked(lines);
}

// The process that owns the Secret Service name on the session bus.
pid_t secret_service_pid() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return 0;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                              g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (!r) return 0;
    guint32 pid = 0;
    g_variant_get(r, "(u)", &pid);
    g_variant_unref(r);
    return static_cast<pid_t>(pid);
}

TEST(DesktopSessionKeychain, AKeyringThatNeverAnswersEndsInATimeoutText) {
    SKIP_UNLESS_DESKTOP_SESSION();
    Fixture f;
    // Connect while the keyring answers, then freeze it: every later call
    // waits on a reply that never comes, as with an unanswered unlock prompt.
    ASSERT_TRUE(security::save_secret(f.app, kKey + "-frozen", kSecret).ok());
    pid_t pid = secret_service_pid();
    ASSERT_GT(pid, 0);
    auto saved = security::call_timeout();
    security::set_call_timeout(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    LogCapture logs;
    auto read = security::get_secret(f.app, kKey + "-frozen");
    auto write = security::save_secret(f.app, kKey + "-frozen", "x");
    auto remove = security::delete_secret(f.app, kKey + "-frozen");
    kill(pid, SIGCONT);
    security::set_call_timeout(saved);

    const std::string text = "Secret Service did not answer within 300 ms (is the keyring locked or waiting for an unlock prompt?)";
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), text);
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error(), text);
    ASSERT_FALSE(remove.ok());
    EXPECT_EQ(remove.error(), text);
    auto lines = logs.lines();
    EXPECT_EQ(count_containing(lines, "Security: get_password failed for Farrowlune (key: ***): " + text), 1);
    EXPECT_EQ(count_containing(lines, "❌ Security: set_password failed (service=Farrowlune, key=***): " + text), 1);
    EXPECT_EQ(count_containing(lines, "❌ Security: delete_credential failed (service=Farrowlune, key=***): " + text), 1);
    expect_masked(lines);

    // The keyring answers again and the store still works. (Requests sent
    // before the timeout may still be carried out once it wakes, so the
    // stored value is not pinned here.)
    ASSERT_TRUE(security::save_secret(f.app, kKey + "-frozen", kSecret).ok());
    auto again = security::get_secret(f.app, kKey + "-frozen");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, kSecret);
    EXPECT_TRUE(security::delete_secret(f.app, kKey + "-frozen").ok());
}

TEST(SecretStoreError, DisplaysAsThePartsSay) {
    EXPECT_EQ(security::SecretStoreError::not_found().display(), "Secret not found");
    EXPECT_EQ(security::SecretStoreError::other("The name is not activatable").display(), "The name is not activatable");
}

}  // namespace
