/*
 * Shows desktop notifications through the session bus and turns a click on one back into opening
 * its clip. One Service, built on first use, holds the bus connection, a thread for incoming
 * signals and two maps linking our identifiers to the server's ids. A send obtains the connection,
 * calls the server and records the id it returns; a click signal looks that id up, and
 * activate_app stores the clip and queues the window work on the main thread. One mutex guards the
 * connection and the maps, and it is not held while the server is being called.
 */
#include "notification/notification.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gio/gio.h>

#include "lib/commands.h"
#include "lib/managed.h"
#include "lib/services.h"
#include "logging/logging.h"

namespace notification {
namespace {

constexpr std::string_view kTarget = "farrowlune::notification";
constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Budget for the whole connection attempt: address lookup and connecting share one cancellable, so
// their times add up against this limit.
constexpr int kConnectTimeoutMs = 3000;
constexpr int kCallTimeoutMs = 5000;

// Drops the "GDBus.Error:<name>: " prefix that GLib puts before errors sent by the other side,
// leaving readable text. The error still belongs to the caller, who frees it.
std::string strip(GError* e) {
    if (!e) return "unknown D-Bus failure";
    if (g_dbus_error_is_remote_error(e)) g_dbus_error_strip_remote_error(e);
    return e->message;
}

// The process-wide link to the notification server: a private session-bus
// connection (so a vanished bus does not end the process, as the shared one
// would), a thread running the loop that receives the server's signals, and
// the ids of the notifications we have open. Lives until the process ends.
class Service {
public:
    static Service& get() {
        // Initialisation of a function-local static happens once even with several threads, so
        // racing first callers share one Service and one thread.
        static Service* s = new Service();  // never destroyed: its thread runs to the end
        return *s;
    }

    // The connection, made on first success; a failure is retried next time.
    util::Result<GDBusConnection*> connection(lib::App& app) {
        // Held through the whole attempt, so two first callers cannot each open a connection; the
        // second waits and then finds m_conn set.
        std::lock_guard lk(m_mu);
        // Refreshed on each call, before the early return, so that clicks go to the App passed
        // most recently even when the connection is old.
        m_app = &app;
        m_app_tasks = app.tasks();
        if (m_conn) return m_conn;
        GCancellable* cancel = g_cancellable_new();
        guint timer = 0;
        {
            // Autolaunch or a stuck bus must not hold the caller for ever.
            GSource* src = g_timeout_source_new(kConnectTimeoutMs);
            // The timer source owns its own reference to the cancellable and drops it when
            // destroyed, so the callback stays valid whatever this function has released by then.
            g_source_set_callback(
                src,
                [](gpointer c) -> gboolean {
                    g_cancellable_cancel(static_cast<GCancellable*>(c));
                    return G_SOURCE_REMOVE;
                },
                g_object_ref(cancel), g_object_unref);
            // Attached to the service thread's context because this thread is about to block in
            // the synchronous calls and could not run a timer itself.
            timer = g_source_attach(src, m_ctx);
            g_source_unref(src);
        }
        GError* e = nullptr;
        // If the lookup fails, e is set and conn stays null, so both kinds of failure leave
        // through the same branch below.
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel, &e);
        GDBusConnection* conn = nullptr;
        if (address) {
            // The message-bus flag makes GLib do the Hello exchange that registers us on the bus;
            // without it this would be a plain peer connection.
            conn = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, cancel, &e);
            g_free(address);
        }
        // A timer that has already fired has removed itself, and the lookup then finds nothing to
        // destroy.
        if (GSource* src = g_main_context_find_source_by_id(m_ctx, timer)) g_source_destroy(src);
        g_object_unref(cancel);
        // m_conn is still null here, which is what lets the next call try again.
        if (!conn) {
            std::string text = strip(e);
            if (e) g_error_free(e);
            return util::err(text);
        }
        g_dbus_connection_set_exit_on_close(conn, FALSE);
        // Signals are delivered in the thread-default context at subscription
        // time: ours, so clicks arrive on this module's thread.
        run_on_service_thread([this, conn] {
            // The raw this pointer as user data needs no clean-up function, since the Service is
            // never destroyed.
            g_dbus_connection_signal_subscribe(conn, nullptr, kInterface, "ActionInvoked", kObjectPath, nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, &Service::on_action_invoked, this, nullptr);
            g_dbus_connection_signal_subscribe(conn, nullptr, kInterface, "NotificationClosed", kObjectPath, nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, &Service::on_closed, this, nullptr);
        });
        // Published only after both subscriptions exist, so no notification can be sent over this
        // connection before its clicks and closings are heard. The Service keeps the reference;
        // callers only borrow the pointer.
        m_conn = conn;
        return m_conn;
    }

