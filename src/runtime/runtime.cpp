#include "runtime/runtime.h"

#include <algorithm>

namespace runtime {
namespace {
thread_local const Runtime* t_worker_of = nullptr;
}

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

void Runtime::shutdown() {
    std::call_once(m_stopped, [this] {
        m_work.reset();
        m_io.stop();
        for (auto& t : m_threads) {
            if (t.get_id() == std::this_thread::get_id()) t.detach();
            else if (t.joinable()) t.join();
        }
        m_blocking.stop();
        m_blocking.join();
    });
}

Runtime& shared() {
    // Intentionally leaked: tasks may still run while static objects are torn
    // down at exit, and the process end stops them.
    static Runtime* rt = [] {
        unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
        unsigned blocking = std::max(4u, std::thread::hardware_concurrency());
        return new Runtime(n, blocking);
    }();
    return *rt;
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

Notify::~Notify() {
    std::lock_guard lk(m_mu);
    m_waiters.clear();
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
