/*
 * Tests set the public fields to choose what the window code reads, run that code, and compare the
 * recorded strings with what they expect. FakeHost keeps one Win for each label and hands out the
 * FakeGeometry inside it, while ScopedHost makes a host the current one for a test's duration. The
 * geometry setters only record, so a position or size read back is still the one the test chose.
 */
#pragma once
// Fakes of the window layer for headless tests: a geometry window that
// records what is applied, a window host that records every request, and a
// capture of log lines.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "support/log_capture.h"
#include "window_state/windows.h"

namespace testing_support {

class FakeGeometry : public window_state::GeometryWindow {
public:
    // The optional fields can be set to nullopt to act out a window that cannot answer the query.
    std::optional<std::pair<int32_t, int32_t>> pos{{0, 0}};
    std::optional<std::pair<uint32_t, uint32_t>> size{{800, 600}};
    std::optional<double> scale{1.0};
    bool maximized = false, fullscreen = false, minimized = false;
    std::optional<std::vector<window_state::Monitor>> monitor_list{std::vector<window_state::Monitor>{}};
    bool positionable = true;
    // Requests in call order, for example "move 10,20" or "size 800x600".
    std::vector<std::string> ops;

    std::optional<std::pair<int32_t, int32_t>> outer_position() override { return pos; }
    std::optional<std::pair<uint32_t, uint32_t>> inner_size() override { return size; }
    std::optional<double> scale_factor() override { return scale; }
    std::optional<bool> is_maximized() override { return maximized; }
    std::optional<bool> is_fullscreen() override { return fullscreen; }
    std::optional<bool> is_minimized() override { return minimized; }
    std::optional<std::vector<window_state::Monitor>> monitors() override { return monitor_list; }
    void set_outer_position(int32_t x, int32_t y) override { ops.push_back("move " + std::to_string(x) + "," + std::to_string(y)); }
    void set_inner_size(uint32_t w, uint32_t h) override { ops.push_back("size " + std::to_string(w) + "x" + std::to_string(h)); }
    void maximize() override { ops.push_back("maximize"); }
    void set_fullscreen() override { ops.push_back("fullscreen"); }
    void center() override { ops.push_back("center"); }
    bool can_position() override { return positionable; }
};

class FakeHost : public window_state::WindowHost {
public:
    struct Win {
        bool visible = true;
        // Separate from geometry.minimized: is_minimized() on the host reads this one, and a test
        // that needs both must set both.
        bool minimized = false;
        std::string route;
        double width = 0, height = 0;
        FakeGeometry geometry;
    };
    // std::less<> lets find() and count() take a string_view without building a string.
    std::map<std::string, Win, std::less<>> windows;
    std::vector<std::string> calls;
    // When set, is_visible() fails with this text for any label, before the label is looked up.
    std::optional<std::string> visibility_error;
    std::vector<std::pair<std::string, std::string>> scripts;

    void add(const std::string& label, bool visible = true, bool minimized = false) {
        // operator[] creates the window on first use, so add() also serves to change an existing
        // one.
        windows[label].visible = visible;
        windows[label].minimized = minimized;
    }
    bool exists(std::string_view label) override { return windows.count(label) > 0; }
    util::Result<bool> is_visible(std::string_view label) override {
        if (visibility_error) return util::err(*visibility_error);
        return windows.find(label)->second.visible;
    }
    util::Result<bool> is_minimized(std::string_view label) override { return windows.find(label)->second.minimized; }
    // The request is recorded even for an unknown label; only the visibility change needs the
    // window to exist.
    void show(std::string_view l) override { note("show", l); if (exists(l)) windows.find(l)->second.visible = true; }
    void hide(std::string_view l) override { note("hide", l); if (exists(l)) windows.find(l)->second.visible = false; }
    void focus(std::string_view l) override { note("focus", l); }
    // The minimized flag keeps its value, so a test sees the request in calls and not in
    // is_minimized().
    void unminimize(std::string_view l) override { note("unminimize", l); }
    // The label must be present, because erase() needs a valid iterator.
    void destroy(std::string_view l) override { note("destroy", l); windows.erase(windows.find(l)); }
    void set_min_size(std::string_view l, window_state::Size s) override {
        // Fractions are cut off, so 320.9 is recorded as 320.
        note("min " + std::to_string(int(s.first)) + "x" + std::to_string(int(s.second)), l);
    }
    void set_max_size(std::string_view l, window_state::Size) override { note("max", l); }
    util::Status create(const window_state::WindowSpec& spec) override {
        // The label comes last, as in "create /main 800x600 main".
        note("create " + spec.route + " " + std::to_string(int(spec.width)) + "x" + std::to_string(int(spec.height)), spec.label);
        auto& w = windows[spec.label];
        w.route = spec.route;
        w.width = spec.width;
        w.height = spec.height;
        return util::ok();
    }
    window_state::GeometryWindow* geometry(std::string_view l) override {
        // Map nodes do not move, so the pointer holds until this window is destroyed, even if
        // others are added.
        return exists(l) ? &windows.find(l)->second.geometry : nullptr;
    }
    void evaluate_script(std::string_view l, const std::string& script) override {
        note("script", l);
        scripts.emplace_back(std::string(l), script);
    }

private:
    void note(const std::string& what, std::string_view label) { calls.push_back(what + " " + std::string(label)); }
};

// Installs a host for the scope.
struct ScopedHost {
    explicit ScopedHost(window_state::WindowHost* h) { window_state::set_window_host(h); }
    // The host is borrowed, not owned, and leaving the scope clears the slot instead of restoring
    // an earlier host.
    ~ScopedHost() { window_state::set_window_host(nullptr); }
};

}  // namespace testing_support
