#pragma once
// A lock whose taking never fails: after a holder failed (threw) while holding
// it, the next holder still gets the value as it was left, and can ask
// whether that happened. Not re-entrant: a thread holding the guard that asks
// again waits for ever.

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace util {

template <class T>
class RecoverableMutex {
public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept
            : m_owner(std::exchange(o.m_owner, nullptr)), m_uncaught(o.m_uncaught), m_lock(std::move(o.m_lock)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            // Unwinding through the guard marks the lock as failed-while-held.
            if (m_owner && std::uncaught_exceptions() > m_uncaught) m_owner->m_poisoned = true;
        }
        T& operator*() { return m_owner->m_value; }
        T* operator->() { return &m_owner->m_value; }
        // Whether an earlier holder failed while holding the lock (sticky).
        bool poisoned() const { return m_owner->m_poisoned; }
        // Gives the lock up for a while (the guard then must not be used) and
        // takes it back: how a long reader lets waiting threads through.
        void unlock() { m_lock.unlock(); }
        void relock() {
            m_owner->m_waiting.fetch_add(1, std::memory_order_relaxed);
            m_lock.lock();
            m_owner->m_waiting.fetch_sub(1, std::memory_order_relaxed);
        }
        // How many threads are waiting to take the lock now.
        int waiting() const { return m_owner->m_waiting.load(std::memory_order_relaxed); }

    private:
        friend class RecoverableMutex;
        explicit Guard(RecoverableMutex* m)
            : m_owner(m), m_uncaught(std::uncaught_exceptions()), m_lock(m->m_mu) {}
        RecoverableMutex* m_owner;
        int m_uncaught;
        std::unique_lock<std::mutex> m_lock;
    };

    explicit RecoverableMutex(T value) : m_value(std::move(value)) {}
    RecoverableMutex(const RecoverableMutex&) = delete;

    Guard lock() {
        m_waiting.fetch_add(1, std::memory_order_relaxed);
        Guard g(this);
        m_waiting.fetch_sub(1, std::memory_order_relaxed);
        return g;
    }
    // How many threads wait for the lock now (for tests that line one up).
    int lock_waiting_for_tests() const { return m_waiting.load(std::memory_order_relaxed); }
    // Marks the lock as failed-while-held without an exception (a holder that
    // gave up half-way through and returned an error).
    void mark_poisoned() { m_poisoned = true; }

private:
    std::mutex m_mu;
    std::atomic<int> m_waiting{0};
    T m_value;
    bool m_poisoned = false;
};

}  // namespace util
