// The profile's dirty state: what each mark tells the windows, when a
// recalculation is due, and that every session ends with exactly one
// completion, whatever ends it; marks racing with sessions are never lost.
#include "score_persistence/score_persistence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "llm_queue/llm_queue.h"
#include "score_persistence/profile_fixture.h"

namespace {

using namespace score_persistence;
using nlohmann::json;

// Time moves by hand here: the clock hook returns `now`, so waits come out as exact numbers and no
// test sleeps. `reset` is declared first, so the global profile state is cleared before the
// library and the commands are built and again after both are destroyed.
class ProfileState : public ::testing::Test {
protected:
    ProfileState() {
        // The lambda reads `now` at each call, so adding to `now` moves the time for the next mark
        // or question. It captures this fixture; the destructor of `reset` removes it from the
        // global state.
        set_wall_clock_for_tests([this] { return now.load(); });
    }
    // Text is stricter than json equality, which takes 5000 and 5000.0 as equal; the dump tells
    // them apart.
    std::vector<std::string> wire(const std::string& name) {
        std::vector<std::string> out;
        for (const auto& p : commands.events(name)) out.push_back(p.dump());
        return out;
    }

    profile_test::ProfileStateReset reset;
    std::atomic<int64_t> now{1'700'000'000'000};
    clip_test::Library lib;
    clip_test::Commands commands{lib.state};
};

TEST_F(ProfileState, MarksTellTheWindowsTheirEpochAndTheRemainingWaits) {
    // The number is read before the mark, so a larger one afterwards shows that marking also
    // notified the queue.
    const uint64_t woken = llm_queue::queue_notify().prepare();
    mark_profile_dirty(commands.app());
    EXPECT_GT(llm_queue::queue_notify().prepare(), woken);
    now += 2000;
    mark_profile_dirty(commands.app());

    std::vector<std::string> order;
    for (const auto& e : commands.all_events()) order.push_back(e["event"]);
    EXPECT_EQ(order, (std::vector<std::string>{"user-signals-changed", "profile-queued", "user-signals-changed",
                                               "profile-queued"}));
    EXPECT_EQ(commands.events("user-signals-changed"), (std::vector<json>{nullptr, nullptr}));
    // Each mark restarts the debounce but not the maximum wait. The second comes 2000 ms after the
    // first, so its debounce is a full 5000 again while 60000 has shrunk to 58000.
    EXPECT_EQ(wire("profile-queued"), (std::vector<std::string>{
                                          R"({"epoch":1,"remainingDebounceMs":5000,"remainingMaxWaitMs":60000})",
                                          R"({"epoch":2,"remainingDebounceMs":5000,"remainingMaxWaitMs":58000})"}));
    EXPECT_EQ(first_dirty_at(), 1'700'000'000'000);
    EXPECT_EQ(last_dirty_at(), 1'700'000'002'000);
}

TEST_F(ProfileState, ARecalculationIsDueAfterTheDebounceOrTheMaximumWait) {
    struct Step {
        const char* what;
        int64_t clock_delta;  // applied before asking
        bool mark;
        RecalcDecision want;
    };
    // The steps share one running clock, T being the first mark. The fourth asks at T+5000, so the
    // limit itself already counts as passed. The fifth marks again at T+8000. The sixth puts the
    // clock at T-5000, before both marks, and a negative age must read as not due. The last asks
    // at T+13000, 5000 after the second mark and far below the maximum wait, so the debounce
    // decides.
    const Step steps[] = {
        {"clean", 0, false, RecalcDecision::NotDirty},
        {"just marked", 0, true, RecalcDecision::NotYet},
        {"4.999 s later", 4999, false, RecalcDecision::NotYet},
        {"debounce passed", 1, false, RecalcDecision::Now},
        {"marked again, quiet 3 s", 3000, true, RecalcDecision::NotYet},
        {"clock set back 10 s", -13'000, false, RecalcDecision::NotYet},
        {"clock forward past the last mark's debounce", 13'000 + 5000, false, RecalcDecision::Now},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        now += s.clock_delta;
        if (s.mark) mark_profile_dirty(commands.app());
        EXPECT_EQ(should_recalculate(5000, 60'000), s.want);
    }
    // The maximum wait counts from the first mark even while marks keep coming.
    reset_for_tests();
    // Marking just before asking keeps the time since the last mark at 0, so the 5000 ms debounce
    // cannot pass. At i = 59 the first mark is 59000 ms old and the answer is still NotYet; at i =
    // 60 it is 60000 and due.
    for (int i = 0; i < 61; ++i) {
        mark_profile_dirty(commands.app());
        ASSERT_EQ(should_recalculate(5000, 60'000), i < 60 ? RecalcDecision::NotYet : RecalcDecision::Now) << i;
        now += 1000;
    }
    // A debounce of 0 is due at the first test after a mark.
    reset_for_tests();
    store_debounce_config(0, -7);
    // A negative setting is stored as 0, not wrapped into a huge unsigned wait.
    EXPECT_EQ(get_cached_debounce_config(), (std::pair<uint64_t, uint64_t>{0, 0}));
    mark_profile_dirty(commands.app());
    EXPECT_EQ(commands.events("profile-queued").back(),
              (json{{"epoch", 1}, {"remainingDebounceMs", 0}, {"remainingMaxWaitMs", 0}}));
    EXPECT_EQ(should_recalculate(0, 60'000), RecalcDecision::Now);
    // Seconds too large for milliseconds saturate instead of wrapping.
    store_debounce_config(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max());
    mark_profile_dirty(commands.app());
    // The mark is 0 ms old, so the event carries the whole wait, which shows the clamped value
    // itself.
    EXPECT_EQ(commands.events("profile-queued").back()["remainingDebounceMs"], std::numeric_limits<int64_t>::max());
}

TEST_F(ProfileState, StartingClaimsTheFlagAndClearsTheDirtyState) {
    mark_profile_dirty(commands.app());
    mark_profile_dirty(commands.app());
    // The session takes the epoch of the newest mark, here 2, so one run covers both marks. It
    // counts as stale once the current epoch has moved past that number.
    const auto epoch = start_recalculation();
    EXPECT_EQ(epoch, 2u);
    EXPECT_FALSE(PROFILE_DIRTY.load());
    EXPECT_EQ(first_dirty_at(), 0);
    EXPECT_EQ(last_dirty_at(), 0);
    EXPECT_TRUE(cancel_recalc_if_stale(epoch, "p").ok());

    // Refused while running: the dirty state stays as it is.
    now += 500;
    mark_profile_dirty(commands.app());
    // A refused start must not clear anything: the mark made during the session is epoch 3, which
    // the running session does not cover, and the dirty flag is what keeps it for a later one.
    EXPECT_FALSE(start_recalculation());
    EXPECT_TRUE(PROFILE_DIRTY.load());
    EXPECT_EQ(first_dirty_at(), 1'700'000'000'500);
    EXPECT_EQ(cancel_recalc_if_stale(epoch, "before_clip_score_recalc").error(),
              "profile_recalc_superseded:before_clip_score_recalc:started=2:current=3");
    // Without an epoch there is nothing to compare, so the check passes even though the current
    // epoch is now 3.
    EXPECT_TRUE(cancel_recalc_if_stale(std::nullopt, "anything").ok());
    EXPECT_TRUE(is_superseded(cancel_recalc_if_stale(epoch, "x").error()));
    // One letter short of the real error's first word, so a partial match does not count as
    // superseded.
    EXPECT_FALSE(is_superseded("profile_recalc_supersede"));

    const uint64_t woken = llm_queue::queue_notify().prepare();
    end_recalculation();
    EXPECT_FALSE(RECALCULATING.load());
    EXPECT_GT(llm_queue::queue_notify().prepare(), woken);
}

TEST_F(ProfileState, EverySessionEndsWithExactlyOneCompletion) {
    struct Case {
        const char* what;
        std::function<void(RecalcSessionGuard&)> body;
        json want;  // with "epoch" filled in
    };
    // The outcome is recorded first and sent when the guard is destroyed. That is why a later call
    // replaces an earlier one, why an outcome recorded before an exception still goes out, and why
    // a guard with no outcome reports a failure.
    const std::vector<Case> cases = {
        {"fresh", [](RecalcSessionGuard& g) { g.complete_fresh(3, 4); },
         {{"status", "fresh"}, {"updatedClipsCount", 3}, {"updatedFeedsCount", 4}}},
        {"failed, then superseded",
         [](RecalcSessionGuard& g) {
             g.complete_failed("boom");
             g.complete_superseded();
         },
         {{"status", "superseded"}}},
        {"failed", [](RecalcSessionGuard& g) { g.complete_failed("db gone"); },
         {{"error", "db gone"}, {"status", "failed"}}},
        {"nothing recorded", [](RecalcSessionGuard&) {},
         {{"error", "session_dropped_unexpectedly"}, {"status", "failed"}}},
        {"an exception leaves the session",
         [](RecalcSessionGuard& g) {
             g.complete_fresh(1, 1);
             throw std::runtime_error("escaped");
         },
         {{"status", "fresh"}, {"updatedClipsCount", 1}, {"updatedFeedsCount", 1}}},
        {"an exception before any outcome", [](RecalcSessionGuard&) { throw std::runtime_error("escaped"); },
         {{"error", "session_dropped_unexpectedly"}, {"status", "failed"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        commands.clear_events();
        mark_profile_dirty(commands.app());
        const auto epoch = start_recalculation();
        ASSERT_TRUE(epoch);
        const uint64_t woken = llm_queue::queue_notify().prepare();
        try {
            // The guard lives inside the try block, so unwinding destroys it before the handler is
            // entered. By the time the checks below run, the completion has been sent on the
            // normal and the throwing path alike.
            RecalcSessionGuard guard(commands.app(), *epoch);
            EXPECT_TRUE(RECALCULATING.load());
            c.body(guard);
        } catch (const std::runtime_error&) {
        }
        json want = c.want;
        want["epoch"] = *epoch;
        EXPECT_EQ(commands.events("profile-recalc-started"), (std::vector<json>{{{"epoch", *epoch}}}));
        EXPECT_EQ(commands.events("profile-recalc-complete"), std::vector<json>{want});
        EXPECT_FALSE(RECALCULATING.load());
        EXPECT_GT(llm_queue::queue_notify().prepare(), woken);
    }
}

TEST_F(ProfileState, TheStatusCommandReadsTheFlagsAndTheSettings) {
    testing_support::ScopedHome home;
    auto status = [&] { return commands.call("get_profile_dirty_status")["ok"].dump(); };
    EXPECT_EQ(status(), R"({"isDirty":false,"isRecalculating":false,"remainingDebounceMs":0,"remainingMaxWaitMs":0})");
    mark_profile_dirty(commands.app());
    now += 1500;
    // 1500 ms after the mark, 5000 and 60000 have dropped to 3500 and 58500.
    EXPECT_EQ(status(), R"({"isDirty":true,"isRecalculating":false,"remainingDebounceMs":3500,"remainingMaxWaitMs":58500})");
    ASSERT_TRUE(start_recalculation());
    // Starting clears the mark times, so both waits read 0 although a session is running.
    EXPECT_EQ(status(), R"({"isDirty":false,"isRecalculating":true,"remainingDebounceMs":0,"remainingMaxWaitMs":0})");
    end_recalculation();
}

// Threads mark while a loop starts and ends sessions: when all is quiet,
// every mark either fell inside the last session's epoch or left the
// profile dirty, with its times set.
TEST(ProfileStateRace, NoMarkIsLostAndADirtyProfileAlwaysHasItsTimes) {
    profile_test::ProfileStateReset reset;
    clip_test::Library lib;
    clip_test::Commands commands{lib.state};
    constexpr int kThreads = 4, kMarks = 1500;
    for (int round = 0; round < 20; ++round) {
        reset_for_tests();
        std::atomic<bool> marking{true};
        std::atomic<uint64_t> last_session{0};
        std::thread sessions([&] {
            while (marking.load()) {
                if (auto e = start_recalculation()) {
                    // `last_session` ends up holding the epoch claimed by the last successful
                    // start, which the check after the joins compares with the final count.
                    last_session = *e;
                    end_recalculation();
                }
            }
        });
        std::vector<std::thread> markers;
        for (int t = 0; t < kThreads; ++t)
            markers.emplace_back([&] {
                for (int i = 0; i < kMarks; ++i) mark_profile_dirty(commands.app());
            });
        for (auto& m : markers) m.join();
        // The flag drops after the markers are joined, so sessions keep starting and ending for as
        // long as marks arrive. Joining the session thread next leaves nothing running while the
        // state is read.
        marking = false;
        sessions.join();
        // Each mark sends two events, so a round leaves 12000 behind; they are dropped before the
        // next one.
        commands.clear_events();

        ASSERT_EQ(profile_epoch(), uint64_t{kThreads * kMarks});
        if (PROFILE_DIRTY.load()) {
            EXPECT_NE(first_dirty_at(), 0) << round;
            EXPECT_NE(last_dirty_at(), 0) << round;
        } else {
            // A clean profile is right only if the last session claimed epoch 6000, the number of
            // marks in a round. A smaller number would mean that a mark raised the epoch after the
            // claim and its dirty flag was then wiped.
            EXPECT_EQ(last_session.load(), profile_epoch()) << round;
        }
    }
}

}  // namespace
