/*
 * Takes the process from PATH repair through set-up to an ordered shutdown. The set-up and exit
 * functions share one StartupServices object whose callables may be empty, and an empty one is
 * skipped. run_setup first puts the managed state in place, then starts services, and leaves out
 * those that need the database when opening it failed. On the way out, on_exit stops services
 * before the database is cleaned up, and stop_background_work then drains tasks and tells the
 * caller whether a normal return is still possible.
 */
#include "lib/startup.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "http/client.h"
#include "lib/commands.h"
#include "lib/managed.h"
#include "lib/services.h"
#include "lib/tasks.h"
#include "logging/logging.h"
#include "paths/paths.h"

namespace lib {
namespace {

constexpr std::string_view kRoot = logging::kRootTarget;
// Rc files may print text of their own, so the PATH is printed between two copies of this marker
// and cut out from between them.
constexpr const char* kPathMarker = "__FARROWLUNE_PATH__";

// Runs the login shell with no input and collects its output, giving up
// after `timeout_ms`: an rc file that waits for input must not hang start-up.
util::Result<std::string> login_shell_path(int timeout_ms) {
    const char* shell = std::getenv("SHELL");
    if (!shell || !*shell) return util::err("SHELL is not set");
    int fds[2];
    // O_CLOEXEC closes both pipe ends when the shell is executed. The copies that dup2 makes on
    // descriptors 0 to 2 don't inherit the flag, so the shell keeps its standard output.
    if (pipe2(fds, O_CLOEXEC) != 0) return util::err(std::strerror(errno));
    std::string script = std::string("printf '%s%s%s' ") + kPathMarker + " \"$PATH\" " + kPathMarker;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return util::err(std::strerror(errno));
    }
    if (pid == 0) {
        // Makes the child leader of its own process group, whose id equals its pid. The kill(-pid)
        // below relies on this to reach the shell's helpers in that group too, without touching
        // this process.
        setpgid(0, 0);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(fds[1], 1);
        dup2(devnull, 2);
        execl(shell, shell, "-ilc", script.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent. The parent then reads end of file with no marker and reports that no
        // PATH was printed.
        _exit(127);
    }
    // The parent must drop its own write end, or read would never see end of file and each run
    // would last until the deadline.
    close(fds[1]);
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool timed_out = false;
    for (;;) {
        // Recomputed from a fixed deadline each round, so interrupted calls and output arriving in
        // small pieces can't stretch the total limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // Zero from poll means the time ran out; a negative value is a real error, which ends
            // the loop with the output gathered so far.
            timed_out = r == 0;
            break;
        }
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (timed_out) kill(-pid, SIGKILL);
    int status = 0;
    // The child is reaped on the timeout path as well, so no zombie stays behind; that is why the
    // timeout error is returned only afterwards.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (timed_out) return util::err("login shell did not answer in time");
    auto a = out.find(kPathMarker);
    // The second search starts past the first marker so that it can't find the same one again.
    // When the first is missing, b becomes npos too, and one test covers both cases.
    auto b = a == std::string::npos ? a : out.find(kPathMarker, a + std::strlen(kPathMarker));
    if (b == std::string::npos) return util::err("login shell printed no PATH");
    // The marker is 19 characters long. With a = 5 and the PATH "/bin", b is 5 + 19 + 4 = 28, and
    // the length is 28 - 5 - 19 = 4.
    std::string path = out.substr(a + std::strlen(kPathMarker), b - a - std::strlen(kPathMarker));
    if (path.empty()) return util::err("login shell printed an empty PATH");
    return path;
}

}  // namespace

StartupServices& startup_services() {
    // Built on the first call and the same object afterwards, so callables stored through this
    // reference are the ones that set-up and exit run.
    static StartupServices s;
    return s;
}

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

void fix_path_env() {
    auto path = login_shell_path(3000);
    if (!path.ok()) {
        std::cerr << "Warning: Failed to fix path environment: " << path.error() << "\n";
        return;
    }
    // The 1 overwrites the inherited value. setenv must not run while another thread reads the
    // environment, so this belongs before any threads start.
    setenv("PATH", path->c_str(), 1);
}

void ipc_builder() { CommandTable::instance().build(); }

std::optional<int> run_setup(App& app, const ShellSteps& steps, std::string* error) {
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    logging::info(kRoot, "⏱️ [STARTUP] Setup phase started");

    auto t1 = clock::now();
    auto dirs = paths::ensure_dirs();
    if (!dirs.ok()) {
        logging::error(kRoot, "CRITICAL: Failed to ensure app directories. Application will exit now.",
                       {logging::str("error", dirs.error())});
        app.platform().show_fatal_error("Farrowlune - Startup Failed",
                                        "Failed to initialize app directories.\n\nError: " + dirs.error() +
                                            "\n\nPlease check file system permissions.");
        return 1;
    }
    logging::info(kRoot, "⏱️ [STARTUP] Step 1: ensure_dirs completed", {logging::num("elapsed_ms", elapsed_ms(t1))});

    auto& services = startup_services();
    services.setup_started = t0;
    auto mode = std::make_shared<AppStartupMode>();
    if (services.open_database) {
        // A failed open doesn't end start-up: the reason is kept in the managed mode object, and
        // the window, menu and tray steps still run. With no open_database callable, the mode
        // counts as normal.
        if (auto failure = services.open_database(app)) mode->degraded = std::move(*failure);
    }
    bool normal = !mode->degraded.has_value();

    // State is registered before the services below start, so they can look it up.
    // shutdown_http_server later finds the two HTTP server slots by these types.
    app.state().manage(mode);
    app.state().manage(std::make_shared<PendingDeepLink>());
    app.state().manage(std::make_shared<notification::PendingNotificationClip>());
    if (services.notification_setup) services.notification_setup(app);
    app.state().manage(std::make_shared<TrayState>());
    app.state().manage(app.exiting_state());
    app.state().manage(std::make_shared<HttpServerShutdown>());
    app.state().manage(std::make_shared<HttpServerHandle>());
    app.state().manage(std::make_shared<obsidian_sync::ObsidianWatcherHandle>());

    if (normal) {
        if (services.start_http_server) services.start_http_server(app);
        if (services.start_sidecar) services.start_sidecar(app);
        if (services.obsidian_step) services.obsidian_step(app);
        if (services.start_score_scheduler) {
            services.start_score_scheduler(app);
            logging::info(kRoot, "⏱️ [STARTUP] Step 7: Score recalc scheduler started");
        }
    } else {
        logging::info(kRoot, "⏱️ [STARTUP] Degraded Mode — skipping DB-dependent initialization (Steps 5-8)");
    }

    auto t7 = clock::now();
    if (steps.window_step) steps.window_step(app);
    logging::info(kRoot, "⏱️ [STARTUP] Step 7: Window configuration completed",
                  {logging::num("elapsed_ms", elapsed_ms(t7))});

    if (steps.menu_and_tray) {
        auto s = steps.menu_and_tray(app);
        if (!s.ok()) {
            // Services started above are not stopped here; the caller gets status 1 and the text,
            // and decides how to end.
            if (error) *error = "Failed to setup app: error encountered during setup hook: " + s.error();
            return 1;
        }
    }
    if (steps.cold_start_deep_link) steps.cold_start_deep_link(app);

    logging::info(kRoot, "⏱️ [STARTUP] Setup phase completed", {logging::num("total_elapsed_ms", elapsed_ms(t0))});
    if (normal) {
        // Hooks run in their stored order, after the window and menu steps, and only when the
        // database opened.
        for (const auto& hook : services.after_startup) hook(app);
        if (services.start_keyword_index) services.start_keyword_index(app);
    }
    return std::nullopt;
}

void on_exit_requested(App& app) {
    // Sets AppExiting; from here on no command or detached task starts.
    app.begin_exit();
    // The geometry is saved here and again in on_exit, so the callable has to cope with running
    // twice.
    if (auto& save = startup_services().save_main_window_geometry) save(app);
}

namespace {

void shutdown_http_server(App& app) {
    if (auto slot = app.state().get<HttpServerShutdown>()) {
        std::optional<runtime::OneshotSender<bool>> sender;
        {
            // The sender is taken out under the lock and used after it is released. Moving from an
            // optional leaves it engaged, hence the explicit reset: a second call then finds
            // nothing to send.
            std::lock_guard lk(slot->mu);
            sender = std::move(slot->sender);
            slot->sender.reset();
        }
        if (sender) {
            logging::info(kRoot, "Sending shutdown signal to HTTP server...");
            (void)sender->send(true);
        }
    }
    if (auto slot = app.state().get<HttpServerHandle>()) {
        std::lock_guard lk(slot->mu);
        auto handle = std::move(slot->handle);
        slot->handle.reset();
        if (handle && handle->valid()) {
            logging::info(kRoot, "Waiting for HTTP server task to finish (timeout: 1s)...");
            // The signal above must come first, as it is what asks the task to end. A false result
            // only gives up the wait after one second.
            if (handle->wait_for(std::chrono::seconds(1))) {
                logging::info(kRoot, "HTTP server task joined gracefully.");
            } else {
                logging::warn(kRoot, "HTTP server task join timed out. Proceeding with cleanup.");
            }
        }
    }
}

}  // namespace

void on_exit(App& app) {
    logging::info(kRoot, "Exit event received, starting cleanup");
    auto& services = startup_services();
    // The hooks go first, while the sidecar, the HTTP server and the database are still up. The
    // database clean-up goes last because the server may use it until it has stopped.
    for (const auto& hook : services.at_exit) hook(app);
    if (services.save_main_window_geometry) services.save_main_window_geometry(app);
    if (services.stop_sidecar) services.stop_sidecar();
    shutdown_http_server(app);
    if (services.cleanup_database) services.cleanup_database(app);
}

bool stop_background_work(App& app) {
    auto& rt = runtime::shared();
    // Closing the gate comes before the wait, or new tasks could keep the count from reaching
    // zero. It is repeated here in case no exit request came first.
    app.begin_exit();
    // Sleeps wake as cancelled and HTTP transfers fail, so what is still
    // outstanding unwinds instead of waiting out its timers and servers.
    rt.begin_stop();
    http::stop_transfers();
    // A drain that times out is only logged. The return value depends on the runtime shutdown
    // alone.
    if (!app.tasks().wait_idle(kDrainLimit)) {
        logging::warn(kRoot, "Background tasks still running at exit are stopped",
                      {logging::num("tasks", static_cast<int64_t>(app.tasks().outstanding()))});
    }
    if (rt.shutdown(kBlockingJobLimit)) return true;
    logging::warn(kRoot, "Blocking work still running at exit; ending the process without further clean-up");
    return false;
}

void end_process_now(int code) {
    // _Exit doesn't promise to flush stdio, so buffered output is written out first.
    std::fflush(nullptr);
    std::_Exit(code);
}

void on_reopen(App& app, bool has_visible_windows) {
    (void)app;
    (void)has_visible_windows;
    // The window layer shows and focuses the main window itself.
}

}  // namespace lib
