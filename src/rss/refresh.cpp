/*
 * Fetches the enabled feeds concurrently, gathers the outcomes into one report, then runs the
 * embedding pass and the clean-up and announces the result. The command handler calls
 * refresh_all_feeds_internal, which hands refresh_under_permit to the coordinator as work to start
 * once the permit is held. Fetches run as detached coroutines and share only the Finished queue
 * with the refresh; the report belongs to the refresh coroutine alone and so needs no lock. A
 * failed feed becomes an entry in the report, while a failed read of the feed list ends the
 * refresh before any event.
 */
#include "rss/refresh.h"

#include <deque>
#include <mutex>

#include "http/client.h"
#include "lib/commands.h"
#include "lib/tasks.h"
#include "logging/logging.h"
#include "rss/mod.h"
#include "rss/retention.h"
#include "rss/seams.h"

namespace rss {

namespace {

using clips::db::ClipsState;

constexpr std::string_view kTarget = "farrowlune::rss";

void emit_quietly(lib::App& app, std::string_view event, const nlohmann::ordered_json& payload) {
    try {
        app.emit(event, payload);
    } catch (...) {
        // A failed emission never fails the refresh.
    }
}

// Log text for a list of ids: 4 and 9 give "[4, 9]", an empty list gives "[]".
std::string ids_text(const std::vector<int64_t>& ids) {
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
    return out + "]";
}

// Results of the fetches in flight, in the order they end.
struct Finished {
    std::mutex mu;
    std::deque<std::pair<int64_t, util::Result<FetchOutcome>>> results;
    runtime::Notify ready;

