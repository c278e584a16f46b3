/*
 * Keeps a window's geometry in a small JSON file under the app data directory and puts it back
 * later. Saving reads physical pixels from the window, divides them by the scale factor, combines
 * the result with the state saved before and writes the file. Restoring checks the saved position
 * against the monitors before it moves the window. No state stays in memory between calls: the
 * earlier geometry is read back from disk at each save. A path, file or text that cannot be used
 * yields no state instead of an error to the caller.
 */
#include "window_state/window_state.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "logging/logging.h"
#include "paths/paths.h"
#include "util/json_util.h"

namespace window_state {
namespace {

constexpr std::string_view kTarget = "farrowlune::window_state";
using nlohmann::json;

// Used for the JSON text as well as the log lines, so it must stay a valid JSON literal; a stream
// would print a bool as 1 or 0 by default.
const char* flag(bool b) { return b ? "true" : "false"; }

std::string quoted(const std::filesystem::path& p) { return json(p.string()).dump(); }

// Reports a bad field by throwing, which parse turns into its error text. The limits of T are cast
// to int64_t below, so T must be a type whose whole range fits there, as int32_t and uint32_t do.
template <class T>
T read_int(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) throw std::runtime_error(std::string("missing field `") + key + "`");
    if (!it->is_number_integer()) throw std::runtime_error(std::string("invalid type for `") + key + "`, expected an integer");
    // The parser stores non-negative integers as unsigned and negative ones as signed, so each
    // kind is read in its own type. 3000000000 is refused here for "x" (int32_t, at most
    // 2147483647) but accepted for "width" (uint32_t).
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<T>::max()))
            throw std::runtime_error(std::string("invalid value for `") + key + "`: out of range");
        return static_cast<T>(v);
    }
    auto v = it->get<int64_t>();
    // A width of -1 ends here: it is below the uint32_t minimum of 0 and would otherwise wrap to a
    // huge size.
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) || v > static_cast<int64_t>(std::numeric_limits<T>::max()))
        throw std::runtime_error(std::string("invalid value for `") + key + "`: out of range");
    return static_cast<T>(v);
}

// The fallback covers only an absent key. A key that is present with another type, null included,
// still throws.
bool read_bool(const json& obj, const char* key, std::optional<bool> fallback) {
    auto it = obj.find(key);
    if (it == obj.end()) {
        if (fallback) return *fallback;
        throw std::runtime_error(std::string("missing field `") + key + "`");
    }
    if (!it->is_boolean()) throw std::runtime_error(std::string("invalid type for `") + key + "`, expected a boolean");
    return it->get<bool>();
}

// An empty label stands for the unlabeled file. A file that cannot be opened gives nullopt without
// a log line, as is normal before the first save; only text that fails to parse is logged as a
// warning.
std::optional<WindowState> load_from(const std::optional<std::filesystem::path>& path, std::string_view label) {
    if (!path) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    // An empty file sets the fail bit on ss, not the bad bit on in, so it goes on to parse, which
    // refuses the empty text.
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    auto parsed = parse(ss.str());
    if (!parsed.ok()) {
        std::vector<logging::Field> f{logging::str("error", parsed.error())};
        if (!label.empty()) f.push_back(logging::str("label", label));
        logging::warn(kTarget, "Failed to parse window state JSON", std::move(f));
        return std::nullopt;
    }
    if (label.empty()) logging::debug(kTarget, "Window state loaded from " + quoted(*path));
    else logging::debug(kTarget, "Window state loaded for '" + std::string(label) + "' from " + quoted(*path));
    return *parsed;
}

void save_to(const std::optional<std::filesystem::path>& path, std::string_view label, const WindowState& s) {
    if (!path) return;
    auto with_label = [&](std::vector<logging::Field> f) {
        if (!label.empty()) f.push_back(logging::str("label", label));
        return f;
    };
    std::string text = serialize(s);
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);  // a failure shows at the write
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    if (out) out << text;
    // Pushes the buffered text out now, so that a write error shows in the check below and not
    // unnoticed when the stream is destroyed.
    if (out) out.flush();
    if (!out) {
        logging::warn(kTarget, "Failed to save window state",
                      with_label({logging::str("error", std::strerror(errno))}));
        return;
    }
    if (label.empty()) logging::debug(kTarget, "Window state saved to " + quoted(*path));
    else logging::debug(kTarget, "Window state saved for '" + std::string(label) + "' to " + quoted(*path));
}

}  // namespace

// Halves go away from zero on both sides: 2.5 becomes 3 and -2.5 becomes -3. The value must be
// finite and fit in int64_t.
int64_t round_half_away(double v) { return static_cast<int64_t>(std::round(v)); }

