#pragma once
// The shared asynchronous runtime: an io_context run by a few worker threads,
// a blocking pool for SQLite, libcurl, inference and k-means, timers, and the
// waiting primitives (Notify, AsyncMutex, one-shot channel, join handles).
// Waiting work is a suspended coroutine, never a blocked OS thread. All types
// here are safe to use from any thread.
//
// Stopping (the end of the exit sequence, Runtime::shutdown): sleeps wake at
// once with runtime::Cancelled and spawn refuses; then the workers are
// joined, blocking jobs already running get a bounded wait (jobs not started
// never run), and the coroutines the loop still holds (due to resume, or on
// a timer) are destroyed where they wait: their destructors run, the code
// after their co_await never does. A coroutine parked in a
// Notify, lock or channel is never resumed either; it goes when that object
// drops it, or with the process.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "util/result.h"

namespace runtime {

template <class T>
using Task = asio::awaitable<T>;

// Thrown by sleep_for once the runtime is stopping: a sleeping task unwinds
// instead of sleeping on.
struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("cancelled: the runtime is stopping") {}
};

namespace detail {

struct SleepState;

// The runtime's event loop: an io_context that can destroy the handlers it
// holds (suspended coroutines) while other threads are kept from posting to
// it, and that knows its pending sleeps so stopping can wake them.
class Loop : public asio::io_context {
public:
    Loop();
    ~Loop();
    Loop(const Loop&) = delete;

    // Brackets a post from outside the loop's own handlers (a waiter that
    // completes or drops its coroutine). Waits while destroy_handlers runs on
    // another thread; on that thread itself it passes.
    void enter();
    void leave();
    // Destroys every handler still queued or waiting on a timer: the
    // coroutines they would resume are unwound here, never resumed. The loop
    // must not be running. Posts made later are kept, not run.
    void destroy_handlers();

    bool stopping() const { return m_stopping.load(); }
    // Refuses new sleeps and wakes every pending one as cancelled.
    void begin_stop();
    // Registers a pending sleep; false once stopping.
    bool add_sleep(const std::shared_ptr<SleepState>& s);
    void remove_sleep(const SleepState* s);

private:
    std::mutex m_gate_mu;
    std::condition_variable m_gate_cv;
    int m_posting = 0;
    bool m_destroying = false;
    std::thread::id m_destroyer;

    std::atomic<bool> m_stopping{false};
    std::mutex m_sleep_mu;
    std::unordered_map<const SleepState*, std::shared_ptr<SleepState>> m_sleeps;
};

// The blocking pool, able to drop the jobs it has not started.
class Pool : public asio::thread_pool {
public:
    explicit Pool(unsigned threads) : asio::thread_pool(threads) {}
    void destroy_handlers() { shutdown(); }
};

// The Loop behind an executor, or null for any other execution context
// (looked up among the live loops; execution contexts carry no type).
Loop* loop_of_context(asio::execution_context& ctx);
template <class Executor>
Loop* loop_of(const Executor& ex) {
    return loop_of_context(asio::query(ex, asio::execution::context_as<asio::execution_context&>));
}

// Holds the loop's gate for a post from any thread.
class LoopGate {
public:
    explicit LoopGate(Loop* loop) : m_loop(loop) {
        if (m_loop) m_loop->enter();
    }
    ~LoopGate() {
        if (m_loop) m_loop->leave();
    }
    LoopGate(const LoopGate&) = delete;

private:
    Loop* m_loop;
};

}  // namespace detail

