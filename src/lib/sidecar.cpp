// The local model sidecar: its process, its watcher, the start before a
// request, the exit's stop, and its commands and start-up slots.
#include "lib/sidecar.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "lib/app.h"
#include "lib/commands.h"
#include "lib/services.h"
#include "llm/provider.h"
#include "logging/logging.h"
#include "paths/paths.h"

namespace sidecar {
namespace {

constexpr std::string_view kTarget = "farrowlune::sidecar";
using namespace std::chrono_literals;

// Guards the variables below. It is not recursive, so code that holds it must not call port(),
// program_path(), tracked_pid() or tracked_child_alive(), which lock it themselves.
std::mutex g_mu;
std::optional<Location> g_location;
std::optional<Clock> g_clock;
std::optional<std::chrono::milliseconds> g_ready_limit;
// Set by spawn_child, cleared once the child is reaped or stop_afm_internal takes it over. Until a
// child is reaped the kernel cannot give its number to another process, so signalling it cannot
// hit a stranger.
std::optional<pid_t> g_pid;
// The latest watcher's own stop flag, null after a stop. Each watcher shares ownership of its
// flag, so replacing this pointer leaves an older watcher with a valid one.
std::shared_ptr<std::atomic<bool>> g_watcher_stop;
bool g_gateway = false;

std::filesystem::path program_path() {
    {
        std::lock_guard lk(g_mu);
        // A location that only moves the port has an empty program and falls through to the
        // default path.
        if (g_location && !g_location->program.empty()) return g_location->program;
    }
    auto beside = paths::beside_executable("afm");
    return beside.ok() ? *beside : std::filesystem::path("afm");
}

// ---- the spawner: one thread for the whole process, so that the death
// signal a child asks for (which follows the thread that forked it) comes
// only when the process itself ends.

struct SpawnRequest {
    std::string program;
    std::vector<std::string> args;
    std::promise<util::Result<pid_t>> done;
};

class Spawner {
public:
    static Spawner& instance() {
        static Spawner* s = new Spawner();  // never destroyed: children outlive static teardown
        return *s;
    }
    // Blocks until the spawner thread has seen the exec succeed or fail. The request is shared
    // because get() can return while run() is still inside set_value, and the promise must outlive
    // that call.
    util::Result<pid_t> spawn(std::string program, std::vector<std::string> args) {
        auto req = std::make_shared<SpawnRequest>();
        req->program = std::move(program);
        req->args = std::move(args);
        auto fut = req->done.get_future();
        {
            std::lock_guard lk(m_mu);
            m_queue.push_back(req);
        }
        m_cv.notify_one();
        return fut.get();
    }

private:
    Spawner() { std::thread([this] { run(); }).detach(); }
    void run() {
        for (;;) {
            std::shared_ptr<SpawnRequest> req;
            {
                std::unique_lock lk(m_mu);
                m_cv.wait(lk, [&] { return !m_queue.empty(); });
                req = m_queue.front();
                m_queue.pop_front();
            }
            // Runs outside the lock, so other callers can queue requests while this one waits for
            // its exec.
            req->done.set_value(fork_exec(*req));
        }
    }
    static util::Result<pid_t> fork_exec(const SpawnRequest& req) {
        // Everything the child needs is prepared before the fork: after it,
        // only async-signal-safe calls.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(req.program.c_str()));
        for (const auto& a : req.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // This pipe tells the parent whether execv worked. O_CLOEXEC closes the child's write end
        // on a successful exec, so the parent reads end of file (n is 0); after a failed exec the
        // child writes its errno, and the parent reads a whole int.
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) return util::err(std::string("pipe failed: ") + std::strerror(errno));
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid < 0) {
            // Saved first, since close() may overwrite errno.
            const int e = errno;
            close(report[0]);
            close(report[1]);
            return util::err(std::string("fork failed: ") + std::strerror(e));
        }
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent died between fork and prctl, the death signal would never come. A
            // changed parent pid reveals that case, and the child quits instead of running on
            // alone.
            if (getppid() != parent) _exit(127);
            // A process group of its own keeps terminal signals meant for our group, such as
            // Ctrl+C, away from the child.
            setpgid(0, 0);
            int null = open("/dev/null", O_RDONLY);
            if (null >= 0) {
                dup2(null, 0);
                close(null);
            }
            execv(argv[0], argv.data());
            const int e = errno;
            (void)!write(report[1], &e, sizeof e);
            _exit(127);
        }
        // The parent must drop its copy of the write end before reading; otherwise end of file
        // would never arrive and a successful spawn would hang here.
        close(report[1]);
        int child_errno = 0;
        ssize_t n;
        do n = read(report[0], &child_errno, sizeof child_errno);
        while (n < 0 && errno == EINTR);
        close(report[0]);
        if (n == static_cast<ssize_t>(sizeof child_errno)) {
            // The child has exited or is about to; reaping it here leaves no zombie, and its pid
            // is never tracked.
            waitpid(pid, nullptr, 0);
            return util::err("Failed to spawn " + req.program + ": " + std::strerror(child_errno));
        }
        return pid;
    }

