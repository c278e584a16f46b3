#include "runtime/runtime.h"

#include <algorithm>

namespace runtime {
namespace {
thread_local const Runtime* t_worker_of = nullptr;
}

namespace detail {

// One pending sleep: the coroutine's waiter and the timer that ends it. The
// timer is never cancelled from outside; stopping takes the waiter instead
// and the timer runs out unobserved.
struct SleepState {
    explicit SleepState(const asio::any_io_executor& ex) : timer(ex) {}
    std::mutex mu;
    std::unique_ptr<Waiter<bool>> waiter;
    asio::steady_timer timer;
};

namespace {

void finish_sleep(SleepState& s, bool cancelled) {
    std::unique_ptr<Waiter<bool>> w;
    {
        std::lock_guard lk(s.mu);
        w = std::move(s.waiter);
    }
    if (w) w->complete(cancelled);
}

void start_sleep(const std::shared_ptr<SleepState>& s, std::chrono::steady_clock::duration d,
                 std::unique_ptr<Waiter<bool>> w) {
    Loop* loop = loop_of(s->timer.get_executor());
    {
        std::lock_guard lk(s->mu);
        s->waiter = std::move(w);
    }
    // Registered only with its waiter in place, so a stop that comes now
    // finds it and wakes it.
    if (loop && !loop->add_sleep(s)) {
        finish_sleep(*s, true);
        return;
    }
    s->timer.expires_after(d);
    s->timer.async_wait([s, loop](const asio::error_code&) {
        finish_sleep(*s, false);
        if (loop) loop->remove_sleep(s.get());
    });
}

}  // namespace

// The live loops, found by address without a lock: a waiter looks its
// loop up on every completion. More loops than slots are simply not found
// (no gate), which only private test runtimes could reach.
constexpr size_t kLoopSlots = 16;
std::atomic<Loop*> g_loops[kLoopSlots];

Loop::Loop() {
    for (auto& slot : g_loops) {
        Loop* empty = nullptr;
        if (slot.compare_exchange_strong(empty, this)) break;
    }
}

Loop::~Loop() {
    for (auto& slot : g_loops) {
        Loop* self = this;
        if (slot.compare_exchange_strong(self, nullptr)) break;
    }
}

void Loop::enter() {
    std::unique_lock lk(m_gate_mu);
    if (m_destroying && m_destroyer == std::this_thread::get_id()) return;
    m_gate_cv.wait(lk, [&] { return !m_destroying; });
    ++m_posting;
}

void Loop::leave() {
    std::lock_guard lk(m_gate_mu);
    if (m_destroying && m_destroyer == std::this_thread::get_id()) return;
    if (--m_posting == 0) m_gate_cv.notify_all();
}

void Loop::destroy_handlers() {
    {
        std::unique_lock lk(m_gate_mu);
        m_gate_cv.wait(lk, [&] { return m_posting == 0; });
        m_destroying = true;
        m_destroyer = std::this_thread::get_id();
    }
    // Shuts the services down, which destroys their queued operations; the
    // scheduler pops its queue without its lock here, hence the gate.
    shutdown();
    {
        std::lock_guard lk(m_gate_mu);
        m_destroying = false;
        m_destroyer = {};
    }
    m_gate_cv.notify_all();
}

void Loop::begin_stop() {
    std::unordered_map<const SleepState*, std::shared_ptr<SleepState>> sleeps;
    {
        std::lock_guard lk(m_sleep_mu);
        m_stopping.store(true);
        sleeps.swap(m_sleeps);
    }
    for (auto& [key, s] : sleeps) finish_sleep(*s, true);
}

bool Loop::add_sleep(const std::shared_ptr<SleepState>& s) {
    std::lock_guard lk(m_sleep_mu);
    if (m_stopping.load()) return false;
    m_sleeps.emplace(s.get(), s);
    return true;
}

void Loop::remove_sleep(const SleepState* s) {
    std::lock_guard lk(m_sleep_mu);
    m_sleeps.erase(s);
}

Loop* loop_of_context(asio::execution_context& ctx) {
    for (auto& slot : g_loops) {
        Loop* l = slot.load(std::memory_order_acquire);
        if (l && static_cast<asio::execution_context*>(l) == &ctx) return l;
    }
    return nullptr;
}

}  // namespace detail

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : m_work(asio::make_work_guard(m_io)), m_blocking(blocking_threads) {
    for (unsigned i = 0; i < workers; ++i) {
        m_threads.emplace_back([this] {
            t_worker_of = this;
            m_io.run();
        });
    }
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::on_worker_thread() const { return t_worker_of == this; }

bool Runtime::shutdown(std::chrono::steady_clock::duration blocking_limit) {
    std::lock_guard stop_lk(m_stop_mu);
    if (m_settled) return *m_settled;
    begin_stop();
    m_work.reset();
    m_io.stop();
    for (auto& t : m_threads) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else if (t.joinable()) t.join();
    }
    {
        std::unique_lock lk(m_jobs_mu);
        m_jobs_closed = true;
        if (!m_jobs_cv.wait_for(lk, blocking_limit, [&] { return m_jobs_running == 0; })) {
            m_settled = false;
            return false;
        }
    }
    m_blocking.stop();
    m_blocking.join();
    // Jobs never started go with their closures; what they would have
    // resumed is queued on the loop and goes next.
    m_blocking.destroy_handlers();
    m_io.destroy_handlers();
    m_settled = true;
    return true;
}

bool Runtime::start_blocking_job() {
    std::lock_guard lk(m_jobs_mu);
    if (m_jobs_closed) return false;
    ++m_jobs_running;
    return true;
}

void Runtime::end_blocking_job() {
    std::lock_guard lk(m_jobs_mu);
    if (--m_jobs_running == 0) m_jobs_cv.notify_all();
}

Runtime& shared() {
    // Intentionally leaked: once stopped its loop still takes (and never
    // runs) what is posted to it during static destruction.
    static Runtime* rt = [] {
        unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
        unsigned blocking = std::max(4u, std::thread::hardware_concurrency());
        return new Runtime(n, blocking);
    }();
    return *rt;
}

namespace detail {

void TimeLimit::arm(std::chrono::steady_clock::duration limit) {
    using clock = std::chrono::steady_clock;
    // A deadline past the clock's range is no deadline.
    if (limit > clock::time_point::max() - clock::now()) return;
    m_timer.expires_after(limit);
    m_timer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (ec) return;
        std::lock_guard lk(self->m_mu);
        if (!self->m_finished) self->m_source.request_stop();
    });
}

