#include "platform/gtk/shell.h"
#include "platform/gtk/services_gtk.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <iostream>
#include <random>
#include <unistd.h>

#include <glib-unix.h>
#include <libsoup/soup.h>

#include "deep_link/deep_link.h"
#include "hashing/hashing.h"
#include "lib/commands.h"
#include "lib/managed.h"
#include "lib/services.h"
#include "lib/startup.h"
#include "logging/logging.h"
#include "paths/paths.h"
#include "platform/assets.h"
#include "platform/event_bus.h"
#include "platform/external_url.h"
#include "platform/gtk/embedded_assets.h"
#include "platform/gtk/geometry.h"
#include "platform/plugins.h"
#include "util/atomic_file.h"

namespace platform::gtk {

using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "farrowlune::platform";
constexpr const char* kAppId = "app.farrowlune.Farrowlune";

template <class J>
std::string dump(const J& j) {
    return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

std::string random_token() {
    std::random_device rd;
    std::vector<unsigned char> bytes(16);
    for (auto& c : bytes) c = static_cast<unsigned char>(rd() & 0xff);
    return hashing::encode_lower_hex(bytes);
}

// Runs at document start in the top frame only. It hands the page a bridge
// object (window.__farrowluneBridge) that adds this view's token to every message; frames never get the
// token, so a framed page cannot reach the commands even where WebKit shows
// it the raw handler. Replies arrive as JSON text, which the bridge parses:
// WebKit carries an object reply through a dictionary that loses the key
// order of records.
std::string bridge_script(const std::string& token) {
    return R"JS((() => {
  if (window.top !== window || window.location.protocol !== ")JS" + std::string(kAssetScheme) +
           R"JS(:" || window.location.host !== "app") return;
  const raw = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.farrowlune;
  if (!raw) return;
  const post = raw.postMessage.bind(raw);
  const token = ")JS" + token + R"JS(";
  const parse = (r) => (typeof r === "string" ? JSON.parse(r) : r);
  const bridge = Object.freeze({ postMessage: (m) => post(Object.assign({}, m, { __token: token })).then(parse) });
  // window.webkit is not an ordinary object (a property defined on it does
  // not stay), so the bridge is a fixed property of the window itself.
  Object.defineProperty(window, "__farrowluneBridge", { value: bridge, writable: false, configurable: false });
})();)JS";
}

const EmbeddedAsset* find_asset(std::string_view path) {
    for (size_t i = 0; i < kEmbeddedAssetCount; ++i)
        if (path == kEmbeddedAssets[i].path) return &kEmbeddedAssets[i];
    return nullptr;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    std::string path = request_path(webkit_uri_scheme_request_get_uri(request));
    auto resolved = resolve_asset(path, [](std::string_view p) { return find_asset(p) != nullptr; });
    const EmbeddedAsset* asset = resolved ? find_asset(*resolved) : nullptr;
    if (!asset) {
        GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    auto body = brotli_decompress(asset->data, asset->size, asset->raw_size);
    if (!body.ok()) {
        GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", body.error().c_str());
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    auto* owned = new std::string(std::move(body).value());
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : response_headers(*resolved)) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, content_type_for(*resolved).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The isolated script world of the navigation guard: the page's own scripts
// cannot see or replace what runs there.
constexpr const char* kNavWorld = "farrowlune-navigation";

// The guard's message handler in that world (named in the script below too).
constexpr const char* kNavHandler = "farrowluneNavigation";

// Runs in the guard's world of the top frame.
// - A click on a link that would take the window (or a new one) away from
//   the application, and that the page itself left alone, is stopped there
//   and its address handed to the shell: WebKit would otherwise connect to
//   the link's server while the navigation is being decided.
// - WebKit's navigation decision does not say which frame a navigation is
//   for, so the shell asks the top document: the navigation is the top
//   frame's when the document has no frames at all, or when a link aiming at
//   the top frame was just clicked for that address; anything else belongs to
//   a frame (an embedded player).
constexpr const char* kNavGuardScript = R"JS((() => {
  const clicked = [];
  const bare = (u) => String(u).split("#")[0];
  const linkOf = (e) => (e.target instanceof Element ? e.target.closest("a[href], area[href]") : null);
  const targetOf = (a) => {
    const base = document.querySelector("base[target]");
    return (a.getAttribute("target") || (base ? base.getAttribute("target") : "") || "").toLowerCase();
  };
  const targetsTop = (t) => t === "" || t === "_self" || t === "_top" || t === "_parent";
  const leaves = (href) => {
    try {
      const u = new URL(href);
      return u.protocol !== location.protocol || u.host !== location.host;
    } catch {
      return false;
    }
  };
  addEventListener("click", (e) => {
    const a = linkOf(e);
    if (!a || !targetsTop(targetOf(a))) return;
    clicked.push({ url: bare(a.href), at: Date.now() });
    if (clicked.length > 8) clicked.shift();
  }, true);
  addEventListener("click", (e) => {
    const a = linkOf(e);
    if (!a || e.defaultPrevented || !leaves(a.href)) return;
    const t = targetOf(a);
    if (!targetsTop(t) && t !== "_blank") return;
    e.preventDefault();
    window.webkit.messageHandlers.farrowluneNavigation.postMessage(a.href);
  });
  globalThis.__farrowluneNavigationTarget = (url) => {
    const now = Date.now();
    const i = clicked.findIndex((c) => c.url === bare(url) && now - c.at < 2000);
    if (i >= 0) {
      clicked.splice(i, 1);
      return "top";
    }
    return window.length === 0 ? "top" : "frame";
  };
})();)JS";

