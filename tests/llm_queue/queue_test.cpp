// The AI job queue over a real library file: the scheduler's pick, the
// snapshot, the table mirror (faults injected with TEMP triggers), dedupe
// keys, failures, abandoned work, and many jobs from many threads at once.
#include "llm_queue/llm_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "clips/clip_fixture.h"
#include "lib/managed.h"
#include "llm_queue/table.h"
#include "score_persistence/score_persistence.h"
#include "support/test_env.h"

namespace {

using namespace llm_queue;
using nlohmann::json;
using Outcome = std::variant<int, std::string>;

using testing_support::eventually;

// The sequence equals the id, so among jobs that tie on everything else the lower id counts as the
// older one. The job is a bare in-memory value: nothing is queued or written to the table.
AiQueueJob job(uint64_t id, AiJobPriority p, AiJobKind k, std::optional<int64_t> clip = std::nullopt,
               AiJobStatus s = AiJobStatus::Queued) {
    AiQueueJob j;
    j.id = id;
    j.sequence = id;
    j.priority = p;
    j.kind = k;
    j.clip_id = clip;
    j.status = s;
    return j;
}

// Drives the pick as a plain function of a QueueState, with no table, threads or waiting, so each
// rule of the order can be read from one row of cases.
TEST(AiQueuePick, PriorityFocusTaggingAndTies) {
    using P = AiJobPriority;
    using K = AiJobKind;
    // An empty focus means no clip is focused, and an empty pick means nothing may start now.
    // allow_background = false stands for a dirty profile, and a set running id means the single
    // slot is taken.
    struct Case {
        std::string name;
        std::vector<AiQueueJob> jobs;
        std::optional<int64_t> focus;
        bool allow_background;
        std::optional<uint64_t> running;
        std::optional<uint64_t> pick;
    };
    // In most rows the expected job is not the first one listed, so taking the first entry would
    // fail. In "tagging last" both jobs are Background and the tagging job has the lower sequence,
    // 1 against 2, yet 2 is picked: the kind is compared before the sequence. In "ties by
    // sequence" job 4 stands first in the vector and job 2 still wins.
    const std::vector<Case> cases = {
        {"running slot taken", {job(1, P::Interactive, K::Chat)}, std::nullopt, true, 9, std::nullopt},
        {"priorities", {job(1, P::Analysis, K::Clustering), job(2, P::Manual, K::Summary), job(3, P::Interactive, K::Chat)},
         std::nullopt, true, std::nullopt, 3},
        {"focused background summary beats analysis",
         {job(1, P::Analysis, K::Persona), job(2, P::Background, K::Summary, 7)}, 7, true, std::nullopt, 2},
        {"focused background perspectives, not focused clip",
         {job(1, P::Background, K::Perspectives, 8), job(2, P::Background, K::Perspectives, 7)}, 7, true, std::nullopt, 2},
        {"manual beats focused background", {job(1, P::Background, K::Summary, 7), job(2, P::Manual, K::Summary, 3)}, 7, true,
         std::nullopt, 2},
        {"tagging last", {job(1, P::Background, K::Tagging, 1), job(2, P::Background, K::Summary, 2)}, std::nullopt, true,
         std::nullopt, 2},
        {"ties by sequence", {job(4, P::Background, K::Summary, 7), job(2, P::Background, K::Summary, 7)}, 7, true, std::nullopt,
         2},
        {"no background while dirty", {job(1, P::Background, K::Summary, 7), job(2, P::Background, K::Tagging)}, std::nullopt,
         false, std::nullopt, std::nullopt},
        {"the focused clip's summary still runs while dirty",
         {job(1, P::Background, K::Tagging, 7), job(2, P::Background, K::Summary, 7)}, 7, false, std::nullopt, 2},
        {"other priorities run while dirty", {job(1, P::Background, K::Summary), job(2, P::Analysis, K::Persona)}, std::nullopt,
         false, std::nullopt, 2},
        {"planned never picked", {job(1, P::Interactive, K::Chat, std::nullopt, AiJobStatus::Planned)}, std::nullopt, true,
         std::nullopt, std::nullopt},
        {"failed never picked", {job(1, P::Manual, K::Summary, 1, AiJobStatus::Failed), job(2, P::Background, K::Tagging)},
         std::nullopt, true, std::nullopt, 2},
    };
    for (const auto& c : cases) {
        QueueState q;
        q.jobs = c.jobs;
        q.focused_clip_id = c.focus;
        q.running_job_id = c.running;
        // The case name is appended to a failure, since the line number is the same for the whole
        // table.
        EXPECT_EQ(q.next_runnable_job_id_with_policy(c.allow_background), c.pick) << c.name;
    }
}

// Compares the dumped text rather than parsed JSON, so the key order, the explicit nulls and the
// ids written as strings are all part of what is checked.
TEST(AiQueueSnapshot, RecordOrderNullsAndTheFocusedClipReportedManual) {
    QueueState q;
    q.focused_clip_id = 7;
    // All three jobs are on focused clip 7, but only one is reported differently from its stored
    // priority. Job 12, a queued summary, turns from interactive to manual; job 13 stays
    // background because it is tagging; job 14 stays interactive because it is already running.
    q.jobs = {job(12, AiJobPriority::Interactive, AiJobKind::Summary, 7), job(13, AiJobPriority::Background, AiJobKind::Tagging, 7),
              job(14, AiJobPriority::Interactive, AiJobKind::Summary, 7, AiJobStatus::Running)};
    q.jobs[1].title = "T";
    q.jobs[1].dedupe_key = "k";
    // The quote inside the error has to come out escaped in the dump.
    q.jobs[2].error = "e\"";
    EXPECT_EQ(snapshot_json(q.snapshot()).dump(),
              R"({"jobs":[{"id":"12","kind":"summary","priority":"manual","status":"queued","clipId":7,"title":null,)"
              R"("detail":null,"dedupeKey":null,"error":null},{"id":"13","kind":"tagging","priority":"background",)"
              R"("status":"queued","clipId":7,"title":"T","detail":null,"dedupeKey":"k","error":null},{"id":"14",)"
              R"("kind":"summary","priority":"interactive","status":"running","clipId":7,"title":null,"detail":null,)"
              R"("dedupeKey":null,"error":"e\""}]})");
    EXPECT_EQ(snapshot_json({}).dump(), R"({"jobs":[]})");
    // Names are matched exactly, including case: "Summary" is refused although "summary" is known.
    // The empty string is refused too, and its message simply ends after the colon and space.
    for (auto [text, ok] : std::vector<std::pair<std::string, bool>>{{"summary", true}, {"Summary", false}, {"chat", true}, {"", false}}) {
        auto k = kind_from_db_str(text);
        EXPECT_EQ(k.ok(), ok) << text;
        if (!ok) {
            EXPECT_EQ(k.error(), "unknown ai job kind: " + text);
        }
    }
    EXPECT_EQ(status_from_db_str("done").error(), "unknown ai job status: done");
    EXPECT_EQ(priority_from_db_str("urgent").error(), "unknown ai job priority: urgent");
}

