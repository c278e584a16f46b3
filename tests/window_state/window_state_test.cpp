/*
 * Follows a window's place and size between a live window, a stored record and the record's JSON
 * file. FakeGeometry plays the window: a test sets its position, size, scale, monitors and flags,
 * then reads the operations of a restore from its ops list. Tests that touch files create a
 * ScopedHome first and look for the files under its data directory. The last test joins the parts
 * by saving a fake window over an earlier record and loading the result.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/window_fakes.h"
#include "support/test_env.h"
#include "window_state/window_state.h"

using namespace window_state;
using testing_support::FakeGeometry;

namespace {

// Binary mode keeps the bytes as they are for the exact comparison with serialised text. A file
// that cannot be opened reads as empty text.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates the parent directories, so a file can be planted before anything was saved. The
// temporary stream closes at the end of its statement, which puts the text on disk before a load.
void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

TEST(WindowStateFile, SerialisesTheEightKeysInOrderWithoutTrailingNewline) {
    // The six numbers all differ, so two swapped keys would show up in the text, and the negative
    // ones check that signs survive.
    WindowState s{-12, 34, -56, 78, 1280, 840, true, false};
    EXPECT_EQ(serialize(s),
              "{\n  \"x\": -12,\n  \"y\": 34,\n  \"prev_x\": -56,\n  \"prev_y\": 78,\n  \"width\": 1280,\n"
              "  \"height\": 840,\n  \"maximized\": true,\n  \"fullscreen\": false\n}");
    auto back = parse(serialize(s));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
}

TEST(WindowStateFile, ParsesOnlyCompleteRecords) {
    // The closing brace is left off so that a row can add its own tail: "}" alone leaves out
    // fullscreen, and a tail with "x":9 gives that key twice.
    const std::string full = R"({"x":1,"y":2,"prev_x":3,"prev_y":4,"width":5,"height":6,"maximized":false)";
    struct Case {
        std::string text;
        bool ok;
        bool fullscreen;
    } cases[] = {
        {full + R"(,"fullscreen":true})", true, true},
        {full + "}", true, false},                                  // fullscreen may be absent
        {full + R"(,"fullscreen":false,"extra":[1,2]})", true, false},  // extra keys ignored
        {R"({"x":1,"y":2,"prev_x":3,"prev_y":4,"height":6,"maximized":false})", false, false},  // no width
        {full + R"(,"x":9})", false, false},                        // key given twice
        {R"({"x":1,"y":2,"prev_x":3,"prev_y":4,"width":-5,"height":6,"maximized":false})", false, false},
        {R"({"x":1.5,"y":2,"prev_x":3,"prev_y":4,"width":5,"height":6,"maximized":false})", false, false},
        {R"({"x":4294967296,"y":2,"prev_x":3,"prev_y":4,"width":5,"height":6,"maximized":false})", false, false},
        {full + R"(,"fullscreen":1})", false, false},
        {"not json", false, false},
        {"[1,2,3]", false, false},
    };
    // Numbers must fit their field: a width of -5 and an x of 1.5 are refused, as is 4294967296,
    // which is 2^32 and would turn into 0 if cut to 32 bits.
    for (const auto& c : cases) {
        auto r = parse(c.text);
        EXPECT_EQ(r.ok(), c.ok) << c.text;
        // A wrong verdict is already reported above; the record is read only where there is one
        // and one was expected.
        if (r.ok() && c.ok) {
            EXPECT_EQ(r->width, 5u);
            EXPECT_EQ(r->fullscreen, c.fullscreen) << c.text;
        }
    }
}

TEST(WindowStateFile, SavesAndLoadsPerLabelAndWarnsOnBrokenFiles) {
    testing_support::ScopedHome home;
    EXPECT_FALSE(load_state().has_value());
    WindowState main_state{10, 20, 10, 20, 1000, 700, false, false};
    WindowState logs_state{5, 6, 5, 6, 800, 600, false, true};
    // The plain functions use window-state.json, and a label becomes a suffix of that name. The
    // two records differ in all but one flag, so a mix-up of files would show.
    save_state(main_state);
    save_state_labeled("logs", logs_state);
    EXPECT_EQ(read_file(home.data_dir() / "window-state.json"), serialize(main_state));
    EXPECT_EQ(read_file(home.data_dir() / "window-state-logs.json"), serialize(logs_state));
    EXPECT_EQ(load_state(), main_state);
    EXPECT_EQ(load_state_labeled("logs"), logs_state);

    // This is valid JSON but an incomplete record. The capture starts before the load, so the
    // warning and its label land in it.
    write_file(home.data_dir() / "window-state-settings.json", R"({"x": 1})");
    testing_support::LogCapture logs;
    EXPECT_FALSE(load_state_labeled("settings").has_value());
    EXPECT_TRUE(logs.contains("Failed to parse window state JSON"));
    EXPECT_TRUE(logs.contains("label=\"settings\""));
}

TEST(WindowGeometry, CapturesLogicalUnitsRoundingHalvesAwayFromZero) {
    FakeGeometry w;
    // Halves come from the scale of 2: 201 / 2 = 100.5 gives 101, -3 / 2 = -1.5 gives -2, 2561 / 2
    // = 1280.5 gives 1281 and 1441 / 2 = 720.5 gives 721.
    w.pos = {{201, -3}};
    w.size = {{2561, 1441}};
    w.scale = 2.0;
    w.maximized = true;
    auto g = capture_logical_geometry(w);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->x, 101);
    EXPECT_EQ(g->y, -2);
    EXPECT_EQ(g->width, 1281u);
    EXPECT_EQ(g->height, 721u);
    EXPECT_TRUE(g->maximized);

    w.scale = std::nullopt;  // unknown scale counts as 1
    EXPECT_EQ(capture_logical_geometry(w)->width, 2561u);
    // Unlike the scale, the position has no fallback, so without it there is no geometry at all.
    w.pos = std::nullopt;
    EXPECT_FALSE(capture_logical_geometry(w).has_value());
}

TEST(WindowGeometry, DerivesTheRecordToStore) {
    WindowState previous{1, 2, 3, 4, 500, 400, false, false};
    EXPECT_FALSE(calculate_window_state(9, 9, 9, 9, false, false, true, previous).has_value());  // minimized

    // 1920x1080 is the size while maximized. Storing it would lose the place to return to, so the
    // six numbers of the previous record stay and just the flag changes.
    auto maximized = calculate_window_state(0, 0, 1920, 1080, true, false, false, previous);
    EXPECT_EQ(*maximized, (WindowState{1, 2, 3, 4, 500, 400, true, false}));

    // With no previous record to keep, the live numbers are stored.
    auto first_maximized = calculate_window_state(0, 0, 1920, 1080, true, false, false, std::nullopt);
    EXPECT_EQ(*first_maximized, (WindowState{0, 0, 0, 0, 1920, 1080, true, false}));

    // A normal window writes its position to both pairs, x,y and prev_x,prev_y, so a later
    // maximized save has a place to carry on.
    auto normal = calculate_window_state(30, 40, 800, 600, false, false, false, previous);
    EXPECT_EQ(*normal, (WindowState{30, 40, 30, 40, 800, 600, false, false}));
}

TEST(WindowGeometry, VisibilityUsesLogicalMonitorBoundsWithOpenRightAndBottom) {
    FakeGeometry w;
    // Physical (2880, 0) 2560x1440 at scale 2: logical 1440..2720 x 0..720.
    w.monitor_list = std::vector<Monitor>{{2880, 0, 2560, 1440, 2.0}};
    // One corner on the monitor is enough: in the fourth row 1340 + 100 = 1440 meets the included
    // left bound, while y = 100 lies within 0..720.
    struct Case {
        int32_t x, y;
        uint32_t width, height;
        bool visible;
    } cases[] = {
        {1440, 0, 10, 10, true},     // left/top bound included
        {2720, 0, 10, 10, false},    // right bound excluded
        {1500, 720, 10, 10, false},  // bottom bound excluded
        {1340, 100, 100, 50, true},  // only the top-right corner lies on it
        {0, 0, 100, 100, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_position_visible(w, c.x, c.y, c.width, c.height), c.visible) << c.x << "," << c.y;

    // An empty monitor list and an unknown one both count as visible, since there are no bounds to
    // hold the position against.
    w.monitor_list = std::vector<Monitor>{};
    EXPECT_TRUE(is_position_visible(w, -5000, -5000, 1, 1));
    w.monitor_list = std::nullopt;
    EXPECT_TRUE(is_position_visible(w, -5000, -5000, 1, 1));
}

TEST(WindowGeometry, RestoresInOrderOfPrecedence) {
    auto monitors = std::vector<Monitor>{{0, 0, 1920, 1080, 1.0}};
    // Maximized and full-screen rows move to prev_x,prev_y, hence 10,20 and not 5,5. Off screen, a
    // normal window is centred without its saved size. Where positioning is not possible,
    // 5000,5000 does not matter and the size is still applied.
    struct Case {
        const char* what;
        WindowState state;
        bool positionable;
        std::vector<std::string> ops;
    } cases[] = {
        {"normal, on screen", {100, 50, 7, 7, 900, 600, false, false}, true, {"move 100,50", "size 900x600"}},
        {"normal, off screen", {5000, 5000, 7, 7, 900, 600, false, false}, true, {"center"}},
        {"maximized", {5, 5, 10, 20, 900, 600, true, false}, true, {"move 10,20", "size 900x600", "maximize"}},
        {"maximized, off screen", {5, 5, 9000, 9000, 900, 600, true, false}, true, {"maximize"}},
        {"both flags: full screen wins", {5, 5, 10, 20, 900, 600, true, true}, true,
         {"move 10,20", "size 900x600", "fullscreen"}},
        {"no positioning (Wayland)", {5000, 5000, 5000, 5000, 900, 600, false, false}, false, {"size 900x600"}},
        {"no positioning, maximized", {5, 5, 5, 5, 900, 600, true, false}, false, {"size 900x600", "maximize"}},
    };
    for (const auto& c : cases) {
        // The operations are compared as a whole list, so each row needs a fresh fake.
        FakeGeometry w;
        w.monitor_list = monitors;
        w.positionable = c.positionable;
        restore_state(w, c.state);
        EXPECT_EQ(w.ops, c.ops) << c.what;
    }
}

TEST(WindowGeometry, SavingAMaximizedWindowKeepsTheEarlierPlace) {
    testing_support::ScopedHome home;
    // This record is the earlier place that the maximized save below has to preserve.
    save_state_labeled("statistics", {10, 20, 10, 20, 900, 700, false, false});
    FakeGeometry w;
    w.pos = {{0, 0}};
    w.size = {{1920, 1080}};
    w.maximized = true;
    save_window_geometry(w, "statistics");
    EXPECT_EQ(load_state_labeled("statistics"), (WindowState{10, 20, 10, 20, 900, 700, true, false}));

    // A minimized window leaves the file as it was.
    w.maximized = false;
    w.minimized = true;
    save_window_geometry(w, "statistics");
    EXPECT_EQ(load_state_labeled("statistics"), (WindowState{10, 20, 10, 20, 900, 700, true, false}));

    w.minimized = false;
    w.pos = {{33, 44}};
    w.size = {{640, 480}};
    // The label "main" ends up in the file that load_state reads, not in one with a suffix.
    save_window_geometry(w, "main");
    EXPECT_EQ(load_state(), (WindowState{33, 44, 33, 44, 640, 480, false, false}));
}

}  // namespace
