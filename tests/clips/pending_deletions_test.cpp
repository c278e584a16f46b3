// Deletion with undo through the real command table over a real library
// file: the pending/live/deleted state machine on a test clock (the timers'
// waits follow it, so nothing waits five real seconds), the one routine that
// removes clip rows, and the immediate deletions.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <functional>
#include <thread>

#include "clip_fixture.h"
#include "clips/crud.h"
#include "clips/pending_deletions.h"
#include "lib/managed.h"
#include "llm_queue/llm_queue.h"
#include "score_persistence/score_persistence.h"

namespace {

using clip_test::Library;
using nlohmann::json;
namespace pd = clips::pending_deletions;

constexpr int64_t kT0 = 1'000'000;

// A fixed clock that the test moves; timer tasks sleep until it has passed
// their wake-up time.
class TestClock {
public:
    TestClock() {
        clips::db::testing::set_fixed_now(kT0);
        m_prev = pd::testing::set_timer_sleep([](std::chrono::seconds d) -> runtime::Task<void> {
            const int64_t until = clips::db::now_unix_secs() + d.count();
            while (clips::db::now_unix_secs() < until) co_await runtime::sleep_for(std::chrono::milliseconds(2));
        });
    }
    ~TestClock() {
        pd::testing::set_timer_sleep(std::move(m_prev));
        clips::db::testing::set_fixed_now(std::nullopt);
    }
    void at(int64_t offset) { clips::db::testing::set_fixed_now(kT0 + offset); }

private:
    pd::testing::TimerSleep m_prev;
};

using testing_support::eventually;

std::vector<int64_t> ids_of(const json& reply) {
    std::vector<int64_t> ids;
    for (const auto& c : reply.at("ok")) ids.push_back(c.at("id").get<int64_t>());
    return ids;
}

class PendingDeletions : public ::testing::Test {
protected:
    void SetUp() override {
        // a = 1 and c = 3 carry a tag, a highlight and flags; 2 stays live;
        // 4 to 6 are deleted together later.
        for (int64_t id = 1; id <= 6; ++id)
            lib.insert_clip(id, "https://news.example/" + std::to_string(id), ", starred_at, read_later_at",
                            ", " + std::to_string(100 + id) + ", " + std::to_string(200 + id));
        lib.exec("INSERT INTO tags (id, name, created_at) VALUES (1, 'keep', 1);"
                 "INSERT INTO clip_tags (clip_id, tag_id, created_at) VALUES (1, 1, 1), (3, 1, 1);"
                 "INSERT INTO highlights (clip_id, text, start_offset, end_offset, created_at) VALUES "
                 "(1, 'x', 0, 1, 1), (3, 'y', 0, 1, 1);");
    }
    int64_t count(const std::string& sql) { return lib.scalar<int64_t>(sql); }