// The queue's state, the linger time and PROFILE_DIRTY are reached through free functions and a
// global rather than through the app, so they outlast a single test. The fixture therefore resets
// the queue on both sides of every test, while the library and the commands are built anew each
// time.
class AiQueue : public ::testing::Test {
protected:
    void SetUp() override {
        reset_queue_for_tests();
        // Ten seconds keeps a failed job in memory long enough for the checks that follow a
        // failure. Setting it here also undoes the short time one of the tests chooses.
        set_failed_job_linger_for_tests(std::chrono::milliseconds(10000));
    }
    void TearDown() override {
        // Cleared here as well as in the test that sets it: a failed ASSERT returns from the test
        // body early, and a flag left on would keep background jobs waiting in later tests.
        score_persistence::PROFILE_DIRTY = false;
        reset_queue_for_tests();
    }
    // Reads the row and not the in-memory job, so it still answers after a job has left the queue.
    // The id is bound as text.
    std::string row_status(uint64_t id) {
        return lib.scalar<std::string>("SELECT status FROM ai_jobs WHERE id = ?1", std::to_string(id));
    }
    // Blocks the test thread until the task is done, which gives the step-by-step tests a fixed
    // order. Jobs that have to wait in the queue while the test goes on are spawned instead.
    template <class T>
    T run(runtime::Task<T> task) {
        return runtime::block_on(std::move(task));
    }
    // A job whose work waits for `release` and records that it ran.
    runtime::JoinHandle<Outcome> start(AiJobDescriptor d, std::function<Outcome()> body) {
        // The body is captured by copy because start returns a handle at once and the work may run
        // after start's own parameters are gone.
        auto work = [body]() -> runtime::Task<Outcome> { co_return body(); };
        // The first alternative of Outcome is a result and the second an error. "cancelled" is the
        // error handed back if the job is dropped before its work runs, and the empty braces mean
        // there is no preflight check.
        return runtime::spawn(run_ai_job_with_preflight_or_cancelled<int, std::string>(commands.app(), std::move(d),
                                                                                       std::string("cancelled"), {}, work));
    }
    static AiJobDescriptor descriptor(AiJobKind kind, AiJobPriority p, std::optional<int64_t> clip = std::nullopt) {
        AiJobDescriptor d;
        d.kind = kind;
        d.priority = p;
        d.clip_id = clip;
        return d;
    }
    // The library must be declared before commands, which is built from its state; members are
    // initialised in this order and destroyed in reverse.
    clip_test::Library lib;
    clip_test::Commands commands{lib.state};
};

