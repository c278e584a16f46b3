// The AI-usage log's four commands: in process over a real library file,
// and through farrowlune-driver in two time zones for the local days.
#include <gtest/gtest.h>

#include "clips/clip_fixture.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
using testing_support::call;

// Builds a complete, valid argument record. The keys in `over` replace those of the same name, and
// nothing is recomputed: args({{"completionTokens", -4}}) still carries totalTokens 15.
json args(json over = json::object()) {
    json a = {{"providerType", "openai"}, {"providerName", "Work"}, {"model", "gpt-4o"}, {"promptTokens", 10},
              {"completionTokens", 5}, {"totalTokens", 15}, {"operation", "summary"}};
    a.update(over);
    return a;
}

// Three rows are stored in three different argument shapes. The refused calls that follow must
// leave that count alone, and the totals are then checked against the three rows.
TEST(AiUsage, LogReadAndResetWithTheirRefusals) {
    clip_test::Library lib;
    clip_test::Commands c(lib.state);
    // With no rows the sums must come back as 0 and not as null. first_logged_at is the one field
    // that is null, as there is no earliest row.
    EXPECT_EQ(c.call("get_ai_usage_stats"), json::parse(R"({"ok":{"total_prompt_tokens":0,"total_completion_tokens":0,)"
                                                         R"("total_tokens":0,"call_count":0,"first_logged_at":null}})"));
    EXPECT_EQ(c.call("get_ai_usage_history"), json::parse(R"({"ok":[]})"));
    EXPECT_EQ(c.call("log_ai_usage", {{"args", args()}}), json::parse(R"({"ok":null})"));
    // The positional form, and the optional texts left out.
    EXPECT_EQ(c.call("log_ai_usage", {{"args", {"gemini", nullptr, "flash", 1, 2, 3, nullptr}}}), json::parse(R"({"ok":null})"));
    // Here the keys are absent, whereas the positional call above passed explicit nulls. Both must
    // end up as NULL in the table, which is why the count below is 2.
    json bare = args();
    bare.erase("providerName");
    bare.erase("operation");
    EXPECT_EQ(c.call("log_ai_usage", {{"args", bare}}), json::parse(R"({"ok":null})"));
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM ai_usage_logs WHERE provider_name IS NULL AND operation IS NULL"), 2);

    json no_model = args();
    no_model.erase("model");
    auto refused = c.call("log_ai_usage", {{"args", no_model}});
    ASSERT_TRUE(refused.contains("err")) << refused;
    EXPECT_NE(refused["err"].get<std::string>().find("missing field `model`"), std::string::npos) << refused;
    auto wrong = c.call("log_ai_usage", {{"args", "tokens"}});
    EXPECT_NE(wrong["err"].get<std::string>().find("expected struct LogAiUsageArgs"), std::string::npos) << wrong;
    // The override reaches the range check because the record is otherwise complete and well
    // typed. The count after it proves that none of the three refusals wrote a row.
    EXPECT_EQ(c.call("log_ai_usage", {{"args", args({{"completionTokens", -4}})}}),
              json::parse(R"({"err":"completionTokens must not be negative"})"));
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM ai_usage_logs"), 3);

    // The rows hold 10, 1 and 10 prompt tokens (21), 5, 2 and 5 completion tokens (12), and 15, 3
    // and 15 in total (33).
    auto stats = c.call("get_ai_usage_stats")["ok"];
    EXPECT_EQ(stats["total_prompt_tokens"], 21);
    EXPECT_EQ(stats["total_completion_tokens"], 12);
    EXPECT_EQ(stats["total_tokens"], 33);
    EXPECT_EQ(stats["call_count"], 3);
    EXPECT_TRUE(stats["first_logged_at"].is_number_integer());
    // Today's rows in the last day, for any count of days; a huge count is cut.
    for (json days : {json(nullptr), json(0), json(-5), json(30), json(1000000000000LL)}) {
        auto h = c.call("get_ai_usage_history", {{"days", days}});
        ASSERT_EQ(h["ok"].size(), 1u) << days << " " << h;
        EXPECT_EQ(h["ok"][0]["call_count"], 3);
        // The five fields are the date, the three token sums and the call count.
        EXPECT_EQ(h["ok"][0].size(), 5u);
    }

    // After the reset first_logged_at must be null again, so the rows themselves are gone and not
    // just the sums.
    EXPECT_EQ(c.call("reset_ai_usage"), json::parse(R"({"ok":null})"));
    EXPECT_EQ(c.call("get_ai_usage_stats")["ok"]["first_logged_at"], nullptr);
    EXPECT_EQ(c.call("get_ai_usage_history"), json::parse(R"({"ok":[]})"));
    // The table stays in use: a row written after the reset is kept.
    c.call("log_ai_usage", {{"args", args()}});
    EXPECT_EQ(c.call("get_ai_usage_stats")["ok"]["call_count"], 1);
}

// The zone is set through the environment of a child process, so the test's own clock settings
// stay as they are. Each zone gets a new home and with it a new library file.
TEST(AiUsageDriver, DaysFollowTheLocalClock) {
    // 2026-03-10 06:30 and 07:30 UTC: one day in Tokyo (15:30, 16:30), while
    // Los Angeles (daylight time from 8 March) sees 23:30 on the 9th and
    // 00:30 on the 10th.
    struct Zone {
        const char* tz;
        json days;
    };
    for (const auto& z : {Zone{"America/Los_Angeles", json::parse(R"([{"date":"2026-03-09","prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"call_count":1},{"date":"2026-03-10","prompt_tokens":10,"completion_tokens":20,"total_tokens":30,"call_count":2}])")},
                          Zone{"Asia/Tokyo", json::parse(R"([{"date":"2026-03-10","prompt_tokens":11,"completion_tokens":22,"total_tokens":33,"call_count":3}])")}}) {
        testing_support::ScopedHome home;
        auto env = home.env();
        env["TZ"] = z.tz;
        // This first run is there to create the library file with its tables. The insert below
        // relies on ai_usage_logs existing.
        ASSERT_EQ(testing_support::run_driver({call("get_startup_mode")}, env).exit_code, 0);
        {
            // The connection lives in this block alone, so it is closed before the driver opens
            // the same file again.
            auto conn = clips::db::Connection::open((home.data_dir() / "farrowlune.db").string(),
                                                    clips::db::Connection::default_open_flags());
            ASSERT_TRUE(conn.ok()) << conn.error();
            // The times are 06:30:00, 07:30:00 and 07:31:40 UTC. In Los Angeles the first row
            // stands alone on the 9th and the other two add up to 10, 20 and 30 on the 10th; in
            // Tokyo all three share a day, giving 11, 22 and 33.
            ASSERT_TRUE(conn->execute_batch("INSERT INTO ai_usage_logs (created_at, provider_type, model, prompt_tokens, "
                                            "completion_tokens, total_tokens) VALUES (1773124200, 'openai', 'm', 1, 2, 3), "
                                            "(1773127800, 'openai', 'm', 4, 8, 12), (1773127900, 'openai', 'm', 6, 12, 18)")
                            .ok());
        }
        auto r = testing_support::run_driver({call("get_ai_usage_history")}, env);
        auto replies = r.replies();
        ASSERT_EQ(replies.size(), 1u) << r.err;
        EXPECT_EQ(replies[0]["ok"], z.days) << z.tz;
    }
}

}  // namespace
