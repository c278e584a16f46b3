/*
 * Keeps the interest profile's dirty state in process-wide atomics and decides when a
 * recalculation may start. A mark raises the epoch, stamps its time and emits events;
 * should_recalculate compares the stored times with the limits passed in; start_recalculation
 * turns the dirty state into a claim tied to the current epoch. Work done under that claim hands
 * its epoch to cancel_recalc_if_stale, which returns an error once a later mark has moved the
 * epoch on. Further claims are refused until end_recalculation runs, either directly or from the
 * destructor of RecalcSessionGuard.
 */
#include "score_persistence/score_persistence.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "config/app_config.h"
#include "lib/app.h"
#include "llm_queue/llm_queue.h"
#include "logging/logging.h"

namespace score_persistence {
namespace {

constexpr std::string_view kTarget = "farrowlune::score_persistence";
constexpr uint64_t kDefaultDebounceSecs = 5;
constexpr uint64_t kDefaultMaxWaitSecs = 60;

// Starting a session leaves this counter alone, so a plain inequality with the epoch the session
// took is enough to reveal a later mark.
std::atomic<uint64_t> PROFILE_EPOCH{0};
std::atomic<int64_t> FIRST_DIRTY_AT{0};
std::atomic<int64_t> LAST_DIRTY_AT{0};

// Guards the pair as a whole, so a reader cannot combine a new debounce with an old maximum wait.
// Readers share the lock and do not hold each other up.
std::shared_mutex DEBOUNCE_MU;
std::optional<std::pair<uint64_t, uint64_t>> DEBOUNCE_CONFIG;

std::mutex CLOCK_MU;
// A function-local static is built on first use, so the clock can be asked for whatever the order
// in which static objects are initialised.
std::function<int64_t()>& clock_cell() {
    static std::function<int64_t()> clock;
    return clock;
}

int64_t wall_clock_millis() {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return duration_cast<milliseconds>(since).count();
}

// max(0, base + span - now) without overflow.
int64_t remaining(int64_t base, int64_t span, int64_t now) {
    // With base 10000, span 5000 and now 12000 the result is 3000; from now 15000 on it is 0. The
    // sum needs 128 bits because secs_to_millis may return the largest int64_t as the span, and
    // adding a base to that would overflow.
    const __int128 r = static_cast<__int128>(base) + span - now;
    if (r <= 0) return 0;
    if (r > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(r);
}

uint64_t non_negative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

std::mutex CHECKPOINT_MU;
std::function<void(std::string_view)>& checkpoint_hook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}
// Lets a checkpoint skip CHECKPOINT_MU altogether when no hook is installed.
std::atomic<bool> g_checkpoint_hook_set{false};

}  // namespace

std::atomic<bool> PROFILE_DIRTY{false};
std::atomic<bool> RECALCULATING{false};

uint64_t profile_epoch() { return PROFILE_EPOCH.load(); }
int64_t first_dirty_at() { return FIRST_DIRTY_AT.load(); }
int64_t last_dirty_at() { return LAST_DIRTY_AT.load(); }

int64_t now_millis() {
    {
        // The replacement clock is called with CLOCK_MU held, so it must not itself call
        // now_millis or set_wall_clock_for_tests: the mutex is not recursive.
        std::lock_guard lk(CLOCK_MU);
        if (clock_cell()) return std::max<int64_t>(clock_cell()(), 0);
    }
    return wall_clock_millis();
}

void set_wall_clock_for_tests(std::function<int64_t()> clock) {
    std::lock_guard lk(CLOCK_MU);
    clock_cell() = std::move(clock);
}

void reset_for_tests() {
    PROFILE_EPOCH.store(0);
    PROFILE_DIRTY.store(false);
    RECALCULATING.store(false);
    FIRST_DIRTY_AT.store(0);
    LAST_DIRTY_AT.store(0);
    std::unique_lock lk(DEBOUNCE_MU);
    DEBOUNCE_CONFIG.reset();
}

std::pair<uint64_t, uint64_t> get_cached_debounce_config() {
    std::shared_lock lk(DEBOUNCE_MU);
    return DEBOUNCE_CONFIG.value_or(std::make_pair(kDefaultDebounceSecs, kDefaultMaxWaitSecs));
}

void store_debounce_config(int64_t debounce_secs, int64_t max_wait_secs) {
    std::unique_lock lk(DEBOUNCE_MU);
    DEBOUNCE_CONFIG = std::make_pair(non_negative(debounce_secs), non_negative(max_wait_secs));
}

void refresh_debounce_config(lib::App& app) {
    // The settings are loaded before store_debounce_config takes DEBOUNCE_MU, so a mark reading
    // the cached pair does not wait for the load.
    const config::AppConfig cfg = config::load_app_config(app);
    store_debounce_config(cfg.profile_recalc_debounce_secs, cfg.profile_recalc_max_wait_secs);
}

int64_t secs_to_millis(uint64_t secs) {
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // Dividing the limit avoids a product that could wrap around and look like a short time.
    if (secs > kMax / 1000) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(secs * 1000);
}

void mark_profile_dirty(lib::App& app) {
    const int64_t now = now_millis();
    // The epoch moves before the flag is set. If start_recalculation then clears the flag this
    // mark relied on, the epoch it loads afterwards already includes the mark, so the change
    // belongs to that session and is not lost.
    const uint64_t epoch = PROFILE_EPOCH.fetch_add(1) + 1;
    const auto [debounce, max_wait] = get_cached_debounce_config();
    // The exchange lets just one of several racing marks see false and set the first time. Later
    // marks leave it alone, so the maximum wait runs from the first change while the debounce
    // restarts with each mark.
    if (!PROFILE_DIRTY.exchange(true)) {
        FIRST_DIRTY_AT.store(now);
        logging::debug(kTarget, "Profile marked dirty (first time at " + std::to_string(now) + ")");
    }
    LAST_DIRTY_AT.store(now);
    logging::debug(kTarget, "Profile dirty updated (last at " + std::to_string(now) + ")");
    app.emit_quietly("user-signals-changed", nlohmann::json(nullptr));
    // The first time may come from an earlier mark. With limits of 5 and 60 seconds, a first mark
    // at 100000 and this one at 110000, the event reports 5000 ms of debounce and 50000 ms of
    // maximum wait.
    const int64_t first = FIRST_DIRTY_AT.load();
    const int64_t last = LAST_DIRTY_AT.load();
    app.emit_quietly("profile-queued", nlohmann::json{{"epoch", epoch},
                                                      {"remainingDebounceMs", remaining(last, secs_to_millis(debounce), now)},
                                                      {"remainingMaxWaitMs", remaining(first, secs_to_millis(max_wait), now)}});
    llm_queue::wake_waiters();
}

// Reads the state without claiming anything; start_recalculation does that. The maximum wait is
// tested first because a steady stream of marks would otherwise postpone the run without end: with
// limits of 5000 and 60000 and a mark every 3000 ms, the debounce is not met, yet the answer
// becomes Now 60000 ms after the first mark.
RecalcDecision should_recalculate(int64_t debounce_ms, int64_t max_wait_ms) {
    if (!PROFILE_DIRTY.load()) return RecalcDecision::NotDirty;
    const int64_t now = now_millis();
    // Signed differences: a clock set back makes them negative (not yet).
    const __int128 since_first = static_cast<__int128>(now) - FIRST_DIRTY_AT.load();
    if (since_first >= max_wait_ms) {
        logging::debug(kTarget, "MaxWait exceeded: " + std::to_string(static_cast<int64_t>(since_first)) +
                                    " ms since first dirty");
        return RecalcDecision::Now;
    }
    const __int128 since_last = static_cast<__int128>(now) - LAST_DIRTY_AT.load();
    if (since_last >= debounce_ms) {
        logging::debug(kTarget, "Debounce fulfilled: " + std::to_string(static_cast<int64_t>(since_last)) +
                                    " ms since last dirty");
        return RecalcDecision::Now;
    }
    return RecalcDecision::NotYet;
}

std::optional<uint64_t> start_recalculation() {
    // Test and claim are one atomic step, so two callers cannot both succeed. A refused caller
    // returns before the dirty state is touched, which keeps the pending change for a later
    // attempt.
    if (RECALCULATING.exchange(true)) {
        logging::warn(kTarget, "Recalculation already in progress, skipping");
        return std::nullopt;
    }
    // Times first, then the flag, then the epoch: a mark racing with this
    // either falls inside the session's epoch or leaves the profile dirty
    // with its times set, never dirty with zero times.
    FIRST_DIRTY_AT.store(0);
    LAST_DIRTY_AT.store(0);
    PROFILE_DIRTY.store(false);
    return PROFILE_EPOCH.load();
}

void end_recalculation() {
    // Cleared before the wake-up, so that a woken waiter does not find the flag still set by this
    // run and go back to waiting.
    RECALCULATING.store(false);
    llm_queue::wake_waiters();
}

void set_checkpoint_hook_for_tests(std::function<void(std::string_view)> hook) {
    std::lock_guard lk(CHECKPOINT_MU);
    g_checkpoint_hook_set = static_cast<bool>(hook);
    checkpoint_hook() = std::move(hook);
}

util::Status cancel_recalc_if_stale(std::optional<uint64_t> session_epoch, std::string_view phase) {
    if (session_epoch && g_checkpoint_hook_set.load()) {
        // The hook is copied under the lock and called after its release, so it may replace itself
        // through set_checkpoint_hook_for_tests without a deadlock.
        std::function<void(std::string_view)> hook;
        {
            std::lock_guard lk(CHECKPOINT_MU);
            hook = checkpoint_hook();
        }
        if (hook) hook(phase);
    }
    // Without a session epoch the work is not bound to a session and is not cancelled here. With
    // epoch 4 and one mark since, the error ends in "started=4:current=5".
    if (!session_epoch || *session_epoch == PROFILE_EPOCH.load()) return {};
    return util::err(std::string(kSupersededPrefix) + ":" + std::string(phase) + ":started=" +
                     std::to_string(*session_epoch) + ":current=" + std::to_string(PROFILE_EPOCH.load()));
}

// An error shorter than the prefix is safe to pass: substr then yields the whole text, which
// compares unequal.
bool is_superseded(std::string_view error) { return error.substr(0, kSupersededPrefix.size()) == kSupersededPrefix; }

nlohmann::ordered_json to_json(const ProfileDirtyStatus& s) {
    return {{"isDirty", s.is_dirty},
            {"isRecalculating", s.is_recalculating},
            {"remainingDebounceMs", s.remaining_debounce_ms},
            {"remainingMaxWaitMs", s.remaining_max_wait_ms}};
}

ProfileDirtyStatus get_profile_dirty_status(lib::App& app) {
    const config::AppConfig cfg = config::load_app_config(app);
    ProfileDirtyStatus s;
    // On a clean profile the stored times mean nothing, so both remaining values stay at 0.
    if (PROFILE_DIRTY.load()) {
        s.is_dirty = true;
        const int64_t now = now_millis();
        s.remaining_debounce_ms =
            remaining(LAST_DIRTY_AT.load(), secs_to_millis(non_negative(cfg.profile_recalc_debounce_secs)), now);
        s.remaining_max_wait_ms =
            remaining(FIRST_DIRTY_AT.load(), secs_to_millis(non_negative(cfg.profile_recalc_max_wait_secs)), now);
    }
    s.is_recalculating = RECALCULATING.load();
    return s;
}

// Keeps a pointer to app for the closing event, so app must outlive the guard.
RecalcSessionGuard::RecalcSessionGuard(lib::App& app, uint64_t epoch) : m_app(&app), m_epoch(epoch) {
    app.emit_quietly("profile-recalc-started", nlohmann::json{{"epoch", epoch}});
}

RecalcSessionGuard::~RecalcSessionGuard() {
    try {
        nlohmann::json payload;
        if (m_completion) {
            payload = std::move(*m_completion);
        } else {
            logging::warn(kTarget, "⚠️ RecalcSession dropped without completion — emitting fallback complete event");
            payload = {{"epoch", m_epoch}, {"error", "session_dropped_unexpectedly"}, {"status", "failed"}};
        }
        // Emitted while RECALCULATING is still set, so no other session can be claimed and
        // announce its start before this one has reported its end.
        m_app->emit_quietly("profile-recalc-complete", payload);
    } catch (...) {
        // Building the payload can only fail for want of memory; the flag
        // and the wake-up below must happen all the same.
    }
    end_recalculation();
}

void RecalcSessionGuard::complete_fresh(uint64_t updated_clips, uint64_t updated_feeds) {
    m_completion = nlohmann::json{{"epoch", m_epoch},
                                  {"status", "fresh"},
                                  {"updatedClipsCount", updated_clips},
                                  {"updatedFeedsCount", updated_feeds}};
}

void RecalcSessionGuard::complete_failed(std::string error) {
    m_completion = nlohmann::json{{"epoch", m_epoch}, {"error", std::move(error)}, {"status", "failed"}};
}

void RecalcSessionGuard::complete_superseded() {
    m_completion = nlohmann::json{{"epoch", m_epoch}, {"status", "superseded"}};
}

}  // namespace score_persistence