// Walks jobs through their life by hand, one blocking call per step, and compares the row with the
// in-memory queue after the steps. Three endings are covered: completed, cancelled and failed.
TEST_F(AiQueue, TheTableFollowsEveryOperation) {
    auto& app = commands.app();
    const uint64_t a = run(enqueue_job(app, descriptor(AiJobKind::Summary, AiJobPriority::Background, 5), AiJobStatus::Planned));
    EXPECT_EQ(row_status(a), "planned");
    EXPECT_TRUE(run(activate_planned_ai_job(app, a)));
    EXPECT_EQ(row_status(a), "queued");
    // No job has started yet, so started_at must still be null after activation, and scheduled_at
    // still equals created_at.
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM ai_jobs WHERE started_at IS NULL AND scheduled_at = created_at"), 1);
    auto started = run(try_start_job(app, a, true));
    ASSERT_EQ(started.kind, StartOutcome::Kind::Started);
    EXPECT_EQ(row_status(a), "running");
    EXPECT_EQ(lib.scalar<int64_t>("SELECT attempts FROM ai_jobs WHERE id = ?1", std::to_string(a)), 1);
    EXPECT_EQ(queue_state_copy().running_job_id, a);
    run(complete_job(app, a));
    EXPECT_EQ(row_status(a), "completed");
    // Completion removes the job from memory while its row stays behind as "completed".
    EXPECT_TRUE(queue_state_copy().jobs.empty());

    // Jobs b and c share clip 6 and d sits on clip 9, so the cancel by clip below can be seen to
    // reach one and spare the other.
    const uint64_t b = run(enqueue_ai_job(app, descriptor(AiJobKind::Tagging, AiJobPriority::Background, 6)));
    const uint64_t c = run(enqueue_ai_job(app, descriptor(AiJobKind::Summary, AiJobPriority::Background, 6)));
    const uint64_t d = run(enqueue_ai_job(app, descriptor(AiJobKind::Perspectives, AiJobPriority::Background, 9)));
    run(cancel_ai_job(app, b));
    EXPECT_EQ(row_status(b), "cancelled");
    EXPECT_EQ(lib.scalar<std::string>("SELECT cancelled_reason FROM ai_jobs WHERE id = ?1", std::to_string(b)), "cancelled");
    // The count is 1: b was already cancelled, c is the one job left on clip 6, and clip 42 has
    // none. The reason stored differs from that of a direct cancel.
    EXPECT_EQ(run(cancel_clip_jobs_for_clips(app, {6, 42})), 1u);
    EXPECT_EQ(row_status(c), "cancelled");
    EXPECT_EQ(lib.scalar<std::string>("SELECT cancelled_reason FROM ai_jobs WHERE id = ?1", std::to_string(c)), "clip_deleted");
    EXPECT_EQ(run(cancel_clip_jobs_for_clips(app, {})), 0u);
    ASSERT_EQ(run(try_start_job(app, d, true)).kind, StartOutcome::Kind::Started);
    run(fail_job(app, d, "boom"));
    EXPECT_EQ(row_status(d), "failed");
    EXPECT_EQ(lib.scalar<std::string>("SELECT error_message FROM ai_jobs WHERE id = ?1", std::to_string(d)), "boom");
    // The cancelled jobs left memory at once, but the failed one lingers. Its entry must not hold
    // the running slot, or nothing could start until it is removed.
    auto after = queue_state_copy();
    ASSERT_EQ(after.jobs.size(), 1u);
    EXPECT_EQ(after.jobs[0].status, AiJobStatus::Failed);
    EXPECT_FALSE(after.running_job_id);

    // Chat jobs live in memory only.
    const uint64_t chat = run(enqueue_ai_job(app, descriptor(AiJobKind::Chat, AiJobPriority::Interactive)));
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM ai_jobs WHERE id = ?1", std::to_string(chat)), 0);
    EXPECT_FALSE(queue_state_copy().find(chat)->persisted);
    // Every change was emitted whole.
    EXPECT_GE(commands.events("ai-queue-updated").size(), 9u);
    // Going through dump and parse gives both sides the plain json type, so key order does not
    // matter here.
    EXPECT_EQ(commands.events("ai-queue-updated").back(), json::parse(snapshot_json(current_snapshot()).dump()));
}

