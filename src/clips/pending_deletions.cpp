#include "clips/pending_deletions.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "clips/crud.h"
#include "clips/db/row.h"
#include "lib/app.h"
#include "lib/managed.h"
#include "lib/services.h"
#include "lib/tasks.h"
#include "logging/logging.h"
#include "score_persistence/score_persistence.h"

namespace clips::pending_deletions {
namespace {

using db::Connection;
using db::Statement;
using nlohmann::json;

constexpr std::string_view kTarget = "farrowlune::clips::pending_deletions";
constexpr int64_t kLongestTimerSecs = 366LL * 24 * 3600;

constexpr const char* kRequestUpsert =
    "INSERT INTO pending_clip_deletions (clip_id, requested_at, expires_at) "
    "SELECT id, ?2, ?3 FROM clips WHERE id = ?1 "
    "ON CONFLICT(clip_id) DO UPDATE SET "
    "requested_at = excluded.requested_at, "
    "expires_at = excluded.expires_at";

// The App's timer tasks hold this while they touch the App; the exit closes
// it (waiting for a pass that runs), after which they leave the App alone.
struct FinalizeTimerGate {
    static constexpr const char* kManagedName = "clips::pending_deletions::FinalizeTimerGate";
    std::shared_mutex mu;
    bool closed = false;
};

std::shared_ptr<FinalizeTimerGate> timer_gate(lib::App& app) {
    if (auto gate = app.state().get<FinalizeTimerGate>()) return gate;
    // A concurrent first use may have registered one meanwhile: either wins.
    (void)app.state().manage(std::make_shared<FinalizeTimerGate>());
    return app.state().get<FinalizeTimerGate>();
}

std::mutex SLEEP_MU;
testing::TimerSleep& sleep_cell() {
    static testing::TimerSleep sleep;
    return sleep;
}

testing::TimerSleep current_sleep() {
    std::lock_guard lk(SLEEP_MU);
    if (sleep_cell()) return sleep_cell();
    return [](std::chrono::seconds d) { return runtime::sleep_for(d); };
}

// One finaliser pass of a timer task, unless the App is going away.
void timer_pass(lib::App* app, const std::shared_ptr<FinalizeTimerGate>& gate, const db::ClipsState& state) {
    std::shared_lock lk(gate->mu);
    if (gate->closed) return;
    auto exiting = app->state().get<lib::AppExiting>();
    if (exiting && exiting->get()) return;
    auto r = finalize_expired_clip_deletions_for_app(*app, state, db::now_unix_secs());
    if (!r.ok()) logging::warn(kTarget, "Failed to finalize pending clip deletions", {logging::str("error", r.error())});
}

// g++ 12 pairs asio's recycled coroutine-frame allocation with the frame's
// sized delete once both are inlined here and warns falsely.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Parameters live in the frame: the sleep function (and what it captures)
// outlives the wait.
runtime::Task<void> run_timer(lib::App* app, std::shared_ptr<FinalizeTimerGate> gate, db::ClipsState state,
                              int64_t delay_secs, testing::TimerSleep sleep) {
    auto wait = sleep(std::chrono::seconds(delay_secs));
    co_await std::move(wait);
    auto job = [app, gate, state] { timer_pass(app, gate, state); };
    auto pass = runtime::spawn_blocking(job);
    co_await std::move(pass);
}
#pragma GCC diagnostic pop

// After the start-up open has finalised what had expired: rows of a window
// that a restart cut short get a timer too, or they would stay hidden (and
// past their undo) until some later request. One timer at the latest expiry
// covers them all.
void schedule_startup_finalize(lib::App& app) {
    auto state = app.state().get<db::ClipsState>();
    if (!state) return;
    util::Result<std::optional<int64_t>> latest = util::err("");
    {
        auto conn = state->lock();
        latest = conn->query_scalar<std::optional<int64_t>>("SELECT MAX(expires_at) FROM pending_clip_deletions");
    }
    if (!latest.ok()) {
        logging::warn(kTarget, "Failed to read pending clip deletions at startup", {logging::str("error", latest.error())});
        return;
    }
    if (!*latest) return;
    schedule_finalize(app, *state, **latest);
    logging::debug(kTarget, "Scheduled finalization of pending clip deletions left by the last run",
                   {logging::num("expires_at", **latest)});
}

int64_t saturating_add(int64_t a, int64_t b) {
    if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
    return a + b;
}

[[maybe_unused]] const bool g_installed = [] {
    db::set_finalize_expired_clip_deletions(finalize_expired_clip_deletions_core);
    auto& services = lib::startup_services();
    services.add_after_database(schedule_startup_finalize);
    services.add_at_exit(close_finalize_timers);
    return true;
}();

}  // namespace

std::vector<int64_t> unique_clip_ids(std::span<const int64_t> ids) {
    std::vector<int64_t> out;
    std::unordered_set<int64_t> seen;
    for (int64_t id : ids) {
        if (id < 1) continue;
        if (seen.insert(id).second) out.push_back(id);
    }
    return out;
}

util::Result<std::vector<int64_t>> request_clip_deletions_core(Connection& conn, std::span<const int64_t> clip_ids,
                                                               int64_t now, int64_t delay_secs) {
    std::vector<int64_t> ids = unique_clip_ids(clip_ids);
    if (ids.size() > kMaxClipsPerRequest)
        return util::err("Cannot delete more than " + std::to_string(kMaxClipsPerRequest) + " clips at once");
    if (ids.empty()) return ids;
    const int64_t expires_at = saturating_add(now, std::max<int64_t>(0, delay_secs));

    TRY_ASSIGN(auto tx, db::Transaction::begin(conn));
    TRY_ASSIGN(Statement st, conn.prepare(kRequestUpsert));
    std::vector<int64_t> accepted;
    for (int64_t id : ids) {
        TRY_STATUS(st.reset());
        TRY_STATUS(st.bind_all(id, now, expires_at));
        TRY_STATUS(st.run());
        if (conn.changes() > 0) accepted.push_back(id);
    }
    st = Statement();
    TRY_STATUS(tx.commit());
    return accepted;
}

void emit_pending_events(lib::App& app, std::span<const int64_t> clip_ids, int64_t expires_at) {
    for (int64_t id : clip_ids)
        app.emit_quietly("clip-delete-pending", json{{"id", id}, {"clipId", id}, {"expiresAt", expires_at}});
}

void schedule_finalize(lib::App& app, db::ClipsState state, int64_t expires_at) {
    const int64_t now = db::now_unix_secs();
    // Capped so the wait stays a valid duration whatever a stored expiry
    // says; a pass that wakes before the row is due finds nothing.
    const int64_t delay = expires_at > now ? std::min(expires_at - now, kLongestTimerSecs) : 0;
    // Detached: the task ends after its one pass. Not started once the exit
    // has begun, and a sleeping one is woken (cancelled) at the exit's end:
    // the next start-up's pass finalises what is left.
    (void)lib::spawn_detached(app, run_timer(&app, timer_gate(app), std::move(state), delay, current_sleep()));
}

util::Result<std::vector<int64_t>> finalize_expired_clip_deletions_core(Connection& conn, int64_t now) {
    TRY_ASSIGN(Statement st, conn.prepare("SELECT clip_id AS clip_id FROM pending_clip_deletions "
                                          "WHERE expires_at <= ?1 ORDER BY expires_at ASC, clip_id ASC"));
    TRY_STATUS(st.bind(1, now));
    std::vector<int64_t> ids;
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        TRY_ASSIGN(int64_t id, db::Row(st).req_int("clip_id"));
        ids.push_back(id);
    }
    st = Statement();
    if (ids.empty()) return ids;
    TRY_STATUS(crud::delete_clips_core(conn, ids));
    return ids;
}