bool TimeLimit::finish() {
    std::lock_guard lk(m_mu);
    m_finished = true;
    m_timer.cancel();
    return m_source.stop_requested();
}

}  // namespace detail

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    auto state = std::make_shared<detail::SleepState>(co_await asio::this_coro::executor);
    // Named: a capturing initiation must not be a temporary in the co_await.
    auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [state, d](auto handler) { detail::start_sleep(state, d, detail::make_waiter<bool>(std::move(handler))); },
        asio::use_awaitable);
    bool cancelled = co_await std::move(wait);
    if (cancelled) throw Cancelled();
}

Notify::~Notify() {
    std::deque<std::unique_ptr<detail::Waiter<>>> ws;
    {
        std::lock_guard lk(m_mu);
        ws.swap(m_waiters);
    }
    // Dropped outside the lock: dropping a waiter posts to its loop.
}

Task<void> Notify::notified() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
            std::unique_lock lk(m_mu);
            auto w = detail::make_waiter<>(std::move(handler));
            if (m_permit) {
                m_permit = false;
                lk.unlock();
                w->complete();
                return;
            }
            m_waiters.push_back(std::move(w));
        },
        asio::use_awaitable);
}

void Notify::notify_one() {
    std::unique_ptr<detail::Waiter<>> w;
    {
        std::lock_guard lk(m_mu);
        if (m_waiters.empty()) {
            m_permit = true;
            return;
        }
        w = std::move(m_waiters.front());
        m_waiters.pop_front();
    }
    w->complete();
}

void Notify::notify_waiters() {
    std::deque<std::unique_ptr<detail::Waiter<>>> ws;
    {
        std::lock_guard lk(m_mu);
        ws.swap(m_waiters);
    }
    for (auto& w : ws) w->complete();
}

EventCount::~EventCount() {
    std::deque<std::unique_ptr<detail::Waiter<>>> ws;
    {
        std::lock_guard lk(m_mu);
        ws.swap(m_waiters);
    }
}

Task<void> EventCount::wait(uint64_t token) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, token](auto handler) {
            std::unique_lock lk(m_mu);
            auto w = detail::make_waiter<>(std::move(handler));
            // Compared under the lock that notify_all bumps the count under.
            if (m_epoch.load(std::memory_order_acquire) != token) {
                lk.unlock();
                w->complete();
                return;
            }
            m_waiters.push_back(std::move(w));
        },
        asio::use_awaitable);
}

void EventCount::notify_all() {
    std::deque<std::unique_ptr<detail::Waiter<>>> ws;
    {
        std::lock_guard lk(m_mu);
        m_epoch.fetch_add(1, std::memory_order_acq_rel);
        ws.swap(m_waiters);
    }
    for (auto& w : ws) w->complete();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
            std::unique_lock lk(m_mu);
            auto w = detail::make_waiter<>(std::move(handler));
            if (!m_locked) {
                m_locked = true;
                lk.unlock();
                w->complete();
                return;
            }
            m_waiters.push_back(std::move(w));
        },
        asio::use_awaitable);
    co_await std::move(op);
    co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lk(m_mu);
    if (m_locked) return std::nullopt;
    m_locked = true;
    return Guard(this);
}

void AsyncMutex::unlock() {
    std::unique_ptr<detail::Waiter<>> next;
    {
        std::lock_guard lk(m_mu);
        if (m_waiters.empty()) {
            m_locked = false;
            return;
        }
        // Ownership passes straight to the next waiter: the lock stays taken.
        next = std::move(m_waiters.front());
        m_waiters.pop_front();
    }
    next->complete();
}

std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace runtime
