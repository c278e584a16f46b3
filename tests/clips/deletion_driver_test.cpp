// Deletion with undo across real restarts of the headless core in one data
// folder, in real time: a deletion cut short by a quit is finished by the
// next start — during the start-up when its window has passed, by a timer
// of that start when it has not — and a request's own timer finishes it
// while the core runs.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <thread>

#include "clips/db/connection.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;
using testing_support::call;

int64_t wall_now() { return static_cast<int64_t>(std::time(nullptr)); }

void sleep_until_wall(double unix_secs) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    double left = unix_secs - std::chrono::duration<double>(now).count();
    if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
}

std::string lines_of(const std::vector<json>& requests) {
    std::string s;
    for (const auto& r : requests) s += r.dump() + "\n";
    return s;
}

// The driver fed `before`, then, after `pause_secs` with its input still
// open (the core keeps running and no call arrives), `after`.
testing_support::ProcessResult run_driver_with_pause(const std::vector<json>& before, double pause_secs,
                                                     const std::vector<json>& after,
                                                     std::map<std::string, std::string> env) {
    env["K2_BEFORE"] = lines_of(before);
    env["K2_AFTER"] = lines_of(after);
    env["K2_PAUSE"] = std::to_string(pause_secs);
    env["K2_DRIVER"] = FARROWLUNE_DRIVER;
    return testing_support::run_process(
        {"/bin/sh", "-c", R"({ printf '%s' "$K2_BEFORE"; sleep "$K2_PAUSE"; printf '%s' "$K2_AFTER"; } | "$K2_DRIVER")"},
        env, "");
}

std::vector<json> events_named(const testing_support::ProcessResult& r, const std::string& name) {
    std::vector<json> out;
    for (const auto& e : r.events())
        if (e["event"] == name) out.push_back(e["payload"]);
    return out;
}

// Index in the output lines of the first line satisfying `pred`, or -1.
int line_index(const testing_support::ProcessResult& r, const std::function<bool(const json&)>& pred) {
    auto lines = r.lines();
    for (size_t i = 0; i < lines.size(); ++i)
        if (pred(lines[i])) return static_cast<int>(i);
    return -1;
}

TEST(DeletionAcrossRestarts, PendingDeletionsSurviveAQuit) {
    testing_support::ScopedHome home;
    auto env = home.env();
    ASSERT_EQ(testing_support::run_driver({call("get_startup_mode")}, env).exit_code, 0);
    {
        auto conn = clips::db::Connection::open((home.data_dir() / "farrowlune.db").string(),
                                                clips::db::Connection::default_open_flags());
        ASSERT_TRUE(conn.ok()) << conn.error();
        ASSERT_TRUE(conn->execute_batch("INSERT INTO clips (id, url, title, created_at, updated_at) VALUES "
                                        "(1, 'https://news.example/1', 'a', 1, 1), (2, 'https://news.example/2', 'b', 1, 1), "
                                        "(3, 'https://news.example/3', 'c', 1, 1)")
                        .ok());
    }

    // Run 1: clip 1 is made pending, and the core quits at once.
    auto first = testing_support::run_driver({call("request_clip_deletions", {{"clipIds", {1}}})}, env);
    ASSERT_EQ(first.replies(), std::vector<json>{json({{"ok", 1}})}) << first.err;
    const int64_t expires_1 = events_named(first, "clip-delete-pending").at(0)["expiresAt"];

    // Run 2 starts inside that window: clip 1 stays hidden, and is deleted
    // when its window ends without any call; clip 2, requested now, goes by
    // its own timer. Clip 3 is requested just before the quit.
    sleep_until_wall(static_cast<double>(expires_1) - 3);
    ASSERT_LT(wall_now(), expires_1);
    auto second = run_driver_with_pause({call("get_clip_count"), call("request_clip_deletions", {{"clipIds", {2}}})}, 7.0,
                                        {call("get_clip", {{"clipId", 1}}), call("get_clip", {{"clipId", 2}}),
                                         call("request_clip_deletions", {{"clipIds", {3}}})},
                                        env);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    ASSERT_EQ(second.replies(), (std::vector<json>{{{"ok", 2}}, {{"ok", 1}}, {{"ok", nullptr}}, {{"ok", nullptr}}, {{"ok", 1}}}))
        << second.err;
    EXPECT_EQ(second.err.find("Finalized expired pending clip deletions during startup"), std::string::npos);
    EXPECT_EQ(events_named(second, "clip-deleted"), (std::vector<json>{{{"id", 1}, {"clipId", 1}}, {{"id", 2}, {"clipId", 2}}}));
    EXPECT_TRUE(events_named(second, "clips-deleted").empty());
    // Clip 1 went before the first call after the pause.
    const int deleted_at = line_index(second, [](const json& l) { return l.value("event", "") == "clip-deleted"; });
    const int read_at = line_index(second, [](const json& l) { return l.contains("ok") && l["ok"].is_null(); });
    EXPECT_GE(deleted_at, 0);
    EXPECT_LT(deleted_at, read_at);
    auto pending = events_named(second, "clip-delete-pending");
    ASSERT_EQ(pending.size(), 2u);
    const int64_t expires_3 = pending[1]["expiresAt"];

    // Run 3 starts after clip 3's window: the start-up deletes it, with no
    // event (no window listens yet).
    sleep_until_wall(static_cast<double>(expires_3) + 1.2);
    auto third = testing_support::run_driver({call("get_clip", {{"clipId", 3}}), call("get_clip_count")}, env);
    ASSERT_EQ(third.replies(), (std::vector<json>{{{"ok", nullptr}}, {{"ok", 0}}})) << third.err;
    EXPECT_NE(third.err.find("Finalized expired pending clip deletions during startup count=1"), std::string::npos)
        << third.err;
    EXPECT_TRUE(events_named(third, "clip-deleted").empty());
    EXPECT_TRUE(events_named(third, "clips-deleted").empty());
}

// The synchronous commands and the record texts over the wire.
TEST(DeletionAcrossRestarts, UndoAndFinaliseOverTheWire) {
    testing_support::ScopedHome home;
    auto env = home.env();
    ASSERT_EQ(testing_support::run_driver({call("get_startup_mode")}, env).exit_code, 0);
    {
        auto conn = clips::db::Connection::open((home.data_dir() / "farrowlune.db").string(),
                                                clips::db::Connection::default_open_flags());
        ASSERT_TRUE(conn->execute_batch("INSERT INTO clips (id, url, title, created_at, updated_at) VALUES "
                                        "(1, 'https://news.example/1', 'a', 1, 1)")
                        .ok());
    }
    auto r = testing_support::run_driver(
        {
            call("request_clip_deletion", {{"clipId", 1}}),
            call("finalize_expired_clip_deletions"),
            call("undo_clip_deletion", {{"clipId", 1}}),
            call("undo_clip_deletions", {{"clipIds", {1}}}),
            call("request_clip_deletions", {{"clipIds", std::vector<int64_t>(101)}}),
            call("get_clip_count"),
        },
        env);
    EXPECT_EQ(r.replies(), (std::vector<json>{{{"ok", nullptr}}, {{"ok", 0}}, {{"ok", nullptr}}, {{"ok", 0}},
                                              {{"ok", 0}}, {{"ok", 1}}}))
        << r.err;
    EXPECT_NE(r.out.find(R"({"event":"clip-delete-pending","payload":{"clipId":1,"expiresAt":)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"({"event":"clip-updated","payload":{"id":1,"pendingDeletionUndone":true}})"), std::string::npos)
        << r.out;
}

}  // namespace
