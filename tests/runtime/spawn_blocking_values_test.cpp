// Results that own memory come back from the blocking pool intact, however
// the pool and the workers interleave. Many short rounds, so a hand-over race
// shows up (as a wrong value, or under the sanitizer build as a use-after-free).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/runtime.h"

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

}  // namespace