// Loads that make no request and that frames start with.
bool is_blank_document(std::string_view uri) { return uri == "about:blank" || uri == "about:srcdoc"; }

// A held navigation decision while the top document is asked whose it is.
struct PendingNavigation {
    WebKitPolicyDecision* decision;
    std::string uri;
    lib::App* app;
    std::string window_label;
};

void refuse_navigation(lib::App& app, const std::string& window_label, const std::string& uri) {
    logging::warn(kTarget, "Refused navigation away from the application", {logging::str("uri", uri)});
    if (auto external = external_url_for(uri)) open_external_url(app, *external, window_label);
}

void on_navigation_target(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingNavigation> pending(static_cast<PendingNavigation*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        // No answer (the view is going, the page is busy elsewhere): nothing
        // is let through, and nothing is opened on a guess.
        logging::debug(kTarget, "Navigation left undecided", {logging::str("uri", pending->uri),
                                                              logging::str("error", error ? error->message : "")});
        if (error) g_error_free(error);
        webkit_policy_decision_ignore(pending->decision);
        g_object_unref(pending->decision);
        return;
    }
    char* text = jsc_value_to_string(value);
    bool frame = text && std::string_view(text) == "frame";
    g_free(text);
    g_object_unref(value);
    if (frame) {
        webkit_policy_decision_use(pending->decision);
    } else {
        webkit_policy_decision_ignore(pending->decision);
        refuse_navigation(*pending->app, pending->window_label, pending->uri);
    }
    g_object_unref(pending->decision);
}

std::vector<std::string> argv_vector(gchar** argv, int argc) {
    std::vector<std::string> out;
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
    return out;
}

}  // namespace

struct Shell::Window {
    Shell* shell = nullptr;
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string token;
    bool is_main = false;
    std::unique_ptr<GtkGeometry> geometry;
    std::optional<window_state::Size> min_size;
    std::optional<window_state::Size> max_size;
    GtkWidget* box = nullptr;
    bool has_menubar = false;
};

