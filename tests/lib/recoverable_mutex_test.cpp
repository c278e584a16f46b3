#include "util/recoverable_mutex.h"

#include <gtest/gtest.h>
#include <stdexcept>

TEST(RecoverableMutex, LockAfterFailedHolderSeesValueAsLeft) {
    util::RecoverableMutex<std::vector<int>> m({1});
    try {
        auto g = m.lock();
        g->push_back(2);
        throw std::runtime_error("holder failed half-way");
    } catch (const std::runtime_error&) {
    }
    auto g = m.lock();
    EXPECT_TRUE(g.poisoned());
    EXPECT_EQ(*g, (std::vector<int>{1, 2}));
}

TEST(RecoverableMutex, CleanReleaseIsNotPoisoned) {
    util::RecoverableMutex<int> m(0);
    { auto g = m.lock(); *g = 5; }
    auto g = m.lock();
    EXPECT_FALSE(g.poisoned());
    EXPECT_EQ(*g, 5);
}
