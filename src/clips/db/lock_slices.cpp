#include "clips/db/lock_slices.h"

#include <chrono>
#include <thread>

namespace clips::db {
namespace {

thread_local ClipsState::Db::Guard* t_lent = nullptr;

// Long enough for a waiter woken by the unlock to be scheduled, short
// enough that a pause with nobody taking the lock costs little.
constexpr auto kHandOver = std::chrono::milliseconds(5);

}  // namespace

LentLock::LentLock(ClipsState::Db::Guard& guard) : m_previous(t_lent) { t_lent = &guard; }

LentLock::~LentLock() { t_lent = m_previous; }

bool let_waiters_through(Connection& conn) {
    ClipsState::Db::Guard* guard = t_lent;
    if (!guard || &**guard != &conn) return false;
    const int waiting = guard->waiting();
    if (waiting == 0 || !conn.autocommit()) return false;
    guard->unlock();
    // The lock is unfair: taken back at once, the waiter would not get it.
    const auto until = std::chrono::steady_clock::now() + kHandOver;
    while (guard->waiting() >= waiting && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    guard->relock();
    return true;
}

}  // namespace clips::db