// Static trampolines for GTK signals.
struct ShellCallbacks {
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
        auto* w = static_cast<Shell::Window*>(data);
        w->shell->handle_message(w, value, reply);
        return TRUE;
    }

    // A link the guard stopped in the page.
    static void on_link(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* w = static_cast<Shell::Window*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        const char* page = webkit_web_view_get_uri(w->view);
        if (!page || !is_app_origin(page) || !jsc_value_is_string(value)) return;
        char* href = jsc_value_to_string(value);
        std::string link = href ? href : "";
        g_free(href);
        // An http(s) link is an ordinary way out to the browser; only a link
        // that leads nowhere is worth a line in the log.
        if (auto external = external_url_for(link)) open_external_url(w->shell->m_app, *external, w->label);
        else refuse_navigation(w->shell->m_app, w->label, link);
    }

    // Decides before any request goes out: the window keeps the
    // application's page, an http(s) address goes to the opener, any other
    // scheme goes nowhere. New windows are never made.
    static gboolean on_policy(WebKitWebView* view, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                              gpointer data) {
        lib::App& app = static_cast<Shell::Window*>(data)->shell->m_app;
        const std::string& label = static_cast<Shell::Window*>(data)->label;
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
            const char* u = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            webkit_policy_decision_ignore(d);
            if (auto external = external_url_for(u ? u : "")) open_external_url(app, *external, label);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
            const char* u = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            std::string uri = u ? u : "";
            if (is_app_origin(uri)) return FALSE;
            if (!is_blank_document(uri) && !external_url_for(uri)) {
                // mailto:, file:, custom schemes: no frame needs them either.
                webkit_policy_decision_ignore(d);
                refuse_navigation(app, label, uri);
                return TRUE;
            }
            // Frames may show https pages and the loopback players; ask the
            // top document whether this navigation is its own.
            auto* pending = new PendingNavigation{WEBKIT_POLICY_DECISION(g_object_ref(d)), uri, &app, label};
            std::string call = "__farrowluneNavigationTarget(" + dump(json(uri)) + ")";
            webkit_web_view_evaluate_javascript(view, call.c_str(), -1, kNavWorld, nullptr, nullptr,
                                                &on_navigation_target, pending);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            // The last line, for a top navigation the decision above took
            // for a frame's: its request went out, but nothing is shown.
            auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(d);
            if (!webkit_response_policy_decision_is_main_frame_main_resource(rd)) return FALSE;
            const char* u = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd));
            std::string uri = u ? u : "";
            if (is_app_origin(uri)) return FALSE;
            webkit_policy_decision_ignore(d);
            refuse_navigation(app, label, uri);
            return TRUE;
        }
        return FALSE;
    }

    // window.open asks for a view here (links with a target come through
    // the decision above): no window is made, an http(s) address goes on.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        const char* u = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        auto* w = static_cast<Shell::Window*>(data);
        if (auto external = external_url_for(u ? u : "")) open_external_url(w->shell->m_app, *external, w->label);
        return nullptr;
    }

    // GTK gives a window's accelerators the first look at a key; here the
    // focused widget (the page) gets it first. WebKit hands a key the page
    // left alone (not default-prevented, no editing action) back to the
    // window, which then lets the menu's shortcuts act on it.
    static gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
        GtkWindow* window = GTK_WINDOW(widget);
        if (!gtk_window_propagate_key_event(window, event) && !gtk_window_activate_key(window, event))
            gtk_bindings_activate_event(G_OBJECT(widget), event);
        // GTK's own handler would offer the key to the page a second time.
        return TRUE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<Shell::Window*>(data);
        if (w->is_main) {
            auto exiting = w->shell->m_app.state().get<lib::AppExiting>();
            if (exiting && exiting->get()) return FALSE;
            // Hidden, the window comes back through the tray icon; without
            // one shown nothing would bring it back, so closing quits.
            if (w->shell->tray_icon_shown()) gtk_widget_hide(GTK_WIDGET(w->window));
            else w->shell->request_exit(0);
            return TRUE;
        }
        window_state::save_window_geometry(*w->geometry, w->label);
        return FALSE;
    }

    // No signal may reach a Window after it is gone; the view can outlive
    // its window for a moment.
    static void detach(Shell::Window* w) {
        g_signal_handlers_disconnect_by_data(w->window, w);
        g_signal_handlers_disconnect_by_data(w->view, w);
        if (WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(w->view))
            g_signal_handlers_disconnect_by_data(ucm, w);
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* w = static_cast<Shell::Window*>(data);
        detach(w);
        Shell* shell = w->shell;
        auto it = shell->m_windows.find(w->label);
        if (it != shell->m_windows.end() && it->second.get() == w) {
            auto keep = std::move(it->second);
            shell->m_windows.erase(it);
        }
    }

    // The engine's own menu (Back, Reload, Inspect...) would let a right
    // click reload the application page and drop the user's state. Only the
    // editing items stay, where they apply: in editable text and over a
    // selection.
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                    gpointer) {
        bool editable = webkit_hit_test_result_context_is_editable(hit);
        bool selection = webkit_hit_test_result_context_is_selection(hit);
        if (!editable && !selection) return TRUE;
        GList* items = g_list_copy(webkit_context_menu_get_items(menu));
        for (GList* l = items; l; l = l->next) {
            auto* item = static_cast<WebKitContextMenuItem*>(l->data);
            switch (webkit_context_menu_item_get_stock_action(item)) {
                case WEBKIT_CONTEXT_MENU_ACTION_CUT:
                case WEBKIT_CONTEXT_MENU_ACTION_COPY:
                case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
                case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
                    break;
                default:
                    webkit_context_menu_remove(menu, item);
            }
        }
        g_list_free(items);
        return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
    }

    // The remembered mode, so that a later start paints its first frame in it.
    static void on_mode_changed(Shell* shell, const nlohmann::json& mode) {
        if (!mode.is_string()) return;
        std::string m = mode.get<std::string>();
        if (m != "light" && m != "dark" && m != "system") return;
        shell->run_on_main_thread([shell, m] { shell->remember_theme_mode(m); });
    }

    // window.close() in the page (or WebDriver) closes like the title bar.
    static void on_view_close(WebKitWebView*, gpointer data) {
        gtk_window_close(static_cast<Shell::Window*>(data)->window);
    }

    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<Shell::Window*>(data)->geometry->refresh();
        return FALSE;
    }

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
        static_cast<Shell::Window*>(data)->geometry->on_state(e->new_window_state);
        return FALSE;
    }

    static int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer data) {
        auto* shell = static_cast<Shell*>(data);
        if (!g_application_command_line_get_is_remote(cl) && !shell->m_started) {
            shell->primary_start();
            return 0;
        }
        int argc = 0;
        gchar** argv = g_application_command_line_get_arguments(cl, &argc);
        auto args = argv_vector(argv, argc);
        g_strfreev(argv);
        shell->second_start(args);
        return 0;
    }

    // Activation over the bus (a launcher, `gapplication launch`): the
    // main window comes forward, as on a second start.
    static void on_activate(GApplication*, gpointer data) {
        auto* shell = static_cast<Shell*>(data);
        if (!shell->m_started || shell->m_exiting || !shell->find("main")) return;
        shell->show("main");
        shell->unminimize("main");
        shell->focus("main");
    }

    static gboolean on_signal(gpointer data) {
        static_cast<Shell*>(data)->request_exit(0);
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_instance_socket(gint, GIOCondition, gpointer data) {
        auto* shell = static_cast<Shell*>(data);
        if (auto args = shell->m_listener.accept_one()) shell->second_start(*args);
        return G_SOURCE_CONTINUE;
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "Farrowlune");
        webkit_application_info_set_version(info, 0, 5, 0);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
    }

    // The automation session's first browsing context is the main window.
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
        auto* shell = static_cast<Shell*>(data);
        auto* main = shell->find("main");
        if (!main || shell->m_main_view_handed_out) return nullptr;
        shell->m_main_view_handed_out = true;
        return main->view;
    }

    static gboolean drain(gpointer data) {
        static_cast<Shell*>(data)->drain_main_queue();
        return G_SOURCE_REMOVE;
    }
};

