/*
 * Runs the background loop that rebuilds the interest profile and rescores items once the user's
 * signals have settled, and the command that rescores everything at once. The static initialiser
 * near the end registers start_debounce_scheduler() as a startup service; it spawns
 * supervised_loop(), which keeps scheduler_loop() running. That loop polls about once a second
 * and, when a recalculation is due, awaits run_recalc_session() and reports the outcome to a
 * guard. A session carries an epoch and gives up at its next checkpoint when newer signals make it
 * stale. The forced run has no epoch and excludes a concurrent run through the RECALCULATING flag.
 */
#include "score_persistence/scheduler.h"

#include <atomic>
#include <mutex>

#include "clustering/cache.h"
#include "clustering/fetch.h"
#include "clustering/fingerprint.h"
#include "clustering/runs.h"
#include "lib/commands.h"
#include "lib/services.h"
#include "lib/tasks.h"
#include "llm_queue/llm_queue.h"
#include "logging/logging.h"
#include "platform/event_bus.h"
#include "rss/seams.h"
#include "score_persistence/rescoring.h"
#include "score_persistence/score_persistence.h"

namespace score_persistence {
namespace {

using clips::db::ClipsState;
using clips::db::Connection;

constexpr std::string_view kTarget = "farrowlune::score_persistence";
// These keys tie the jobs queued by run_recalc_session() to the cancel call in scheduler_loop();
// both sides must use the same constants.
constexpr const char* kNamingKey = "profile_recalc:user_signal_labeling";
constexpr const char* kPersonaKey = "profile_recalc:persona";
constexpr const char* kReadLaterKey = "profile_recalc:read_later_clustering";

std::mutex SLEEP_MU;
SchedulerSleep& sleep_cell() {
    static SchedulerSleep s;
    return s;
}

// One second, cut short once the exit begins so the loop does not hold the
// exit's drain.
runtime::Task<void> default_sleep(lib::App& app, std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!app.exiting() && std::chrono::steady_clock::now() < until) {
        // Sleeps in steps of at most 100 ms, the last one cut to the time left, so a one-second
        // pause notices an exit after about a tenth of a second.
        auto step = runtime::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(100), until - std::chrono::steady_clock::now()));
        co_await std::move(step);
    }
}

runtime::Task<void> sleep(lib::App& app, std::chrono::milliseconds d) {
    SchedulerSleep s;
    {
        // The function is copied and the mutex released before anything is awaited; a std::mutex
        // held across a suspension would block the setter and might be unlocked on another thread.
        std::lock_guard lk(SLEEP_MU);
        s = sleep_cell();
    }
    if (s) {
        auto fake = s(d);
        co_await std::move(fake);
    } else {
        auto real = default_sleep(app, d);
        co_await std::move(real);
    }
}

// The id of the config listener, with 0 for none. The exit handler swaps in 0, so it unlistens at
// most once.
std::atomic<uint64_t> g_config_listener{0};

llm_queue::AiJobDescriptor placeholder(const char* detail, const char* key, llm_queue::AiJobKind kind) {
    llm_queue::AiJobDescriptor d;
    d.kind = kind;
    d.priority = llm_queue::AiJobPriority::Analysis;
    d.detail = detail;
    d.dedupe_key = key;
    return d;
}

// Supersession is recognised from the error text alone, so callers pass the text on without adding
// a prefix.
SessionOutcome outcome_of_error(std::string error) {
    SessionOutcome o;
    // Has to come before the next statement, which moves the text away.
    o.kind = is_superseded(error) ? SessionOutcome::Kind::Superseded : SessionOutcome::Kind::Failed;
    o.error = std::move(error);
    return o;
}