class Runtime {
public:
    Runtime(unsigned workers, unsigned blocking_threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context::executor_type executor() { return m_io.get_executor(); }
    asio::thread_pool& blocking_pool() { return m_blocking; }
    detail::Loop& loop() { return m_io; }
    // True on one of this runtime's worker threads.
    bool on_worker_thread() const;

    // True once stopping has begun: sleeps throw Cancelled, spawn refuses.
    bool stopping() const { return m_io.stopping(); }
    // The first step of stopping, while the workers still run: wakes every
    // sleep as cancelled so that draining tasks can unwind.
    void begin_stop() { m_io.begin_stop(); }
    // Stops the runtime for good (see the header's opening). Waits at most
    // `blocking_limit` for blocking jobs already running. False when one was
    // still running then: nothing is destroyed (its coroutine stays
    // suspended), and the caller must end the process without destroying
    // what that job may touch. Later calls return the first call's answer.
    bool shutdown(std::chrono::steady_clock::duration blocking_limit = std::chrono::hours(24 * 365));

    // Bookkeeping of the blocking pool's jobs: false once the runtime has
    // stopped its workers (the job must not run then).
    bool start_blocking_job();
    void end_blocking_job();

private:
    detail::Loop m_io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
    detail::Pool m_blocking;
    std::vector<std::thread> m_threads;

    std::mutex m_stop_mu;
    std::optional<bool> m_settled;

    std::mutex m_jobs_mu;
    std::condition_variable m_jobs_cv;
    int m_jobs_running = 0;
    bool m_jobs_closed = false;
};

// The process-wide runtime, created on first use.
Runtime& shared();

namespace detail {

// A type-erased, move-only completion handler for use_awaitable operations.
template <class... Args>
struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(Args... args) = 0;
};

template <class Handler, class... Args>
struct WaiterImpl final : Waiter<Args...> {
    explicit WaiterImpl(Handler h) : handler(std::move(h)) {}
    ~WaiterImpl() override {
        if (spent) return;
        // Dropping a coroutine that was never resumed posts its unwinding to
        // its loop, which may be destroying its handlers on another thread.
        LoopGate gate(loop_of(asio::get_associated_executor(handler)));
        Handler dropped(std::move(handler));
    }
    void complete(Args... args) override {
        spent = true;
        auto ex = asio::get_associated_executor(handler);
        LoopGate gate(loop_of(ex));
        asio::post(ex, [h = std::move(handler), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
    }
    Handler handler;
    bool spent = false;
};

template <class... Args, class Handler>
std::unique_ptr<Waiter<Args...>> make_waiter(Handler&& h) {
    return std::make_unique<WaiterImpl<std::decay_t<Handler>, Args...>>(std::forward<Handler>(h));
}

}  // namespace detail

// Suspends the calling coroutine for the duration. Throws Cancelled when the
// runtime starts stopping before it is up (or has already).
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Wake-up notification. notify_one wakes one waiter or, when none waits,
// leaves a single permit that the next notified() consumes at once, so a
// wake-up sent before the wait is never lost. notify_waiters wakes everyone
// waiting now and leaves no permit.
class Notify {
public:
    Notify() = default;
    Notify(const Notify&) = delete;
    ~Notify();
    Task<void> notified();
    void notify_one();
    void notify_waiters();

private:
    std::mutex m_mu;
    bool m_permit = false;
    std::deque<std::unique_ptr<detail::Waiter<>>> m_waiters;
};

// An event count: a waiter takes a token before it looks at the shared
// state, then waits with that token; the wait returns at once if a
// notification came since the token was taken, so no wake-up between the
// look and the wait is lost. notify_all wakes every waiter.
class EventCount {
public:
    EventCount() = default;
    EventCount(const EventCount&) = delete;
    ~EventCount();
    uint64_t prepare() const { return m_epoch.load(std::memory_order_acquire); }
    Task<void> wait(uint64_t token);
    void notify_all();

private:
    std::mutex m_mu;
    std::atomic<uint64_t> m_epoch{0};
    std::deque<std::unique_ptr<detail::Waiter<>>> m_waiters;
};

// A fair (first come, first served) mutex for coroutines. The lock is never
// held by an OS thread while it waits.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_mutex(m) {}
        Guard(Guard&& o) noexcept : m_mutex(std::exchange(o.m_mutex, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_mutex = std::exchange(o.m_mutex, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (m_mutex) std::exchange(m_mutex, nullptr)->unlock();
        }
        bool owns() const { return m_mutex != nullptr; }

    private:
        AsyncMutex* m_mutex = nullptr;
    };

    Task<Guard> lock();
    std::optional<Guard> try_lock();

private:
    void unlock();
    std::mutex m_mu;
    bool m_locked = false;
    std::deque<std::unique_ptr<detail::Waiter<>>> m_waiters;
};

// One-shot channel: one value, sent at most once; the receiver learns when
// the sender went away without sending (nullopt).
template <class T>
struct OneshotState {
    std::mutex mu;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    std::unique_ptr<detail::Waiter<std::optional<T>>> waiter;
};

template <class T>
class OneshotSender {
public:
    explicit OneshotSender(std::shared_ptr<OneshotState<T>> s) : m_s(std::move(s)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            close();
            m_s = std::move(o.m_s);
        }
        return *this;
    }
    ~OneshotSender() { close(); }
    // False when the receiver is gone (the value is dropped).
    bool send(T v) {
        if (!m_s) return false;
        auto s = std::move(m_s);
        std::unique_ptr<detail::Waiter<std::optional<T>>> w;
        {
            std::lock_guard lk(s->mu);
            s->sender_alive = false;
            if (!s->receiver_alive) return false;
            if (s->waiter) {
                w = std::move(s->waiter);
            } else {
                s->value = std::move(v);
                return true;
            }
        }
        w->complete(std::optional<T>(std::move(v)));
        return true;
    }

private:
    void close() {
        if (!m_s) return;
        auto s = std::move(m_s);
        std::unique_ptr<detail::Waiter<std::optional<T>>> w;
        {
            std::lock_guard lk(s->mu);
            s->sender_alive = false;
            w = std::move(s->waiter);
        }
        if (w) w->complete(std::nullopt);
    }
    std::shared_ptr<OneshotState<T>> m_s;
};

template <class T>
class OneshotReceiver {
public:
    explicit OneshotReceiver(std::shared_ptr<OneshotState<T>> s) : m_s(std::move(s)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
    ~OneshotReceiver() {
        if (!m_s) return;
        std::lock_guard lk(m_s->mu);
        m_s->receiver_alive = false;
    }
    // The sent value, or nullopt when the sender was dropped unsent.
    Task<std::optional<T>> recv() {
        auto s = m_s;
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<T>)>(
            [s](auto handler) {
                std::unique_lock lk(s->mu);
                if (s->value || !s->sender_alive) {
                    std::optional<T> v = std::exchange(s->value, std::nullopt);
                    lk.unlock();
                    detail::make_waiter<std::optional<T>>(std::move(handler))->complete(std::move(v));
                    return;
                }
                s->waiter = detail::make_waiter<std::optional<T>>(std::move(handler));
            },
            asio::use_awaitable);
    }
    // Non-waiting check, for polling loops outside the runtime.
    std::optional<T> try_recv() {
        std::lock_guard lk(m_s->mu);
        return std::exchange(m_s->value, std::nullopt);
    }

private:
    std::shared_ptr<OneshotState<T>> m_s;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto s = std::make_shared<OneshotState<T>>();
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// The outcome of a spawned task: its value, or the text of what it threw.
template <class T>
struct JoinState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<util::Result<T>> result;
    std::vector<std::unique_ptr<detail::Waiter<>>> waiters;

