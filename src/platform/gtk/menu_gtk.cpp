// The application menu as GMenu + GAction on the GtkApplication.

#include <string>

#include "lib/managed.h"
#include "menu/menu.h"
#include "platform/gtk/shell.h"

namespace platform::gtk {
namespace {

// Builds names GAction accepts, which allow letters, digits, "-" and "." but no underscore: the
// standard entry "select_all" becomes "std-select-all". The prefix keeps an own entry apart from a
// standard one with the same id. Two ids of one kind that differ only in "_" and "-" would share a
// name, and so an action.
std::string action_name(const menu::MenuEntry& e) {
    std::string n = (e.kind == menu::EntryKind::Own ? "own-" : "std-") + e.id;
    for (auto& c : n)
        if (c == '_') c = '-';
    return n;
}

// What an action needs when it fires. The entry is a copy, because the menu model it comes from is
// local to install_menu.
struct ActionData {
    Shell* shell;
    lib::App* app;
    menu::MenuEntry entry;
};

WebKitWebView* view_of(GtkWindow* w) {
    if (!w) return nullptr;
    // The window holds a box with the menu bar and the view.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    if (!child || !GTK_IS_CONTAINER(child)) return nullptr;
    WebKitWebView* found = nullptr;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* l = kids; l; l = l->next)
        if (WEBKIT_IS_WEB_VIEW(l->data)) found = WEBKIT_WEB_VIEW(l->data);
    // Frees the list only; the widgets still belong to the container.
    g_list_free(kids);
    return found;
}

void run_standard(ActionData* d, GtkWindow* active) {
    const auto& id = d->entry.id;
    auto edit = [&](const char* command) {
        // With no active window or no view in it, the command is dropped.
        if (auto* v = view_of(active)) webkit_web_view_execute_editing_command(v, command);
    };
    if (id == "about") {
        gtk_show_about_dialog(active, "program-name", "Farrowlune", "version", FARROWLUNE_VERSION, "logo-icon-name",
                              "farrowlune", nullptr);
    } else if (id == "hide") {
        d->shell->hide_application();
    } else if (id == "quit") {
        // The exit is queued on the main loop, so this handler returns before the windows are
        // destroyed.
        d->shell->request_exit(0);
    } else if (id == "close_window") {
        // Goes through the window's delete-event like the title bar button, so
        // ShellCallbacks::on_delete decides whether the main window hides or the application
        // quits.
        if (active) gtk_window_close(active);
    } else if (id == "undo") {
        edit(WEBKIT_EDITING_COMMAND_UNDO);
    } else if (id == "redo") {
        edit(WEBKIT_EDITING_COMMAND_REDO);
    } else if (id == "cut") {
        edit(WEBKIT_EDITING_COMMAND_CUT);
    } else if (id == "copy") {
        edit(WEBKIT_EDITING_COMMAND_COPY);
    } else if (id == "paste") {
        edit(WEBKIT_EDITING_COMMAND_PASTE);
    } else if (id == "select_all") {
        edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    } else if (id == "minimize") {
        if (active) gtk_window_iconify(active);
    } else if (id == "maximize") {
        if (active) {
            if (gtk_window_is_maximized(active)) gtk_window_unmaximize(active);
            else gtk_window_maximize(active);
        }
    } else if (id == "fullscreen") {
        if (active) {
            GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(active));
            // The state is read from the GdkWindow. A window that has none yet counts as not
            // fullscreen.
            if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN)) gtk_window_unfullscreen(active);
            else gtk_window_fullscreen(active);
        }
    }
}

void on_activate(GSimpleAction*, GVariant*, gpointer data) {
    auto* d = static_cast<ActionData*>(data);
    GtkWindow* active = gtk_application_get_active_window(GTK_APPLICATION(g_application_get_default()));
    if (d->entry.kind == menu::EntryKind::Own) {
        // label_of falls back to "main" when no window is active or the active one is not the
        // shell's.
        menu::handle_menu_event(*d->app, d->entry.id, d->shell->label_of(active));
        return;
    }
    run_standard(d, active);
}

}  // namespace

// Turns the menu model into a GMenu tree, with one application action per distinct entry name,
// then puts a bar into the windows that already exist.
util::Status Shell::install_menu() {
    auto model = menu::create_menu();
    GMenu* bar = g_menu_new();
    for (const auto& m : model) {
        GMenu* sub = g_menu_new();
        GMenu* section = g_menu_new();
        // Closes the current section and starts a new one. Empty sections are not added, so A,
        // separator, separator, B gives just [A] and [B], and a separator at either end adds
        // nothing.
        auto flush = [&] {
            if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(sub, nullptr, G_MENU_MODEL(section));
            g_object_unref(section);
            section = g_menu_new();
        };
        for (const auto& e : m.entries) {
            if (e.kind == menu::EntryKind::Separator) {
                flush();
                continue;
            }
            auto name = action_name(e);
            // An entry that appears in two menus shares the first one's action and data. Adding it
            // again would replace the action already in the map.
            if (!g_action_map_lookup_action(G_ACTION_MAP(m_gtk), name.c_str())) {
                GSimpleAction* a = g_simple_action_new(name.c_str(), nullptr);
                auto* d = new ActionData{this, &m_app, e};  // lives as long as the action
                g_signal_connect_data(a, "activate", G_CALLBACK(on_activate), d,
                                      [](gpointer p, GClosure*) { delete static_cast<ActionData*>(p); },
                                      GConnectFlags(0));
                g_action_map_add_action(G_ACTION_MAP(m_gtk), G_ACTION(a));
                // The action map holds its own reference, and the action in turn keeps its
                // ActionData until the signal closure is freed.
                g_object_unref(a);
            }
            auto detailed = "app." + name;
            g_menu_append(section, e.text.c_str(), detailed.c_str());
            if (!e.accelerator.empty()) {
                const gchar* accels[] = {e.accelerator.c_str(), nullptr};
                // This replaces the action's whole accelerator list, so for a repeated entry the
                // last non-empty accelerator counts.
                gtk_application_set_accels_for_action(m_gtk, detailed.c_str(), accels);
            }
        }
        flush();
        // flush always leaves a fresh section behind; this drops the last, unused one.
        g_object_unref(section);
        g_menu_append_submenu(bar, m.title.c_str(), G_MENU_MODEL(sub));
        g_object_unref(sub);
    }
    gtk_application_set_menubar(m_gtk, G_MENU_MODEL(bar));
    // The shell keeps its own reference, since attach_menubar also builds bars from it for windows
    // made later. The destructor releases it.
    m_menubar = G_MENU_MODEL(g_object_ref(bar));
    g_object_unref(bar);
    // The main window is built before set-up runs this step, when there was no model to attach
    // yet. attach_menubar skips windows that already have a bar.
    for (auto& [label, w] : m_windows) attach_menubar(w.get());
    return util::ok();
}

}  // namespace platform::gtk
