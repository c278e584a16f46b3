// Token accounting on a real library file and settings store: the usage
// row, the totals (first call, reported totals, a damaged record, degraded
// mode, many recordings at once) and the reset, also when it cannot save.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "clips/clip_fixture.h"
#include "config/kv_store.h"
#include "llm/usage.h"
#include "platform/headless_platform.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class Usage : public ::testing::Test {
protected:
    json totals() {
        auto s = llm::get_token_usage();
        return s ? json(llm::to_json(*s)) : json(nullptr);
    }
    testing_support::ScopedHome home;
    clip_test::Library library;
    clip_test::Commands commands{library.state};
};

TEST_F(Usage, RowsAndTotalsAddUp) {
    EXPECT_EQ(totals(), nullptr);
    ASSERT_TRUE(llm::update_token_usage(commands.app(), {10, 5, 16}).ok());  // the reported total, not the sum
    json t = totals();
    EXPECT_EQ(t["total_prompt_tokens"], 10);
    EXPECT_EQ(t["total_tokens"], 16);
    EXPECT_EQ(t["call_count"], 1);
    ASSERT_FALSE(t["last_reset"].get<std::string>().empty());
    llm::LlmProvider p;
    p.type = "openai";
    p.name = "Work";
    p.model = "gpt-4o";
    ASSERT_TRUE(llm::log_ai_usage_with_provider(commands.app(), p, {1, 1, 2}, "article_chat").ok());
    EXPECT_EQ(totals()["call_count"], 2);
    EXPECT_EQ(totals()["last_reset"], t["last_reset"]);
    EXPECT_EQ(library.scalar<int64_t>("SELECT COUNT(*) FROM ai_usage_logs WHERE provider_type = 'unknown' AND model = 'unknown' AND provider_name IS NULL AND operation IS NULL"), 1);
    EXPECT_EQ(library.scalar<int64_t>("SELECT COUNT(*) FROM ai_usage_logs WHERE provider_type = 'openai' AND provider_name = 'Work' AND model = 'gpt-4o' AND operation = 'article_chat'"), 1);

    // Many recordings at once lose nothing.
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            for (int k = 0; k < 25; ++k) ASSERT_TRUE(llm::update_token_usage(commands.app(), {1, 2, 3}).ok());
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(totals()["call_count"], 202);
    EXPECT_EQ(totals()["total_tokens"], 16 + 2 + 600);
    EXPECT_EQ(library.scalar<int64_t>("SELECT COUNT(*) FROM ai_usage_logs"), 202);
}

TEST_F(Usage, DamagedTotalsStartAfreshAndTheResetReportsAFailedSave) {
    auto store = config::open_settings_store();
    ASSERT_TRUE(store.ok());
    (*store)->set("tokenUsage", nlohmann::ordered_json{{"total_prompt_tokens", 5}, {"total_completion_tokens", 5}, {"total_tokens", 10}, {"last_reset", "x"}});
    EXPECT_EQ(totals(), nullptr);  // lacks call_count
    ASSERT_TRUE(llm::update_token_usage(commands.app(), {1, 1, 2}).ok());
    EXPECT_EQ(totals()["total_tokens"], 2);
    ASSERT_TRUE(llm::reset_token_usage().ok());
    EXPECT_EQ(totals()["call_count"], 0);
    EXPECT_EQ(library.scalar<int64_t>("SELECT COUNT(*) FROM ai_usage_logs"), 1);  // rows stay

    // A settings file that cannot be replaced (a folder stands in its
    // place, which stops root too): the reset says so.
    fs::path file = home.data_dir() / "settings.json";
    fs::remove(file);
    fs::create_directories(file / "blocker");
    auto reset = llm::reset_token_usage();
    EXPECT_FALSE(reset.ok());
    fs::remove_all(file);
}

TEST(UsageDegraded, WithoutALibraryOnlyTheTotalsCount) {
    testing_support::ScopedHome home;
    platform::HeadlessPlatform platform([](const nlohmann::ordered_json&) {});
    lib::App app(platform);
    ASSERT_TRUE(llm::update_token_usage(app, {3, 4, 7}).ok());
    auto s = llm::get_token_usage();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->call_count, 1u);
}

}  // namespace