    void finish(util::Result<T> r) {
        std::vector<std::unique_ptr<detail::Waiter<>>> ws;
        {
            std::lock_guard lk(mu);
            result.emplace(std::move(r));
            done = true;
            ws = std::move(waiters);
        }
        cv.notify_all();
        for (auto& w : ws) w->complete();
    }
};

std::string exception_text(std::exception_ptr e);

// Handle to a spawned task. Dropping it detaches the task.
template <class T>
class JoinHandle {
    using Stored = std::conditional_t<std::is_void_v<T>, int, T>;

public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<JoinState<Stored>> s) : m_s(std::move(s)) {}
    bool valid() const { return m_s != nullptr; }
    bool finished() const {
        std::lock_guard lk(m_s->mu);
        return m_s->done;
    }
    // Blocks the calling (non-runtime) thread until the task ends or the time
    // is up; true when it ended.
    bool wait_for(std::chrono::steady_clock::duration d) const {
        std::unique_lock lk(m_s->mu);
        return m_s->cv.wait_for(lk, d, [&] { return m_s->done; });
    }
    // Awaits the task: its value, or an error when it threw.
    Task<util::Result<Stored>> join() const {
        auto s = m_s;
        // A named awaitable: the capturing initiation must not be a temporary
        // inside the co_await (see spawn_blocking).
        auto done = when_done(s);
        co_await std::move(done);
        std::lock_guard lk(s->mu);
        co_return *s->result;
    }
    // The result once finished (blocking callers use wait_for first).
    std::optional<util::Result<Stored>> try_result() const {
        std::lock_guard lk(m_s->mu);
        return m_s->result;
    }

private:
    static Task<void> when_done(std::shared_ptr<JoinState<Stored>> s) {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [s](auto handler) {
                std::unique_lock lk(s->mu);
                auto w = detail::make_waiter<>(std::move(handler));
                if (s->done) {
                    lk.unlock();
                    w->complete();
                    return;
                }
                s->waiters.push_back(std::move(w));
            },
            asio::use_awaitable);
    }
    std::shared_ptr<JoinState<Stored>> m_s;
};