// Written by hand in a fixed key order. The keys must match those parse reads; the values are only
// numbers and booleans, so nothing needs escaping.
std::string serialize(const WindowState& s) {
    std::ostringstream o;
    o << "{\n"
      << "  \"x\": " << s.x << ",\n"
      << "  \"y\": " << s.y << ",\n"
      << "  \"prev_x\": " << s.prev_x << ",\n"
      << "  \"prev_y\": " << s.prev_y << ",\n"
      << "  \"width\": " << s.width << ",\n"
      << "  \"height\": " << s.height << ",\n"
      << "  \"maximized\": " << flag(s.maximized) << ",\n"
      << "  \"fullscreen\": " << flag(s.fullscreen) << "\n"
      << "}";
    return o.str();
}

util::Result<WindowState> parse(std::string_view text) {
    auto parsed = util::parse_json_unique_keys(text);
    if (!parsed.ok()) return util::err(parsed.error());
    try {
        const json& obj = *parsed;
        // Without this test a text such as [] would be reported as a missing field "x", since find
        // on a non-object finds nothing.
        if (!obj.is_object()) return util::err("invalid type: expected struct WindowState");
        WindowState s;
        s.x = read_int<int32_t>(obj, "x");
        s.y = read_int<int32_t>(obj, "y");
        s.prev_x = read_int<int32_t>(obj, "prev_x");
        s.prev_y = read_int<int32_t>(obj, "prev_y");
        s.width = read_int<uint32_t>(obj, "width");
        s.height = read_int<uint32_t>(obj, "height");
        s.maximized = read_bool(obj, "maximized", std::nullopt);
        // The only optional field: a file without it still loads, as not fullscreen. Keys not read
        // here are ignored.
        s.fullscreen = read_bool(obj, "fullscreen", false);
        return s;
    } catch (const std::exception& e) {
        return util::err(e.what());
    }
}

// Without an app data directory there is no path, and loading and saving then do nothing.
std::optional<std::filesystem::path> state_path() {
    auto dir = paths::app_data_dir();
    if (!dir.ok()) return std::nullopt;
    return *dir / "window-state.json";
}

std::optional<std::filesystem::path> state_path_labeled(std::string_view label) {
    auto dir = paths::app_data_dir();
    if (!dir.ok()) return std::nullopt;
    return *dir / ("window-state-" + std::string(label) + ".json");
}

std::optional<WindowState> load_state() { return load_from(state_path(), ""); }
std::optional<WindowState> load_state_labeled(std::string_view label) {
    return load_from(state_path_labeled(label), label);
}
void save_state(const WindowState& s) { save_to(state_path(), "", s); }
void save_state_labeled(std::string_view label, const WindowState& s) {
    save_to(state_path_labeled(label), label, s);
}

// Position and size are required, and without either there is no capture. The scale and the three
// flags have fallbacks instead.
std::optional<CapturedGeometry> capture_logical_geometry(GeometryWindow& w) {
    auto pos = w.outer_position();
    if (!pos) return std::nullopt;
    auto size = w.inner_size();
    if (!size) return std::nullopt;
    double scale = w.scale_factor().value_or(1.0);
    // Written as a negation so that NaN, which fails every comparison, also becomes 1.0 along with
    // zero and negative scales.
    if (!(scale > 0)) scale = 1.0;
    CapturedGeometry g;
    g.maximized = w.is_maximized().value_or(false);
    g.fullscreen = w.is_fullscreen().value_or(false);
    g.minimized = w.is_minimized().value_or(false);
    // At a scale of 1.25 a physical 101 is 80.8 and is stored as 81.
    g.x = static_cast<int32_t>(round_half_away(pos->first / scale));
    g.y = static_cast<int32_t>(round_half_away(pos->second / scale));
    g.width = static_cast<uint32_t>(round_half_away(size->first / scale));
    g.height = static_cast<uint32_t>(round_half_away(size->second / scale));
    std::ostringstream m;
    m << "Physical (" << pos->first << ", " << pos->second << ") " << size->first << "x" << size->second
      << " → Logical (" << g.x << ", " << g.y << ") " << g.width << "x" << g.height;
    logging::debug(kTarget, m.str(), {logging::num("scale_factor", scale)});
    return g;
}

