#pragma once
// GeometryWindow over a GtkWindow. GTK reports logical (application) pixels;
// physical values are logical x scale. The last values seen while the window
// was mapped are kept, so a hidden main window still saves where it was.

#include <optional>
#include <utility>

#include <gtk/gtk.h>

#include "window_state/window_state.h"

namespace platform::gtk {

class GtkGeometry final : public window_state::GeometryWindow {
public:
    explicit GtkGeometry(GtkWindow* w);
    // Called from configure and window-state events.
    void refresh();
    void on_state(GdkWindowState state);

    std::optional<std::pair<int32_t, int32_t>> outer_position() override;
    std::optional<std::pair<uint32_t, uint32_t>> inner_size() override;
    std::optional<double> scale_factor() override;
    std::optional<bool> is_maximized() override;
    std::optional<bool> is_fullscreen() override;
    std::optional<bool> is_minimized() override;
    std::optional<std::vector<window_state::Monitor>> monitors() override;
    void set_outer_position(int32_t x, int32_t y) override;
    void set_inner_size(uint32_t width, uint32_t height) override;
    void maximize() override;
    void set_fullscreen() override;
    void center() override;
    bool can_position() override;

private:
    int scale();
    GtkWindow* m_win;
    std::optional<std::pair<int, int>> m_pos;
    std::optional<std::pair<int, int>> m_size;
    bool m_maximized = false;
    bool m_fullscreen = false;
    bool m_iconified = false;
};

// The time of the user's last input the application saw (a click, a key),
// for stamping a window brought forward on that input; "now" off X11.
guint32 last_user_time(GtkWindow* w);

}  // namespace platform::gtk
