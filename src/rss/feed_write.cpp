#include "rss/feed_write.h"

#include <deque>
#include <mutex>

#include "clips/db/retry.h"

namespace rss {

namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
    clips::db::ClipsState state;
    std::shared_ptr<const FetchedFeed> fetched;
    std::shared_ptr<runtime::OneshotSender<util::Result<WriteOutcome>>> reply;
};

struct Queue {
    std::mutex mu;
    std::deque<Pending> pending;
    bool draining = false;
    FeedWriteStats stats;
};

Queue& queue() {
    static Queue* q = new Queue();  // outlives tasks still draining at exit
    return *q;
}

// The next group: queued writes to the same database, oldest first.
std::vector<Pending> take_group(Queue& q) {
    std::vector<Pending> group;
    std::lock_guard lk(q.mu);
    if (q.pending.empty()) return group;
    const auto* db = q.pending.front().state.db.get();
    for (auto it = q.pending.begin(); it != q.pending.end() && group.size() < kMaxFeedsPerWrite;) {
        if (it->state.db.get() == db) {
            group.push_back(std::move(*it));
            it = q.pending.erase(it);
        } else {
            ++it;
        }
    }
    return group;
}

// Stores one group under one hold of the lock: each feed in its own
// savepoint (the writer's transaction nests inside run_db_op_retry's). A disk
// I/O error of any feed fails the attempt, so the retry stores the group
// again from the start; any other failure is that feed's alone. Once the hold
// has lasted kWriteHoldBudget no further feed is begun: those left over (no
// result) go back to the queue, so other users of the database wait at most
// about one budget.
std::vector<std::optional<util::Result<WriteOutcome>>> store_group(const std::vector<Pending>& group) {
    std::vector<std::optional<util::Result<WriteOutcome>>> results;
    std::chrono::nanoseconds longest_feed{0};
    Clock::time_point start{};
    size_t stored = 0;
    util::Status status = clips::db::run_db_op_retry(
        group.front().state, "fetch_feed_db_write", [&](clips::db::Connection& conn) -> util::Status {
            results.assign(group.size(), std::nullopt);
            start = Clock::now();
            for (size_t i = 0; i < group.size(); ++i) {
                if (i > 0 && Clock::now() - start >= kWriteHoldBudget) break;
                const FetchedFeed& f = *group[i].fetched;
                auto feed_start = Clock::now();
                results[i].emplace(write_fetched_feed_to_db(conn, f.feed_id, f.feed, f.body, f.now, f.max_items_per_refresh));
                longest_feed = std::max(longest_feed, std::chrono::nanoseconds(Clock::now() - feed_start));
                stored = i + 1;
                if (!results[i]->ok() && clips::db::is_disk_io_error_string(results[i]->error()))
                    return util::err(results[i]->error());
            }
            return {};
        });
    // From the first write to the commit: the lock is released right after.
    std::chrono::nanoseconds held = Clock::now() - start;
    {
        Queue& q = queue();
        std::lock_guard lk(q.mu);
        q.stats.holds += 1;
        q.stats.feeds += stored;
        q.stats.total_hold += held;
        q.stats.longest_hold = std::max(q.stats.longest_hold, held);
        q.stats.longest_feed_write = std::max(q.stats.longest_feed_write, longest_feed);
    }
    if (!status.ok()) {
        // Nothing of the group is stored: every feed gets the failure.
        for (auto& r : results) r.emplace(util::err(status.error()));
        if (results.empty()) results.assign(group.size(), util::Result<WriteOutcome>(util::err(status.error())));
    }
    return results;
}

runtime::Task<void> drain() {
    Queue& q = queue();
    for (;;) {
        auto group = std::make_shared<std::vector<Pending>>(take_group(q));
        if (group->empty()) {
            std::lock_guard lk(q.mu);
            if (q.pending.empty()) {
                q.draining = false;
                co_return;
            }
            continue;
        }
        auto job = [group] { return store_group(*group); };
        std::vector<std::optional<util::Result<WriteOutcome>>> results;
        try {
            auto task = runtime::spawn_blocking(job);
            results = co_await std::move(task);
        } catch (const std::exception& e) {
            results.assign(group->size(), util::Result<WriteOutcome>(util::err(e.what())));
        }
        std::vector<Pending> left;
        for (size_t i = 0; i < group->size(); ++i) {
            if (results[i]) (*group)[i].reply->send(std::move(*results[i]));
            else left.push_back(std::move((*group)[i]));
        }
        if (!left.empty()) {
            std::lock_guard lk(q.mu);
            q.pending.insert(q.pending.begin(), std::make_move_iterator(left.begin()), std::make_move_iterator(left.end()));
        }
    }
}

}  // namespace

runtime::Task<util::Result<WriteOutcome>> store_fetched_feed(clips::db::ClipsState state,
                                                             std::shared_ptr<const FetchedFeed> fetched) {
    auto channel = runtime::oneshot<util::Result<WriteOutcome>>();
    bool start_drain = false;
    {
        Queue& q = queue();
        std::lock_guard lk(q.mu);
        q.pending.push_back(Pending{std::move(state), std::move(fetched),
                                    std::make_shared<runtime::OneshotSender<util::Result<WriteOutcome>>>(std::move(channel.first))});
        if (!q.draining) start_drain = q.draining = true;
    }
    // runtime::spawn rather than lib::spawn_detached: the queue serves every
    // App of the process and touches none, and the fetches awaiting its
    // replies are themselves counted for the exit.
    if (start_drain) runtime::spawn(drain());
    auto wait = channel.second.recv();
    std::optional<util::Result<WriteOutcome>> got = co_await std::move(wait);
    if (!got) co_return util::Result<WriteOutcome>(util::err("the feed write was abandoned"));
    co_return std::move(*got);
}

FeedWriteStats feed_write_stats() {
    Queue& q = queue();
    std::lock_guard lk(q.mu);
    return q.stats;
}

}  // namespace rss