TEST_F(AiQueue, AFailedJobStaysForItsTimeThenOneMoreSnapshot) {
    // Overrides the ten seconds from SetUp so that the removal happens within the test.
    set_failed_job_linger_for_tests(std::chrono::milliseconds(60));
    // Returning the string alternative is an ordinary failure reported by the work, as opposed to
    // an exception. The error is stored quoted and with its inner quotes escaped, unlike text
    // passed straight to fail_job.
    auto h = start(descriptor(AiJobKind::Summary, AiJobPriority::Manual, 3), [] { return Outcome(std::string("no \"key\"")); });
    ASSERT_TRUE(h.wait_for(std::chrono::seconds(5)));
    auto state = queue_state_copy();
    ASSERT_EQ(state.jobs.size(), 1u);
    EXPECT_EQ(state.jobs[0].error, "\"no \\\"key\\\"\"");  // the plain error's debug text
    // Counted while the failed job is still listed, so the later comparison with events + 1 shows
    // that its removal emits exactly one snapshot, the empty one.
    const size_t events = commands.events("ai-queue-updated").size();
    ASSERT_TRUE(eventually([&] { return queue_state_copy().jobs.empty(); }, std::chrono::seconds(3)));
    EXPECT_TRUE(eventually([&] { return commands.events("ai-queue-updated").size() == events + 1; }));
    EXPECT_EQ(commands.events("ai-queue-updated").back(), json::parse(R"({"jobs":[]})"));
}

TEST_F(AiQueue, StoredErrorsAreCutOnACharacterBoundary) {
    // The text is 2040 + 8 * 2 = 2056 bytes long. Of the stored 2048, the letters a take 2040 and
    // the remaining 8 hold four whole two-byte letters; the other four are dropped.
    std::string long_text(2040, 'a');
    long_text += "éééééééé";  // two bytes each, across the 2 KB mark
    const uint64_t id = run(enqueue_ai_job(commands.app(), descriptor(AiJobKind::Summary, AiJobPriority::Manual, 1)));
    ASSERT_EQ(run(try_start_job(commands.app(), id, true)).kind, StartOutcome::Kind::Started);
    run(fail_job(commands.app(), id, long_text));
    const std::string stored = lib.scalar<std::string>("SELECT error_message FROM ai_jobs WHERE id = ?1", std::to_string(id));
    EXPECT_EQ(stored.size(), 2048u);
    EXPECT_EQ(stored.substr(2040), "éééé");
}