    // Doubles as the test that a server answers at all. Blocks for at most kCallTimeoutMs and does
    // not take m_mu.
    util::Result<std::string> server_information(GDBusConnection* conn) {
        GError* e = nullptr;
        GVariant* r = g_dbus_connection_call_sync(conn, kBusName, kObjectPath, kInterface, "GetServerInformation",
                                                  nullptr, G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE,
                                                  kCallTimeoutMs, nullptr, &e);
        if (!r) {
            std::string text = strip(e);
            g_error_free(e);
            return util::err(text);
        }
        const gchar *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
        // The "&s" form lends pointers into r, so the text must be copied out before r is
        // released.
        g_variant_get(r, "(&s&s&s&s)", &name, &vendor, &version, &spec);
        std::string out = std::string(name) + " " + version;
        g_variant_unref(r);
        return out;
    }

    // Looks up the id to replace, calls the server with the mutex released, then records the
    // answer under the mutex again. Signal handlers can therefore run while the server takes its
    // time.
    util::Status notify(GDBusConnection* conn, const std::string& identifier, const std::string& title,
                        const std::string& body) {
        // 0 asks the server for a new notification. If "clip:7" is already open as id 12, 12 is
        // passed instead and the server updates that one in place.
        uint32_t replaces = 0;
        {
            std::lock_guard lk(m_mu);
            if (auto it = m_by_identifier.find(identifier); it != m_by_identifier.end()) replaces = it->second;
        }
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        // Actions are a flat list of key and label pairs. "default" is the key the server reports
        // for a click on the notification itself, and on_action_invoked compares against the same
        // word.
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", "Open");
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("farrowlune"));
        // g_variant_new uses up both builders, and the call below takes over the floating args, so
        // none of them is freed here. The empty string means no icon, and -1 leaves the display
        // time to the server.
        GVariant* args = g_variant_new("(susssasa{sv}i)", "Farrowlune", replaces, "", title.c_str(), body.c_str(),
                                       &actions, &hints, -1);
        GError* e = nullptr;
        GVariant* r = g_dbus_connection_call_sync(conn, kBusName, kObjectPath, kInterface, "Notify", args,
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  nullptr, &e);
        if (!r) {
            std::string text = strip(e);
            g_error_free(e);
            return util::err(text);
        }
        guint32 id = 0;
        g_variant_get(r, "(u)", &id);
        g_variant_unref(r);
        std::lock_guard lk(m_mu);
        // The server may answer with a different id than the one we asked to replace. With 12
        // requested and 15 returned, 12 is forgotten and "clip:7" and 15 then point at each other.
        if (replaces && replaces != id) m_by_server_id.erase(replaces);
        m_by_identifier[identifier] = id;
        m_by_server_id[id] = identifier;
        return util::ok();
    }

    std::optional<uint32_t> server_id_for(std::string_view identifier) {
        std::lock_guard lk(m_mu);
        auto it = m_by_identifier.find(std::string(identifier));
        if (it == m_by_identifier.end()) return std::nullopt;
        return it->second;
    }

