/*
 * Reads and changes a GTK window's place, size and state for the code that saves and restores
 * geometry. Window events feed a small cache: on_state stores the state flags, and refresh stores
 * position and size unless the window is hidden or minimised. The position and size getters
 * refresh first and then answer from the cache, so they still have a value after the window is
 * hidden.
 */
#include "platform/gtk/geometry.h"

#include <cstring>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace platform::gtk {

GtkGeometry::GtkGeometry(GtkWindow* w) : m_win(w) {}

int GtkGeometry::scale() {
    int s = gtk_widget_get_scale_factor(GTK_WIDGET(m_win));
    return s > 0 ? s : 1;
}

bool GtkGeometry::can_position() {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(m_win));
    // The type name is compared as text, which needs no Wayland header. Wayland does not let a
    // client place its own top-level window; a missing display counts as able to position.
    return !(d && std::strcmp(G_OBJECT_TYPE_NAME(d), "GdkWaylandDisplay") == 0);
}

void GtkGeometry::refresh() {
    // Relies on on_state having set m_iconified. Without this check, values read from a hidden or
    // minimised window could replace the last good ones.
    if (!gtk_widget_get_visible(GTK_WIDGET(m_win)) || m_iconified) return;
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(m_win, &x, &y);
    gtk_window_get_size(m_win, &w, &h);
    m_pos = {x, y};
    m_size = {w, h};
}

void GtkGeometry::on_state(GdkWindowState state) {
    m_maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
    m_fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
    m_iconified = state & GDK_WINDOW_STATE_ICONIFIED;
}

std::optional<std::pair<int32_t, int32_t>> GtkGeometry::outer_position() {
    refresh();
    // Empty until the window has been seen visible once or a position was set.
    if (!m_pos) return std::nullopt;
    // With scale 2, a logical position of (100, 50) is returned as (200, 100).
    return std::pair<int32_t, int32_t>{m_pos->first * scale(), m_pos->second * scale()};
}

std::optional<std::pair<uint32_t, uint32_t>> GtkGeometry::inner_size() {
    refresh();
    if (!m_size) return std::nullopt;
    return std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(m_size->first * scale()),
                                         static_cast<uint32_t>(m_size->second * scale())};
}

std::optional<double> GtkGeometry::scale_factor() { return static_cast<double>(scale()); }
std::optional<bool> GtkGeometry::is_maximized() { return m_maximized; }
std::optional<bool> GtkGeometry::is_fullscreen() { return m_fullscreen; }
std::optional<bool> GtkGeometry::is_minimized() { return m_iconified; }

std::optional<std::vector<window_state::Monitor>> GtkGeometry::monitors() {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(m_win));
    if (!d) return std::nullopt;
    std::vector<window_state::Monitor> out;
    int n = gdk_display_get_n_monitors(d);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(d, i);
        if (!m) continue;
        GdkRectangle r;
        gdk_monitor_get_geometry(m, &r);
        int s = gdk_monitor_get_scale_factor(m);
        if (s <= 0) s = 1;
        // Each monitor uses its own scale: 1920x1080 logical at scale 2 is listed as 3840x2160.
        out.push_back({r.x * s, r.y * s, static_cast<uint32_t>(r.width * s), static_cast<uint32_t>(r.height * s),
                       static_cast<double>(s)});
    }
    return out;
}

void GtkGeometry::set_outer_position(int32_t x, int32_t y) {
    gtk_window_move(m_win, x, y);
    m_pos = {x, y};
}

void GtkGeometry::set_inner_size(uint32_t width, uint32_t height) {
    gtk_window_resize(m_win, static_cast<int>(width), static_cast<int>(height));
    m_size = {static_cast<int>(width), static_cast<int>(height)};
}

void GtkGeometry::maximize() { gtk_window_maximize(m_win); }
void GtkGeometry::set_fullscreen() { gtk_window_fullscreen(m_win); }

void GtkGeometry::center() {
    // Before the window is realized there is no GdkWindow to find a monitor by, so GTK is asked to
    // centre it when it is first placed.
    if (!gtk_widget_get_realized(GTK_WIDGET(m_win))) {
        gtk_window_set_position(m_win, GTK_WIN_POS_CENTER);
        return;
    }
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(m_win));
    GdkMonitor* m = gdk_display_get_monitor_at_window(d, gtk_widget_get_window(GTK_WIDGET(m_win)));
    if (!m) m = gdk_display_get_primary_monitor(d);
    if (!m) return;
    GdkRectangle r;
    gdk_monitor_get_workarea(m, &r);
    int w = 0, h = 0;
    gtk_window_get_size(m_win, &w, &h);
    // All values here are logical, so no scale is applied. In a work area at y 30 and 1050 high, a
    // window 840 high lands at 30 + (1050 - 840) / 2 = 135.
    gtk_window_move(m_win, r.x + (r.width - w) / 2, r.y + (r.height - h) / 2);
}

guint32 last_user_time(GtkWindow* w) {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    // Checked at run time as well, because a build with X11 support can also run on Wayland.
    if (GDK_IS_X11_DISPLAY(display)) return gdk_x11_display_get_user_time(display);
#endif
    (void)w;
    return GDK_CURRENT_TIME;
}

}  // namespace platform::gtk
