// The automatic exports (their listener and thread), the vault watcher, the
// three commands, the start-up step and the exit's stop.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <set>
#include <stop_token>
#include <thread>

#include "clips/automation/automation.h"
#include "config/app_config.h"
#include "lib/app.h"
#include "lib/commands.h"
#include "lib/managed.h"
#include "lib/services.h"
#include "lib/startup.h"
#include "logging/logging.h"
#include "obsidian_sync/obsidian_sync.h"
#include "obsidian_sync/vault_internal.h"
#include "platform/event_bus.h"
#include "util/text.h"

namespace obsidian_sync {
namespace {

namespace fs = std::filesystem;
using clips::db::ClipsState;
using namespace std::chrono_literals;
// Runs the vault sync in the background and exposes it as commands. Event listeners only queue
// requests on the Exporter, whose single thread turns them into full or per-clip exports; a second
// thread, watch_loop, turns file changes into imports. The settings are read again for each export
// and each watcher start, so a changed option needs no new Exporter, while a running watcher keeps
// its folder until it is restarted. Exports and imports meet at the vault lock. Stopping goes the
// same way for both threads: the owner is taken out of shared state under a mutex, then signalled
// and joined with that mutex released.
constexpr std::string_view kTarget = "farrowlune::obsidian_sync";

// The export path with surrounding white space removed. A path of blanks only counts as not set,
// so callers test one thing.
std::optional<std::string> configured_path(const config::AppConfig& cfg) {
    if (!cfg.obsidian_export_path || util::trim_white_space(*cfg.obsidian_export_path).empty()) return std::nullopt;
    return std::string(util::trim_white_space(*cfg.obsidian_export_path));
}

// Guards g_retry_wait, which a test sets from its own thread while the export thread reads it.
std::mutex g_wait_mu;
std::optional<std::chrono::milliseconds> g_retry_wait;

std::chrono::milliseconds retry_wait() {
    std::lock_guard lk(g_wait_mu);
    return g_retry_wait.value_or(2000ms);
}

// ---- the automatic exports: one thread, requests coalesced ----

std::atomic<uint64_t> g_full_exports{0};  // for tests

// Owns the export thread and its requests. Full requests are a flag, so ten of them arriving
// during one export lead to one more; clip requests are a queue, handled one per pass. The mutex
// guards the flags and the queue and is never held during an export, so listeners calling
// request_full or request_clip don't wait for disk work.
class Exporter {
public:
    Exporter(lib::App& app, ClipsState state) : m_app(&app), m_tasks(app.tasks()), m_state(std::move(state)) {
        // Started in the constructor's body, when the members are all built, because run() uses
        // the mutex and the condition variable at once.
        m_thread = std::thread([this] { run(); });
    }
    ~Exporter() { stop(); }
    void request_full() {
        {
            std::lock_guard lk(m_mu);
            m_full = true;
        }
        m_cv.notify_all();
    }
    void request_clip(int64_t id) {
        {
            std::lock_guard lk(m_mu);
            m_clips.push_back(id);
        }
        m_cv.notify_all();
    }
    // Can be called again: the destructor calls it after an explicit stop, and joinable() then
    // skips the second join. It must not run on the export thread, which would be joining itself.
    void stop() {
        {
            std::lock_guard lk(m_mu);
            m_stop = true;
        }
        // The condition variable wakes only a thread waiting in run(); one waiting for pipelines
        // inside export_all is reached through this token.
        m_halt.request_stop();
        m_cv.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    // True only with nothing queued and nothing running. run() sets m_busy under the same lock
    // hold that takes a request, so there is no moment when a taken request looks like idleness.
    bool idle() {
        std::lock_guard lk(m_mu);
        return !m_busy && !m_full && m_clips.empty();
    }

private:
    void run() {
        for (;;) {
            bool full = false;
            std::optional<int64_t> clip;
            {
                std::unique_lock lk(m_mu);
                m_cv.wait(lk, [&] { return m_stop || m_full || !m_clips.empty(); });
                // The stop wins over queued work: requests still waiting are dropped.
                if (m_stop) return;
                // A full export goes before queued clips. Those stay in the queue and are exported
                // on later passes.
                if (m_full) {
                    full = true;
                    m_full = false;  // what arrives meanwhile makes one more export
                } else {
                    clip = m_clips.front();
                    m_clips.pop_front();
                }
                m_busy = true;
            }
            {
                // With no ticket the request is dropped, but m_busy is still cleared below. The
                // inner block gives the ticket back before that, so idle() turning true also means
                // that the App is no longer in use here.
                auto ticket = m_tasks.enter();
                if (ticket) {
                    if (full) export_all();
                    else export_clip(*clip);
                }
            }
            std::lock_guard lk(m_mu);
            m_busy = false;
        }
    }

    void export_all() {
        const config::AppConfig cfg = config::load_app_config(*m_app);
        auto path = configured_path(cfg);
        // Events arrive whether or not sync is on, so the setting is tested here, at the time of
        // the export.
        if (!cfg.obsidian_sync_enabled || !path) return;
        auto folder = checked_folder(path);
        if (!folder.ok()) {
            logging::warn(kTarget, "Obsidian export skipped", {logging::str("error", folder.error())});
            return;
        }
        // A clip waits for its AI content only when its note would carry it.
        // A clip saved just now may not have planned its jobs yet (its
        // pipeline started before this export was asked for): the decision
        // waits for those plans, so it sees the jobs they queue.
        std::vector<int64_t> held_back;
        if (cfg.obsidian_include_summary || cfg.obsidian_include_perspectives) {
            // A false result gives up this export: nothing is written and g_full_exports doesn't
            // count it.
            if (!clips::automation::wait_for_started_pipelines_to_plan(m_halt.get_token())) return;
            held_back = detail::clips_with_pending_ai_jobs();
        }
        auto r = export_read_later(m_state, *folder, cfg.obsidian_include_summary, cfg.obsidian_include_perspectives,
                                   held_back);
        // Counts exports that were attempted, failed ones included; those skipped above for
        // settings, folder or stop are not counted.
        g_full_exports.fetch_add(1);
        if (!r.ok()) logging::error(kTarget, "Obsidian export failed", {logging::str("error", r.error())});
        else
            logging::info(kTarget, "Obsidian export finished",
                          {logging::num("created", r->created), logging::num("updated", r->updated),
                           logging::num("deleted", r->deleted), logging::num("errors", static_cast<int64_t>(r->errors.size()))});
    }

    // Writes the note of one clip whose pipeline has completed, the counterpart of the holding
    // back in export_all. It passes an empty held-back list, so the clip is written whatever other
    // jobs are pending.
    void export_clip(int64_t id) {
        const config::AppConfig cfg = config::load_app_config(*m_app);
        auto path = configured_path(cfg);
        if (!cfg.obsidian_sync_enabled || !path) return;
        // With both kinds of AI content off, the full export held nothing back, so there is
        // nothing to catch up on.
        if (!cfg.obsidian_include_summary && !cfg.obsidian_include_perspectives) return;
        auto folder = checked_folder(path);
        if (!folder.ok()) return;
        // Only tried, not waited for, unlike the full export, which blocks in export_read_later
        // until the vault is free.
        std::unique_lock lock(detail::vault_lock(), std::try_to_lock);
        if (!lock.owns_lock()) {
            std::this_thread::sleep_for(retry_wait());
            lock = std::unique_lock(detail::vault_lock(), std::try_to_lock);
        }
        if (!lock.owns_lock()) {
            logging::warn(kTarget, "Obsidian export of a clip skipped: the vault is busy", {logging::num("clip_id", id)});
            return;
        }
        // The unlocked form, since this thread already owns the vault lock. export_read_later
        // would lock the same non-recursive mutex a second time.
        auto r = detail::export_unlocked(m_state, *folder, cfg.obsidian_include_summary, cfg.obsidian_include_perspectives, {}, id);
        if (!r.ok()) logging::error(kTarget, "Obsidian export of a clip failed", {logging::num("clip_id", id), logging::str("error", r.error())});
    }

    lib::App* m_app;
    lib::TaskTracker m_tasks;
    ClipsState m_state;
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_full = false, m_stop = false, m_busy = false;
    std::deque<int64_t> m_clips;
    std::stop_source m_halt;  // ends a wait for pipelines' plans at the stop
    std::thread m_thread;
};

// Guards g_exporter and g_listeners, which are set together and taken away together.
std::mutex g_exporter_mu;
std::unique_ptr<Exporter> g_exporter;
std::vector<uint64_t> g_listeners;

}  // namespace

// Takes the exporter and the listener ids out under the lock and does the slow part outside it, so
// exports_idle() isn't blocked during the join. The listeners go first because their callbacks
// hold a raw pointer to the exporter, which is destroyed when this function returns. A second call
// finds both empty and does nothing.
void stop_obsidian_export_listener() {
    std::unique_ptr<Exporter> exporter;
    std::vector<uint64_t> listeners;
    {
        std::lock_guard lk(g_exporter_mu);
        exporter = std::move(g_exporter);
        listeners.swap(g_listeners);
    }
    for (uint64_t id : listeners) platform::unlisten(id);
    if (exporter) exporter->stop();
}

namespace {

// ---- the watcher ----

struct WatchFds {
    // Shared by the watcher thread and the stored stop function. The descriptors close when the
    // last of them lets go, so a stop arriving after the loop has ended still writes to the right
    // eventfd and not to a reused number.
    int inotify = -1;
    int wake = -1;
    ~WatchFds() {
        if (inotify >= 0) close(inotify);
        if (wake >= 0) close(wake);
    }
};

// Collects the names of changed notes until the folder has been quiet for a second, then imports
// if one of them was edited. It returns on the wake descriptor, on a poll error other than an
// interruption, or when no ticket is given.
void watch_loop(lib::App* app, lib::TaskTracker tasks, ClipsState state, fs::path folder, std::shared_ptr<WatchFds> fds) {
    std::optional<std::chrono::steady_clock::time_point> last_change;
    std::set<std::string> changed;
    // Aligned because the events are read in place through a cast. One event takes at most its
    // header plus a name of 255 bytes and its terminator, so a whole one fits.
    alignas(inotify_event) char buf[8192];
    for (;;) {
        // With no change pending, poll sleeps without limit. Otherwise it sleeps for the rest of
        // the quiet second: a change 300 ms ago gives a timeout of 700 ms, and one more than a
        // second old gives 0 instead of a negative value, which would mean no limit.
        int timeout = -1;
        if (last_change) {
            const auto left = 1000ms - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *last_change);
            timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
        pollfd pfds[2] = {{fds->inotify, POLLIN, 0}, {fds->wake, POLLIN, 0}};
        const int n = poll(pfds, 2, timeout);
        if (n < 0 && errno == EINTR) continue;
        // Tested before the inotify events, so a stop isn't delayed by a busy folder; changes
        // collected so far are dropped.
        if (n < 0 || (pfds[1].revents & POLLIN)) return;
        if (pfds[0].revents & POLLIN) {
            const ssize_t len = read(fds->inotify, buf, sizeof buf);
            for (ssize_t at = 0; len > 0 && at < len;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                // Records vary in size: ev->len counts the name with its padding of zero bytes.
                // The string built from ev->name ends at the first of them.
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                // Events about the folder itself carry no name.
                if (ev->len == 0) continue;
                const std::string name(ev->name);
                if (fs::path(name).extension() != ".md") continue;
                changed.insert(name);
                // Each note event starts the second anew: changes at 0 ms and 600 ms lead to one
                // import at about 1600 ms.
                last_change = std::chrono::steady_clock::now();
            }
            continue;
        }
        if (last_change && std::chrono::steady_clock::now() - *last_change >= 1000ms) {
            last_change.reset();
            // Our own exports stamp their notes: only the user's edits count.
            bool edited = false;
            // One edited note is enough, since the import scans the whole folder. A note that was
            // deleted or moved away can't be read and counts as not edited, so its removal alone
            // starts no import.
            for (const auto& name : changed) edited = edited || detail::note_edited_since_export(folder / name);
            changed.clear();
            if (!edited) continue;
            auto ticket = tasks.enter();
            if (!ticket) return;
            auto r = import_changes(*app, state, folder);
            if (!r.ok()) logging::error(kTarget, "Obsidian import failed", {logging::str("error", r.error())});
        }
    }
}

// Starts the watcher thread; the reason it did not, else nothing.
std::optional<std::string> start_watcher(lib::App& app, const ClipsState& state) {
    const config::AppConfig cfg = config::load_app_config(app);
    if (!cfg.obsidian_sync_enabled) return std::string("Obsidian sync is disabled. File watcher not started.");
    auto path = configured_path(cfg);
    if (!path) return std::string("Obsidian export path not configured. File watcher not started.");
    std::error_code ec;
    if (!fs::is_directory(*path, ec)) return "Obsidian export path does not exist: " + *path;
    auto handle = app.state().get<ObsidianWatcherHandle>();
    if (!handle) return std::string("The watcher's state is not registered");
    auto fds = std::make_shared<WatchFds>();
    fds->inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    fds->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fds->inotify < 0 || fds->wake < 0) return std::string("inotify is not available: ") + std::strerror(errno);
    // Editors save in different ways: IN_CLOSE_WRITE sees a note written in place, IN_MOVED_TO one
    // written elsewhere and renamed over it. The watch covers the folder's direct entries, not its
    // subfolders.
    if (inotify_add_watch(fds->inotify, path->c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB) < 0)
        return "Cannot watch " + *path + ": " + std::strerror(errno);
    std::thread t(watch_loop, &app, app.tasks(), state, fs::path(*path), fds);
    std::lock_guard lk(handle->mu);
    // The loop never reads the eventfd, so it stays readable once written, and a stop sent before
    // the loop's first poll isn't lost.
    handle->stop = [fds] {
        const uint64_t one = 1;
        (void)!write(fds->wake, &one, sizeof one);
    };
    handle->thread.emplace(std::move(t));
    logging::info(kTarget, "Obsidian file watcher started", {logging::str("path", *path)});
    return std::nullopt;
}

}  // namespace

bool exports_idle() {
    std::lock_guard lk(g_exporter_mu);
    return !g_exporter || g_exporter->idle();
}

uint64_t full_exports_run() { return g_full_exports.load(); }

void set_retry_wait_for_tests(std::optional<std::chrono::milliseconds> wait) {
    std::lock_guard lk(g_wait_mu);
    g_retry_wait = wait;
}

void setup_obsidian_export_listener(lib::App& app, ClipsState state) {
    std::lock_guard lk(g_exporter_mu);
    // A second call keeps the running exporter and adds no second pair of listeners.
    if (g_exporter) return;
    g_exporter = std::make_unique<Exporter>(app, state);
    Exporter* exporter = g_exporter.get();
    g_listeners.push_back(platform::listen("user-signals-changed", [exporter](const nlohmann::json&) { exporter->request_full(); }));
    g_listeners.push_back(platform::listen("ai-pipeline-completed", [exporter](const nlohmann::json& payload) {
        // A payload without an integer id is ignored, where get would throw or convert.
        if (payload.is_object() && payload.contains("id") && payload["id"].is_number_integer())
            exporter->request_clip(payload["id"].get<int64_t>());
    }));
}

void start_obsidian_file_watcher(lib::App& app, ClipsState state) {
    if (auto reason = start_watcher(app, state)) logging::info(kTarget, *reason);
}

// Signals and joins outside handle->mu. Without a running watcher it does nothing.
void stop_obsidian_file_watcher(lib::App& app) {
    auto handle = app.state().get<ObsidianWatcherHandle>();
    if (!handle) return;
    std::function<void()> stop;
    std::optional<std::thread> thread;
    {
        std::lock_guard lk(handle->mu);
        stop = std::move(handle->stop);
        // Cleared explicitly, as moving from a std::function leaves its value unspecified;
        // likewise a moved-from optional still holds a value until reset().
        handle->stop = nullptr;
        thread = std::move(handle->thread);
        handle->thread.reset();
    }
    if (stop) stop();
    if (thread && thread->joinable()) thread->join();
}

std::string restart_obsidian_watcher(lib::App& app, const ClipsState& state) {
    // Stopped whatever the settings now say, so switching sync off or changing the folder also
    // ends the old watch.
    stop_obsidian_file_watcher(app);
    const config::AppConfig cfg = config::load_app_config(app);
    if (!cfg.obsidian_sync_enabled) return "Watcher stopped: sync disabled";
    if (auto reason = start_watcher(app, state)) return "Watcher not started: " + *reason;
    return "Watcher started";
}

namespace {

// Initialised at program start, which registers the start-up step and the exit step; the value
// itself is never read.
[[maybe_unused]] const bool kInstalled = [] {
    auto& services = lib::startup_services();
    services.obsidian_step = [](lib::App& app) {
        const auto t6 = std::chrono::steady_clock::now();
        auto state = app.state().get<ClipsState>();
        if (!state) return;
        const config::AppConfig cfg = config::load_app_config(app);
        // Set up even with sync off: the exporter checks the setting at each request, so sync
        // switched on later works without a new start.
        setup_obsidian_export_listener(app, *state);
        if (cfg.obsidian_sync_enabled) {
            start_obsidian_file_watcher(app, *state);
            logging::info(logging::kRootTarget, "⏱️ [STARTUP] Step 6: Obsidian sync enabled - file watcher and export listener started",
                          {logging::num("elapsed_ms", lib::elapsed_ms(t6))});
        } else {
            logging::info(logging::kRootTarget, "⏱️ [STARTUP] Step 6: Obsidian sync disabled in settings - skipping initialization",
                          {logging::num("elapsed_ms", lib::elapsed_ms(t6))});
        }
    };
    services.add_at_exit([](lib::App& app) {
        stop_obsidian_export_listener();
        stop_obsidian_file_watcher(app);
    });
    return true;
}();

}  // namespace

FARROWLUNE_COMMANDS(register_obsidian_commands) {
    // Works with sync off too. It holds no clips back, so a note is written with the AI content
    // present now.
    table.attach_sync("sync_inbox_to_obsidian_with_path", [](lib::Invocation& inv) -> lib::Reply {
        auto state = inv.state<ClipsState>();
        const config::AppConfig cfg = config::load_app_config(inv.app());
        auto folder = checked_folder(inv.get<std::string>("exportPath"));
        if (!folder.ok()) return lib::err_reply(folder.error());
        // Only the summary can be overridden by the caller; perspectives follow the settings.
        const bool summary = inv.opt<bool>("includeSummary").value_or(cfg.obsidian_include_summary);
        auto r = export_read_later(*state, *folder, summary, cfg.obsidian_include_perspectives);
        if (!r.ok()) return lib::err_reply(r.error());
        return lib::ok_ordered(to_json(*r));
    });
    table.attach_sync("import_obsidian_changes_with_path", [](lib::Invocation& inv) -> lib::Reply {
        auto state = inv.state<ClipsState>();
        auto path = inv.opt<std::string>("exportPath");
        // A missing or blank path falls back to the configured one; checked_folder then rejects
        // that if it is blank as well.
        if (!path || util::trim_white_space(*path).empty()) path = config::load_app_config(inv.app()).obsidian_export_path;
        auto folder = checked_folder(path);
        if (!folder.ok()) return lib::err_reply(folder.error());
        auto r = import_changes(inv.app(), *state, *folder);
        if (!r.ok()) return lib::err_reply(r.error());
        return lib::ok_ordered(to_json(*r));
    });
    table.attach_sync("restart_obsidian_watcher", [](lib::Invocation& inv) -> lib::Reply {
        auto state = inv.state<ClipsState>();
        return lib::ok_reply(restart_obsidian_watcher(inv.app(), *state));
    });
}

}  // namespace obsidian_sync