    std::mutex m_mu;
    std::condition_variable m_cv;
    std::deque<std::shared_ptr<SpawnRequest>> m_queue;
};

util::Result<pid_t> spawn_child() {
    // The flag is copied and the lock released because program_path() takes g_mu itself and the
    // spawn blocks. It is read at each spawn, so a restart by the watcher follows the current
    // gateway mode too.
    bool gateway;
    {
        std::lock_guard lk(g_mu);
        gateway = g_gateway;
    }
    std::vector<std::string> args;
    if (gateway) args.push_back("--gateway");
    TRY_ASSIGN(pid_t pid, Spawner::instance().spawn(program_path().string(), args));
    std::lock_guard lk(g_mu);
    g_pid = pid;
    return pid;
}

// Reaps the child when it has ended; whether it runs.
bool child_alive_locked() {
    if (!g_pid) return false;
    int status = 0;
    const pid_t r = waitpid(*g_pid, &status, WNOHANG);
    // Zero means the child has not ended. Its pid means it was reaped just now, and -1 that it
    // cannot be waited for; both drop the number, which may be reused from then on. The caller
    // holds g_mu.
    if (r == 0) return true;
    g_pid.reset();
    return false;
}

void start_watcher() {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lk(g_mu);
        // The previous watcher is told to stop before the new flag takes its place, so two
        // watchers do not go on restarting the same child.
        if (g_watcher_stop) g_watcher_stop->store(true);
        g_watcher_stop = stop;
    }
    WatchDeps deps;
    {
        std::lock_guard lk(g_mu);
        deps.clock = g_clock.value_or(real_clock());
    }
    deps.alive = [] { return tracked_child_alive(); };
    deps.restart = [] {
        auto pid = spawn_child();
        if (!pid.ok()) {
            logging::error(kTarget, "afm restart failed; the watcher stops", {logging::str("error", pid.error())});
            return false;
        }
        logging::info(kTarget, "afm restarted", {logging::num("pid", static_cast<int64_t>(*pid))});
        return true;
    };
    deps.stopped = [stop] { return stop->load(); };
    // Touches no App: it ends with the runtime at the latest.
    runtime::spawn_fn([deps = std::move(deps)]() -> runtime::Task<void> {
        auto watch = watch_sidecar(deps);
        (void)co_await std::move(watch);
    });
}

// port_answers may sit in poll() for its whole limit, 200 ms by default, so it runs as a blocking
// task and not inside the coroutine.
runtime::Task<bool> probe_async(uint16_t p) {
    auto probe = [p] { return port_answers(p); };
    auto task = runtime::spawn_blocking(probe);
    co_return co_await std::move(task);
}

// Serialises ensure_afm_ready and set_afm_gateway over their whole start or restart, including the
// wait for the port. It is an async mutex because it stays held across co_await; g_mu must not be.
runtime::AsyncMutex& start_lock() {
    static runtime::AsyncMutex m;
    return m;
}

runtime::Task<util::Status> wait_for_port() {
    const auto limit = [] {
        std::lock_guard lk(g_mu);
        return g_ready_limit.value_or(30000ms);
    }();
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto probe = probe_async(port());
        if (co_await std::move(probe)) co_return util::ok();
        // Checked after the probe, so even a zero limit gets one look at the port. The pause may
        // carry the last probe slightly past the limit.
        if (std::chrono::steady_clock::now() >= end) break;
        co_await runtime::sleep_for(500ms);
    }
    // The pid is read first because tracked_child_alive() clears it for a dead child. In this
    // order the message can still say, for example, pid=4321, alive=false.
    const auto pid = tracked_pid();
    const bool alive = tracked_child_alive();
    co_return util::err("afm did not become ready within " + std::to_string(limit.count() / 1000) +
                        "s (pid=" + (pid ? std::to_string(*pid) : std::string("none")) +
                        ", alive=" + (alive ? "true" : "false") + ")");
}

}  // namespace

void set_location_for_tests(std::optional<Location> location) {
    std::lock_guard lk(g_mu);
    g_location = std::move(location);
}

uint16_t port() {
    std::lock_guard lk(g_mu);
    return g_location ? g_location->port : kDefaultPort;
}

std::optional<std::filesystem::path> executable() {
    auto p = program_path();
    if (!paths::is_executable_file(p)) return std::nullopt;
    return p;
}