runtime::Task<void> scheduler_loop(lib::App& app) {
    logging::info(kTarget, "🚀 Profile recalc scheduler started");
    // Runs at each start of the loop, so also after supervised_loop() has restarted it.
    restore_dirty_from_cluster_cache_health(app);
    while (!app.exiting()) {
        auto pause = sleep(app, std::chrono::seconds(1));
        co_await std::move(pause);
        if (app.exiting()) break;
        // Read afresh on each tick, so a changed setting takes effect without restarting the loop.
        const auto [debounce, max_wait] = get_cached_debounce_config();
        if (should_recalculate(secs_to_millis(debounce), secs_to_millis(max_wait)) != RecalcDecision::Now) continue;
        logging::info(kTarget, "📊 Debounce/MaxWait condition met, starting recalculation");
        // Looked up before start_recalculation(), so a missing state skips the tick without having
        // begun a session that nobody would end.
        auto state = app.state().get<ClipsState>();
        if (!state) continue;
        // Without an epoch no session has begun; the next tick asks again.
        const auto epoch = start_recalculation();
        if (!epoch) continue;
        // Built before the session is awaited, so an exception that leaves the session unwinds
        // through the guard. Each outcome below calls the matching complete method.
        RecalcSessionGuard guard(app, *epoch);
        auto session = run_recalc_session(app, *state, *epoch);
        SessionOutcome o = co_await std::move(session);
        switch (o.kind) {
            case SessionOutcome::Kind::Fresh: {
                logging::info(kTarget, "✅ Recalculation complete: " + std::to_string(o.updated_clips) + " clips, " +
                                           std::to_string(o.updated_feeds) + " feed items updated");
                // The result is recorded before the await below, so the session's completion does
                // not depend on the job queue answering. The cancel then clears jobs still active
                // under the three keys.
                guard.complete_fresh(o.updated_clips, o.updated_feeds);
                auto cancel = llm_queue::cancel_active_ai_jobs_by_dedupe_keys(app, {kNamingKey, kPersonaKey, kReadLaterKey},
                                                                              "profile_recalc_fresh_completed");
                co_await std::move(cancel);
                break;
            }
            // An expected outcome when the user keeps acting during a session, hence logged as
            // information and not as a warning.
            case SessionOutcome::Kind::Superseded:
                logging::info(kTarget, "♻️ Recalculation superseded by newer user signals: " + o.error);
                guard.complete_superseded();
                break;
            case SessionOutcome::Kind::Failed:
                logging::warn(kTarget, "❌ Recalculation failed: " + o.error);
                guard.complete_failed(o.error);
                break;
        }
    }
}

// Restarts the loop after an escaped exception (not after the runtime's
// own stop, not once exiting).
runtime::Task<void> supervised_loop(lib::App& app) {
    while (!app.exiting()) {
        try {
            auto loop = scheduler_loop(app);
            co_await std::move(loop);
        } catch (const runtime::Cancelled&) {
            throw;
        } catch (const std::exception& e) {
            logging::error(kTarget, std::string("Profile recalc scheduler failed, restarting: ") + e.what());
        }
    }
}

}  // namespace

void set_scheduler_sleep_for_tests(SchedulerSleep s) {
    std::lock_guard lk(SLEEP_MU);
    sleep_cell() = std::move(s);
}

// Looks up the cached cluster structures under fingerprints of the present data; a miss for either
// set marks the profile dirty, which leaves the rebuild to the loop. A failed check is logged and
// marks nothing.
void restore_dirty_from_cluster_cache_health(lib::App& app) {
    auto state = app.state().get<ClipsState>();
    if (!state) return;
    // True means that the set has clips but no cached structure for their current fingerprint. An
    // empty set stays false, as there is nothing to rebuild.
    struct Health {
        bool read_later = false;
        bool user_signals = false;
    };
    // The lambda holds the database lock for both checks and releases it on return, before
    // mark_profile_dirty() is called.
    util::Result<Health> health = [&]() -> util::Result<Health> {
        auto db = state->lock();
        Health h;
        TRY_ASSIGN(auto rl, clustering::fetch_read_later_embeddings(*db));
        if (!rl.all_clip_ids.empty()) {
            // The fingerprint is built from all clip ids and from those with an embedding, so a
            // clip that gains its embedding changes the input even though the set of clips is the
            // same.
            TRY_ASSIGN(auto hit, clustering::check_structure_cache(
                                     *db, clustering::compute_clip_embedding_state_fingerprint(rl.all_clip_ids,
                                                                                               rl.embedded_clip_ids())));
            h.read_later = !hit.has_value();
        }
        TRY_ASSIGN(auto us, clustering::fetch_user_signals_embeddings(*db));
        if (!us.all_clip_ids.empty()) {
            // The weights enter this fingerprint too, so a change in a clip's signal weight counts
            // as drift.
            TRY_ASSIGN(auto weights, clustering::fetch_signal_weights_for_clips(*db));
            TRY_ASSIGN(auto hit, clustering::check_structure_cache(
                                     *db, std::string(clustering::kUserSignalsKeyPrefix) +
                                              clustering::compute_weighted_clip_embedding_state_fingerprint(
                                                  us.all_clip_ids, us.embedded_clip_ids(), weights)));
            h.user_signals = !hit.has_value();
        }
        return h;
    }();
    if (!health.ok()) {
        logging::warn(kTarget, "Failed to diagnose cluster cache health on startup", {logging::str("error", health.error())});
        return;
    }
    if (health->read_later || health->user_signals) {
        logging::info(kTarget, "Cluster cache drift detected on startup; scheduling profile recalculation",
                      {logging::boolean("read_later_needs_rebuild", health->read_later),
                       logging::boolean("user_signals_needs_rebuild", health->user_signals)});
        mark_profile_dirty(app);
    } else {
        logging::debug(kTarget, "Cluster cache health is current on startup");
    }
}

