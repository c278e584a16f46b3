#pragma once
// Saved window geometry: capture in logical units, the per-window files in the
// data folder, the on-screen test and restore. The window itself is reached
// through GeometryWindow, which the desktop shell implements; tests use fakes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace window_state {

struct WindowState {
    int32_t x = 0;
    int32_t y = 0;
    int32_t prev_x = 0;
    int32_t prev_y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool maximized = false;
    bool fullscreen = false;
    bool operator==(const WindowState&) const = default;
};

struct CapturedGeometry {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool maximized = false;
    bool fullscreen = false;
    bool minimized = false;
};

// A monitor in physical pixels with its scale factor.
struct Monitor {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    double scale = 1.0;
};

// What the geometry logic asks of a window. Positions and sizes read are
// physical; those set are logical.
class GeometryWindow {
public:
    virtual ~GeometryWindow() = default;
    virtual std::optional<std::pair<int32_t, int32_t>> outer_position() = 0;
    virtual std::optional<std::pair<uint32_t, uint32_t>> inner_size() = 0;
    virtual std::optional<double> scale_factor() = 0;
    virtual std::optional<bool> is_maximized() = 0;
    virtual std::optional<bool> is_fullscreen() = 0;
    virtual std::optional<bool> is_minimized() = 0;
    // Nothing when the list cannot be read.
    virtual std::optional<std::vector<Monitor>> monitors() = 0;
    virtual void set_outer_position(int32_t x, int32_t y) = 0;
    virtual void set_inner_size(uint32_t width, uint32_t height) = 0;
    virtual void maximize() = 0;
    virtual void set_fullscreen() = 0;
    virtual void center() = 0;
    // False where the window system does not let clients place windows
    // (Wayland): only size and flags are restored there.
    virtual bool can_position() { return true; }
};

// Halves away from zero.
int64_t round_half_away(double v);

// The file text: the eight keys in order, two-space indentation, no
// trailing newline.
std::string serialize(const WindowState& s);
// Requires the first seven keys (fullscreen defaults to false), refuses a key
// given twice, ignores further keys.
util::Result<WindowState> parse(std::string_view text);

std::optional<std::filesystem::path> state_path();
std::optional<std::filesystem::path> state_path_labeled(std::string_view label);

std::optional<WindowState> load_state();
std::optional<WindowState> load_state_labeled(std::string_view label);
void save_state(const WindowState& s);
void save_state_labeled(std::string_view label, const WindowState& s);

std::optional<CapturedGeometry> capture_logical_geometry(GeometryWindow& w);
std::optional<WindowState> calculate_window_state(int32_t x, int32_t y, uint32_t width, uint32_t height,
                                                  bool maximized, bool fullscreen, bool minimized,
                                                  const std::optional<WindowState>& previous);
bool is_position_visible(GeometryWindow& w, int32_t x, int32_t y, uint32_t width, uint32_t height);
void restore_state(GeometryWindow& w, const WindowState& s);

// The saving sequence: capture, load the window's file, derive, write.
// "main" uses window-state.json, every other label its own file.
void save_window_geometry(GeometryWindow& w, std::string_view label);

}  // namespace window_state