namespace detail {
// Runs the task and records its outcome; what it throws becomes an error
// value here, so no exception crosses the runtime's own co_await points.
template <class T, class Stored>
Task<void> run_into(Task<T> task, std::shared_ptr<JoinState<Stored>> state) {
    std::exception_ptr error;
    std::optional<Stored> value;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            value.emplace(0);
        } else {
            value.emplace(co_await std::move(task));
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error) state->finish(util::err(exception_text(error)));
    else state->finish(std::move(*value));
}
}  // namespace detail

// Starts a coroutine on the shared runtime. Once the runtime is stopping the
// task is dropped unrun and its handle reports an error.
template <class T>
JoinHandle<T> spawn(Task<T> task) {
    using Stored = std::conditional_t<std::is_void_v<T>, int, T>;
    auto state = std::make_shared<JoinState<Stored>>();
    auto& rt = shared();
    detail::LoopGate gate(&rt.loop());
    if (rt.stopping()) {
        state->finish(util::err("the runtime is stopping"));
        return JoinHandle<T>(state);
    }
    asio::co_spawn(rt.executor(), detail::run_into<T, Stored>(std::move(task), state), asio::detached);
    return JoinHandle<T>(state);
}

// Starts a coroutine produced by a callable (keeps captured state alive for
// the whole task, which a lambda coroutine itself would not).
template <class F>
auto spawn_fn(F f) {
    using T = typename decltype(f())::value_type;
    auto holder = std::make_shared<F>(std::move(f));
    return spawn<T>([](std::shared_ptr<F> h) -> Task<T> {
        auto task = (*h)();
        co_return co_await std::move(task);
    }(holder));
}

namespace detail {

// What a blocking job left for its awaiting coroutine: its value, or what
// it threw. The optional lets a result without a default constructor (a
// util::Result) or a move-only one travel.
template <class R>
struct BlockingOutcome {
    std::optional<std::conditional_t<std::is_void_v<R>, int, R>> value;
    std::exception_ptr error;
};

// Converts to the job's result by calling it, so an optional can build the
// result in place.
template <class F, class R>
struct InvokeInto {
    F& fn;
    operator R() const { return fn(); }
};

// Posts the job to the blocking pool; `handler` resumes the awaiting
// coroutine once the outcome is filled in.
template <class R, class F, class Handler>
void post_blocking(std::shared_ptr<BlockingOutcome<R>> outcome, F fn, Handler handler) {
    auto waiter = make_waiter<>(std::move(handler));
    auto& rt = shared();
    asio::post(rt.blocking_pool(), [&rt, outcome, fn = std::move(fn), waiter = std::move(waiter)]() mutable {
        // Once the workers are stopped no one would take the result: the
        // job is dropped with its closure (and the waiting coroutine).
        if (!rt.start_blocking_job()) return;
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                outcome->value.emplace(0);
            } else {
                // Built in place from the call: no temporary to move from.
                outcome->value.emplace(InvokeInto<F, R>{fn});
            }
        } catch (...) {
            outcome->error = std::current_exception();
        }
        // Resumes the awaiting coroutine on its own executor; counted as
        // running until then, so stopping never destroys the loop's
        // handlers under this post.
        waiter->complete();
        rt.end_blocking_job();
    });
}

