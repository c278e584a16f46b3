// The keyring and notification commands where the desktop is missing: no
// session bus at all, or a bus without a Secret Service or notification
// server. Each must fail with a text and return; none may hang.

#include <gtest/gtest.h>

#include "support/test_env.h"

using nlohmann::json;
using testing_support::call;

namespace {

// Both tests check replies by position, so the order matters: 0 to 2 use the keyring, 3 and 4 send
// notifications, 5 has an invalid clip id and 6 asks for a pending clip. A new request in the
// middle shifts these indices.
const std::vector<json> kRequests = {
    call("save_secret", {{"key", "provider_abc-keyname"}, {"value", "sk-SECRETVALUE"}}),
    call("get_secret", {{"key", "provider_abc-keyname"}}),
    call("delete_secret", {{"key", "provider_abc-keyname"}}),
    call("send_notification", {{"title", "📌 Clip Saved"}, {"body", "b"}, {"clipId", 5}}),
    call("send_notification", {{"title", "📰 Feeds Updated"}, {"body", "b"}, {"clipId", nullptr}}),
    call("send_notification", {{"title", "t"}, {"body", "b"}, {"clipId", 0}}),
    call("consume_pending_notification_clip"),
};

// The last part of the key and of the value are marker words that occur nowhere else in the
// requests, so finding either one in the log means it was written there.
void expect_no_key_or_secret(const std::string& log) {
    EXPECT_EQ(log.find("keyname"), std::string::npos);
    EXPECT_EQ(log.find("SECRETVALUE"), std::string::npos);
}

TEST(DesktopServicesWithoutBus, CommandsFailWithTexts) {
    testing_support::ScopedHome home;
    auto env = home.env();
    // The address names a socket inside the temporary home that nobody created, so connecting
    // fails without touching the bus of the session running the tests.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home.home() / "no-bus-here").string();
    env["DISPLAY"] = "\x01";
    auto r = testing_support::run_driver(kRequests, env);
    // A failed command is an answer, not the end of the driver: it exits with 0 and gives one
    // reply for each request.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), kRequests.size()) << r.out;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(replies[i].contains("err")) << replies[i];
        auto text = replies[i]["err"].get<std::string>();
        EXPECT_FALSE(text.empty());
        // An unreachable keyring must not look like a key that was never saved.
        EXPECT_NE(text, "Secret not found");
    }
    for (int i = 3; i < 5; ++i) {
        ASSERT_TRUE(replies[i].contains("err")) << replies[i];
        // Only the start is fixed; the detail after the colon is left open.
        EXPECT_TRUE(replies[i]["err"].get<std::string>().starts_with("Desktop notifications require a D-Bus session bus: "))
            << replies[i];
    }
    // The clip id is checked ahead of the bus, so 0 gets this text even though no bus is there.
    // The null id in request 4 passes that check and fails on the bus instead.
    EXPECT_EQ(replies[5], (json{{"err", "clip_id must be positive"}}));
    // The failed notification for clip 5 must leave no pending clip behind.
    EXPECT_EQ(replies[6], (json{{"ok", nullptr}}));

    EXPECT_NE(r.err.find("Native notifications are disabled because no session bus is available"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("❌ Security: Entry::new failed (service=Farrowlune, key=***): "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Linux users: ensure DBus and secret service (gnome-keyring or kwallet) are running."),
              std::string::npos);
    expect_no_key_or_secret(r.err);
}

TEST(DesktopServicesWithoutBus, ABusWithoutServersGivesTheServersTexts) {
    // A private bus on which nothing provides the services (bus activation
    // may try and fail: there is no display and no unlocked keyring).
    testing_support::ScopedHome home;
    auto env = home.env();
    env["DISPLAY"] = "\x01";
    // Moves the runtime directory into the temporary home, so sockets of the surrounding session
    // aren't found through it.
    env["XDG_RUNTIME_DIR"] = home.home().string();
    std::string input;
    // The driver takes one JSON request per line. dump() without an indent never contains a raw
    // newline, so each request stays on one line.
    for (const auto& j : kRequests) input += j.dump() + "\n";
    // dbus-run-session starts a bus of its own, runs the driver on it and passes on the driver's
    // exit status.
    auto r = testing_support::run_process({"/usr/bin/dbus-run-session", "--", FARROWLUNE_DRIVER}, env, input, 120);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), kRequests.size()) << r.out;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(replies[i].contains("err")) << replies[i];
        EXPECT_FALSE(replies[i]["err"].get<std::string>().empty());
    }
    // The prefix differs from the one in the first test, which keeps a missing server
    // distinguishable from a missing bus.
    for (int i = 3; i < 5; ++i) {
        ASSERT_TRUE(replies[i].contains("err")) << replies[i];
        EXPECT_TRUE(replies[i]["err"].get<std::string>().starts_with(
            "Desktop notifications require a notification server on the session bus: "))
            << replies[i];
    }
    EXPECT_NE(r.err.find("Native notifications are disabled because no notification server is running on the session bus"),
              std::string::npos)
        << r.err;
    expect_no_key_or_secret(r.err);
}

}  // namespace