Shell::Shell(ShellOptions options) : m_options(std::move(options)), m_app(*this) {}

Shell::~Shell() {
    if (m_mode_listener) platform::unlisten(m_mode_listener);
    window_state::set_window_host(nullptr);
    if (m_menubar) g_object_unref(m_menubar);
    if (m_gtk) g_object_unref(m_gtk);
}

bool Shell::on_main_thread() const { return m_main_thread == g_thread_self(); }

void Shell::run_on_main_thread(std::function<void()> fn) {
    {
        std::lock_guard lk(m_queue_mu);
        m_queue.push_back(std::move(fn));
        if (m_drain_scheduled) return;
        m_drain_scheduled = true;
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, &ShellCallbacks::drain, this, nullptr);
}

void Shell::drain_main_queue() {
    for (;;) {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lk(m_queue_mu);
            if (m_queue.empty()) {
                m_drain_scheduled = false;
                return;
            }
            batch.swap(m_queue);
        }
        for (auto& fn : batch) fn();
    }
}

int Shell::run() {
    m_main_thread = g_thread_self();
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    bool have_bus = bus != nullptr;
    m_have_bus = have_bus;
    if (bus) g_object_unref(bus);
    if (err) g_error_free(err);

    auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE);
    if (!have_bus) {
        // Without a session bus GApplication cannot find a running copy; a
        // private socket takes its place.
        flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
        if (auto sock = instance_socket_path()) {
            if (forward_to_running_instance(*sock, m_options.args)) return 0;
            auto s = m_listener.listen(*sock);
            if (!s.ok()) logging::warn(kTarget, "Single-instance socket unavailable", {logging::str("error", s.error())});
        }
    }
    m_gtk = gtk_application_new(kAppId, flags);
    g_signal_connect(m_gtk, "command-line", G_CALLBACK(&ShellCallbacks::on_command_line), this);
    g_signal_connect(m_gtk, "activate", G_CALLBACK(&ShellCallbacks::on_activate), this);

    std::vector<gchar*> argv;
    for (auto& a : m_options.args) argv.push_back(const_cast<gchar*>(a.c_str()));
    argv.push_back(nullptr);
    int status = g_application_run(G_APPLICATION(m_gtk), static_cast<int>(argv.size() - 1), argv.data());
    if (!m_started) return status;

    // The windows are gone; what still runs on the runtime is drained and
    // stopped before App goes, while this instance still holds its name.
    bool settled = lib::stop_background_work(m_app);

    // Releases the bus name (or the socket) before a restart starts anew.
    g_object_unref(m_gtk);
    m_gtk = nullptr;
    m_listener.close();
    if (m_restart) {
        std::vector<char*> exec_argv;
        for (auto& a : m_options.raw_args) exec_argv.push_back(const_cast<char*>(a.c_str()));
        exec_argv.push_back(nullptr);
        execv("/proc/self/exe", exec_argv.data());
        std::cerr << "Failed to restart: " << std::strerror(errno) << std::endl;
        if (!settled) lib::end_process_now(1);
        return 1;
    }
    // A blocking job may still touch App or this shell: end before they go.
    if (!settled) lib::end_process_now(m_exit_code);
    return m_exit_code;
}

