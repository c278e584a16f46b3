#include "runtime/runtime.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using runtime::Task;

namespace {

TEST(Notify, PermitBeforeWaitIsNotLost) {
    runtime::Notify n;
    n.notify_one();
    // The wait consumes the stored permit at once.
    runtime::block_on([](runtime::Notify& n) -> Task<void> { co_await n.notified(); }(n));
    SUCCEED();
}

// Runs `fn` on the runtime's one worker and waits for it: with a single
// worker, everything posted before has run by then.
void after_queued(runtime::Runtime& rt, const std::function<void()>& fn = [] {}) {
    std::promise<void> done;
    asio::post(rt.executor(), [&] {
        fn();
        done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

Task<void> wait_and_record(runtime::Notify& n, int i, std::vector<int>& woke) {
    co_await n.notified();
    woke.push_back(i);  // on the one worker
}

TEST(Notify, NotifyOneWakesExactlyOneWaiterInOrder) {
    // One worker: each waiter runs up to its wait before the next one starts,
    // so the queue order is the start order. (A fixed pause on the shared
    // runtime was not enough on a loaded sanitizer run.)
    runtime::Runtime rt(1, 1);
    runtime::Notify n;
    std::vector<int> woke;
    for (int i = 0; i < 3; ++i) asio::co_spawn(rt.executor(), wait_and_record(n, i, woke), asio::detached);
    after_queued(rt);  // all three wait now
    n.notify_one();
    // The wake-up is a post to the same worker: had a second waiter been
    // woken, it would have run before this.
    std::vector<int> seen;
    after_queued(rt, [&] { seen = woke; });
    EXPECT_EQ(seen, std::vector<int>{0});
    n.notify_waiters();
    after_queued(rt, [&] { seen = woke; });
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST(Notify, NotifyWaitersLeavesNoPermit) {
    runtime::Notify n;
    n.notify_waiters();
    auto h = runtime::spawn_fn([&]() -> Task<void> { co_await n.notified(); });
    EXPECT_FALSE(h.wait_for(50ms));
    n.notify_one();
    EXPECT_TRUE(h.wait_for(5s));
}

TEST(Notify, ProducerConsumerLosesNoWakeUps) {
    // Many rounds of signal/wait racing from different threads.
    runtime::Notify n;
    constexpr int kRounds = 2000;
    std::atomic<int> produced{0};
    auto consumer = runtime::spawn_fn([&]() -> Task<int> {
        int seen = 0;
        while (seen < kRounds) {
            co_await n.notified();
            seen = produced.load();
        }
        co_return seen;
    });
    std::thread producer([&] {
        for (int i = 0; i < kRounds; ++i) {
            produced.fetch_add(1);
            n.notify_one();
        }
    });
    producer.join();
    ASSERT_TRUE(consumer.wait_for(10s));
    EXPECT_EQ(consumer.try_result()->value(), kRounds);
}

struct LockLog {
    int inside = 0, max_inside = 0;
    std::vector<int> order;  // touched on the one worker only
    std::atomic<int> done{0};
};

Task<void> lock_and_record(runtime::AsyncMutex& m, int i, LockLog& log) {
    auto g = co_await m.lock();
    log.max_inside = std::max(log.max_inside, ++log.inside);
    log.order.push_back(i);
    co_await runtime::sleep_for(1ms);
    --log.inside;
    g.release();  // before the count, which the test reads as "all through"
    ++log.done;
}

TEST(AsyncMutex, ExcludesAndServesInArrivalOrder) {
    // One worker, as for Notify above: each task reaches its wait before the
    // next one starts, so the arrival order is the start order.
    runtime::Runtime rt(1, 1);
    runtime::AsyncMutex m;
    LockLog log;
    auto first = m.try_lock();
    ASSERT_TRUE(first.has_value());
    for (int i = 0; i < 5; ++i) asio::co_spawn(rt.executor(), lock_and_record(m, i, log), asio::detached);
    after_queued(rt);  // all five wait now
    EXPECT_FALSE(m.try_lock().has_value());
    first->release();
    auto end = std::chrono::steady_clock::now() + 10s;
    while (log.done.load() < 5 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(log.done.load(), 5);
    EXPECT_EQ(log.max_inside, 1);
    EXPECT_EQ(log.order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST(Oneshot, DeliversValueOrReportsDroppedSender) {
    {
        auto [tx, rx] = runtime::oneshot<int>();
        auto h = runtime::spawn_fn([rx = std::move(rx)]() mutable -> Task<std::optional<int>> { co_return co_await rx.recv(); });
        std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(tx.send(7));
        ASSERT_TRUE(h.wait_for(5s));
        EXPECT_EQ(h.try_result()->value(), std::optional<int>(7));
    }
    {
        auto [tx, rx] = runtime::oneshot<int>();
        auto h = runtime::spawn_fn([rx = std::move(rx)]() mutable -> Task<std::optional<int>> { co_return co_await rx.recv(); });
        { auto dropped = std::move(tx); }
        ASSERT_TRUE(h.wait_for(5s));
        EXPECT_EQ(h.try_result()->value(), std::nullopt);
    }
    {
        auto [tx, rx] = runtime::oneshot<int>();
        { auto gone = std::move(rx); }
        EXPECT_FALSE(tx.send(1));  // receiver gone
    }
}

TEST(JoinHandle, CarriesValueAndExceptionText) {
    auto ok = runtime::spawn_fn([]() -> Task<int> { co_return 42; });
    auto bad = runtime::spawn_fn([]() -> Task<int> {
        throw std::runtime_error("boom");
        co_return 0;
    });
    auto joined = runtime::block_on([](runtime::JoinHandle<int> a, runtime::JoinHandle<int> b) -> Task<std::string> {
        auto ra = co_await a.join();
        auto rb = co_await b.join();
        co_return std::to_string(ra.value()) + "/" + rb.error();
    }(ok, bad));
    EXPECT_EQ(joined, "42/boom");
}

TEST(JoinHandle, WaitForTimesOutOnSlowTask) {
    auto slow = runtime::spawn_fn([]() -> Task<void> { co_await runtime::sleep_for(300ms); });
    EXPECT_FALSE(slow.wait_for(20ms));
    EXPECT_TRUE(slow.wait_for(5s));
}

TEST(SpawnBlocking, RunsOffTheWorkersAndRethrows) {
    auto v = runtime::block_on([]() -> Task<bool> {
        bool on_worker = co_await runtime::spawn_blocking([] { return runtime::shared().on_worker_thread(); });
        co_return on_worker;
    }());
    EXPECT_FALSE(v);
    EXPECT_THROW(runtime::block_on([]() -> Task<int> {
                     co_return co_await runtime::spawn_blocking([]() -> int { throw std::runtime_error("x"); });
                 }()),
                 std::runtime_error);
}

TEST(Runtime, ManySuspendedTasksHoldNoThreads) {
    // Hundreds of waiters on a small worker pool: waiting holds no OS thread.
    runtime::Notify gate;
    std::atomic<int> done{0};
    std::vector<runtime::JoinHandle<void>> hs;
    for (int i = 0; i < 500; ++i)
        hs.push_back(runtime::spawn_fn([&]() -> Task<void> {
            co_await gate.notified();
            ++done;
        }));
    std::this_thread::sleep_for(50ms);
    auto probe = runtime::spawn_fn([]() -> Task<int> { co_return 1; });
    EXPECT_TRUE(probe.wait_for(5s));  // workers are still free
    gate.notify_waiters();
    for (auto& h : hs) ASSERT_TRUE(h.wait_for(5s));
    EXPECT_EQ(done.load(), 500);
}

TEST(Runtime, ShutdownDestroysSuspendedCoroutines) {
    // A private runtime stopped with a task still waiting: the task's frame
    // (and what it owns) is released, nothing runs after the stop.
    auto owned = std::make_shared<int>(1);
    std::weak_ptr<int> watch = owned;
    std::atomic<bool> resumed{false};
    auto notify = std::make_shared<runtime::Notify>();
    {
        runtime::Runtime rt(1, 1);
        asio::co_spawn(rt.executor(),
                       [](std::shared_ptr<int> keep, runtime::Notify* n, std::atomic<bool>& flag) -> Task<void> {
                           co_await n->notified();
                           flag = true;
                           (void)keep;
                       }(std::move(owned), notify.get(), resumed),
                       asio::detached);
        std::this_thread::sleep_for(20ms);
        rt.shutdown();
        // The waiter's frame goes back to the stopped runtime, whose end
        // destroys it.
        notify.reset();
    }
    EXPECT_FALSE(resumed.load());
    EXPECT_TRUE(watch.expired());
}

TEST(Runtime, StoppingWakesSleepsAsCancelledAndRefusesNewOnes) {
    runtime::Runtime rt(2, 1);
    // 1: slept through; 2: woke as cancelled.
    auto sleeper = [](std::atomic<int>& outcome, std::chrono::milliseconds d) -> Task<void> {
        try {
            co_await runtime::sleep_for(d);
            outcome = 1;
        } catch (const runtime::Cancelled&) {
            outcome = 2;
        }
    };
    auto wait_set = [](std::atomic<int>& v) {
        auto end = std::chrono::steady_clock::now() + 10s;
        while (v.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        return v.load();
    };
    std::atomic<int> short_sleep{0}, long_sleep{0}, after_stop{0};
    asio::co_spawn(rt.executor(), sleeper(short_sleep, 1ms), asio::detached);
    EXPECT_EQ(wait_set(short_sleep), 1);
    asio::co_spawn(rt.executor(), sleeper(long_sleep, 1h), asio::detached);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(rt.stopping());
    rt.begin_stop();
    EXPECT_TRUE(rt.stopping());
    // Woken at once, whether it was already waiting or had not begun yet.
    EXPECT_EQ(wait_set(long_sleep), 2);
    asio::co_spawn(rt.executor(), sleeper(after_stop, 1h), asio::detached);
    EXPECT_EQ(wait_set(after_stop), 2);
}

TEST(Runtime, ShutdownDestroysWhatWaitsOnTheLoopItself) {
    // A coroutine waiting on one of the loop's own timers is destroyed by
    // shutdown, before the runtime object goes; it never resumes.
    auto owned = std::make_shared<int>(1);
    std::weak_ptr<int> watch = owned;
    std::atomic<bool> resumed{false};
    runtime::Runtime rt(1, 1);
    asio::co_spawn(rt.executor(),
                   [](std::shared_ptr<int> keep, std::atomic<bool>& flag) -> Task<void> {
                       asio::steady_timer t(co_await asio::this_coro::executor, 1h);
                       co_await t.async_wait(asio::use_awaitable);
                       flag = true;
                       (void)keep;
                   }(std::move(owned), resumed),
                   asio::detached);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(rt.shutdown());
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(resumed.load());
    EXPECT_TRUE(rt.shutdown());  // later calls give the first answer
}

}  // namespace

namespace {

// The time limit: a quick work keeps its value; a slow one is stopped,
// awaited to its end, and gives nothing; a limit past the clock's range
// never fires.
TEST(TimeLimit, StopsTheWorkAndWaitsForItsEnd) {
    auto quick = [](std::stop_token) -> Task<int> { co_return 7; };
    EXPECT_EQ(runtime::block_on(runtime::with_time_limit<int>(1s, quick)), std::optional<int>(7));

    std::atomic<bool> ended{false};
    auto slow = [&ended](std::stop_token stop) -> Task<int> {
        while (!stop.stop_requested()) co_await runtime::sleep_for(10ms);
        co_await runtime::sleep_for(50ms);  // winding down still counts
        ended = true;
        co_return 1;
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runtime::block_on(runtime::with_time_limit<int>(100ms, slow)), std::nullopt);
    EXPECT_TRUE(ended.load());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    auto waits = [](std::stop_token stop) -> Task<bool> {
        co_await runtime::sleep_for(50ms);
        co_return stop.stop_requested();
    };
    EXPECT_EQ(runtime::block_on(runtime::with_time_limit<bool>(std::chrono::steady_clock::duration::max(), waits)),
              std::optional<bool>(false));
}

}  // namespace