private:
    // A context of its own keeps signals flowing whether or not the application runs a GLib loop.
    // The thread starts in the constructor body, when all members are already initialised.
    Service() : m_ctx(g_main_context_new()), m_loop(g_main_loop_new(m_ctx, FALSE)) {
        std::thread([this] {
            // Makes m_ctx the thread-default context, which is what ties subscriptions made on
            // this thread to this loop.
            g_main_context_push_thread_default(m_ctx);
            g_main_loop_run(m_loop);
        }).detach();
    }

    // Runs fn on the service thread and waits for it.
    void run_on_service_thread(std::function<void()> fn) {
        // Lives on the caller's stack, which is sound only because the caller does not return
        // before done is set. connection() calls in with m_mu held, so fn must not take m_mu or
        // both threads would wait for ever.
        struct Call {
            std::function<void()> fn;
            std::mutex mu;
            std::condition_variable cv;
            bool done = false;
        } call{std::move(fn), {}, {}, false};
        g_main_context_invoke(
            m_ctx,
            [](gpointer p) -> gboolean {
                auto* c = static_cast<Call*>(p);
                c->fn();
                std::lock_guard lk(c->mu);
                c->done = true;
                // Notified with the mutex still held: the waiter cannot wake, return and destroy
                // the condition variable while it is being used here.
                c->cv.notify_all();
                return G_SOURCE_REMOVE;
            },
            &call);
        std::unique_lock lk(call.mu);
        // The predicate covers a callback that finished before the wait began, as well as spurious
        // wake-ups.
        call.cv.wait(lk, [&] { return call.done; });
    }

    static void on_action_invoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                  GVariant* params, gpointer self_ptr) {
        auto* self = static_cast<Service*>(self_ptr);
        // g_variant_get needs a matching signature, so a signal of another shape is dropped first.
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
        guint32 id = 0;
        const gchar* action = nullptr;
        g_variant_get(params, "(u&s)", &id, &action);
        // Only a click on the notification itself opens anything; servers
        // broadcast other clients' actions too, which we do not know.
        if (std::string_view(action) != "default") return;
        std::string identifier;
        lib::App* app = nullptr;
        std::optional<lib::TaskTracker> app_tasks;
        {
            // Everything needed is copied out under the lock, so that activate_app runs without
            // it.
            std::lock_guard lk(self->m_mu);
            auto it = self->m_by_server_id.find(id);
            if (it == self->m_by_server_id.end()) return;
            identifier = it->second;
            app = self->m_app;
            app_tasks = self->m_app_tasks;
        }
        if (!app) return;
        // A click may come while the application exits, or after it is gone:
        // the ticket says it is still there and keeps the exit waiting until
        // the hand-over to the main thread is done.
        auto ticket = app_tasks->enter();
        if (!ticket) return;
        // The ticket stays in scope until this returns. A "general:" identifier gives no clip id,
        // so such a click only brings the window forward.
        activate_app(*app, clip_id_from_notification_identifier(identifier));
    }

    static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                          gpointer self_ptr) {
        auto* self = static_cast<Service*>(self_ptr);
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) return;
        guint32 id = 0, reason = 0;
        g_variant_get(params, "(uu)", &id, &reason);
        std::lock_guard lk(self->m_mu);
        auto it = self->m_by_server_id.find(id);
        if (it == self->m_by_server_id.end()) return;
        auto by_ident = self->m_by_identifier.find(it->second);
        // The identifier may already belong to a newer notification. If two simultaneous sends of
        // "clip:7" got ids 12 and 13, closing 12 must leave "clip:7" pointing at 13.
        if (by_ident != self->m_by_identifier.end() && by_ident->second == id) self->m_by_identifier.erase(by_ident);
        self->m_by_server_id.erase(it);
    }

    GMainContext* m_ctx;
    GMainLoop* m_loop;
    // Guards the members below it; the context and loop above are set once in the constructor.
    std::mutex m_mu;
    GDBusConnection* m_conn = nullptr;
    // Not owned. The click handler follows this pointer only after m_app_tasks has granted a
    // ticket.
    lib::App* m_app = nullptr;
    std::optional<lib::TaskTracker> m_app_tasks;  // outlives m_app's App
    std::map<std::string, uint32_t> m_by_identifier;
    std::map<uint32_t, std::string> m_by_server_id;
};

std::mutex g_presenter_mu;
std::function<void(lib::App&)> g_presenter;

}  // namespace

std::string notification_identifier(std::optional<int64_t> clip_id) {
    if (clip_id) return "clip:" + std::to_string(*clip_id);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock set before 1970 gives a negative count, which is written as 0.
    return "general:" + std::to_string(ns < 0 ? 0 : ns);
}