TEST_F(AiQueue, DedupeKeysGiveOneRowAndBothJobsRunInTurn) {
    auto& app = commands.app();
    // Both enqueues use the same descriptor. The second finds an active row with its key, so it
    // gets an id and a place in memory but no row, which is what persisted = false records.
    auto keyed = descriptor(AiJobKind::Persona, AiJobPriority::Analysis).with_dedupe_key("profile_recalc:persona");
    const uint64_t first = run(enqueue_ai_job(app, keyed));
    const uint64_t second = run(enqueue_ai_job(app, keyed));
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM ai_jobs WHERE dedupe_key = 'profile_recalc:persona'"), 1);
    EXPECT_TRUE(queue_state_copy().find(first)->persisted);
    EXPECT_FALSE(queue_state_copy().find(second)->persisted);
    // Both wait at once; they run one after the other, by sequence.
    std::mutex order_mu;
    std::vector<uint64_t> order;
    std::vector<runtime::JoinHandle<Outcome>> handles;
    // The later job is spawned first on purpose: the order of running must come from the sequence,
    // not from who began to wait first.
    for (uint64_t id : {second, first}) {
        auto work = [&order, &order_mu, id]() -> runtime::Task<Outcome> {
            // The work runs on the runtime's side while the test thread owns the vector, so each
            // push is locked. The test reads the vector only after every handle has finished.
            std::lock_guard lk(order_mu);
            order.push_back(id);
            co_return Outcome(1);
        };
        handles.push_back(runtime::spawn(
            run_queued_ai_job_with_preflight_or_cancelled<int, std::string>(app, id, std::string("x"), {}, work)));
    }
    for (auto& h : handles) ASSERT_TRUE(h.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(order, (std::vector<uint64_t>{first, second}));
    // Finished: the key takes a new active row.
    const uint64_t third = run(enqueue_ai_job(app, keyed));
    EXPECT_TRUE(queue_state_copy().find(third)->persisted);
    // Goes to the table directly with a job whose key already has an active row, here its own. The
    // queue never shows this error to its caller: the second enqueue above met the same clash and
    // carried on in memory.
    auto dup = table::persist_job_core(*lib.state.lock(), *queue_state_copy().find(third), 1);
    ASSERT_FALSE(dup.ok());
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(dup.error().rfind("duplicate_active_ai_job: ", 0), 0u) << dup.error();
}

// Cancelling by key marks the row at once, but the work itself may still be going on. Freeing the
// slot at that moment would let a second job run beside it, so the slot is held until
// complete_job.
TEST_F(AiQueue, ADedupeCancelOfTheRunningJobKeepsItsSlotUntilItEnds) {
    auto& app = commands.app();
    auto keyed = descriptor(AiJobKind::Clustering, AiJobPriority::Analysis).with_dedupe_key("profile_recalc:read_later_clustering");
    const uint64_t running = run(enqueue_ai_job(app, keyed));
    ASSERT_EQ(run(try_start_job(app, running, true)).kind, StartOutcome::Kind::Started);
    // A Manual job outranks the Analysis one, so the taken slot is the only thing that keeps it
    // from starting below.
    const uint64_t next = run(enqueue_ai_job(app, descriptor(AiJobKind::Summary, AiJobPriority::Manual, 1)));
    run(cancel_active_ai_jobs_by_dedupe_keys(app, {"profile_recalc:read_later_clustering"}, "profile_recalc_fresh_completed"));
    EXPECT_EQ(row_status(running), "cancelled");
    EXPECT_EQ(queue_state_copy().running_job_id, running);
    EXPECT_EQ(run(try_start_job(app, next, true)).kind, StartOutcome::Kind::NotStarted);
    run(complete_job(app, running));
    EXPECT_EQ(row_status(running), "cancelled");  // not rewritten
    EXPECT_EQ(run(try_start_job(app, next, true)).kind, StartOutcome::Kind::Started);
}

// The in-memory queue leads and the table follows: a write that fails must not stop a job. The
// opposite case is a row that was ended from outside, which does stop it.
TEST_F(AiQueue, FailedTableStepsNeverStallTheQueue) {
    auto& app = commands.app();
    // Every write to the table fails from here on.
    lib.exec("CREATE TEMP TRIGGER no_updates BEFORE UPDATE ON ai_jobs BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
    // The trigger covers updates only, so this insert still succeeds and leaves a "planned" row
    // that no later step can change.
    const uint64_t planned = run(enqueue_job(app, descriptor(AiJobKind::Persona, AiJobPriority::Analysis), AiJobStatus::Planned));
    EXPECT_TRUE(run(activate_planned_ai_job(app, planned)));  // row stays planned, memory is queued
    EXPECT_EQ(row_status(planned), "planned");
    auto work = []() -> runtime::Task<Outcome> { co_return Outcome(7); };
    auto t = run_queued_ai_job_with_preflight_or_cancelled<int, std::string>(app, planned, std::string("x"), {}, work);
    // The work runs and its 7 comes back although neither the start nor the completion could be
    // written to the row.
    EXPECT_EQ(std::get<0>(run(std::move(t))), 7);
    EXPECT_TRUE(queue_state_copy().jobs.empty());
    // A row that was finished behind the queue's back drops its job.
    lib.exec("DROP TRIGGER no_updates");
    // With updates working again, the start finds a row that is no longer active. The job is given
    // up with the caller's "dropped" value; had the work run, the result would have been 7 in the
    // first alternative.
    const uint64_t gone = run(enqueue_ai_job(app, descriptor(AiJobKind::Summary, AiJobPriority::Manual, 2)));
    lib.exec("UPDATE ai_jobs SET status = 'cancelled' WHERE id = '" + std::to_string(gone) + "'");
    auto t2 = run_queued_ai_job_with_preflight_or_cancelled<int, std::string>(app, gone, std::string("dropped"), {}, work);
    EXPECT_EQ(std::get<1>(run(std::move(t2))), "dropped");
    // Inserts failing: the job runs from memory.
    lib.exec("CREATE TEMP TRIGGER no_inserts BEFORE INSERT ON ai_jobs BEGIN SELECT RAISE(ABORT, 'full'); END;");
    auto h = start(descriptor(AiJobKind::Summary, AiJobPriority::Manual, 3), [] { return Outcome(3); });
    ASSERT_TRUE(h.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(std::get<0>(h.try_result()->value()), 3);
}

TEST_F(AiQueue, APreflightErrorCancelsTheWaitingJob) {
    auto& app = commands.app();
    // Started by hand and never completed, the blocker keeps the slot for the whole test, so the
    // other job can end only through its preflight. The reset in TearDown clears it.
    const uint64_t blocker = run(enqueue_ai_job(app, descriptor(AiJobKind::Chat, AiJobPriority::Interactive)));
    ASSERT_EQ(run(try_start_job(app, blocker, true)).kind, StartOutcome::Kind::Started);
    const uint64_t waiting = run(enqueue_ai_job(app, descriptor(AiJobKind::Summary, AiJobPriority::Manual, 4)));
    std::atomic<bool> clip_gone{false};
    // An empty optional lets the job go on waiting or start; a value cancels it and becomes the
    // caller's error.
    Preflight<std::string> check = [&clip_gone]() -> runtime::Task<std::optional<std::string>> {
        co_return clip_gone ? std::optional<std::string>("clip_cancelled") : std::nullopt;
    };
    auto work = []() -> runtime::Task<Outcome> { co_return Outcome(1); };
    auto h = runtime::spawn(run_queued_ai_job_with_preflight_or_cancelled<int, std::string>(app, waiting, std::string("x"), check, work));
    EXPECT_FALSE(h.wait_for(std::chrono::milliseconds(100)));
    // The flag is set before the wake. The other way round, a waiter could check the old value and
    // go back to waiting.
    clip_gone = true;
    wake_waiters();
    ASSERT_TRUE(h.wait_for(std::chrono::seconds(5)));
    // The caller receives the preflight's own text and not the "x" given for other cancellations,
    // while the row records a fixed reason.
    EXPECT_EQ(std::get<1>(h.try_result()->value()), "clip_cancelled");
    EXPECT_EQ(row_status(waiting), "cancelled");
    EXPECT_EQ(lib.scalar<std::string>("SELECT cancelled_reason FROM ai_jobs WHERE id = ?1", std::to_string(waiting)),
              "preflight_cancelled");
}

TEST_F(AiQueue, WorkThatThrowsFailsItsJobAndTheQueueGoesOn) {
    // An exception takes another path than a returned error: the handle holds a failed result with
    // no Outcome in it, so the test asks for ok() instead of reading an alternative.
    auto h = start(descriptor(AiJobKind::Summary, AiJobPriority::Manual, 1), []() -> Outcome { throw std::runtime_error("bad parse"); });
    ASSERT_TRUE(h.wait_for(std::chrono::seconds(5)));
    EXPECT_FALSE(h.try_result()->ok());
    auto state = queue_state_copy();
    ASSERT_EQ(state.jobs.size(), 1u);
    EXPECT_EQ(state.jobs[0].error, "Job abandoned: bad parse");
    EXPECT_FALSE(state.running_job_id);
    // The failed job is still listed for its linger time, and a new job must be able to run to its
    // end beside it.
    auto next = start(descriptor(AiJobKind::Summary, AiJobPriority::Manual, 2), [] { return Outcome(2); });
    ASSERT_TRUE(next.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(std::get<0>(next.try_result()->value()), 2);
}

TEST_F(AiQueue, WorkDestroyedMidWayFailsItsJobExceptDuringExit) {
    auto& app = commands.app();
    const uint64_t id = run(enqueue_ai_job(app, descriptor(AiJobKind::Summary, AiJobPriority::Manual, 1)));
    ASSERT_EQ(run(try_start_job(app, id, true)).kind, StartOutcome::Kind::Started);
    // What a destroyed work coroutine leaves behind: its ticket, still armed.
    { detail::JobTicket ticket(app, id); }
    // The ticket's destructor cannot wait for the queue, so the failure arrives a little later and
    // has to be polled for.
    ASSERT_TRUE(eventually([&] {
        auto state = queue_state_copy();
        return state.find(id) && state.find(id)->status == AiJobStatus::Failed;
    }));
    EXPECT_EQ(queue_state_copy().find(id)->error, "Job abandoned: its task was destroyed");
    EXPECT_EQ(row_status(id), "failed");
    EXPECT_FALSE(queue_state_copy().running_job_id);

    const uint64_t at_exit = run(enqueue_ai_job(app, descriptor(AiJobKind::Summary, AiJobPriority::Manual, 2)));
    ASSERT_EQ(run(try_start_job(app, at_exit, true)).kind, StartOutcome::Kind::Started);
    // With the exit flag up, a ticket that is dropped leaves the job as it is instead of failing
    // it.
    app.exiting_state()->set();
    { detail::JobTicket ticket(app, at_exit); }
    // Nothing is expected to happen, so there is no condition to poll; the pause gives a wrong
    // late failure time to reach the row.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(row_status(at_exit), "running");  // left for the next start's restore
    app.exiting_state()->flag = false;
}

TEST_F(AiQueue, BackgroundJobsWaitWhileTheProfileIsDirty) {
    score_persistence::PROFILE_DIRTY = true;
    // A background job with no focused clip is the kind that has to wait; a focused clip's summary
    // would run even while the profile is dirty.
    auto h = start(descriptor(AiJobKind::Tagging, AiJobPriority::Background, 1), [] { return Outcome(1); });
    EXPECT_FALSE(h.wait_for(std::chrono::milliseconds(150)));
    // Clearing the flag does not itself wake a waiting job, so the wake follows it.
    score_persistence::PROFILE_DIRTY = false;
    wake_waiters();
    ASSERT_TRUE(h.wait_for(std::chrono::seconds(5)));
}

// Six threads start 15 jobs each, 90 in all, while the focus keeps moving. Three views must agree
// that jobs never overlap: the counters inside the work, the emitted snapshots and the final rows.
TEST_F(AiQueue, ManyJobsFromManyThreadsRunOneAtATime) {
    auto& app = commands.app();
    std::atomic<int> in_flight{0}, most{0}, ran{0};
    std::vector<runtime::JoinHandle<Outcome>> handles;
    std::mutex handles_mu;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                // The cast relies on the four priorities having the values 0 to 3, so each thread
                // cycles through all of them.
                const auto priority = static_cast<AiJobPriority>((t + i) % 4);
                // Every third job is tagging, and t * 100 + i gives each job a clip of its own
                // because i stays below 100. The body refers to the counters by reference, so they
                // must outlive every handle.
                auto h = start(descriptor(i % 3 ? AiJobKind::Summary : AiJobKind::Tagging, priority, t * 100 + i), [&] {
                    int now = ++in_flight;
                    int seen = most.load();
                    // Raises the maximum without a lock. A failed exchange reloads seen, and the
                    // loop ends once some thread has stored a value at least as large as now.
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    --in_flight;
                    ++ran;
                    return Outcome(1);
                });
                std::lock_guard lk(handles_mu);
                handles.push_back(std::move(h));
                if (i % 5 == 0) {
                    // The sequence numbers arrive out of order across threads: once thread 5 has
                    // sent 500, an update numbered 105 is late. set_focus_clip then returns
                    // nothing and no snapshot is emitted.
                    auto focus = set_focus_clip(t * 100 + i, static_cast<uint64_t>(t * 100 + i));
                    if (focus) emit_snapshot(app, *focus);
                    wake_waiters();
                }
            }
        });
    for (auto& th : threads) th.join();
    for (auto& h : handles) ASSERT_TRUE(h.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(ran.load(), 90);
    EXPECT_EQ(most.load(), 1);
    for (const auto& e : commands.events("ai-queue-updated")) {
        int running = 0;
        // The comparison yields a bool that adds 0 or 1, so this counts the running jobs in a
        // single snapshot.
        for (const auto& j : e["jobs"]) running += j["status"] == "running";
        EXPECT_LE(running, 1) << e.dump();
    }
    EXPECT_TRUE(queue_state_copy().jobs.empty());
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM ai_jobs WHERE status != 'completed'"), 0);
}

TEST_F(AiQueue, TheThreeCommands) {
    EXPECT_EQ(commands.call("get_ai_queue_snapshot"), json::parse(R"({"ok":{"jobs":[]}})"));
    run(enqueue_ai_job(commands.app(), descriptor(AiJobKind::Summary, AiJobPriority::Background, 7)));
    // Drops the event from the enqueue, so that the counts below start with the focus change.
    commands.clear_events();
    EXPECT_EQ(commands.call("set_ai_queue_focus_clip", {{"clipId", 7}, {"focusSequence", 7}}), json::parse(R"({"ok":null})"));
    ASSERT_EQ(commands.events("ai-queue-updated").size(), 1u);
    // The job was queued as background; the focus on its clip is what makes the snapshot say
    // manual.
    EXPECT_EQ(commands.events("ai-queue-updated")[0]["jobs"][0]["priority"], "manual");
    // A late update is dropped without an event; the same sequence again applies.
    commands.call("set_ai_queue_focus_clip", {{"clipId", nullptr}, {"focusSequence", 5}});
    EXPECT_EQ(commands.events("ai-queue-updated").size(), 1u);
    EXPECT_EQ(queue_state_copy().focused_clip_id, 7);
    commands.call("set_ai_queue_focus_clip", {{"clipId", nullptr}, {"focusSequence", 7}});
    EXPECT_EQ(commands.events("ai-queue-updated").size(), 2u);
    EXPECT_FALSE(queue_state_copy().focused_clip_id);
    EXPECT_EQ(commands.call("cancel_ai_queue_clip_jobs", {{"clipId", 7}}), json::parse(R"({"ok":1})"));
    // The same call again finds no job left for the clip and answers 0, not an error.
    EXPECT_EQ(commands.call("cancel_ai_queue_clip_jobs", {{"clipId", 7}}), json::parse(R"({"ok":0})"));
}

TEST(AiQueueDriver, TheCommandsAnswerThroughTheDriver) {
    testing_support::ScopedHome home;
    // The last call leaves out focusSequence to show that the argument is required and has no
    // default. Its reply carries an err and still takes its place in the list, so four calls give
    // four replies.
    auto r = testing_support::run_driver({testing_support::call("get_ai_queue_snapshot"),
                                          testing_support::call("set_ai_queue_focus_clip", {{"clipId", 3}, {"focusSequence", 1}}),
                                          testing_support::call("cancel_ai_queue_clip_jobs", {{"clipId", 3}}),
                                          testing_support::call("set_ai_queue_focus_clip", {{"clipId", 3}})},
                                         home.env());
    auto replies = r.replies();
    ASSERT_EQ(replies.size(), 4u) << r.err;
    EXPECT_EQ(replies[0]["ok"], json::parse(R"({"jobs":[]})"));
    EXPECT_EQ(replies[1]["ok"], nullptr);
    EXPECT_EQ(replies[2]["ok"], 0);
    EXPECT_NE(replies[3]["err"].get<std::string>().find("missing required key focusSequence"), std::string::npos) << replies[3];
}

}  // namespace
