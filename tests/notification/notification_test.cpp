/*
 * Checks how notifications are named, sent, replaced and clicked, and what a click leaves behind
 * in the application. Plain tests call the parser and activate_app directly, while the desktop
 * session tests send through the command table and click with dunstctl. Harness runs the
 * platform's main loop on its own thread and records the broadcasts under one mutex, so tests
 * drain that thread before they read results. The presenter and its counter are shared by the
 * whole process: a test installs the presenter, compares differences of the counter, and removes
 * the presenter at its end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "lib/commands.h"
#include "lib/managed.h"
#include "lib/startup.h"
#include "notification/notification.h"
#include "platform/headless_platform.h"
#include "support/desktop_session.h"
#include "support/test_env.h"

using nlohmann::json;

namespace {

// Everything after the lower-case prefix must be one positive decimal number that fits int64_t. A
// plus sign is accepted, but a space, a trailing letter or a bare sign is not. 9223372036854775807
// is taken as it is, while one more gives nullopt instead of wrapping or clamping.
TEST(NotificationIdentifier, ClipIdsAreReadOnlyFromPositiveClipIdentifiers) {
    struct Case {
        const char* identifier;
        std::optional<int64_t> clip;
    } cases[] = {
        {"clip:42", 42},
        {"clip:+7", 7},
        {"clip:9223372036854775807", INT64_MAX},
        {"clip:0", std::nullopt},
        {"clip:-3", std::nullopt},
        {"clip:", std::nullopt},
        {"clip:+", std::nullopt},
        {"clip: 5", std::nullopt},
        {"clip:12a", std::nullopt},
        {"clip:9223372036854775808", std::nullopt},
        {"clip:-9223372036854775808", std::nullopt},
        {"clip:99999999999999999999999", std::nullopt},
        {"Clip:5", std::nullopt},
        {"general:5", std::nullopt},
        {"general:1735300000000000000", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(notification::clip_id_from_notification_identifier(c.identifier), c.clip) << c.identifier;
}

TEST(NotificationIdentifier, ClipAndGeneralForms) {
    EXPECT_EQ(notification::notification_identifier(5), "clip:5");
    auto general = notification::notification_identifier(std::nullopt);
    ASSERT_TRUE(general.starts_with("general:")) << general;
    auto digits = general.substr(8);
    // The search below also returns npos for an empty string, so a bare "general:" has to be ruled
    // out first.
    ASSERT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << general;
}

// A headless application whose "main thread" runs on a thread of the
// fixture, collecting every broadcast.
class Harness {
public:
    // The callback may run on the loop thread while a test reads the list, so it appends under
    // m_mu and wakes the waiters after each broadcast.
    Harness()
        : m_platform([this](const json& j) {
              std::lock_guard lk(m_mu);
              m_out.push_back(j);
              m_cv.notify_all();
          }),
          m_app(m_platform) {
        lib::ipc_builder();
        m_app.state().manage(std::make_shared<notification::PendingNotificationClip>());
        // The loop starts last, when the state it may need is already managed.
        m_loop = std::thread([this] { m_platform.run_main_loop(); });
    }
    ~Harness() {
        // The exit request lets run_main_loop return. Without it join would wait forever, and
        // destroying a thread that is still joinable would terminate the process.
        m_platform.request_exit(0);
        m_loop.join();
    }
    lib::App& app() { return m_app; }

    // Runs a command as the window "main" and folds the reply into {"ok": value} or {"err":
    // value}. The callback writes to a local by reference, so this helper suits only commands that
    // reply before dispatch returns.
    json call(const std::string& name, json args = json::object()) {
        json out;
        lib::CommandTable::instance().dispatch(m_app, name, std::move(args), "main", [&](lib::Reply r) {
            out = r.ok ? json{{"ok", r.value}} : json{{"err", r.value}};
        });
        return out;
    }
    // Waits until everything posted to the main thread so far has run.
    void drain_main_thread() {
        // This flag lives on the caller's stack. The posted task sets it and notifies under m_mu,
        // so the wake-up cannot fall between the waiter's check and its sleep, and the waiter
        // cannot leave while the task still uses the flag. Calling this from the main thread
        // itself would block forever.
        std::atomic<bool> done{false};
        m_platform.run_on_main_thread([&] {
            std::lock_guard lk(m_mu);
            done = true;
            m_cv.notify_all();
        });
        std::unique_lock lk(m_mu);
        m_cv.wait(lk, [&] { return done.load(); });
    }
    // The payloads of the "notification-open-clip" broadcasts so far.
    std::vector<json> opened() {
        std::lock_guard lk(m_mu);
        std::vector<json> out;
        for (const auto& j : m_out)
            if (j.value("event", "") == "notification-open-clip") out.push_back(j["payload"]);
        return out;
    }
    // Waits for a total of at least n opens since the harness was made, not n new ones. A caller
    // on a shared harness therefore passes its earlier count plus one. Returns false when the
    // limit runs out.
    bool wait_for_opened(size_t n, std::chrono::seconds limit) {
        std::unique_lock lk(m_mu);
        return m_cv.wait_for(lk, limit, [&] {
            size_t c = 0;
            for (const auto& j : m_out) c += j.value("event", "") == "notification-open-clip";
            return c >= n;
        });
    }

private:
    // Members are built in this order and destroyed in reverse. The platform's callback uses the
    // mutex, the condition variable and the list, so these three must stay above m_platform, and
    // m_app needs the platform before it.
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<json> m_out;
    platform::HeadlessPlatform m_platform;
    lib::App m_app;
    std::thread m_loop;
};

// Counts the presenter's calls (the window shell's "bring the main window
// forward").
std::atomic<int> g_presented{0};
void count_presenter() {
    notification::set_main_window_presenter([](lib::App&) { ++g_presented; });
}

// Asks for no desktop session, because the refusal has to come before any server is needed.
TEST(NotificationCommands, RefusesNonPositiveClipIdsBeforeShowingAnything) {
    Harness h;
    for (int64_t id : std::vector<int64_t>{0, -3, INT64_MIN})
        EXPECT_EQ(h.call("send_notification", {{"title", "t"}, {"body", "b"}, {"clipId", id}}),
                  (json{{"err", "clip_id must be positive"}}))
            << id;
}

// Three activations with 7, 9 and no clip give three presenter calls but only two broadcasts, in
// the order of the clicks. The one without a clip also leaves the waiting 9 in place.
TEST(NotificationActivation, StoresTheLatestClipAndBroadcastsOnTheMainThread) {
    Harness h;
    count_presenter();
    int before = g_presented;
    EXPECT_EQ(h.call("consume_pending_notification_clip"), (json{{"ok", nullptr}}));
    notification::activate_app(h.app(), 7);
    notification::activate_app(h.app(), 9);
    notification::activate_app(h.app(), std::nullopt);  // a general notification
    // Activation finishes its work on the main thread, so the list and the counter are read only
    // after this.
    h.drain_main_thread();
    EXPECT_EQ(h.opened(), (std::vector<json>{7, 9}));
    EXPECT_EQ(g_presented - before, 3);
    // Two clicks without consumption: the later id waits; taking it clears it.
    EXPECT_EQ(h.call("consume_pending_notification_clip"), (json{{"ok", 9}}));
    EXPECT_EQ(h.call("consume_pending_notification_clip"), (json{{"ok", nullptr}}));
    notification::set_main_window_presenter(nullptr);
}

// dunstctl against the session's notification server.
std::string dunstctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/dunstctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing_support::run_process(argv, {}, "", 20);
    // A non-fatal check, since the fatal ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

int displayed_count() {
    auto out = dunstctl({"count", "displayed"});
    // stoi ignores the newline after the number and throws when the output does not start with
    // one.
    return std::stoi(out);
}

// Clicks the notification on top once the server shows it.
void click_top_notification() {
    // Polls up to 200 times with 20 ms pauses, about four seconds plus the time dunstctl takes
    // itself.
    for (int i = 0; i < 200 && displayed_count() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    dunstctl({"action", "0"});
}

// One harness for the whole suite: the notification service keeps the
// application of its latest caller for clicks, which must outlive them.
Harness& session_harness() {
    // Never deleted, so the destructor that stops the loop does not run and the application stays
    // valid until the process ends.
    static Harness* h = new Harness();
    return *h;
}

TEST(DesktopSessionNotifications, ASecondNotificationForAClipReplacesTheFirst) {
    SKIP_UNLESS_DESKTOP_SESSION();
    auto& h = session_harness();
    // The server is shared by the tests, so the counts below hold only from an empty screen.
    dunstctl({"close-all"});
    ASSERT_EQ(h.call("send_notification", {{"title", "📌 Clip Saved"}, {"body", "first-body-a1"}, {"clipId", 5}}),
              (json{{"ok", nullptr}}));
    auto first = notification::server_id_for("clip:5");
    // Without this, two missing ids would compare equal below and pass for a replacement.
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(h.call("send_notification", {{"title", "📌 Clip Saved"}, {"body", "second-body-b2"}, {"clipId", 5}}),
              (json{{"ok", nullptr}}));
    EXPECT_EQ(notification::server_id_for("clip:5"), first);
    EXPECT_EQ(displayed_count(), 1);

    // Another clip and general notifications stand beside it.
    ASSERT_EQ(h.call("send_notification", {{"title", "📌 Clip Saved"}, {"body", "c3"}, {"clipId", 6}}),
              (json{{"ok", nullptr}}));
    ASSERT_EQ(h.call("send_notification", {{"title", "📰 Feeds Updated"}, {"body", "d4"}, {"clipId", nullptr}}),
              (json{{"ok", nullptr}}));
    ASSERT_EQ(h.call("send_notification", {{"title", "📰 Feeds Updated"}, {"body", "e5"}}), (json{{"ok", nullptr}}));
    EXPECT_NE(notification::server_id_for("clip:6"), first);
    // One for clip 5, one for clip 6 and two general ones, since a null clipId and an absent one
    // both count as general and do not replace each other.
    EXPECT_EQ(displayed_count(), 4);

    // The replaced one shows the second text only.
    dunstctl({"close-all"});
    // Closed notifications move to the server's history, where a first body would still show up if
    // it had been a notification of its own.
    auto history = dunstctl({"history"});
    EXPECT_NE(history.find("second-body-b2"), std::string::npos);
    EXPECT_EQ(history.find("first-body-a1"), std::string::npos);
}

TEST(DesktopSessionNotifications, AClickOnAClipNotificationOpensTheClipOnce) {
    SKIP_UNLESS_DESKTOP_SESSION();
    auto& h = session_harness();
    count_presenter();
    dunstctl({"close-all"});
    (void)h.call("consume_pending_notification_clip");
    // The harness is shared with the other session tests, so earlier opens are counted first and
    // only the difference is judged.
    size_t before = h.opened().size();
    int presented = g_presented;

    ASSERT_EQ(h.call("send_notification", {{"title", "📌 Clip Saved"}, {"body", "click me"}, {"clipId", 42}}),
              (json{{"ok", nullptr}}));
    click_top_notification();  // its default action
    ASSERT_TRUE(h.wait_for_opened(before + 1, std::chrono::seconds(20)));
    // The broadcast may be seen before the rest of the click's work is done. Draining lets the
    // presenter run and would also bring out a second broadcast.
    h.drain_main_thread();
    auto opened = h.opened();
    ASSERT_EQ(opened.size(), before + 1);
    EXPECT_EQ(opened.back(), 42);
    EXPECT_EQ(g_presented - presented, 1);
    EXPECT_EQ(h.call("consume_pending_notification_clip"), (json{{"ok", 42}}));
    EXPECT_EQ(h.call("consume_pending_notification_clip"), (json{{"ok", nullptr}}));
    notification::set_main_window_presenter(nullptr);
}

TEST(DesktopSessionNotifications, AClickOnAGeneralNotificationOnlyBringsTheWindowForward) {
    SKIP_UNLESS_DESKTOP_SESSION();
    auto& h = session_harness();
    count_presenter();
    dunstctl({"close-all"});
    (void)h.call("consume_pending_notification_clip");
    size_t before = h.opened().size();
    int presented = g_presented;
    ASSERT_EQ(h.call("send_notification", {{"title", "📰 Feeds Updated"}, {"body", "3 new items"}}),
              (json{{"ok", nullptr}}));
    click_top_notification();
    // A general notification has no broadcast to wait for, so the counter is polled, for about ten
    // seconds at most.
    for (int i = 0; i < 200 && g_presented == presented; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    h.drain_main_thread();
    EXPECT_EQ(g_presented - presented, 1);
    EXPECT_EQ(h.opened().size(), before);
    EXPECT_EQ(h.call("consume_pending_notification_clip"), (json{{"ok", nullptr}}));
    notification::set_main_window_presenter(nullptr);
}

// A click that arrives once the exit has begun opens nothing: the
// application is going, and after it the service's thread must not touch it.
TEST(DesktopSessionNotifications, AClickOnceTheExitBeganOpensNothing) {
    SKIP_UNLESS_DESKTOP_SESSION();
    count_presenter();
    dunstctl({"close-all"});
    int presented = g_presented;
    {
        // Has a harness of its own, because beginning the exit would spoil the shared one for
        // other tests.
        Harness h;
        ASSERT_EQ(h.call("send_notification", {{"title", "📌 Clip Saved"}, {"body", "too late"}, {"clipId", 77}}),
                  (json{{"ok", nullptr}}));
        // Proves that the id was known, otherwise the wait for its disappearance below would end
        // at once and show nothing.
        ASSERT_TRUE(notification::server_id_for("clip:77").has_value());
        h.app().begin_exit();
        click_top_notification();
        // The close's signal comes after the click's on the service's thread.
        dunstctl({"close-all"});
        // Once the id is gone, the service has handled the close and therefore the earlier click
        // too, so the checks after it cannot pass merely by being early.
        for (int i = 0; i < 200 && notification::server_id_for("clip:77"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_FALSE(notification::server_id_for("clip:77").has_value());
        h.drain_main_thread();
        EXPECT_TRUE(h.opened().empty());
        EXPECT_EQ(g_presented, presented);
        EXPECT_EQ(notification::consume_pending_notification_clip(h.app()), std::nullopt);
    }
    notification::set_main_window_presenter(nullptr);
}

}  // namespace
