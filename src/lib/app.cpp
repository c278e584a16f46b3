/*
 * Stores the managed values by name, counts outstanding work through tickets and marks the exit.
 * Registry and tracker each lock a mutex of their own. Once begin_exit has closed the tracker,
 * enter gives no ticket and the count can only fall, which is what wait_idle waits for.
 */
#include "lib/app.h"

#include "lib/managed.h"

namespace lib {

bool ManagedState::put(const std::string& name, std::shared_ptr<void> value) {
    std::lock_guard lk(m_mu);
    if (m_values.count(name)) return false;
    m_values.emplace(name, std::move(value));
    m_order.push_back(name);
    return true;
}

std::shared_ptr<void> ManagedState::find(const std::string& name) const {
    std::lock_guard lk(m_mu);
    auto it = m_values.find(name);
    return it == m_values.end() ? nullptr : it->second;
}

std::vector<std::string> ManagedState::names() const {
    std::lock_guard lk(m_mu);
    return m_order;
}

void TaskTracker::Ticket::release() {
    if (!m_s) return;
    // Emptying m_s makes a second release do nothing, and the local pointer keeps the mutex alive
    // until the lock is dropped.
    auto s = std::move(m_s);
    std::lock_guard lk(s->mu);
    if (--s->count == 0) s->cv.notify_all();
}

std::optional<TaskTracker::Ticket> TaskTracker::enter() {
    std::lock_guard lk(m_s->mu);
    if (m_s->closed) return std::nullopt;
    ++m_s->count;
    return Ticket(m_s);
}

void TaskTracker::close() {
    std::lock_guard lk(m_s->mu);
    m_s->closed = true;
}

bool TaskTracker::wait_idle(std::chrono::steady_clock::duration limit) {
    std::unique_lock lk(m_s->mu);
    return m_s->cv.wait_for(lk, limit, [&] { return m_s->count == 0; });
}

size_t TaskTracker::outstanding() const {
    std::lock_guard lk(m_s->mu);
    return m_s->count;
}

App::App(Platform& platform) : m_platform(platform), m_exiting(std::make_shared<AppExiting>()) {}

App::~App() = default;

bool App::exiting() const { return m_exiting->get(); }

void App::begin_exit() {
    // The flag goes first, so work refused by the closed gate already finds it set.
    m_exiting->set();
    m_tasks.close();
}

}  // namespace lib