bool port_answers(uint16_t p, std::chrono::milliseconds limit) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(p);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd pfd{fd, POLLOUT, 0};
        // A timeout returns 0 and an interrupted poll -1; both count as no answer.
        if (poll(&pfd, 1, static_cast<int>(limit.count())) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            // The socket also turns writable when the connection fails, so SO_ERROR decides: 0
            // means connected, ECONNREFUSED that nobody listens.
            ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    close(fd);
    return ok;
}

// The first provider with the active id decides. No settings, no active id, no provider list or an
// id that matches nothing all give false.
bool check_active_foundation_provider(lib::App&) {
    std::optional<llm::LlmConfig> config = llm::load_llm_config();
    if (!config) {
        logging::debug(kTarget, "Could not open settings store (first launch?)");
        return false;
    }
    if (!config->active_provider_id || !config->providers) return false;
    for (const auto& p : *config->providers)
        if (p.id == *config->active_provider_id) return p.type == "foundation";
    return false;
}

util::Result<pid_t> start_afm_process() {
    const uint16_t p = port();
    // Any listener blocks the start, our own running child included, so a restart has to stop the
    // old child first, as set_afm_gateway does.
    if (port_answers(p)) return util::err("Port " + std::to_string(p) + " already in use");
    TRY_ASSIGN(pid_t pid, spawn_child());
    start_watcher();
    return pid;
}

bool tracked_child_alive() {
    std::lock_guard lk(g_mu);
    return child_alive_locked();
}

std::optional<pid_t> tracked_pid() {
    std::lock_guard lk(g_mu);
    return g_pid;
}