void Shell::ensure_web_context() {
    if (m_context) return;
    WebKitWebsiteDataManager* data = nullptr;
    auto dir = paths::app_data_dir();
    if (dir.ok()) {
        auto base = (*dir / "webview").string();
        const char* cache_home = g_get_user_cache_dir();
        auto cache = (std::filesystem::path(cache_home) / "Farrowlune" / "webview").string();
        data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                               cache.c_str(), nullptr);
    }
    m_context = data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
    if (data) g_object_unref(data);
    webkit_web_context_register_uri_scheme(m_context, kAssetScheme, serve_asset, this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(m_context);
    webkit_security_manager_register_uri_scheme_as_secure(sec, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kAssetScheme);
    if (m_options.automation) {
        webkit_web_context_set_automation_allowed(m_context, TRUE);
        g_signal_connect(m_context, "automation-started", G_CALLBACK(&ShellCallbacks::on_automation_started), this);
    }
}

Shell::Window* Shell::find(std::string_view label) {
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second.get();
}

Shell::Window* Shell::build_window(const window_state::WindowSpec& spec, bool is_main) {
    ensure_web_context();
    auto w = std::make_unique<Window>();
    w->shell = this;
    w->label = spec.label;
    w->is_main = is_main;
    w->token = random_token();

    // One content manager per view: the message signal then tells which
    // window sent a call.
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-with-reply-received::farrowlune", G_CALLBACK(&ShellCallbacks::on_message),
                     w.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "farrowlune", nullptr);
    WebKitUserScript* script = webkit_user_script_new(bridge_script(w->token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    g_signal_connect(ucm, (std::string("script-message-received::") + kNavHandler).c_str(),
                     G_CALLBACK(&ShellCallbacks::on_link), w.get());
    webkit_user_content_manager_register_script_message_handler_in_world(ucm, kNavHandler, kNavWorld);
    WebKitUserScript* guard = webkit_user_script_new_for_world(kNavGuardScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kNavWorld,
                                                               nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, guard);
    webkit_user_script_unref(guard);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "user-content-manager",
                                              ucm, "is-controlled-by-automation", m_options.automation ? TRUE : FALSE,
                                              nullptr));
    g_object_unref(ucm);
    w->view = view;
    g_signal_connect(view, "decide-policy", G_CALLBACK(&ShellCallbacks::on_policy), w.get());
    g_signal_connect(view, "create", G_CALLBACK(&ShellCallbacks::on_create), w.get());
    g_signal_connect(view, "close", G_CALLBACK(&ShellCallbacks::on_view_close), w.get());
    g_signal_connect(view, "context-menu", G_CALLBACK(&ShellCallbacks::on_context_menu), nullptr);

    GtkWidget* win = gtk_application_window_new(m_gtk);
    w->window = GTK_WINDOW(win);
    w->geometry = std::make_unique<GtkGeometry>(w->window);
    gtk_window_set_title(w->window, spec.title.c_str());
    gtk_window_set_default_size(w->window, static_cast<int>(spec.width), static_cast<int>(spec.height));
    w->min_size = spec.min_size;
    w->max_size = spec.max_size;
    apply_size_hints(w.get());
    if (is_main) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
    // The menu bar is drawn by us: whether GTK draws the application's bar
    // depends on desktop settings that a bare X server does not have.
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(win), FALSE);
    w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(win), w->box);
    paint_background(w.get());
    attach_menubar(w.get());
    g_signal_connect(win, "delete-event", G_CALLBACK(&ShellCallbacks::on_delete), w.get());
    g_signal_connect(win, "destroy", G_CALLBACK(&ShellCallbacks::on_destroy), w.get());
    g_signal_connect(win, "configure-event", G_CALLBACK(&ShellCallbacks::on_configure), w.get());
    g_signal_connect(win, "window-state-event", G_CALLBACK(&ShellCallbacks::on_window_state), w.get());
    g_signal_connect(win, "key-press-event", G_CALLBACK(&ShellCallbacks::on_key_press), nullptr);
    webkit_web_view_load_uri(view, app_url(spec.route).c_str());
    gtk_widget_show_all(w->box);
    if (!is_main) gtk_widget_show(win);

    auto* raw = w.get();
    m_windows[spec.label] = std::move(w);
    return raw;
}