// The order matters: user signals are clustered first because the scoring passes at the end read
// the centroids of that profile. `state` is taken by value and so lives in the coroutine frame
// across the awaits.
runtime::Task<SessionOutcome> run_recalc_session(lib::App& app, ClipsState state, uint64_t epoch) {
    // The lambda confines the database lock to this one query; it must not be held across the
    // awaits that follow.
    auto has_read_later = [&] {
        auto db = state.lock();
        return clustering::has_read_later_items(*db);
    }();
    if (!has_read_later.ok()) co_return outcome_of_error(has_read_later.error());
    logging::info(kTarget, "🧠 Updating User Interest clusters...");
    auto e1 = llm_queue::enqueue_job(app, placeholder("Naming interest clusters", kNamingKey, llm_queue::AiJobKind::Clustering),
                                     llm_queue::AiJobStatus::Planned);
    const uint64_t naming = co_await std::move(e1);
    auto e2 = llm_queue::enqueue_job(app, placeholder("Learning preferences", kPersonaKey, llm_queue::AiJobKind::Persona),
                                     llm_queue::AiJobStatus::Planned);
    const uint64_t persona = co_await std::move(e2);
    // Stays empty when there are no Read Later items, and then the clustering step below is
    // skipped.
    std::optional<uint64_t> read_later;
    if (*has_read_later) {
        auto e3 = llm_queue::enqueue_job(
            app, placeholder("Updating Read Later clusters", kReadLaterKey, llm_queue::AiJobKind::Clustering),
            llm_queue::AiJobStatus::Planned);
        read_later = co_await std::move(e3);
    } else {
        logging::info(kTarget, "🔮 Skipping Read Later cache warming: no Read Later items");
    }

    auto signals = clustering::cluster_user_signals_for_scheduler(app, state, epoch, naming, persona);
    auto signals_result = co_await std::move(signals);
    if (!signals_result.ok()) {
        // The naming and persona ids were handed to the call above; the Read Later job has not
        // been passed on yet, so it is cancelled here.
        auto c = llm_queue::cancel_held_ai_job(app, read_later);
        co_await std::move(c);
        co_return outcome_of_error(signals_result.error());
    }
    // Signals may have arrived during the long await, so the epoch is checked again before more
    // work is started.
    if (auto s = cancel_recalc_if_stale(epoch, "after_user_signals"); !s.ok()) {
        auto c = llm_queue::cancel_held_ai_job(app, read_later);
        co_await std::move(c);
        co_return outcome_of_error(s.error());
    }
    if (read_later) {
        logging::info(kTarget, "🔮 Proactive cache warming: pre-computing Read Later clusters...");
        auto run = clustering::cluster_read_later_items_for_recalc(app, state, epoch, *read_later);
        auto r = co_await std::move(run);
        if (r.ok()) {
            logging::info(kTarget, "🔮 Proactive cache warming complete");
        } else {
            auto c = llm_queue::cancel_held_ai_job(app, read_later);
            co_await std::move(c);
            // Only supersession ends the session here. Other failures are logged and passed over,
            // since the scores depend on the user-signals centroids and not on the Read Later
            // clusters.
            if (is_superseded(r.error())) co_return outcome_of_error(r.error());
            logging::warn(kTarget, "🔮 Proactive cache warming failed (non-fatal): " + r.error());
        }
    }
    if (auto s = cancel_recalc_if_stale(epoch, "before_centroids_event"); !s.ok()) co_return outcome_of_error(s.error());
    // Announces the centroids, not the scores, which are written afterwards. The check just above
    // keeps a session already known to be stale from sending it.
    app.emit_quietly("user-profile-centroids-updated", nlohmann::json{{"epoch", epoch}});
    if (auto s = cancel_recalc_if_stale(epoch, "before_clip_score_recalc"); !s.ok()) co_return outcome_of_error(s.error());
    logging::info(kTarget, "🎯 Recalculating all clip scores...");
    // Commits on its own, apart from the feed pass: if the session is superseded between the two,
    // clips have new scores and feed items keep their old ones.
    auto clips = recalculate_all_clip_scores_internal(state, epoch);
    if (!clips.ok()) co_return outcome_of_error(clips.error());
    if (auto s = cancel_recalc_if_stale(epoch, "before_feed_score_recalc"); !s.ok()) co_return outcome_of_error(s.error());
    logging::info(kTarget, "📡 Recalculating all unread feed item scores...");
    // `false` limits the pass to unread items; read ones keep the score they have.
    auto feeds = recalculate_all_feed_item_scores_internal(state, false, epoch);
    if (!feeds.ok()) co_return outcome_of_error(feeds.error());
    co_return SessionOutcome{SessionOutcome::Kind::Fresh, *clips, *feeds, ""};
}