std::optional<WindowState> calculate_window_state(int32_t x, int32_t y, uint32_t width, uint32_t height,
                                                  bool maximized, bool fullscreen, bool minimized,
                                                  const std::optional<WindowState>& previous) {
    std::ostringstream m;
    m << "Capturing window state (logical): pos=(" << x << ", " << y << "), size=" << width << "x" << height
      << ", maximized=" << flag(maximized) << ", fullscreen=" << flag(fullscreen) << ", minimized=" << flag(minimized);
    logging::debug(kTarget, m.str());
    // Returning nothing makes save_window_geometry leave the file alone, so the last geometry
    // before minimizing survives.
    if (minimized) {
        logging::debug(kTarget, "Window is minimized, skipping state capture");
        return std::nullopt;
    }
    WindowState s;
    // The measured geometry of a maximized or fullscreen window is not the one to return to, so
    // the earlier one is kept. With 800x600 saved and the window now maximized at 1920x1080, the
    // file still says 800x600. Without an earlier state the measured values are all there is.
    if ((maximized || fullscreen) && previous) {
        s = *previous;
    } else {
        s.x = s.prev_x = x;
        s.y = s.prev_y = y;
        s.width = width;
        s.height = height;
    }
    // Set after both branches, because a copied earlier state carries its old flags.
    s.maximized = maximized;
    s.fullscreen = fullscreen;
    return s;
}

bool is_position_visible(GeometryWindow& w, int32_t x, int32_t y, uint32_t width, uint32_t height) {
    auto monitors = w.monitors();
    // With no monitor list there is nothing to test against, so the saved position is accepted.
    if (!monitors || monitors->empty()) return true;
    // The sums need 64 bits: in 32 bits, x = -100 plus an unsigned width of 50 would wrap to
    // 4294967246 instead of giving -50.
    const int64_t xs[2] = {x, int64_t(x) + width};
    const int64_t ys[2] = {y, int64_t(y) + height};
    for (const auto& m : *monitors) {
        // Monitor bounds are physical and the saved position is logical, so each monitor is
        // divided by its own scale: 3840 wide at scale 2 spans 0 to 1920.
        double s = m.scale > 0 ? m.scale : 1.0;
        int64_t left = round_half_away(m.x / s);
        int64_t top = round_half_away(m.y / s);
        int64_t right = round_half_away((double(m.x) + m.width) / s);
        int64_t bottom = round_half_away((double(m.y) + m.height) / s);
        // One corner inside one monitor is enough. Right and bottom bounds are exclusive: on a
        // monitor spanning 0 to 1920, a corner at 1919 counts and one at 1920 does not.
        for (auto a : xs)
            for (auto b : ys)
                if (left <= a && a < right && top <= b && b < bottom) return true;
    }
    return false;
}

void restore_state(GeometryWindow& w, const WindowState& s) {
    bool place = w.can_position();
    // Applies the normal geometry before the window is maximized or made fullscreen. If the
    // position is off-screen, neither position nor size is touched; where windows cannot be
    // positioned, only the size is set.
    auto place_prev = [&] {
        if (place && is_position_visible(w, s.prev_x, s.prev_y, s.width, s.height)) {
            w.set_outer_position(s.prev_x, s.prev_y);
            w.set_inner_size(s.width, s.height);
        } else if (!place) {
            w.set_inner_size(s.width, s.height);
        }
    };
    // Tested first, so a state with both flags set is restored as fullscreen.
    if (s.fullscreen) {
        place_prev();
        w.set_fullscreen();
        logging::debug(kTarget, "Window restored to fullscreen state");
    } else if (s.maximized) {
        place_prev();
        w.maximize();
        logging::debug(kTarget, "Window restored to maximized state");
    } else if (!place) {
        w.set_inner_size(s.width, s.height);
    } else if (is_position_visible(w, s.x, s.y, s.width, s.height)) {
        w.set_outer_position(s.x, s.y);
        w.set_inner_size(s.width, s.height);
        std::ostringstream m;
        m << "Window restored to logical position (" << s.x << ", " << s.y << ") size " << s.width << "x" << s.height;
        logging::debug(kTarget, m.str());
    } else {
        std::ostringstream m;
        m << "Saved position (" << s.x << ", " << s.y << ") is off-screen, centering window";
        logging::debug(kTarget, m.str());
        w.center();
    }
}

void save_window_geometry(GeometryWindow& w, std::string_view label) {
    auto g = capture_logical_geometry(w);
    if (!g) return;
    // The label "main" maps to the unlabeled file. Loading and saving must make the same choice,
    // or the earlier geometry would come from another window's file.
    bool main = label == "main";
    auto previous = main ? load_state() : load_state_labeled(label);
    auto next = calculate_window_state(g->x, g->y, g->width, g->height, g->maximized, g->fullscreen, g->minimized,
                                       previous);
    if (!next) return;
    if (main) save_state(*next);
    else save_state_labeled(label, *next);
}

}  // namespace window_state
