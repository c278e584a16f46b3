#pragma once
// The desktop shell: a GtkApplication whose windows hold WebKit web views on
// one shared web context, the asset scheme, the script-message bridge, the
// event bus into the views, single instance, menu and tray. Implements the
// core's Platform and the window layer's WindowHost.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/app.h"
#include "platform/instance_socket.h"
#include "window_state/windows.h"

namespace platform::gtk {

struct ShellOptions {
    std::vector<std::string> raw_args;  // argv as given, for a restart
    std::vector<std::string> args;      // argv without the shell's own flags
    bool automation = false;        // allow WebDriver sessions
};

class Shell final : public lib::Platform, public window_state::WindowHost {
public:
    explicit Shell(ShellOptions options);
    ~Shell() override;

    // Runs the application; returns the process exit status.
    int run();

    // lib::Platform
    using lib::Platform::emit;
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void channel_message(const std::string& window_label, uint64_t callback_id, uint64_t index,
                         const nlohmann::ordered_json& message, bool end) override;
    void show_fatal_error(std::string_view title, std::string_view message) override;
    void run_on_main_thread(std::function<void()> fn) override;
    void request_exit(int code) override;
    void request_restart() override;

    // window_state::WindowHost (main thread)
    bool exists(std::string_view label) override;
    util::Result<bool> is_visible(std::string_view label) override;
    util::Result<bool> is_minimized(std::string_view label) override;
    void show(std::string_view label) override;
    void hide(std::string_view label) override;
    void focus(std::string_view label) override;
    void unminimize(std::string_view label) override;
    void destroy(std::string_view label) override;
    void set_min_size(std::string_view label, window_state::Size s) override;
    void set_max_size(std::string_view label, window_state::Size s) override;
    util::Status create(const window_state::WindowSpec& spec) override;
    window_state::GeometryWindow* geometry(std::string_view label) override;
    void evaluate_script(std::string_view label, const std::string& script) override;

    // The label of the application window `w`, or "main" for any other.
    std::string label_of(GtkWindow* w);
    // Hide on a desktop without a tray icon minimises the windows instead:
    // hidden, nothing would bring them back.
    void hide_application();

    struct Window;

private:
    friend struct ShellCallbacks;
    bool on_main_thread() const;
    void drain_main_queue();
    void primary_start();
    void second_start(const std::vector<std::string>& args);
    void ensure_web_context();
    Window* find(std::string_view label);
    Window* build_window(const window_state::WindowSpec& spec, bool is_main);
    void apply_size_hints(Window* w);
    void attach_menubar(Window* w);
    void handle_message(Window* w, JSCValue* value, WebKitScriptMessageReply* reply);
    void deliver_reply(WebKitScriptMessageReply* reply, JSCContext* ctx, const nlohmann::ordered_json& body);
    void finish_exit();
    util::Status install_menu();
    util::Status install_tray();
    // Whether a tray icon is on screen: the setting shows it and a
    // StatusNotifier host draws it.
    bool tray_icon_shown();
    GtkWindow* active_window();
    std::string load_theme_mode();
    void remember_theme_mode(const std::string& mode);
    void paint_background(Window* w);

    ShellOptions m_options;
    lib::App m_app;
    GtkApplication* m_gtk = nullptr;
    WebKitWebContext* m_context = nullptr;
    GMenuModel* m_menubar = nullptr;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> m_windows;
    bool m_started = false;
    bool m_have_bus = false;
    bool m_exiting = false;
    bool m_restart = false;
    int m_exit_code = 0;
    bool m_main_view_handed_out = false;
    InstanceListener m_listener;
    guint m_listener_watch = 0;

    std::mutex m_queue_mu;
    std::deque<std::function<void()>> m_queue;
    bool m_drain_scheduled = false;
    GThread* m_main_thread = nullptr;
    std::string m_theme_mode = "dark";  // "light", "dark" or "system"
    uint64_t m_mode_listener = 0;
};

}  // namespace platform::gtk
