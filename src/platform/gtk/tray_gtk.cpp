// The tray icon through AppIndicator (StatusNotifierItem). Without a tray
// host the icon is exported on the bus and simply not drawn.

#include <filesystem>
#include <functional>

#include <libayatana-appindicator/app-indicator.h>

#include "lib/managed.h"
#include "logging/logging.h"
#include "platform/gtk/shell.h"
#include "tray/tray.h"

namespace platform::gtk {
namespace {

class IndicatorIcon final : public tray::TrayIcon {
public:
    explicit IndicatorIcon(AppIndicator* ind) : m_ind(ind) {}
    ~IndicatorIcon() override { g_object_unref(m_ind); }
    void set_visible(bool visible) override {
        app_indicator_set_status(m_ind, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    }
    bool shown() const override { return app_indicator_get_status(m_ind) == APP_INDICATOR_STATUS_ACTIVE; }

private:
    AppIndicator* m_ind;
};

// Stands in when there is no session bus: no tray host can exist then, and
// the indicator library misbehaves without one.
class AbsentIcon final : public tray::TrayIcon {
public:
    void set_visible(bool) override {}
    bool shown() const override { return false; }
};

struct ItemData {
    Shell* shell;
    lib::App* app;
    std::string id;
};

void on_item(GtkMenuItem*, gpointer data) {
    auto* d = static_cast<ItemData*>(data);
    if (d->id == "quit") d->shell->request_exit(0);
    else tray::handle_tray_menu_event(*d->app, d->id);
}

// The glyph as a PNG file an icon theme path can name.
util::Result<std::filesystem::path> write_icon() {
    auto dir = std::filesystem::path(g_get_user_runtime_dir()) / "farrowlune";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    static auto pixels = tray::icon_rgba();
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
    if (!pb) return util::err("Failed to load tray icon");
    GError* err = nullptr;
    auto file = dir / "farrowlune-tray.png";
    gboolean saved = gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr);
    g_object_unref(pb);
    if (!saved) {
        std::string e = err ? err->message : "unknown error";
        if (err) g_error_free(err);
        return util::err("Failed to write tray icon: " + e);
    }
    return dir;
}

// Whether a StatusNotifier host (a panel that draws tray icons) is on the
// session bus; AppIndicator exports the icon either way.
bool status_notifier_host_present() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    bool present = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return present;
}

}  // namespace

bool Shell::tray_icon_shown() {
    if (!m_have_bus) return false;
    auto slot = m_app.state().get<lib::TrayState>();
    if (!slot) return false;
    {
        std::lock_guard lk(slot->mu);
        auto icon = std::static_pointer_cast<tray::TrayIcon>(slot->icon);
        if (!icon || !icon->shown()) return false;
    }
    return status_notifier_host_present();
}

util::Status Shell::install_tray() {
    if (!m_have_bus) {
        logging::info("farrowlune::tray", "No session bus: the tray icon is not shown");
        if (auto slot = m_app.state().get<lib::TrayState>()) {
            std::lock_guard lk(slot->mu);
            slot->icon = std::static_pointer_cast<void>(std::make_shared<AbsentIcon>());
        }
        return util::ok();
    }
    TRY_ASSIGN(auto dir, write_icon());
    // The icon is named by its file: the library's icon-theme-path handling
    // reads past the end of GTK's search path list.
    auto file = (dir / "farrowlune-tray.png").string();
    AppIndicator* ind = app_indicator_new(tray::kTrayId, file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!ind) return util::err("Failed to create the tray icon");
    app_indicator_set_title(ind, tray::kTooltip);
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* toggle = nullptr;
    for (const auto& item : tray::tray_menu_items()) {
        GtkWidget* mi = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
        if (!item.id.empty()) {
            auto* d = new ItemData{this, &m_app, item.id};
            g_signal_connect_data(mi, "activate", G_CALLBACK(on_item), d,
                                  [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags(0));
        }
        if (item.id == "toggle") toggle = mi;
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(ind, GTK_MENU(menu));
    // A middle click (the closest an indicator has to a double click) toggles.
    if (toggle) app_indicator_set_secondary_activate_target(ind, toggle);
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
    logging::info("farrowlune::tray", "System tray created");

    auto icon = std::make_shared<IndicatorIcon>(ind);
    if (!tray::tray_icon_visible_setting()) icon->set_visible(false);
    if (auto slot = m_app.state().get<lib::TrayState>()) {
        std::lock_guard lk(slot->mu);
        slot->icon = std::static_pointer_cast<void>(icon);
    }
    return util::ok();
}

}  // namespace platform::gtk