namespace {

constexpr const char* kThemeModeFile = "theme-mode";

// The page's own background colours of the two modes (styles.css, --bg).
constexpr const char* kDarkBackground = "#18181b";
constexpr const char* kLightBackground = "#ffffff";

bool system_prefers_dark() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return false;
    gboolean prefer_dark = FALSE;
    char* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
    bool dark = prefer_dark || (theme && std::string_view(theme).find("dark") != std::string_view::npos);
    g_free(theme);
    return dark;
}

}  // namespace

std::string Shell::load_theme_mode() {
    // The front end's default mode when none was ever chosen.
    std::string mode = "dark";
    auto dir = paths::app_data_dir();
    if (!dir.ok()) return mode;
    auto text = util::read_file_if_exists(*dir / kThemeModeFile);
    if (text.ok() && *text && (**text == "light" || **text == "dark" || **text == "system")) mode = **text;
    return mode;
}

void Shell::remember_theme_mode(const std::string& mode) {
    if (mode == m_theme_mode) return;
    m_theme_mode = mode;
    auto dir = paths::app_data_dir();
    if (!dir.ok()) return;
    if (auto w = util::write_file_atomically(*dir / kThemeModeFile, mode); !w.ok())
        logging::warn(kTarget, "Failed to store the theme mode", {logging::str("error", w.error())});
}

// The window and its view take the mode's background before the page's
// first paint, so a start or a new window never flashes white.
void Shell::paint_background(Window* w) {
    bool dark = m_theme_mode == "dark" || (m_theme_mode == "system" && system_prefers_dark());
    const char* colour = dark ? kDarkBackground : kLightBackground;
    GdkRGBA rgba;
    gdk_rgba_parse(&rgba, colour);
    webkit_web_view_set_background_color(w->view, &rgba);
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = std::string("window { background-color: ") + colour + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w->window)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