// Accepts "clip:42" and "clip:+42" as 42; "clip:", "clip:0", "clip:-5", "clip:4x" and
// "clip:9223372036854775808" (one above INT64_MAX) give nothing.
std::optional<int64_t> clip_id_from_notification_identifier(std::string_view identifier) {
    constexpr std::string_view prefix = "clip:";
    if (!identifier.starts_with(prefix)) return std::nullopt;
    auto rest = identifier.substr(prefix.size());
    bool negative = false;
    // The sign is taken off by hand because from_chars accepts no plus sign, nor a minus for an
    // unsigned type. Only one is removed, so "+-5" fails the digit test.
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty()) return std::nullopt;
    for (char c : rest)
        if (c < '0' || c > '9') return std::nullopt;
    // Parsed as a magnitude so that "-9223372036854775808" is not an overflow;
    // it is refused as not positive anyway.
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), magnitude);
    if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    if (negative || magnitude == 0 || magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(magnitude);
}

// Failures are only logged, so start-up goes on without notifications.
void setup(lib::App& app) {
    auto& service = Service::get();
    auto conn = service.connection(app);
    if (!conn.ok()) {
        logging::error(kTarget, "Native notifications are disabled because no session bus is available",
                       {logging::str("error", conn.error())});
        return;
    }
    auto server = service.server_information(*conn);
    if (!server.ok()) {
        logging::error(kTarget,
                       "Native notifications are disabled because no notification server is running on the session bus",
                       {logging::str("error", server.error())});
        return;
    }
    logging::debug(kTarget, "Notification server found", {logging::str("server", *server)});
}

util::Status send_notification(lib::App& app, const std::string& title, const std::string& body,
                               std::optional<int64_t> clip_id) {
    // Checked before the bus is touched. An id of 0 or below would also be refused when the click
    // is parsed, losing the clip.
    if (clip_id && *clip_id <= 0) return util::err("clip_id must be positive");
    auto& service = Service::get();
    auto conn = service.connection(app);
    if (!conn.ok()) return util::err("Desktop notifications require a D-Bus session bus: " + conn.error());
    auto sent = service.notify(*conn, notification_identifier(clip_id), title, body);
    if (!sent.ok()) return util::err("Desktop notifications require a notification server on the session bus: " + sent.error());
    return util::ok();
}

void activate_app(lib::App& app, std::optional<int64_t> clip_id) {
    if (clip_id) {
        // Stored before the main-thread work is queued, so the presenter and listeners can already
        // collect it with consume_pending_notification_clip. Without a slot the broadcast still
        // goes out.
        if (auto slot = app.state().get<PendingNotificationClip>()) {
            std::lock_guard lk(slot->mu);
            slot->clip_id = *clip_id;
        } else {
            logging::error(kTarget, "Failed to store pending notification Clip: state not managed");
        }
    }
    // app is captured by reference and must still exist when the queued work runs.
    app.platform().run_on_main_thread([&app, clip_id] {
        std::function<void(lib::App&)> presenter;
        {
            // Copied under the lock and called outside it, so a presenter may itself call
            // set_main_window_presenter without deadlock.
            std::lock_guard lk(g_presenter_mu);
            presenter = g_presenter;
        }
        if (presenter) presenter(app);
        if (clip_id) app.emit("notification-open-clip", *clip_id);
    });
}

std::optional<int64_t> consume_pending_notification_clip(lib::App& app) {
    auto slot = app.state().get<PendingNotificationClip>();
    return slot ? slot->take() : std::nullopt;
}

void set_main_window_presenter(std::function<void(lib::App&)> presenter) {
    std::lock_guard lk(g_presenter_mu);
    // An empty function takes the presenter away again.
    g_presenter = std::move(presenter);
}

std::optional<uint32_t> server_id_for(std::string_view identifier) { return Service::get().server_id_for(identifier); }

}  // namespace notification

namespace {
// The constant exists for its initialiser, which installs the hook during static initialisation,
// before main runs.
const bool g_notification_setup_installed = [] {
    lib::startup_services().notification_setup = [](lib::App& app) { notification::setup(app); };
    return true;
}();
}  // namespace

FARROWLUNE_COMMANDS(register_notification_commands) {
    using namespace lib;
    // Returns only once the server has answered or the attempt has failed. Leaving out "clipId"
    // sends a general notification.
    table.attach_sync("send_notification", [](Invocation& inv) {
        return from_status(notification::send_notification(inv.app(), inv.get<std::string>("title"),
                                                           inv.get<std::string>("body"), inv.opt<int64_t>("clipId")));
    });
}