    TestClock clock;
    Library lib;
    clip_test::Commands commands{lib.state};
};

// One step of the table: at a clock offset, a call and its reply, then the
// events of the names listed that the step (and the timers it lets run)
// must have produced, exactly.
struct Step {
    int64_t at;
    std::string cmd;
    json args;
    json reply;
    std::vector<std::pair<std::string, json>> events;
};

TEST_F(PendingDeletions, StateMachine) {
    const std::vector<std::string> watched = {"clip-delete-pending", "clip-deleted", "clips-deleted", "clip-updated"};
    auto pending = [](int64_t id, int64_t exp) { return json{{"id", id}, {"clipId", id}, {"expiresAt", kT0 + exp}}; };
    auto deleted = [](int64_t id) { return json{{"id", id}, {"clipId", id}}; };
    std::vector<int64_t> many(101);
    for (int i = 0; i < 101; ++i) many[i] = 1000 + i;
    // 150 ids: a 0, then 100 distinct ones, then 49 of them again.
    json hundred_and_zero = json::array({0});
    for (int id = 2; id <= 101; ++id) hundred_and_zero.push_back(id);
    for (int id = 2; id <= 50; ++id) hundred_and_zero.push_back(id);
    const size_t cancelled_before = llm_queue::recorded_clip_cancellations().size();

    const std::vector<Step> steps = {
        // a twice, two ids below 1, c: two clips pending until +5.
        {0, "request_clip_deletions", {{"clipIds", {1, 1, 0, -2, 3}}}, {{"ok", 2}},
         {{"clip-delete-pending", pending(1, 5)}, {"clip-delete-pending", pending(3, 5)}}},
        {0, "get_clip_count", json::object(), {{"ok", 4}}, {}},
        // c comes back with everything it had, and says so.
        {2, "undo_clip_deletions", {{"clipIds", {3, 3}}}, {{"ok", 1}},
         {{"clip-updated", {{"id", 3}, {"pendingDeletionUndone", true}}}}},
        // A second request for a restarts its window: +3 + 5.
        {3, "request_clip_deletion", {{"clipId", 1}}, {{"ok", nullptr}}, {{"clip-delete-pending", pending(1, 8)}}},
        // The first request's timer wakes and finds nothing due.
        {5, "get_clip_count", json::object(), {{"ok", 5}}, {}},
        {8, "get_clip_count", json::object(), {{"ok", 5}}, {{"clip-deleted", deleted(1)}}},
        // Deleted is final.
        {8, "undo_clip_deletion", {{"clipId", 1}}, {{"ok", nullptr}}, {}},
        {8, "undo_clip_deletions", {{"clipIds", {1}}}, {{"ok", 0}}, {}},
        // Three due at once: one event, by expiry and then by id.
        {9, "request_clip_deletions", {{"clipIds", {6}}}, {{"ok", 1}}, {{"clip-delete-pending", pending(6, 14)}}},
        {10, "request_clip_deletions", {{"clipIds", {5, 4}}}, {{"ok", 2}},
         {{"clip-delete-pending", pending(5, 15)}, {"clip-delete-pending", pending(4, 15)}}},
        {15, "get_clip_count", json::object(), {{"ok", 2}}, {{"clips-deleted", {{"ids", {6, 4, 5}}, {"count", 3}}}}},
        // The limit counts distinct ids of at least 1.
        {16, "request_clip_deletions", {{"clipIds", many}}, {{"err", "Cannot delete more than 100 clips at once"}}, {}},
        {16, "request_clip_deletions", {{"clipIds", hundred_and_zero}}, {{"ok", 2}},
         {{"clip-delete-pending", pending(2, 21)}, {"clip-delete-pending", pending(3, 21)}}},
        {16, "undo_clip_deletions", {{"clipIds", {2, 3}}}, {{"ok", 2}},
         {{"clip-updated", {{"id", 2}, {"pendingDeletionUndone", true}}},
          {"clip-updated", {{"id", 3}, {"pendingDeletionUndone", true}}}}},
        // Only unknown ids: nothing pending, nothing sent.
        {17, "request_clip_deletions", {{"clipIds", {404, 405}}}, {{"ok", 0}}, {}},
        {17, "request_clip_deletion", {{"clipId", 404}}, {{"ok", nullptr}}, {}},
        {17, "finalize_expired_clip_deletions", json::object(), {{"ok", 0}}, {}},
        // The undone requests' timer finds nothing.
        {21, "get_clip_count", json::object(), {{"ok", 2}}, {}},
    };

    auto watched_events = [&] {
        std::vector<std::pair<std::string, json>> got;
        // events() keeps the order per name; the table lists each step's
        // events grouped the same way.
        for (const auto& name : watched)
            for (auto& p : commands.events(name)) got.emplace_back(name, p);
        return got;
    };
    auto sorted = [&](std::vector<std::pair<std::string, json>> v) {
        std::stable_sort(v.begin(), v.end(), [&](const auto& x, const auto& y) {
            return std::find(watched.begin(), watched.end(), x.first) < std::find(watched.begin(), watched.end(), y.first);
        });
        return v;
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + ": " + s.cmd + " at +" + std::to_string(s.at));
        commands.clear_events();
        clock.at(s.at);
        // Let a timer due at this time run its pass before the call.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_EQ(commands.call(s.cmd, s.args), s.reply);
        auto expected = sorted(s.events);
        EXPECT_TRUE(eventually([&] { return watched_events().size() >= expected.size(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(watched_events(), expected);

        if (i == 0) {
            // Hidden from every listing and count, yet readable by id.
            EXPECT_EQ(ids_of(commands.call("get_clips", {{"limit", nullptr}, {"offset", nullptr}, {"sortBy", nullptr}})),
                      (std::vector<int64_t>{6, 5, 4, 2}));
            EXPECT_EQ(ids_of(commands.call("get_starred_clips", {{"limit", nullptr}, {"offset", nullptr}})),
                      (std::vector<int64_t>{6, 5, 4, 2}));
            EXPECT_EQ(ids_of(commands.call("get_read_later_clips", {{"limit", nullptr}, {"offset", nullptr}})),
                      (std::vector<int64_t>{6, 5, 4, 2}));
            EXPECT_EQ(commands.call("get_clip", {{"clipId", 1}})["ok"]["id"], 1);
            EXPECT_EQ(commands.call("get_clip", {{"clipId", 3}})["ok"]["id"], 3);
            EXPECT_EQ(count("SELECT COUNT(*) FROM pending_clip_deletions"), 2);
        }
        if (i == 2) {
            json c = commands.call("get_clip", {{"clipId", 3}})["ok"];
            EXPECT_EQ(c["starredAt"], 103);
            EXPECT_EQ(c["readLaterAt"], 203);
            EXPECT_EQ(c["hasHighlight"], true);
            EXPECT_EQ(count("SELECT COUNT(*) FROM clip_tags WHERE clip_id = 3"), 1);
            EXPECT_EQ(ids_of(commands.call("get_starred_clips", {{"limit", nullptr}, {"offset", nullptr}})),
                      (std::vector<int64_t>{6, 5, 4, 3, 2}));
        }
        if (i == 4) {
            EXPECT_EQ(count("SELECT COUNT(*) FROM clips WHERE id = 1"), 1);
        }
        if (i == 5) {
            EXPECT_EQ(commands.call("get_clip", {{"clipId", 1}}), json({{"ok", nullptr}}));
            EXPECT_EQ(count("SELECT COUNT(*) FROM highlights WHERE clip_id = 1"), 0);
        }
        if (i == 11) {
            EXPECT_EQ(count("SELECT COUNT(*) FROM pending_clip_deletions"), 0);
        }
    }
    // Every accepted request cancelled its clips' waiting jobs.
    auto cancelled = llm_queue::recorded_clip_cancellations();
    cancelled.erase(cancelled.begin(), cancelled.begin() + static_cast<std::ptrdiff_t>(cancelled_before));
    EXPECT_EQ(cancelled, (std::vector<int64_t>{1, 3, 1, 6, 5, 4, 2, 3}));
}

TEST_F(PendingDeletions, TheProfileIsMarkedOnlyWhenAFinaliserDeleted) {
    uint64_t epoch = score_persistence::profile_epoch();
    EXPECT_EQ(commands.call("request_clip_deletions", {{"clipIds", {2}}}), json({{"ok", 1}}));
    EXPECT_EQ(commands.call("finalize_expired_clip_deletions"), json({{"ok", 0}}));
    EXPECT_EQ(commands.call("undo_clip_deletion", {{"clipId", 2}}), json({{"ok", nullptr}}));
    EXPECT_EQ(score_persistence::profile_epoch(), epoch);
    EXPECT_EQ(commands.call("request_clip_deletions", {{"clipIds", {2}}}), json({{"ok", 1}}));
    clock.at(5);
    EXPECT_EQ(commands.call("finalize_expired_clip_deletions"), json({{"ok", 1}}));
    EXPECT_EQ(score_persistence::profile_epoch(), epoch + 1);
}

// A timer that wakes after its App has begun to exit, or is gone, leaves
// the App and the rows alone: the next start-up finalises them.
TEST_F(PendingDeletions, TimersLeaveAnExitingOrDeadAppAlone) {
    {
        clip_test::Commands doomed{lib.state};
        ASSERT_EQ(doomed.call("request_clip_deletions", {{"clipIds", {1}}}), json({{"ok", 1}}));
    }  // the App is destroyed with its timer asleep
    auto exiting = std::make_shared<lib::AppExiting>();
    commands.app().state().manage(exiting);
    ASSERT_EQ(commands.call("request_clip_deletions", {{"clipIds", {2}}}), json({{"ok", 1}}));
    exiting->set();
    commands.clear_events();
    clock.at(6);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_clip_deletions"), 2);
    EXPECT_TRUE(commands.events("clip-deleted").empty());
    EXPECT_TRUE(commands.events("clips-deleted").empty());
}

// A failure half-way through an undo keeps every mark: the front end still
// hides those clips and was told nothing.
TEST_F(PendingDeletions, AnUndoIsAllOrNothing) {
    ASSERT_EQ(commands.call("request_clip_deletions", {{"clipIds", {1, 2, 3}}}), json({{"ok", 3}}));
    lib.exec("CREATE TRIGGER refuse_undo BEFORE DELETE ON pending_clip_deletions WHEN OLD.clip_id = 3 "
             "BEGIN SELECT RAISE(ABORT, 'undo refused'); END;");
    commands.clear_events();
    EXPECT_EQ(commands.call("undo_clip_deletions", {{"clipIds", {1, 2, 3}}}), json({{"err", "undo refused"}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_clip_deletions"), 3);
    EXPECT_TRUE(commands.events("clip-updated").empty());
    EXPECT_TRUE(lib.state.lock()->autocommit());
}

double wall_secs() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

void sleep_until_wall(double at) {
    const double left = at - wall_secs();
    if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
}

// On the wall clock: the window runs from when the clip became pending, not
// from when the call came, and never less than five seconds, however late
// in a second the rows were written — a finaliser pass then (this request's
// timer, or another request's waking a moment earlier) finds it not due.
TEST(PendingDeletionWindow, FiveFullSecondsFromTheWrite) {
    struct Case {
        const char* what;
        double into_second;   // where in a second the call comes
        double lock_held_for; // how long another holder keeps the connection first
    };
    for (const Case& c : {Case{"a call late in a second", 0.85, 0}, Case{"a call that waits for the connection", 0.3, 1.4}}) {
        SCOPED_TRACE(c.what);
        Library lib;
        lib.insert_clip(1, "https://news.example/1");
        lib.insert_clip(2, "https://news.example/2");
        clip_test::Commands commands{lib.state};
        // Clip 2 early in the same second: its timer wakes first and finalises what is due then.
        const double second = std::floor(wall_secs()) + 1;
        sleep_until_wall(second + 0.05);
        ASSERT_EQ(commands.call("request_clip_deletion", {{"clipId", 2}}), json({{"ok", nullptr}}));
        sleep_until_wall(second + c.into_second);
        std::promise<void> holding;
        std::thread holder;
        double released = 0;
        if (c.lock_held_for > 0) {
            holder = std::thread([&] {
                auto conn = lib.state.lock();
                holding.set_value();
                std::this_thread::sleep_for(std::chrono::duration<double>(c.lock_held_for));
                released = wall_secs();
            });
            holding.get_future().wait();
        }
        const double asked = wall_secs();
        EXPECT_EQ(commands.call("request_clip_deletion", {{"clipId", 1}}), json({{"ok", nullptr}}));
        if (holder.joinable()) holder.join();
        const double pending_since = std::max(asked, released);
        const auto events = commands.events("clip-delete-pending");
        ASSERT_EQ(events.size(), 2u);
        EXPECT_GE(static_cast<double>(events[1]["expiresAt"].get<int64_t>()), pending_since + 5);
        // Whatever timer has woken by now, clip 1 is still there to bring back.
        sleep_until_wall(pending_since + 4.8);
        EXPECT_EQ(commands.call("undo_clip_deletions", {{"clipIds", {1}}}), json({{"ok", 1}}));
        EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM clips WHERE id = 1"), 1);
    }
}

// The start-up open runs the library's finaliser: expired rows go, in one
// transaction, with what hangs on them; rows still inside their window stay.
TEST(PendingDeletionsStartup, TheOpenFinalisesWhatExpired) {
    testing_support::TempDir dir;
    const auto path = dir.path() / "farrowlune.db";
    {
        auto opened = clips::db::ClipsState::open_at(path);
        auto& state = std::get<clips::db::ClipsState>(opened);
        auto conn = state.lock();
        ASSERT_TRUE(conn->execute_batch(
                            "INSERT INTO clips (id, url, title, created_at, updated_at) VALUES "
                            "(1, 'u1', 't', 1, 1), (2, 'u2', 't', 1, 1), (3, 'u3', 't', 1, 1);"
                            "INSERT INTO highlights (clip_id, text, start_offset, end_offset, created_at) "
                            "VALUES (1, 'x', 0, 1, 1);"
                            "INSERT INTO pending_clip_deletions VALUES (1, 1, 10), (2, 1, 20), (3, 1, 9999999999);")
                        .ok());
    }
    auto reopened = clips::db::ClipsState::open_at(path);
    ASSERT_TRUE(std::holds_alternative<clips::db::ClipsState>(reopened));
    auto conn = std::get<clips::db::ClipsState>(reopened).lock();
    EXPECT_EQ(conn->query_scalar<int64_t>("SELECT COUNT(*) FROM clips").value(), 1);
    EXPECT_EQ(conn->query_scalar<int64_t>("SELECT clip_id FROM pending_clip_deletions").value(), 3);
    EXPECT_EQ(conn->query_scalar<int64_t>("SELECT COUNT(*) FROM highlights").value(), 0);
}

// delete_clips_core on a library with every kind of dependent row.
class DeleteClipsCore : public ::testing::Test {
protected:
    void SetUp() override {
        lib.insert_clip(1, "https://news.example/1");
        lib.insert_clip(2, "https://news.example/2");
        lib.insert_feed_item(10, "https://news.example/1", "1");
        lib.exec(
            "UPDATE feed_items SET interest_score = 0.35 WHERE id = 10;"
            "INSERT INTO tags (id, name, created_at) VALUES (1, 't', 1);"
            "INSERT INTO clip_tags VALUES (1, 1, 1), (2, 1, 1);"
            "INSERT INTO highlights (clip_id, text, start_offset, end_offset, created_at) VALUES (1, 'x', 0, 1, 1);"
            "INSERT INTO article_chats (clip_id, role, content, created_at) VALUES (1, 'user', 'q', 1);"
            "INSERT INTO article_perspectives (clip_id, label, content, created_at) VALUES (1, 'l', 'c', 1);"
            "INSERT INTO clip_embeddings VALUES (1, 'm', 1, x'00000000', 1);"
            "INSERT INTO library_search_embeddings VALUES (1, 'm', 1, x'00000000', 1);"
            "INSERT INTO pending_clip_deletions VALUES (1, 1, 99);");
    }
    int64_t rows_of_clip_1() {
        int64_t n = 0;
        for (const char* t : {"clip_tags", "highlights", "article_chats", "article_perspectives", "clip_embeddings",
                              "library_search_embeddings", "pending_clip_deletions", "feed_items"})
            n += lib.scalar<int64_t>(std::string("SELECT COUNT(*) FROM ") + t + " WHERE clip_id = 1");
        return n;
    }
    Library lib;
};

TEST_F(DeleteClipsCore, CascadesUnlinksAndKeepsTheFeedItem) {
    const int64_t ids[] = {1, 404, 1};
    auto n = clips::crud::delete_clips_core(*lib.state.lock(), ids);
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(rows_of_clip_1(), 0);
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM feed_items WHERE id = 10 AND clip_id IS NULL"), 1);
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM clip_tags WHERE clip_id = 2"), 1);
}

TEST_F(DeleteClipsCore, RefusesWithForeignKeysOff) {
    lib.exec("PRAGMA foreign_keys = OFF");
    const int64_t ids[] = {1};
    auto n = clips::crud::delete_clips_core(*lib.state.lock(), ids);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), "Refusing to delete clips because SQLite foreign_keys is disabled on this connection");
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM clips"), 2);
    EXPECT_EQ(rows_of_clip_1(), 8);
    lib.exec("PRAGMA foreign_keys = ON");
}

TEST_F(DeleteClipsCore, TheImmediateCommands) {
    clip_test::Commands commands{lib.state};
    uint64_t epoch = score_persistence::profile_epoch();
    EXPECT_EQ(commands.call("delete_clip", {{"clipId", 1}}), json({{"ok", nullptr}}));
    EXPECT_EQ(commands.events("clip-deleted"),
              (std::vector<json>{{{"id", 1}, {"clipId", 1}, {"feedItemId", 10}, {"feedInterestScore", 0.35}}}));
    EXPECT_EQ(score_persistence::profile_epoch(), epoch + 1);
    // An id without a clip still reports, with no feed item.
    EXPECT_EQ(commands.call("delete_clip", {{"clipId", 77}}), json({{"ok", nullptr}}));
    EXPECT_EQ(commands.events("clip-deleted").back(),
              json({{"id", 77}, {"clipId", 77}, {"feedItemId", nullptr}, {"feedInterestScore", nullptr}}));
    EXPECT_EQ(score_persistence::profile_epoch(), epoch + 2);

    EXPECT_EQ(commands.call("delete_clips", {{"clipIds", {404, 405}}}), json({{"ok", 0}}));
    EXPECT_EQ(commands.events("clips-deleted"), (std::vector<json>{{{"ids", {404, 405}}, {"count", 0}}}));
    EXPECT_EQ(score_persistence::profile_epoch(), epoch + 2);
    EXPECT_EQ(commands.call("delete_clips", {{"clipIds", json::array()}}), json({{"ok", 0}}));
    EXPECT_EQ(commands.events("clips-deleted").size(), 1u);
    EXPECT_EQ(commands.call("delete_clips", {{"clipIds", std::vector<int64_t>(101, 2)}}),
              json({{"err", "Cannot delete more than 100 clips at once"}}));
    EXPECT_EQ(commands.call("delete_clips", {{"clipIds", {2, 2}}}), json({{"ok", 1}}));
    EXPECT_EQ(score_persistence::profile_epoch(), epoch + 3);

    lib.insert_clip(3, "https://news.example/3");
    lib.exec("PRAGMA foreign_keys = OFF");
    EXPECT_EQ(commands.call("delete_clip", {{"clipId", 3}}),
              json({{"err", "Refusing to delete clips because SQLite foreign_keys is disabled on this connection"}}));
    lib.exec("PRAGMA foreign_keys = ON");
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM clips WHERE id = 3"), 1);
}

}  // namespace
