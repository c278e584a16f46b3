#pragma once
// The application's windows by label and the routine that opens or brings
// forward a secondary window. The desktop shell registers a WindowHost; every
// host call happens on the main thread. Without a host (headless runs) the
// window commands do nothing and reply null.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/app.h"
#include "util/result.h"
#include "window_state/window_state.h"

namespace window_state {

using Size = std::pair<double, double>;

struct WindowSpec {
    std::string label;
    std::string title;
    std::string route;  // application-relative, e.g. "/settings?tab=x"
    double width = 0;
    double height = 0;
    std::optional<Size> min_size;
    std::optional<Size> max_size;
};

class WindowHost {
public:
    virtual ~WindowHost() = default;
    virtual bool exists(std::string_view label) = 0;
    virtual util::Result<bool> is_visible(std::string_view label) = 0;
    virtual util::Result<bool> is_minimized(std::string_view label) = 0;
    virtual void show(std::string_view label) = 0;
    virtual void hide(std::string_view label) = 0;
    virtual void focus(std::string_view label) = 0;
    virtual void unminimize(std::string_view label) = 0;
    virtual void destroy(std::string_view label) = 0;
    virtual void set_min_size(std::string_view label, Size s) = 0;
    virtual void set_max_size(std::string_view label, Size s) = 0;
    // Builds a window; the close request of a secondary window saves its
    // geometry (save_window_geometry) and lets it close.
    virtual util::Status create(const WindowSpec& spec) = 0;
    virtual GeometryWindow* geometry(std::string_view label) = 0;
    virtual void evaluate_script(std::string_view label, const std::string& script) = 0;
};

void set_window_host(WindowHost* host);
WindowHost* window_host();

// Main thread only.
void create_or_focus_window(const WindowSpec& spec);

// "/settings" or "/settings?tab=..&expand=.." with each value percent-encoded.
std::string settings_route(const std::optional<std::string>& tab, const std::optional<std::string>& expand);
// Replaces the history entry with the route and dispatches
// "farrowlune-settings-navigation"; every value is a JSON literal.
std::string settings_navigation_script(const std::string& route, const std::optional<std::string>& tab,
                                       const std::optional<std::string>& expand);

// The three window commands' work (main thread).
void open_settings_window(const std::optional<std::string>& tab, const std::optional<std::string>& expand);
void open_log_viewer_window();
void open_statistics_window();

}  // namespace window_state