util::Result<int64_t> finalize_expired_clip_deletions_for_app(lib::App& app, const db::ClipsState& state, int64_t now) {
    util::Result<std::vector<int64_t>> deleted = util::err("");
    {
        auto conn = state.lock();
        deleted = finalize_expired_clip_deletions_core(*conn, now);
    }
    if (!deleted.ok()) return util::err(deleted.error());
    const auto count = static_cast<int64_t>(deleted->size());
    if (count == 0) return 0;
    if (count == 1) {
        const int64_t id = deleted->front();
        app.emit_quietly("clip-deleted", json{{"id", id}, {"clipId", id}});
    } else {
        app.emit_quietly("clips-deleted", json{{"ids", *deleted}, {"count", count}});
    }
    score_persistence::mark_profile_dirty(app);
    logging::info(kTarget, "Finalized pending clip deletions", {logging::num("count", count)});
    return count;
}

util::Result<std::vector<int64_t>> undo_clip_deletions_core(Connection& conn, std::span<const int64_t> clip_ids) {
    std::vector<int64_t> ids = unique_clip_ids(clip_ids);
    std::vector<int64_t> restored;
    if (ids.empty()) return restored;
    // All or none: a failure half-way must not bring back clips that the
    // front end keeps hidden, with no event to tell it.
    TRY_ASSIGN(auto tx, db::Transaction::begin(conn));
    TRY_ASSIGN(Statement st, conn.prepare("DELETE FROM pending_clip_deletions WHERE clip_id = ?1"));
    for (int64_t id : ids) {
        TRY_STATUS(st.reset());
        TRY_STATUS(st.bind(1, id));
        TRY_STATUS(st.run());
        if (conn.changes() > 0) restored.push_back(id);
    }
    st = Statement();
    TRY_STATUS(tx.commit());
    return restored;
}

void emit_undo_events(lib::App& app, std::span<const int64_t> clip_ids) {
    for (int64_t id : clip_ids) app.emit_quietly("clip-updated", json{{"id", id}, {"pendingDeletionUndone", true}});
}

util::Result<int64_t> undo_clip_deletions(lib::App& app, const db::ClipsState& state, std::span<const int64_t> clip_ids) {
    util::Result<std::vector<int64_t>> restored = util::err("");
    {
        auto conn = state.lock();
        restored = undo_clip_deletions_core(*conn, clip_ids);
    }
    if (!restored.ok()) return util::err(restored.error());
    emit_undo_events(app, *restored);
    return static_cast<int64_t>(restored->size());
}

util::Status undo_clip_deletion(lib::App& app, const db::ClipsState& state, int64_t clip_id) {
    const int64_t one[] = {clip_id};
    TRY_STATUS(undo_clip_deletions(app, state, one));
    return {};
}

void close_finalize_timers(lib::App& app) {
    // Created when missing, so a request still under way cannot start an
    // open timer after this.
    auto gate = timer_gate(app);
    std::unique_lock lk(gate->mu);
    gate->closed = true;
}

testing::TimerSleep testing::set_timer_sleep(TimerSleep sleep) {
    std::lock_guard lk(SLEEP_MU);
    return std::exchange(sleep_cell(), std::move(sleep));
}

}  // namespace clips::pending_deletions