void stop_afm_internal() {
    std::optional<pid_t> pid;
    {
        std::lock_guard lk(g_mu);
        if (g_watcher_stop) {
            g_watcher_stop->store(true);
            g_watcher_stop.reset();
            logging::info(kTarget, "afm watcher task aborted");
        }
        // A child that has already ended is reaped by this check and gets no signal. Clearing
        // g_pid under the same lock leaves this function as the only one that waits for a live
        // child, so the pid stays valid for the kill calls below.
        if (child_alive_locked()) pid = g_pid;
        g_pid.reset();
    }
    if (pid) {
        kill(*pid, SIGTERM);
        bool reaped = false;
        // 100 looks with 10 ms between them give the child about 1 s to end.
        for (int i = 0; i < 100 && !reaped; ++i) {
            if (waitpid(*pid, nullptr, WNOHANG) == *pid) {
                reaped = true;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        if (!reaped) {
            logging::warn(kTarget, "afm did not stop within 1 s; killing it", {logging::num("pid", static_cast<int64_t>(*pid))});
            kill(*pid, SIGKILL);
            waitpid(*pid, nullptr, 0);
        }
        logging::info(kTarget, "afm stopped", {logging::num("pid", static_cast<int64_t>(*pid))});
    }
    // Whatever listens now is not ours: it is left alone.
    const uint16_t p = port();
    if (port_answers(p))
        logging::warn(kTarget, "Port " + std::to_string(p) + " still answers after afm stopped; another program owns it, left alone");
}

runtime::Task<util::Status> ensure_afm_ready(std::string provider_type) {
    if (provider_type != "foundation") co_return util::ok();
    auto first = probe_async(port());
    if (co_await std::move(first)) co_return util::ok();
    if (!executable()) co_return util::err("afm is not installed: no executable at " + program_path().string());
    auto locking = start_lock().lock();
    auto guard = co_await std::move(locking);
    // Another caller may have started the sidecar while this one waited for the lock. Without a
    // second probe, start_afm_process would then fail with "already in use".
    auto again = probe_async(port());
    if (co_await std::move(again)) co_return util::ok();
    // A live child without a port is still loading, for instance just after start-up launched it,
    // so it only needs the wait below and not a second process.
    if (tracked_child_alive()) {
        logging::info(kTarget, "afm process alive but port not ready, waiting...");
    } else {
        logging::info(kTarget, "afm was not running, starting on demand");
        auto start = [] { return start_afm_process(); };
        auto start_task = runtime::spawn_blocking(start);
        util::Result<pid_t> started = co_await std::move(start_task);
        if (!started.ok()) co_return util::err(started.error());
    }
    auto wait = wait_for_port();
    co_return co_await std::move(wait);
}

runtime::Task<util::Status> set_afm_gateway(bool enabled) {
    {
        std::lock_guard lk(g_mu);
        // Stored before any check, so the new mode stays in force for later spawns even when this
        // call fails.
        g_gateway = enabled;
    }
    if (!executable()) co_return util::err("afm is not installed: no executable at " + program_path().string());
    auto locking = start_lock().lock();
    auto guard = co_await std::move(locking);
    auto restart = [] {
        // Both steps block, hence one blocking task; the stop comes first so that the port is free
        // for the start.
        stop_afm_internal();
        return start_afm_process();
    };
    auto restart_task = runtime::spawn_blocking(restart);
    util::Result<pid_t> started = co_await std::move(restart_task);
    if (!started.ok()) co_return util::err(started.error());
    auto wait = wait_for_port();
    co_return co_await std::move(wait);
}

Clock real_clock() {
    return Clock{[] { return std::chrono::steady_clock::now(); },
                 [](std::chrono::steady_clock::duration d) { return runtime::sleep_for(d); }};
}

void set_clock_for_tests(std::optional<Clock> clock) {
    std::lock_guard lk(g_mu);
    g_clock = std::move(clock);
}

void set_ready_limit_for_tests(std::optional<std::chrono::milliseconds> limit) {
    std::lock_guard lk(g_mu);
    g_ready_limit = limit;
}

runtime::Task<int> watch_sidecar(WatchDeps deps) {
    constexpr auto kLook = 5s;
    constexpr auto kReset = 300s;
    int restarts = 0;  // since the count last started
    int total = 0;
    auto last_restart = deps.clock.now();
    for (;;) {
        auto look = deps.clock.sleep(kLook);
        co_await std::move(look);
        if (deps.stopped()) co_return total;
        if (deps.alive()) continue;
        // The time runs from the last restart to the moment the death is noticed. With a restart
        // at 100 s, a death seen at 401 s clears the count and the next delay is 2 s again; one
        // seen at 400 s does not. Before the first restart the time runs from the watcher's start.
        if (deps.clock.now() - last_restart > kReset) restarts = 0;
        if (restarts >= 3) {
            logging::error(kTarget, "afm died again after three restarts; the watcher stops");
            co_return total;
        }
        // Counts of 0, 1 and 2 give 2, 4 and 6 s; a count of 3 has already ended the loop above.
        // total is not cleared with the count, so the result can exceed 3.
        const auto delay = std::chrono::seconds(2 * (restarts + 1));
        logging::warn(kTarget, "afm died; restarting", {logging::num("delay_secs", static_cast<int64_t>(delay.count()))});
        auto pause = deps.clock.sleep(delay);
        co_await std::move(pause);
        // A stop may have arrived during the pause; without this look the watcher would bring back
        // a child that was stopped on purpose.
        if (deps.stopped()) co_return total;
        if (!deps.restart()) co_return total;
        ++restarts;
        ++total;
        last_restart = deps.clock.now();
    }
}

namespace {

// Initialising this constant fills the slots as a side effect; its value is not used. The start
// does not wait for the port, and a failure is only logged, so set-up goes on and ensure_afm_ready
// can try again later.
[[maybe_unused]] const bool kInstalled = [] {
    auto& services = lib::startup_services();
    services.start_sidecar = [](lib::App& app) {
        if (!check_active_foundation_provider(app)) {
            logging::debug(kTarget, "Active provider is not foundation, skipping afm sidecar");
            return;
        }
        auto pid = start_afm_process();
        if (pid.ok())
            logging::info(kTarget, "afm started successfully", {logging::num("pid", static_cast<int64_t>(*pid))});
        else
            logging::warn(kTarget, "Failed to start afm (run scripts/fetch-afm.sh first)", {logging::str("error", pid.error())});
    };
    services.stop_sidecar = [] { stop_afm_internal(); };
    return true;
}();

}  // namespace

FARROWLUNE_COMMANDS(register_sidecar_commands) {
    table.attach_async("ensure_afm_running", [](std::shared_ptr<lib::Invocation>) -> runtime::Task<lib::Reply> {
        // The fixed type skips the early success for other kinds, so the command starts the
        // sidecar whichever provider is active.
        auto ready = ensure_afm_ready("foundation");
        util::Status s = co_await std::move(ready);
        if (!s.ok()) co_return lib::err_reply(s.error());
        co_return lib::ok_reply("afm is running on 127.0.0.1:" + std::to_string(port()));
    });
    table.attach_async("set_afm_gateway", [](std::shared_ptr<lib::Invocation> inv) -> runtime::Task<lib::Reply> {
        auto set = set_afm_gateway(inv->get<bool>("enabled"));
        util::Status s = co_await std::move(set);
        co_return lib::from_status(s);
    });
    // Registered as blocking because the stop can sleep for about a second.
    table.attach_blocking("stop_afm", [](lib::Invocation&) {
        logging::info(kTarget, "stop_afm called (pre-update cleanup)");
        stop_afm_internal();
        return lib::ok_reply();
    });
}

}  // namespace sidecar