// Runs the job (its own copy, a parameter of this frame) and hands over the
// value or rethrows what it threw.
template <class R, class F>
Task<R> await_blocking(F fn) {
    auto outcome = std::make_shared<BlockingOutcome<R>>();
    auto start = [outcome, &fn](auto handler) { post_blocking<R>(outcome, std::move(fn), std::move(handler)); };
    auto done = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(start, asio::use_awaitable);
    co_await std::move(done);
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

}  // namespace detail

// Runs a blocking function on the blocking pool and resumes the caller (on
// a runtime worker) with its result, whatever its type: a util::Result, a
// move-only value, void. An exception it throws is rethrown in the caller.
//
// g++ 12 destroys a temporary that lives across a co_await twice (the
// frame's copy and the original), so a capturing lambda written inline as
// `co_await spawn_blocking([x] {...})` frees what it captured while it is
// still in use. Name the job first and pass it as an lvalue:
//     auto job = [x] { ... };
//     auto r = co_await runtime::spawn_blocking(job);
// A temporary is refused at compile time unless nothing in it needs
// destroying. The job is copied, so the caller's may go away before the pool
// runs it. This function is not a coroutine for the same reason: the copy
// is made here, in an ordinary function, handed to the awaiting frame as a
// parameter and moved from there into the pool's closure; it is never a
// temporary inside a co_await expression.
template <class F>
Task<std::invoke_result_t<std::decay_t<F>&>> spawn_blocking(F&& f) {
    static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::decay_t<F>>,
                  "name the job and pass it as an lvalue: g++ 12 destroys temporaries across co_await twice");
    using R = std::invoke_result_t<std::decay_t<F>&>;
    return detail::await_blocking<R, std::decay_t<F>>(std::decay_t<F>(std::forward<F>(f)));
}

// ---- time limits ----

namespace detail {

// The timer of one time limit: it requests the stop when it fires before
// the work finished.
class TimeLimit : public std::enable_shared_from_this<TimeLimit> {
public:
    explicit TimeLimit(const asio::any_io_executor& ex) : m_timer(ex) {}
    // Starts the timer; a limit too far off to represent never fires.
    void arm(std::chrono::steady_clock::duration limit);
    std::stop_token token() const { return m_source.get_token(); }
    // Ends the limit: whether it ran out first (the stop was requested).
    bool finish();

private:
    std::mutex m_mu;
    bool m_finished = false;
    std::stop_source m_source;
    asio::steady_timer m_timer;
};

}  // namespace detail

// Runs `work(stop)` (a callable giving Task<T>) under a time limit. When the
// limit runs out first the stop is requested; the work must then end soon
// (the HTTP client ends a transfer holding the token and refuses a new one),
// and it is awaited to its end, so nothing of an abandoned run goes on
// behind the caller. The work's value, or nullopt when the limit ran out
// before it ended (what it returned then is dropped).
template <class T, class Work>
Task<std::optional<T>> with_time_limit(std::chrono::steady_clock::duration limit, Work work) {
    auto timer = std::make_shared<detail::TimeLimit>(co_await asio::this_coro::executor);
    timer->arm(limit);
    std::optional<T> value;
    try {
        auto task = work(timer->token());
        value.emplace(co_await std::move(task));
    } catch (...) {
        timer->finish();
        throw;
    }
    if (timer->finish()) co_return std::nullopt;
    co_return value;
}

// Runs a task on the shared runtime and blocks the calling thread (never a
// runtime worker) until it ends. For entry points, tests and the exit path.
template <class T>
T block_on(Task<T> task) {
    auto h = spawn<T>(std::move(task));
    h.wait_for(std::chrono::hours(24 * 365));
    auto r = *h.try_result();
    if (!r.ok()) throw std::runtime_error(r.error());
    if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

}  // namespace runtime
