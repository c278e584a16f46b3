// Cold start of the desktop application: from exec of build/src/farrowlune to
// the first frame in which its main window shows the front end's content
// (text or icons in the web view's area, not an empty background), watched
// from outside through the X server. Needs a display (run it through
// scripts/bench-cold-start, which starts Xvfb). One untimed start first
// creates the data folder and the database and warms the file caches; every
// timed start then reuses that home, as a user's second launch would.
// FARROWLUNE_BENCH_APP names another executable to start (to compare builds).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTimeout = std::chrono::seconds(20);
// The menu bar GTK draws above the web view; content is looked for below it.
constexpr int kMenuBarSlack = 40;
constexpr int kBusyRows = 8;
constexpr int kChangesPerRow = 6;

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

std::optional<Window> find_named(Display* dpy, Window parent, const char* name) {
    Window root_ret, parent_ret;
    Window* kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, parent, &root_ret, &parent_ret, &kids, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < n && !found; ++i) {
        char* wm_name = nullptr;
        if (XFetchName(dpy, kids[i], &wm_name) && wm_name) {
            if (std::strcmp(wm_name, name) == 0) {
                XWindowAttributes a;
                if (XGetWindowAttributes(dpy, kids[i], &a) && a.map_state == IsViewable) found = kids[i];
            }
            XFree(wm_name);
        }
        if (!found) found = find_named(dpy, kids[i], name);
    }
    if (kids) XFree(kids);
    return found;
}

// True when the area below the menu bar shows drawn text or icons: enough
// rows with several colour changes along them. A blank fill has none, and a
// window caught half painted (a block of one colour beside another) has at
// most two per row.
bool shows_content(Display* dpy, Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, w, &a) || a.width < 100 || a.height < 100) return false;
    int h = a.height - kMenuBarSlack;
    XImage* img = XGetImage(dpy, w, 0, kMenuBarSlack, static_cast<unsigned>(a.width), static_cast<unsigned>(h),
                            AllPlanes, ZPixmap);
    if (!img) return false;
    int busy_rows = 0;
    for (int y = 0; y < h && busy_rows < kBusyRows; y += 2) {
        int changes = 0;
        unsigned long prev = XGetPixel(img, 0, y);
        for (int x = 1; x < a.width; ++x) {
            unsigned long p = XGetPixel(img, x, y);
            if (p != prev) ++changes;
            prev = p;
        }
        if (changes >= kChangesPerRow) ++busy_rows;
    }
    if (const char* dump = std::getenv("FARROWLUNE_BENCH_SNAPSHOT"); dump && *dump && busy_rows >= kBusyRows) {
        // What counted as the first content frame, for a look (PPM).
        if (FILE* f = std::fopen(dump, "wb")) {
            std::fprintf(f, "P6\n%d %d\n255\n", a.width, h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < a.width; ++x) {
                    unsigned long p = XGetPixel(img, x, y);
                    unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                            static_cast<unsigned char>(p)};
                    std::fwrite(rgb, 1, 3, f);
                }
            std::fclose(f);
        }
    }
    XDestroyImage(img);
    return busy_rows >= kBusyRows;
}

struct Home {
    fs::path dir;
    std::vector<std::string> env;
};

Home make_home() {
    char tmpl[] = "/tmp/farrowlune-cold-start-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    Home h{tmpl, {}};
    fs::create_directories(h.dir / "run");
    fs::permissions(h.dir / "run", fs::perms::owner_all);
    std::vector<std::string> keep;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        for (const char* drop : {"HOME=", "XDG_DATA_HOME=", "XDG_STATE_HOME=", "XDG_CACHE_HOME=", "XDG_CONFIG_HOME=",
                                 "XDG_RUNTIME_DIR=", "DBUS_SESSION_BUS_ADDRESS="})
            if (kv.rfind(drop, 0) == 0) kv.clear();
        if (!kv.empty()) keep.push_back(kv);
    }
    auto d = h.dir.string();
    for (std::string kv : {"HOME=" + d, "XDG_DATA_HOME=" + d + "/.local/share", "XDG_STATE_HOME=" + d + "/.local/state",
                           "XDG_CACHE_HOME=" + d + "/.cache", "XDG_CONFIG_HOME=" + d + "/.config",
                           "XDG_RUNTIME_DIR=" + d + "/run", std::string("NO_COLOR=1")})
        keep.push_back(kv);
    h.env = std::move(keep);
    return h;
}

// Starts the application, waits for its first content frame, then ends it
// (SIGTERM, the normal exit path) and waits for the process to go, so the
// next start is a first instance again. Returns the seconds to the frame.
double one_start(Display* dpy, const Home& home, bool* ok) {
    const char* other = std::getenv("FARROWLUNE_BENCH_APP");
    std::string bin = other && *other ? other : std::string(FARROWLUNE_BINARY_DIR) + "/src/farrowlune";
    std::vector<char*> argv{bin.data(), nullptr};
    std::vector<char*> envp;
    for (const auto& kv : home.env) envp.push_back(const_cast<char*>(kv.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

    auto t0 = Clock::now();
    pid_t pid = 0;
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    *ok = false;
    double seconds = 0;
    if (rc == 0) {
        std::optional<Window> win;
        while (Clock::now() - t0 < kTimeout) {
            if (!win) win = find_named(dpy, DefaultRootWindow(dpy), "Farrowlune");
            if (win && shows_content(dpy, *win)) {
                seconds = std::chrono::duration<double>(Clock::now() - t0).count();
                *ok = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        kill(pid, SIGTERM);
        auto end = Clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return seconds;
}

void BM_ColdStartToFirstPaint(benchmark::State& state) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        state.SkipWithError("no X display (run scripts/bench-cold-start)");
        return;
    }
    XSetErrorHandler(ignore_x_errors);
    static Home home = [] {
        Home h = make_home();
        static fs::path dir = h.dir;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(dir, ec);
        });
        return h;
    }();
    static bool warmed = false;
    bool ok = false;
    if (!warmed) {
        one_start(dpy, home, &ok);
        warmed = true;
    }
    for (auto _ : state) {
        double s = one_start(dpy, home, &ok);
        if (!ok) {
            state.SkipWithError("the main window showed no content in time");
            break;
        }
        state.SetIterationTime(s);
    }
    XCloseDisplay(dpy);
}

}  // namespace

BENCHMARK(BM_ColdStartToFirstPaint)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
