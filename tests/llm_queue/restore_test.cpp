// The AI queue's restore at start-up and the replay of what it restored, on
// real library files prepared with rows of every kind and status: what
// comes back, what is cancelled, what each replay task hands its job to.
#include "llm_queue/restore.h"

#include <gtest/gtest.h>

#include <set>

#include "ai_job_replay/replay.h"
#include "clips/clip_fixture.h"
#include "clips/db/fault_vfs.h"
#include "config/app_config.h"
#include "config/kv_store.h"
#include "llm_queue/llm_queue.h"
#include "support/log_capture.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ai_job_replay::PersistedAiJob;
using llm_queue::AiJobKind;
using llm_queue::AiJobStatus;

// Builds a persisted job with just the fields the planner cases vary. Left-out arguments mean a
// queued job with no detail and no clip.
PersistedAiJob pj(uint64_t id, AiJobKind kind, std::optional<std::string> detail = std::nullopt,
                  std::optional<int64_t> clip = std::nullopt, AiJobStatus status = AiJobStatus::Queued) {
    PersistedAiJob j;
    j.id = id;
    j.kind = kind;
    j.detail = std::move(detail);
    j.clip_id = clip;
    j.status = status;
    return j;
}

// "U(1,p3,r4)", "C(5)" (clip job), "R(6)", "X(7)" (cancel).
std::vector<std::string> names(const std::vector<ai_job_replay::ReplayAction>& actions) {
    std::vector<std::string> out;
    for (const auto& a : actions) {
        if (auto* u = std::get_if<ai_job_replay::UserSignals>(&a)) {
            // A user-signal action can carry a persona job and a Read Later job along with its
            // labeling job, so one text may stand for up to three jobs.
            std::string s = "U(" + std::to_string(u->clustering.id);
            if (u->persona) s += ",p" + std::to_string(u->persona->id);
            if (u->read_later) s += ",r" + std::to_string(u->read_later->id);
            out.push_back(s + ")");
        } else if (auto* c = std::get_if<ai_job_replay::ClipJob>(&a)) {
            out.push_back("C(" + std::to_string(c->job.id) + ")");
        } else if (auto* r = std::get_if<ai_job_replay::ReadLater>(&a)) {
            out.push_back("R(" + std::to_string(r->job.id) + ")");
        } else {
            // std::get throws if the action is none of the four known kinds, so a new kind fails
            // the test instead of being printed as a cancel.
            out.push_back("X(" + std::to_string(std::get<ai_job_replay::Cancel>(a).job.id) + ")");
        }
    }
    return out;
}

