// Results that own memory come back from the blocking pool intact, however
// the pool and the workers interleave. Many short rounds, so a hand-over race
// shows up (as a wrong value, or under the sanitizer build as a use-after-free).

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "util/result.h"

namespace {

TEST(SpawnBlocking, OwningResultsSurviveTheHandOver) {
    int wrong = 0;
    for (int i = 0; i < 2000; ++i) {
        auto v = runtime::block_on([](int n) -> runtime::Task<nlohmann::json> {
            auto make = [n] { return std::string(64 + n % 7, 'x'); };
            std::string s = co_await runtime::spawn_blocking(make);
            auto wrap = [s] { return nlohmann::json{{"text", s}}; };
            nlohmann::json j = co_await runtime::spawn_blocking(wrap);
            co_return j;
        }(i));
        if (v["text"].get<std::string>().size() != static_cast<size_t>(64 + i % 7)) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
}

// A util::Result has no default constructor; both of its sides come back.
TEST(SpawnBlocking, CarriesResultsWithoutDefaultConstructor) {
    static_assert(!std::is_default_constructible_v<util::Result<std::string>>);
    int wrong = 0;
    for (int i = 0; i < 500; ++i) {
        auto v = runtime::block_on([](int n) -> runtime::Task<std::string> {
            auto good = [n]() -> util::Result<std::string> { return std::string(40 + n % 5, 'r'); };
            auto bad = [n]() -> util::Result<std::string> { return util::err("failed " + std::to_string(n)); };
            util::Result<std::string> a = co_await runtime::spawn_blocking(good);
            util::Result<std::string> b = co_await runtime::spawn_blocking(bad);
            co_return a.value() + "|" + b.error();
        }(i));
        if (v != std::string(40 + i % 5, 'r') + "|failed " + std::to_string(i)) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
}

TEST(SpawnBlocking, CarriesMoveOnlyAndVoidResults) {
    auto v = runtime::block_on([]() -> runtime::Task<std::string> {
        auto make = [] { return std::make_unique<std::string>("owned"); };
        std::unique_ptr<std::string> p = co_await runtime::spawn_blocking(make);
        auto ran = std::make_shared<std::atomic<bool>>(false);
        auto side = [ran] { ran->store(true); };
        co_await runtime::spawn_blocking(side);
        co_return *p + (ran->load() ? "+ran" : "+skipped");
    }());
    EXPECT_EQ(v, "owned+ran");
}

// What the job throws is rethrown where it is awaited, as itself, and the
// coroutine goes on on a runtime worker.
TEST(SpawnBlocking, RethrowsInTheAwaitingCoroutine) {
    struct Custom : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    auto v = runtime::block_on([]() -> runtime::Task<std::string> {
        std::string seen;
        auto throws = [big = std::string(100, 'x')]() -> util::Result<int> { throw Custom("job failed " + big.substr(0, 3)); };
        try {
            (void)co_await runtime::spawn_blocking(throws);
            seen = "no exception";
        } catch (const Custom& e) {
            seen = e.what();
        }
        seen += runtime::shared().on_worker_thread() ? " on a worker" : " elsewhere";
        co_return seen;
    }());
    EXPECT_EQ(v, "job failed xxx on a worker");
}

// The pool runs its own copy: the job the caller named may be gone before
// the pool gets to it.
TEST(SpawnBlocking, TheJobIsCopied) {
    auto v = runtime::block_on([]() -> runtime::Task<std::string> {
        runtime::Task<std::string> pending = [] {
            auto job = [text = std::string(80, 'c')] { return text; };
            return runtime::spawn_blocking(job);
        }();
        co_return co_await std::move(pending);
    }());
    EXPECT_EQ(v, std::string(80, 'c'));
}

}  // namespace