    // Stores the result before it notifies: signalled first, the refresh could wake, find the
    // queue empty and wait again with no further signal to come. The lock is released by then, so
    // the woken side does not run into it.
    void push(int64_t id, util::Result<FetchOutcome> r) {
        {
            std::lock_guard lk(mu);
            results.emplace_back(id, std::move(r));
        }
        ready.notify_one();
    }
    std::deque<std::pair<int64_t, util::Result<FetchOutcome>>> take() {
        std::lock_guard lk(mu);
        // Takes the whole batch and leaves an empty queue behind, so the results are handled
        // without keeping other fetches from pushing.
        return std::exchange(results, {});
    }
};

// Must push exactly one result however the fetch ends, because the refresh counts in_flight down
// by pushes and would wait forever for a missing one; hence the catch-all. The shared pointer
// keeps the queue alive for as long as a detached fetch may still push. The app is held by
// reference and must outlive the fetch.
runtime::Task<void> fetch_one(lib::App& app, ClipsState state, int64_t feed_id, int32_t cap,
                              std::shared_ptr<Finished> finished) {
    std::optional<util::Result<FetchOutcome>> result;
    try {
        auto task = fetch_feed_internal(app, state, *state.http_client, feed_id, cap);
        result.emplace(co_await std::move(task));
    } catch (const std::exception& e) {
        result.emplace(util::err(e.what()));
    } catch (...) {
        result.emplace(util::err("unknown exception"));
    }
    finished->push(feed_id, std::move(*result));
}

// The caller must hold the coordinator's permit until the returned task has ended.
runtime::Task<util::Result<RefreshReport>> refresh_under_permit(lib::App& app, ClipsState state) {
    using R = util::Result<RefreshReport>;
    // Read once, so the same limit applies to each feed of this refresh even if the setting
    // changes meanwhile.
    int32_t cap = max_items_per_refresh(app);

    // Captures the state by value because it runs on a pool thread. The database lock lives inside
    // the lambda and is gone before the coroutine resumes.
    auto list = [state]() -> util::Result<std::vector<int64_t>> {
        auto db = state.lock();
        return db->query_all("SELECT id FROM feeds WHERE is_enabled = 1",
                             [](const clips::db::Statement& st) { return st.column_int64(0); });
    };
    auto list_task = runtime::spawn_blocking(list);
    util::Result<std::vector<int64_t>> listed = co_await std::move(list_task);
    if (!listed.ok()) co_return R(util::err(listed.error()));
    const std::vector<int64_t> ids = std::move(listed).value();

    logging::info(kTarget, "Starting parallel feed refresh",
                  {logging::num("feed_count", static_cast<uint64_t>(ids.size())),
                   logging::num("concurrency", static_cast<uint64_t>(kRefreshConcurrency)),
                   logging::num("max_items", static_cast<int64_t>(cap))});

    // Started in list order, at most kRefreshConcurrency at a time; each
    // ending fetch makes room for the next. The fetches wait on the network
    // as suspended coroutines: no thread is held while they hang.
    RefreshReport report;
    auto finished = std::make_shared<Finished>();
    size_t next = 0, in_flight = 0;
    // Runs until each id has been started or reported as stopped and each started fetch has
    // delivered. With 70 feeds, ids 0 to 29 start at once; when two results arrive, in_flight
    // falls to 28 and positions 30 and 31 start. With no feeds the loop is skipped, but the pass,
    // the clean-up and the completion event still follow.
    while (next < ids.size() || in_flight > 0) {
        while (next < ids.size() && in_flight < kRefreshConcurrency) {
            // A refused start leaves next on the refused feed, so the remainder includes it: 50
            // ids refused at next = 35 give 15 stopped feeds. Moving next to the end then keeps
            // the outer loop from trying again while it drains the fetches in flight.
            if (!lib::spawn_detached(app, fetch_one(app, state, ids[next], cap, finished))) {
                // The exit has begun and no fetch starts any more: the feeds
                // not yet fetched are reported as stopped, and the refresh
                // ends with the fetches in flight.
                logging::info(kTarget, "Feed refresh starts no further fetches because the application is exiting",
                              {logging::num("not_fetched", static_cast<uint64_t>(ids.size() - next))});
                for (; next < ids.size(); ++next)
                    report.errors.push_back(FeedRefreshError{ids[next], std::string(http::kStoppedText)});
                break;
            }
            ++next;
            ++in_flight;
        }
        auto done = finished->take();
        if (done.empty()) {
            // A push can land between the empty take and this wait, so the loop depends on the
            // notification being remembered when nobody is waiting yet. After waking it goes back
            // to take, since one wake may stand for several results or for a batch already taken.
            auto wait = finished->ready.notified();
            co_await std::move(wait);
            continue;
        }
        for (auto& [id, result] : done) {
            // Counted down for success and failure alike, which frees the slot for the next feed.
            --in_flight;
            if (result.ok()) {
                report.total_inserted += result->inserted;
                // A truncated feed is still a success: its inserted items are in the total and it
                // gets no error entry.
                if (result->truncated) report.truncated_feeds.push_back(id);
            } else {
                logging::warn(kTarget, "Failed to fetch feed",
                              {logging::num("feed_id", id), logging::str("error", result.error())});
                report.errors.push_back(FeedRefreshError{id, result.error()});
            }
        }
    }

    if (!report.truncated_feeds.empty()) {
        logging::info(kTarget, "Some feeds were truncated due to max_items_per_refresh limit",
                      {logging::num("count", static_cast<uint64_t>(report.truncated_feeds.size())),
                       logging::disp("feeds", ids_text(report.truncated_feeds))});
    }
    logging::info(kTarget, "Parallel feed refresh completed",
                  {logging::num("total_inserted", report.total_inserted),
                   logging::num("error_count", static_cast<uint64_t>(report.errors.size()))});

    // Starts after the last fetch has delivered, so it sees the items of the whole refresh, and
    // ends before the clean-up begins.
    auto pass = run_embedding_pass(app, state);
    co_await std::move(pass);

    // A failed clean-up is logged and counted as 0 deletions, so it cannot turn a finished refresh
    // into an error.
    auto cleanup = [state]() -> uint64_t {
        auto db = state.lock();
        auto deleted =
            cleanup_read_feed_items_internal(*db, clips::db::now_unix_secs(), kRetentionDays, kMaxReadItemsPerFeed);
        if (deleted.ok()) return *deleted;
        logging::warn(kTarget, "Failed to cleanup read feed items", {logging::str("error", deleted.error())});
        return 0;
    };
    auto cleanup_task = runtime::spawn_blocking(cleanup);
    uint64_t cleaned = co_await std::move(cleanup_task);
    if (cleaned > 0) {
        logging::info(kTarget, "Cleaned up read feed item cache",
                      {logging::num("cleaned", cleaned), logging::num("retention_days", kRetentionDays),
                       logging::num("max_read_items_per_feed", kMaxReadItemsPerFeed)});
        emit_quietly(app, "feed-items-cleared", nullptr);
    }

    // Built key by key because ordered_json keeps insertion order: this places "id" second, where
    // adding it to the report's own JSON would put it last.
    nlohmann::ordered_json complete = to_json(report);
    nlohmann::ordered_json payload;
    payload["totalInserted"] = complete["totalInserted"];
    payload["id"] = 0;
    payload["errors"] = complete["errors"];
    payload["truncatedFeeds"] = complete["truncatedFeeds"];
    // Sent while the permit is still held, so a waiting refresh begins only after this one has
    // announced its end.
    emit_quietly(app, "feed-refresh-complete", payload);
    co_return report;
}

// Feeds that failed travel inside a successful reply; an error reply means the refresh as a whole
// failed. The shared pointer keeps the invocation, and with it the app and state used here, alive
// across the suspension.
runtime::Task<lib::Reply> refresh_all_feeds(std::shared_ptr<lib::Invocation> inv) {
    auto task = refresh_all_feeds_internal(inv->app(), *inv->state<ClipsState>());
    util::Result<RefreshReport> report = co_await std::move(task);
    if (!report.ok()) co_return lib::err_reply(report.error());
    co_return lib::ok_ordered(to_json(*report));
}

}  // namespace

nlohmann::ordered_json to_json(const FeedRefreshError& e) {
    nlohmann::ordered_json j;
    j["feedId"] = e.feed_id;
    j["error"] = e.error;
    return j;
}

nlohmann::ordered_json to_json(const RefreshReport& r) {
    nlohmann::ordered_json j;
    j["totalInserted"] = r.total_inserted;
    // Made an array explicitly: a default-constructed value would be null when there are no
    // errors, not [].
    auto errors = nlohmann::ordered_json::array();
    for (const auto& e : r.errors) errors.push_back(to_json(e));
    j["errors"] = std::move(errors);
    j["truncatedFeeds"] = r.truncated_feeds;
    return j;
}

// The work is called only once the permit is held, so nothing of it can begin early. The guard is
// a local declared before the task and is therefore destroyed after it.
runtime::Task<util::Result<RefreshReport>> RefreshAllFeedsCoordinator::run(Work work) {
    auto lock = m_permit.lock();
    runtime::AsyncMutex::Guard permit = co_await std::move(lock);
    auto task = work();
    util::Result<RefreshReport> result = co_await std::move(task);
    co_return result;
}

RefreshAllFeedsCoordinator& refresh_all_feeds_coordinator() {
    // Allocated and kept, so no destructor runs at process exit while a suspended refresh may
    // still hold or await the permit.
    static RefreshAllFeedsCoordinator* c = new RefreshAllFeedsCoordinator();
    return *c;
}

runtime::Task<util::Result<RefreshReport>> refresh_all_feeds_internal(lib::App& app, ClipsState state) {
    // The app is captured by reference and must outlive the refresh, including its time in the
    // queue; the state is copied into the closure.
    RefreshAllFeedsCoordinator::Work work = [&app, state] { return refresh_under_permit(app, state); };
    auto task = refresh_all_feeds_coordinator().run(std::move(work));
    util::Result<RefreshReport> result = co_await std::move(task);
    co_return result;
}

FARROWLUNE_COMMANDS(register_refresh_all_feeds_command) { table.attach_async("refresh_all_feeds", refresh_all_feeds); }

}  // namespace rss