void Shell::attach_menubar(Window* w) {
    if (!m_menubar || w->has_menubar) return;
    GtkWidget* bar = gtk_menu_bar_new_from_model(m_menubar);
    gtk_box_pack_start(GTK_BOX(w->box), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
    w->has_menubar = true;
}

void Shell::apply_size_hints(Window* w) {
    GdkGeometry g{};
    int mask = 0;
    if (w->min_size) {
        mask |= GDK_HINT_MIN_SIZE;
        g.min_width = static_cast<int>(w->min_size->first);
        g.min_height = static_cast<int>(w->min_size->second);
    }
    if (w->max_size) {
        mask |= GDK_HINT_MAX_SIZE;
        g.max_width = static_cast<int>(w->max_size->first);
        g.max_height = static_cast<int>(w->max_size->second);
    }
    gtk_window_set_geometry_hints(w->window, nullptr, &g, static_cast<GdkWindowHints>(mask));
}

void Shell::handle_message(Window* w, JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* ctx = jsc_value_get_context(value);
    char* text = jsc_value_to_json(value, 0);
    json msg = text ? json::parse(text, nullptr, false) : json();
    g_free(text);
    const char* uri = webkit_web_view_get_uri(w->view);
    bool trusted = uri && is_app_origin(uri) && msg.is_object() && msg.contains("__token") &&
                   msg["__token"].is_string() && msg["__token"].get<std::string>() == w->token;
    if (!trusted) {
        logging::warn(kTarget, "Refused a bridge call from outside the application",
                      {logging::str("window", w->label), logging::str("uri", uri ? uri : "")});
        webkit_script_message_reply_return_error_message(reply, "Calls are accepted only from the application's own pages");
        return;
    }
    msg.erase("__token");

    webkit_script_message_reply_ref(reply);
    g_object_ref(ctx);
    auto done = [this, reply, ctx](lib::Reply r) {
        // Ordered, so a record reaches the page in its own key order.
        nlohmann::ordered_json body = nlohmann::ordered_json::object();
        body[r.ok ? "ok" : "err"] = std::move(r.value);
        run_on_main_thread([this, reply, ctx, body = std::move(body)] { deliver_reply(reply, ctx, body); });
    };

    if (msg.contains("emit")) {
        if (msg["emit"].is_string()) emit(msg["emit"].get<std::string>(), msg.value("payload", json(nullptr)));
        done(lib::ok_reply());
        return;
    }
    if (!msg.contains("cmd") || !msg["cmd"].is_string()) {
        done(lib::err_reply("A call needs a command name"));
        return;
    }
    std::string name = msg["cmd"].get<std::string>();
    json args = msg.value("args", json::object());
    if (args.is_null()) args = json::object();
    if (is_plugin_call(name)) {
        dispatch_plugin(m_app, name, args, w->label, done);
        return;
    }
    if (!lib::CommandTable::instance().dispatch(m_app, name, std::move(args), w->label, done))
        done(lib::err_reply(lib::command_not_found_text(name)));
}

void Shell::deliver_reply(WebKitScriptMessageReply* reply, JSCContext* ctx, const nlohmann::ordered_json& body) {
    JSCValue* v = jsc_value_new_string(ctx, dump(body).c_str());
    if (v) {
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    } else {
        webkit_script_message_reply_return_error_message(reply, "The reply could not be encoded");
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
}

void Shell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    platform::notify(event, payload);
    std::string script = "window.__farrowlune && window.__farrowlune.event(" + dump(json(std::string(event))) + ", " +
                         dump(payload) + ");";
    run_on_main_thread([this, script = std::move(script)] {
        for (auto& [label, w] : m_windows)
            webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

void Shell::channel_message(const std::string& window_label, uint64_t callback_id, uint64_t index,
                            const nlohmann::ordered_json& message, bool end) {
    std::string script = "window.__farrowlune && window.__farrowlune.channel(" + std::to_string(callback_id) + ", " +
                         std::to_string(index) + ", " + dump(end ? nlohmann::ordered_json() : message) + ", " +
                         (end ? "true" : "false") + ");";
    run_on_main_thread([this, window_label, script = std::move(script)] {
        if (auto* w = find(window_label))
            webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

void Shell::show_fatal_error(std::string_view title, std::string_view message) {
    if (!on_main_thread()) {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        run_on_main_thread([&] {
            show_fatal_error(title, message);
            std::lock_guard lk(mu);
            done = true;
            cv.notify_one();
        });
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return done; });
        return;
    }
    std::string t(title), m(message);
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", t.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", m.c_str());
    gtk_window_set_title(GTK_WINDOW(d), t.c_str());
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
}

void Shell::request_exit(int code) {
    run_on_main_thread([this, code] {
        if (m_exiting || !m_started) return;
        m_exiting = true;
        m_exit_code = code;
        lib::on_exit_requested(m_app);
        lib::on_exit(m_app);
        finish_exit();
    });
}

void Shell::request_restart() {
    run_on_main_thread([this] { m_restart = true; });
    request_exit(0);
}

void Shell::finish_exit() {
    auto windows = std::move(m_windows);
    m_windows.clear();
    for (auto& [label, w] : windows) {
        ShellCallbacks::detach(w.get());
        gtk_widget_destroy(GTK_WIDGET(w->window));
    }
    if (auto tray = m_app.state().get<lib::TrayState>()) {
        std::lock_guard lk(tray->mu);
        tray->icon.reset();
    }
    if (m_listener_watch) g_source_remove(m_listener_watch);
    m_listener_watch = 0;
    g_application_release(G_APPLICATION(m_gtk));
    g_application_quit(G_APPLICATION(m_gtk));
}

void Shell::second_start(const std::vector<std::string>& args) {
    if (!m_started || m_exiting) return;
    deep_link::on_second_instance(m_app, args);
}

GtkWindow* Shell::active_window() { return gtk_application_get_active_window(m_gtk); }

std::string Shell::label_of(GtkWindow* window) {
    for (auto& [label, w] : m_windows)
        if (w->window == window) return label;
    return "main";
}

void Shell::hide_application() {
    bool tray = tray_icon_shown();
    for (auto& [label, w] : m_windows) {
        if (!gtk_widget_get_visible(GTK_WIDGET(w->window))) continue;
        if (tray) gtk_widget_hide(GTK_WIDGET(w->window));
        else gtk_window_iconify(w->window);
    }
    logging::debug(kTarget, tray ? "Application hidden" : "Application minimised: no tray icon is shown");
}

void Shell::primary_start() {
    m_started = true;
    g_application_hold(G_APPLICATION(m_gtk));
    g_unix_signal_add(SIGTERM, &ShellCallbacks::on_signal, this);
    g_unix_signal_add(SIGINT, &ShellCallbacks::on_signal, this);
    if (m_listener.fd() >= 0)
        m_listener_watch = g_unix_fd_add(m_listener.fd(), G_IO_IN, &ShellCallbacks::on_instance_socket, this);
    window_state::set_window_host(this);
    m_theme_mode = load_theme_mode();
    m_mode_listener = platform::listen("farrowlune:mode-changed",
                                       [this](const nlohmann::json& mode) { ShellCallbacks::on_mode_changed(this, mode); });
    lib::startup_services().save_main_window_geometry = [this](lib::App&) {
        if (auto* w = find("main")) window_state::save_window_geometry(*w->geometry, "main");
    };

    // Process control for the front end: exit and restart (the update flow).
    register_plugin("process", [this](lib::App&, const std::string& op, const json& args, const std::string&,
                                       ReplyFn reply) {
        if (op == "exit") {
            int code = args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
            reply(lib::ok_reply());
            request_exit(code);
        } else if (op == "restart") {
            reply(lib::ok_reply());
            request_restart();
        } else {
            reply(lib::err_reply(lib::command_not_found_text("plugin:process|" + op)));
        }
    });

    install_desktop_services(*this);

    // The main window exists before set-up runs; the window step shows it.
    build_window({"main", "Farrowlune", "/", 1280, 840, window_state::Size{640, 400}, std::nullopt}, true);

    lib::ShellSteps steps;
    steps.window_step = [this](lib::App&) {
        auto* w = find("main");
        if (!w) return;
        logging::info(logging::kRootTarget, "🪟 Found 'main' window, applying configurations");
        if (auto saved = window_state::load_state()) window_state::restore_state(*w->geometry, *saved);
        gtk_widget_show(GTK_WIDGET(w->window));
        gtk_window_present(w->window);
        // Centred once; shown again after a close it stays where it was.
        gtk_window_set_position(w->window, GTK_WIN_POS_NONE);
    };
    steps.menu_and_tray = [this](lib::App&) -> util::Status {
        TRY_STATUS(install_menu());
        return install_tray();
    };
    steps.cold_start_deep_link = [this](lib::App& app) {
        deep_link::keep_cold_start_link(app, deep_link::launch_urls(m_options.args));
    };
    std::string error;
    if (auto code = lib::run_setup(m_app, steps, &error)) {
        if (!error.empty()) std::cerr << error << std::endl;
        m_exiting = true;
        m_exit_code = *code;
        auto windows = std::move(m_windows);
        for (auto& [label, w] : windows) {
            ShellCallbacks::detach(w.get());
            gtk_widget_destroy(GTK_WIDGET(w->window));
        }
        g_application_release(G_APPLICATION(m_gtk));
        g_application_quit(G_APPLICATION(m_gtk));
    }
}

// --- WindowHost ---

bool Shell::exists(std::string_view label) { return find(label) != nullptr; }

util::Result<bool> Shell::is_visible(std::string_view label) {
    auto* w = find(label);
    if (!w) return util::err("window not found");
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w->window)));
}

util::Result<bool> Shell::is_minimized(std::string_view label) {
    auto* w = find(label);
    if (!w) return util::err("window not found");
    return w->geometry->is_minimized().value_or(false);
}

void Shell::show(std::string_view label) {
    if (auto* w = find(label)) gtk_widget_show(GTK_WIDGET(w->window));
}

void Shell::hide(std::string_view label) {
    if (auto* w = find(label)) gtk_widget_hide(GTK_WIDGET(w->window));
}

void Shell::focus(std::string_view label) {
    if (auto* w = find(label)) {
        // Stamped with the user's last input (the click or key that asked
        // for the window): a window manager that prevents focus stealing
        // leaves an unstamped window behind the one in front.
        gtk_window_present_with_time(w->window, last_user_time(w->window));
        gtk_widget_grab_focus(GTK_WIDGET(w->view));
    }
}

void Shell::unminimize(std::string_view label) {
    if (auto* w = find(label)) gtk_window_deiconify(w->window);
}

void Shell::destroy(std::string_view label) {
    if (auto* w = find(label)) gtk_widget_destroy(GTK_WIDGET(w->window));
}

void Shell::set_min_size(std::string_view label, window_state::Size s) {
    if (auto* w = find(label)) {
        w->min_size = s;
        apply_size_hints(w);
    }
}

void Shell::set_max_size(std::string_view label, window_state::Size s) {
    if (auto* w = find(label)) {
        w->max_size = s;
        apply_size_hints(w);
    }
}

util::Status Shell::create(const window_state::WindowSpec& spec) {
    if (!m_started || m_exiting) return util::err("the application is not running");
    if (find(spec.label)) return util::err("a window with this label exists");
    build_window(spec, spec.label == "main");
    return util::ok();
}

window_state::GeometryWindow* Shell::geometry(std::string_view label) {
    auto* w = find(label);
    return w ? w->geometry.get() : nullptr;
}

void Shell::evaluate_script(std::string_view label, const std::string& script) {
    if (auto* w = find(label))
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace platform::gtk
