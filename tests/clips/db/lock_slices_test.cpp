// A lent lock lets a waiting writer through between two slices of a read,
// and only then: not when nobody waits, not when another connection is
// named, not inside a transaction, and not without a lender.

#include "clips/db/lock_slices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/test_env.h"

namespace {

using clips::db::ClipsState;
using clips::db::Connection;

class LockSlices : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = Connection::open((dir.path() / "lib.db").string(), Connection::default_open_flags());
        ASSERT_TRUE(c.ok()) << c.error();
        ASSERT_TRUE(c->execute_batch("CREATE TABLE t (v INTEGER)").ok());
        state = ClipsState::from_connection(std::move(c).value(), dir.path() / "lib.db");
    }
    // A writer on another thread, blocked on the lock until it is let in.
    std::thread writer(std::atomic<bool>& done) {
        std::thread t([this, &done] {
            auto db = state.lock();
            ASSERT_TRUE(db->execute_batch("INSERT INTO t VALUES (1)").ok());
            done = true;
        });
        while (state.db->lock_waiting_for_tests() == 0) std::this_thread::yield();
        return t;
    }

    testing_support::TempDir dir;
    ClipsState state;
};

TEST_F(LockSlices, AWaitingWriterGoesBetweenTwoSlices) {
    auto guard = state.lock();
    EXPECT_FALSE(clips::db::let_waiters_through(*guard)) << "nobody waits";
    clips::db::LentLock lent(guard);
    EXPECT_FALSE(clips::db::let_waiters_through(*guard)) << "nobody waits";

    std::atomic<bool> done{false};
    std::thread t = writer(done);
    EXPECT_TRUE(clips::db::let_waiters_through(*guard));
    // the writer's row is there once the lock is back
    EXPECT_TRUE(done.load());
    EXPECT_EQ(guard->query_scalar<int64_t>("SELECT count(*) FROM t").value(), 1);
    guard.unlock();
    t.join();
    guard.relock();
}

TEST_F(LockSlices, TheLockIsKeptWhereGivingItUpWouldBeWrong) {
    std::atomic<bool> done{false};
    auto guard = state.lock();
    std::thread t = writer(done);
    // without a lender
    EXPECT_FALSE(clips::db::let_waiters_through(*guard));
    {
        clips::db::LentLock lent(guard);
        // another connection than the lent one
        auto other = Connection::open((dir.path() / "other.db").string(), Connection::default_open_flags());
        ASSERT_TRUE(other.ok());
        EXPECT_FALSE(clips::db::let_waiters_through(*other));
        // inside a transaction: the writer would land in the middle of it
        ASSERT_TRUE(guard->execute_batch("BEGIN").ok());
        EXPECT_FALSE(clips::db::let_waiters_through(*guard));
        ASSERT_TRUE(guard->execute_batch("COMMIT").ok());
    }
    EXPECT_FALSE(done.load());
    guard.unlock();
    t.join();
    guard.relock();
}

}  // namespace