// Checks the plan alone, with no queue or database. Comparing short texts also fixes the order of
// the actions, which follows the order of the jobs given.
TEST(Replay, PlansAsOneTable) {
    const std::string nic(ai_job_replay::kNamingInterestClusters), lp(ai_job_replay::kLearningPreferences),
        nc(ai_job_replay::kNamingClusters), rl(ai_job_replay::kUpdatingReadLater);
    struct Case {
        std::string name;
        std::vector<PersistedAiJob> jobs;
        // Tells the planner whether there is a Read Later list to work on. When false, the jobs
        // that depend on it are cancelled.
        bool read_later_ok;
        std::vector<std::string> expected;
    };
    // The first labeling job takes the persona along, so 1, 2 and 3 become "U(1,p3)" and "U(2)",
    // while a persona with no labeling job is cancelled. Read Later job 5 joins run 1 in the same
    // way, and 6, left over, runs alone. A clip job needs a clip id, so 8 is cancelled. Chat is
    // cancelled even with one, as 9 shows. Failed job 10 gives no action at all, and planned job
    // 12 is treated like a queued one.
    const std::vector<Case> cases = {
        {"two labelings, one persona",
         {pj(1, AiJobKind::Clustering, nic), pj(2, AiJobKind::Clustering, nic), pj(3, AiJobKind::Persona, lp)}, true,
         {"U(1,p3)", "U(2)"}},
        {"a lone persona", {pj(4, AiJobKind::Persona, lp)}, true, {"X(4)"}},
        {"Read Later jobs with an empty list",
         {pj(1, AiJobKind::Clustering, nic), pj(5, AiJobKind::Clustering, rl), pj(6, AiJobKind::Clustering, nc)}, false,
         {"U(1)", "X(5)", "X(6)"}},
        {"Read Later jobs with a list",
         {pj(1, AiJobKind::Clustering, nic), pj(5, AiJobKind::Clustering, rl), pj(6, AiJobKind::Clustering, nc)}, true,
         {"U(1,r5)", "R(6)"}},
        {"clip jobs, chat, finished ones",
         {pj(7, AiJobKind::Summary, std::nullopt, 3), pj(8, AiJobKind::Perspectives), pj(9, AiJobKind::Chat, std::nullopt, 3),
          pj(10, AiJobKind::Summary, std::nullopt, 4, AiJobStatus::Failed), pj(11, AiJobKind::Tagging, std::nullopt, 4),
          pj(12, AiJobKind::Summary, std::nullopt, 5, AiJobStatus::Planned), pj(13, AiJobKind::Clustering, std::string("Other"))},
         true,
         {"C(7)", "X(8)", "X(9)", "C(11)", "C(12)", "X(13)"}},
        {"nothing", {}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(names(ai_job_replay::plan_replay_actions(c.jobs, c.read_later_ok)), c.expected);
    }
}

// Gives each test a fresh home, library and queue under a fixed clock. The queue, the clock and
// the clustering entries are set through free functions and outlive a single test, so the
// constructor and destructor both reset what could leak into the next one.
class Restore : public ::testing::Test {
public:
    Restore() {
        llm_queue::reset_queue_for_tests();
        // Failed jobs stay in the snapshot for this long before they vanish. The short time lets a
        // test watch that happen within its wait.
        llm_queue::set_failed_job_linger_for_tests(200ms);
        // Ages of rows are judged against this time, so whether a row is pruned or still shown
        // does not depend on the real clock.
        clips::db::testing::set_fixed_now(kNow);
        config::AppConfig cfg;
        cfg.enable_summary_feature = true;
        EXPECT_TRUE(config::save_app_config(cfg).ok());
    }
    ~Restore() override {
        ai_job_replay::set_clustering_entries_for_tests(std::nullopt);
        clips::db::testing::set_fixed_now(std::nullopt);
        llm_queue::reset_queue_for_tests();
    }
    // Inserts a job created 100 seconds before the fixed time with one attempt already counted.
    // The extra columns and values are pasted directly after the fixed ones, so each must begin
    // with a comma and both must list the same number of items.
    void row(const std::string& id, const std::string& kind, const std::string& status, int64_t sequence,
             const std::string& more_cols = "", const std::string& more_vals = "") {
        lib.exec("INSERT INTO ai_jobs (id, kind, priority, status, created_at, attempts, sequence" + more_cols +
                 ") VALUES ('" + id + "', '" + kind + "', 'background', '" + status + "', " + std::to_string(kNow - 100) +
                 ", 1, " + std::to_string(sequence) + more_vals + ")");
    }
    // NULL reads as empty text. The column name is pasted in because SQL cannot bind names, while
    // the id is bound as text, which allows ids such as "x12".
    std::string column(const std::string& id, const std::string& col) {
        return lib.scalar<std::string>("SELECT COALESCE(" + col + ", '') FROM ai_jobs WHERE id = ?1", id);
    }
    // Keeps the order of the snapshot, so callers check the order of the jobs as well as which are
    // shown.
    std::vector<std::string> shown_ids() {
        std::vector<std::string> out;
        for (const auto& j : llm_queue::current_snapshot()) out.push_back(j.id);
        return out;
    }

    static constexpr int64_t kNow = 5'000'000;
    // The declaration order matters: the home exists before the library is opened and the
    // constructor body saves settings, and commands takes the library's state, so it must be built
    // after lib and destroyed before it.
    testing_support::ScopedHome home;
    clip_test::Library lib;
    clip_test::Commands commands{lib.state};
};

TEST_F(Restore, AnEmptyTableRestoresNothingAndStillShowsTheQueue) {
    auto jobs = llm_queue::initialize_persisted_queue(commands.app(), lib.state);
    EXPECT_TRUE(jobs.empty());
    // The event goes out even for an empty queue, exactly once, with an empty job list.
    EXPECT_EQ(commands.events("ai-queue-updated"), (std::vector<json>{json::parse(R"({"jobs":[]})")}));
    ai_job_replay::resume_persisted_ai_jobs(commands.app(), lib.state, jobs);
    EXPECT_EQ(commands.app().tasks().outstanding(), 0u);  // no task started
}

TEST_F(Restore, FinishedRowsOnlyRaiseTheCountersAndOldOnesArePruned) {
    row("9", "summary", "completed", 9, ", finished_at", ", 10");  // old
    row("57", "summary", "completed", 57, ", finished_at", ", 10");  // old but the highest id
    row("30", "summary", "cancelled", 30, ", finished_at", ", " + std::to_string(kNow - 60));
    EXPECT_TRUE(llm_queue::initialize_persisted_queue(commands.app(), lib.state).empty());
    // Rows 9 and 57 are equally old, but 57 holds the highest id and must survive, while 30 ended
    // just 60 seconds ago. Three rows minus row 9 leaves two.
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM ai_jobs"), 2);
    EXPECT_EQ(column("57", "status"), "completed");
    llm_queue::AiJobDescriptor d;
    d.kind = AiJobKind::Summary;
    d.clip_id = 1;
    uint64_t id = runtime::block_on(llm_queue::enqueue_ai_job(commands.app(), d));
    // The next id starts above the highest one found in the table, finished rows included: 57
    // gives at least 58. The sequence is raised in the same way.
    EXPECT_GE(id, 58u);
    EXPECT_GE(llm_queue::queue_state_copy().find(id)->sequence, 58u);
    EXPECT_EQ(column(std::to_string(id), "status"), "queued");  // its row is written: no id clash
}

TEST_F(Restore, AFailedLoadRestoresNothingButStillRaisesTheCounters) {
    row("40", "summary", "queued", 40, ", clip_id", ", 1");
    // The VFS must be registered before a connection is opened whose URI names it.
    db_test::FaultVfs::instance();  // registers the VFS
    // A second connection to the same library file goes through the fault VFS, so row 40 is
    // visible to it while its reads can be made to fail.
    const std::string uri = "file:" + lib.path().string() + "?vfs=" + db_test::FaultVfs::name();
    auto conn = clips::db::Connection::open(uri, clips::db::Connection::default_open_flags());
    ASSERT_TRUE(conn.ok()) << conn.error();
    ASSERT_TRUE(clips::db::configure_sqlite_connection(*conn, uri).ok());
    clips::db::ClipsState faulty = clips::db::ClipsState::from_connection(std::move(conn).value(), uri);
    clip_test::Commands on_faulty(faulty);
    // The fault is tied to the statement that loads the jobs. The query for the highest id has a
    // different text and still works, which is what lets the counters rise to 41 after a failed
    // load.
    db_test::FaultVfs::instance().fail_first_read_of(faulty.db->lock()->raw(), "SELECT id, sequence, kind", true);
    testing_support::LogCapture logs;
    EXPECT_TRUE(llm_queue::initialize_persisted_queue(on_faulty.app(), faulty).empty());
    // Faults are switched off before the enqueue below, which uses the same connection.
    db_test::FaultVfs::instance().fail_next_data_reads(0);
    EXPECT_EQ(logs.matching("Failed to load persisted AI jobs").size(), 1u);
    // The queue is still announced once after the failed load.
    EXPECT_EQ(on_faulty.events("ai-queue-updated").size(), 1u);
    llm_queue::AiJobDescriptor d;
    d.kind = AiJobKind::Summary;
    d.clip_id = 2;
    EXPECT_GE(runtime::block_on(llm_queue::enqueue_ai_job(on_faulty.app(), d)), 41u);
}

// One table holds rows for each outcome: two that come back, four that read well but cannot be
// replayed, three unreadable ones that get cancelled and one whose cancellation is refused.
TEST_F(Restore, WaitingWorkComesBackAndWhatCannotRunIsCancelledFirst) {
    lib.insert_clip(1, "https://site.example/1");
    row("5", "summary", "running", 3, ", clip_id, started_at, title", ", 1, 10, 'Clip 1'");
    row("6", "summary", "queued", 4);  // no clip
    row("7", "persona", "queued", 5, ", detail", ", 'Learning preferences'");  // no labeling job
    row("8", "clustering", "planned", 6, ", detail", ", 'Updating Read Later clusters'");  // empty Read Later list
    row("9", "chat", "queued", 7);
    row("10", "summary", "failed", 8, ", clip_id, finished_at, error_message", ", 1, " + std::to_string(kNow - 3) + ", 'boom'");
    // Rows that do not read: each is cancelled by its id, the rest restore.
    row("11", "summary", "queued", -4, ", clip_id", ", 1");
    row("x12", "summary", "queued", 9, ", clip_id", ", 1");
    // With the checks off, the table accepts a kind and a priority that it would normally refuse,
    // as a damaged file might hold. They go back on before the code under test runs.
    lib.exec("PRAGMA ignore_check_constraints = ON");
    row("13", "sorting", "queued", 10);
    row("14", "summary", "queued", 11, ", clip_id", ", 1");
    // This update must come before the trigger below, which refuses every later update of row 14.
    lib.exec("UPDATE ai_jobs SET priority = 'whenever' WHERE id = '14'");
    lib.exec("PRAGMA ignore_check_constraints = OFF");
    // A TEMP trigger exists just on the connection that created it, so the restore has to run on
    // this same library state to meet the refusal.
    lib.exec("CREATE TEMP TRIGGER keep_14 BEFORE UPDATE ON ai_jobs WHEN OLD.id = '14' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    testing_support::LogCapture logs;

    auto jobs = llm_queue::initialize_persisted_queue(commands.app(), lib.state);
    // Row 5 was running and row 10 failed three seconds before the fixed time, recent enough to be
    // shown again.
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].id, 5u);
    EXPECT_EQ(jobs[0].status, AiJobStatus::Queued);  // running before the crash
    // Putting a running row back to queued does not count as an attempt, so the value stays as
    // inserted.
    EXPECT_EQ(column("5", "attempts"), "1");
    EXPECT_EQ(jobs[1].id, 10u);
    for (const std::string id : {"6", "7", "8", "9", "11", "x12", "13"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(column(id, "status"), "cancelled");
        EXPECT_EQ(column(id, "cancelled_reason"), "unreplayable_on_startup");
    }
    // A row whose cancellation the table refuses is logged and left.
    EXPECT_EQ(column("14", "status"), "queued");
    EXPECT_EQ(logs.matching("Failed to cancel unreadable persisted AI job").size(), 1u);
    // Rows 11, x12, 13 and 14 are each logged as unreadable. Row 14 is in this count too, since
    // the refusal comes after the reading.
    EXPECT_EQ(logs.matching("Skipping unreadable persisted AI job").size(), 4u);
    EXPECT_EQ(logs.matching("Recovered stale running AI jobs as queued").size(), 1u);

    auto snapshots = commands.events("ai-queue-updated");
    // A single snapshot means the cancellations were done before anything was announced, so doomed
    // jobs are never shown.
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(shown_ids(), (std::vector<std::string>{"5", "10"}));
    // Jobs are listed by sequence, so row 5 with sequence 3 comes first and the failed row 10 with
    // sequence 8 is at index 1.
    EXPECT_EQ(snapshots[0]["jobs"][1]["status"], "failed");
    EXPECT_EQ(snapshots[0]["jobs"][1]["error"], "boom");
    // The restored failure goes after its linger, with one more snapshot.
    ASSERT_TRUE(testing_support::eventually([&] { return shown_ids().size() == 1; }, 3s));
    EXPECT_TRUE(testing_support::eventually([&] { return commands.events("ai-queue-updated").size() == 2; }));
}

// Five rows turn into three replay tasks: the summary, the tagging, and one user-signal run that
// carries jobs 22, 23 and 24. Every job has to leave the queue, also when its step is skipped or
// fails, or it would be shown as waiting for good.
TEST_F(Restore, EachReplayTaskEndsItsOwnJob) {
    lib.insert_clip(1, "https://site.example/1");
    lib.exec("UPDATE clips SET content = 'Text', summary = 'Already there.' WHERE id = 1");
    row("20", "summary", "planned", 1, ", clip_id", ", 1");
    row("21", "tagging", "queued", 2, ", clip_id", ", 1");
    row("22", "clustering", "queued", 3, ", detail", ", 'Naming interest clusters'");
    row("23", "persona", "queued", 4, ", detail", ", 'Learning preferences'");
    row("24", "clustering", "queued", 5, ", detail", ", 'Naming clusters'");
    // With an entry in the list, job 24 is planned as the follow-up of the user-signal run. With
    // an empty list it would be cancelled at start-up and four jobs would come back, not five.
    lib.exec("UPDATE clips SET read_later_at = 5 WHERE id = 1");  // the Read Later list is not empty
    auto store = config::open_settings_store();
    ASSERT_TRUE(store.ok());
    json p = {{"id", "p1"}, {"name", "P"}, {"type", "openai"}, {"apiFormat", nullptr}, {"endpoint", "http://127.0.0.1:9/v1"},
              {"apiKey", nullptr}, {"model", "m"}, {"availableModels", nullptr}, {"modelsLastFetched", nullptr},
              {"createdAt", 1}, {"updatedAt", 2}};
    (*store)->set("llmConfig", nlohmann::ordered_json{{"providers", {p}}, {"activeProviderId", "p1"}});

    struct Call {
        std::string run;
        uint64_t job;
        std::optional<uint64_t> persona;
    };
    auto calls = std::make_shared<std::vector<Call>>();
    auto mu = std::make_shared<std::mutex>();
    ai_job_replay::ClusteringEntries stand_ins;
    // A coroutine lambda reads its captures through the function object, not from its own frame,
    // so that object has to outlive a running task. The wait for idle tasks below comes before the
    // fixture removes the entries.
    stand_ins.user_signals = [calls, mu](lib::App&, clips::db::ClipsState, uint64_t job,
                                         std::optional<uint64_t> persona) -> runtime::Task<util::Status> {
        {
            std::lock_guard lk(*mu);
            calls->push_back({"user_signals", job, persona});
        }
        // The error drives the failure path, in which the persona and Read Later jobs tied to this
        // run must be ended too.
        co_return util::err("no signals");
    };
    stand_ins.read_later = [calls, mu](lib::App&, clips::db::ClipsState, uint64_t job) -> runtime::Task<util::Status> {
        {
            std::lock_guard lk(*mu);
            calls->push_back({"read_later", job, std::nullopt});
        }
        // This run would succeed, so a wrongly started one shows up as a second entry in the
        // record.
        co_return util::ok();
    };
    ai_job_replay::set_clustering_entries_for_tests(stand_ins);

    auto jobs = llm_queue::initialize_persisted_queue(commands.app(), lib.state);
    ASSERT_EQ(jobs.size(), 5u);
    // Capture starts after the restore, so the warnings counted below come from the replay.
    testing_support::LogCapture logs;
    ai_job_replay::resume_persisted_ai_jobs(commands.app(), lib.state, jobs);
    ASSERT_TRUE(testing_support::eventually([&] { return llm_queue::current_snapshot().empty(); }, 10s))
        << llm_queue::current_snapshot().size();
    // The last job can leave the queue a moment before its task returns. Waiting here lets the
    // tasks finish before the rows, logs and records are read.
    commands.app().tasks().wait_idle(5s);

    // The summary step skipped (a summary is there) and its job was
    // cancelled without a warning; the tagging step refused with its text.
    EXPECT_EQ(column("20", "status"), "cancelled");
    EXPECT_EQ(column("21", "status"), "cancelled");
    auto warned = logs.matching("Failed to resume persisted clip AI job");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("Skipping auto-tagging"), std::string::npos);
    // The user-signal run failed: its job, its persona job and its Read
    // Later job are cancelled, and no Read Later run follows.
    std::lock_guard lk(*mu);
    // One call in total proves that job 24 was ended without its own run.
    ASSERT_EQ(calls->size(), 1u);
    EXPECT_EQ((*calls)[0].run, "user_signals");
    EXPECT_EQ((*calls)[0].job, 22u);
    EXPECT_EQ((*calls)[0].persona, std::optional<uint64_t>(23));
    for (const std::string id : {"22", "23", "24"}) EXPECT_EQ(column(id, "status"), "cancelled") << id;
    EXPECT_EQ(logs.matching("Failed to replay user signal clustering job").size(), 1u);
}

}  // namespace