void start_debounce_scheduler(lib::App& app) {
    g_config_listener = platform::listen("config-changed", [&app](const nlohmann::json&) {
        refresh_debounce_config(app);
        logging::debug(kTarget, "Debounce config cache refreshed via config-changed event");
    });
    // Fills the cached debounce settings before the loop is spawned, so its first tick does not
    // depend on a config-changed event.
    refresh_debounce_config(app);
    lib::spawn_detached(app, supervised_loop(app));
}

runtime::Task<util::Result<ForceRecalculateResult>> force_recalculate_scores(lib::App& app, ClipsState state) {
    logging::info(kTarget, "🔄 Force recalculating all scores...");
    // Keeps the dirty state it finds: the signals that made the profile
    // dirty still need their re-clustering session after this.
    if (RECALCULATING.exchange(true)) {
        logging::warn(kTarget, "Recalculation already in progress, skipping");
        co_return util::err("Recalculation is already in progress");
    }
    // Declared only after the flag was won, so a refused call cannot clear the flag of the run in
    // progress. The destructor covers the error returns and exceptions as well.
    struct RecalcGuard {
        ~RecalcGuard() { end_recalculation(); }
    } guard;
    logging::info(kTarget, "🔧 Running self-healing recovery for missing embeddings...");
    // Comes before the rescoring so that embeddings recovered here are scored in the same run.
    auto pass = rss::run_embedding_pass(app, state);
    co_await std::move(pass);
    logging::info(kTarget, "🔧 Self-healing recovery completed");
    // Clearing first means that an item without a usable vector ends with NULL and not with an
    // outdated number. If there are no centroids, the passes below write nothing and the scores
    // stay NULL.
    const std::pair<const char*, const char*> clears[] = {
        {"UPDATE feed_items SET interest_score = NULL", "Failed to clear feed_items scores: "},
        {"UPDATE clips SET interest_score = NULL", "Failed to clear clips scores: "}};
    for (const auto& [sql, failure] : clears) {
        // The lock is a temporary that lasts for this statement only, so each UPDATE has its own
        // hold.
        auto cleared = state.lock()->execute(sql);
        if (!cleared.ok()) {
            logging::error(kTarget, failure + cleared.error());
            co_return util::err(cleared.error());
        }
    }
    // Without an epoch, newer signals do not stop the pass.
    auto clips = recalculate_all_clip_scores_internal(state, std::nullopt);
    if (!clips.ok()) co_return util::err(clips.error());
    // `true` includes read items, because the clearing above emptied their scores too.
    auto feeds = recalculate_all_feed_item_scores_internal(state, true, std::nullopt);
    if (!feeds.ok()) co_return util::err(feeds.error());
    logging::info(kTarget, "✅ Force recalculation complete: " + std::to_string(*clips) + " clips, " +
                               std::to_string(*feeds) + " feeds");
    co_return ForceRecalculateResult{*clips, *feeds};
}

namespace {

// Its initialiser runs during static initialisation and only registers the functions; the
// scheduler starts when the startup service is called.
[[maybe_unused]] const bool kInstalled = [] {
    auto& services = lib::startup_services();
    services.start_score_scheduler = start_debounce_scheduler;
    services.add_at_exit([](lib::App&) {
        if (const uint64_t id = g_config_listener.exchange(0)) platform::unlisten(id);
    });
    return true;
}();

}  // namespace

FARROWLUNE_COMMANDS(register_scheduler_commands) {
    // The shared pointer is a parameter of the coroutine, so the invocation stays alive until the
    // reply is returned.
    table.attach_async("force_recalculate_scores", [](std::shared_ptr<lib::Invocation> inv) -> runtime::Task<lib::Reply> {
        auto state = inv->state<ClipsState>();
        auto run = force_recalculate_scores(inv->app(), *state);
        auto r = co_await std::move(run);
        if (!r.ok()) co_return lib::err_reply(r.error());
        co_return lib::ok_ordered(nlohmann::ordered_json{{"updatedClips", r->updated_clips}, {"updatedFeeds", r->updated_feeds}});
    });
}

}  // namespace score_persistence
