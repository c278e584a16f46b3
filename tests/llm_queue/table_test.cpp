// The start-up statements of the AI job table on a real library file: the
// reset of interrupted rows, the load with its 10-second window for
// failures, the id high-water mark, and the all-or-nothing cancellation.
#include "llm_queue/table.h"

#include <gtest/gtest.h>

#include "clips/clip_fixture.h"

namespace {

using namespace llm_queue;

// Unwraps a result so it can be used inside an expectation. An error is thrown with its text,
// which gtest reports as a failure of the test.
template <class T>
T val(util::Result<T> r) {
    if (!r.ok()) throw std::runtime_error(r.error());
    return std::move(r).value();
}

// All rows share created_at 1000 and two attempts. Those values matter below for the age of a
// failure without a finish time and for the check that a reset leaves the attempts alone.
void row(clip_test::Library& lib, const std::string& id, const std::string& status, int64_t sequence, const std::string& extra_cols = "",
         const std::string& extra_vals = "") {
    lib.exec("INSERT INTO ai_jobs (id, kind, priority, status, created_at, attempts, sequence" + extra_cols + ") VALUES ('" + id +
             "', 'summary', 'background', '" + status + "', 1000, 2, " + std::to_string(sequence) + extra_vals + ")");
}

// The steps share one table and build on each other, so a row added or changed early on affects
// the later counts.
TEST(AiJobTable, StartUpStatements) {
    clip_test::Library lib;
    {
        // An empty table gives id 0, no resets and no jobs. The block lets go of the connection
        // before the rows are inserted through the library.
        auto db = lib.state.lock();
        EXPECT_EQ(val(table::max_persisted_job_id_core(*db)), 0u);
        EXPECT_EQ(val(table::recover_stale_running_jobs_core(*db)), 0);
        EXPECT_TRUE(val(table::load_active_jobs_core(*db, 2000)).jobs.empty());
    }
    row(lib, "5", "running", 3, ", started_at, clip_id", ", 900, 7");
    // Sequences run against the ids on purpose: 9, 15, 5 and 12 have sequences 1 to 4, so sorting
    // by id would give a different list.
    row(lib, "9", "queued", 1);
    row(lib, "57", "completed", 9);
    // The load is called with time 2000 and keeps failures of the last 10 seconds. Finished at
    // 1990 is exactly 10 seconds old and stays, 1989 is 11 and drops out, and row 14 falls back to
    // its creation time, 1000 seconds back.
    row(lib, "12", "failed", 4, ", finished_at, error_message", ", 1990, 'boom'");
    row(lib, "13", "failed", 5, ", finished_at", ", 1989");
    row(lib, "14", "failed", 6);  // no finish time: judged by created_at 1000
    row(lib, "15", "planned", 2, ", dedupe_key, title", ", 'profile_recalc:persona', 'Persona'");
    auto db = lib.state.lock();
    EXPECT_EQ(val(table::recover_stale_running_jobs_core(*db)), 1);
    // The reset clears the start time but keeps the attempts, so earlier claims are not forgotten.
    EXPECT_EQ(val(db->query_scalar<int64_t>("SELECT COUNT(*) FROM ai_jobs WHERE id = '5' AND status = 'queued' AND started_at IS NULL AND attempts = 2")), 1);
    auto loaded = table::load_active_jobs_core(*db, 2000);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    auto jobs = &loaded->jobs;
    std::vector<uint64_t> ids;
    for (const auto& j : *jobs) ids.push_back(j.id);
    EXPECT_EQ(ids, (std::vector<uint64_t>{9, 15, 5, 12}));  // by sequence; 13 is 11 s old
    EXPECT_TRUE((*jobs)[0].persisted);
    EXPECT_EQ((*jobs)[1].dedupe_key, "profile_recalc:persona");
    EXPECT_EQ((*jobs)[1].status, AiJobStatus::Planned);
    EXPECT_EQ((*jobs)[2].clip_id, 7);
    EXPECT_EQ((*jobs)[3].error, "boom");
    // The highest id counts finished rows too and is compared as a number. As text, "9" would win
    // over "57".
    EXPECT_EQ(val(table::max_persisted_job_id_core(*db)), 57u);

    // All or nothing: the second update fails, the first is undone.
    ASSERT_TRUE(db->execute_batch("CREATE TEMP TRIGGER no_15 BEFORE UPDATE ON ai_jobs WHEN OLD.id = '15' BEGIN SELECT RAISE(ABORT, 'no'); END;").ok());
    EXPECT_FALSE(table::cancel_active_jobs_by_ids_core(*db, {9, 15}, 2000, "unreplayable_on_startup").ok());
    EXPECT_EQ(val(db->query_scalar<std::string>("SELECT status FROM ai_jobs WHERE id = '9'")), "queued");
    ASSERT_TRUE(db->execute_batch("DROP TRIGGER no_15").ok());
    EXPECT_EQ(val(table::cancel_active_jobs_by_ids_core(*db, {}, 2000, "x")), 0);
    // The completed row 57 is in the list but is not changed, because cancelling applies to active
    // rows. The count is therefore two for three ids.
    EXPECT_EQ(val(table::cancel_active_jobs_by_ids_core(*db, {9, 15, 57}, 2000, "unreplayable_on_startup")), 2);
    EXPECT_EQ(val(db->query_scalar<std::string>("SELECT cancelled_reason FROM ai_jobs WHERE id = '15'")), "unreplayable_on_startup");
    EXPECT_EQ(val(db->query_scalar<std::string>("SELECT status FROM ai_jobs WHERE id = '57'")), "completed");

    // An unreadable row costs only itself: it is named with its id text.
    ASSERT_TRUE(db->execute_batch("INSERT INTO ai_jobs (id, kind, priority, status, created_at, sequence) VALUES ('x1', 'chat', 'manual', 'queued', 1, 20);"
                                  "INSERT INTO ai_jobs (id, kind, priority, status, created_at, sequence) VALUES ('71', 'chat', 'manual', 'queued', 1, -1);"
                                  "INSERT INTO ai_jobs (id, kind, priority, status, created_at, sequence) VALUES ('72', 'chat', 'manual', 'queued', 1, 21)").ok());
    auto mixed = table::load_active_jobs_core(*db, 2000);
    ASSERT_TRUE(mixed.ok()) << mixed.error();
    // The load succeeds as a whole and reports the bad rows beside the good ones, in sequence
    // order: "71" with -1 comes before "x1" with 20.
    ASSERT_EQ(mixed->unreadable.size(), 2u);
    EXPECT_EQ(mixed->unreadable[0].id_text, "71");
    EXPECT_EQ(mixed->unreadable[0].error, "invalid ai job sequence: -1");
    EXPECT_EQ(mixed->unreadable[1].id_text, "x1");
    EXPECT_EQ(mixed->unreadable[1].error, "invalid ai job id: x1");
    ASSERT_FALSE(mixed->jobs.empty());
    EXPECT_EQ(mixed->jobs.back().id, 72u);
    // A row whose id is not a number cannot be named by a numeric id, so it is cancelled by its
    // raw text.
    EXPECT_EQ(val(table::cancel_row_by_id_text_core(*db, "x1", 2000, "unreplayable_on_startup")), 1);
    EXPECT_EQ(val(db->query_scalar<std::string>("SELECT status FROM ai_jobs WHERE id = 'x1'")), "cancelled");

    // Old finished rows go, except the one with the highest id (compared as
    // numbers: "9" is above "10" as text).
    ASSERT_TRUE(db->execute_batch("DELETE FROM ai_jobs;"
                                  "INSERT INTO ai_jobs (id, kind, priority, status, created_at, finished_at, sequence) VALUES "
                                  "('9', 'summary', 'background', 'completed', 1, 5, 1), ('10', 'summary', 'background', 'failed', 1, 5, 2), "
                                  "('8', 'summary', 'background', 'cancelled', 1, NULL, 3), ('7', 'summary', 'background', 'completed', 1, 9999999, 4), "
                                  "('6', 'summary', 'background', 'queued', 1, NULL, 5)").ok());
    // At time 10000000, row 9 ended long ago and row 8, with no finish time, is judged by its
    // creation, so both go. Row 10 is just as old but has the highest id, row 7 ended one second
    // ago and row 6 is still queued, so three stay.
    EXPECT_EQ(val(table::prune_finished_jobs_core(*db, 10000000)), 2);
    EXPECT_EQ(val(db->query_scalar<int64_t>("SELECT COUNT(*) FROM ai_jobs WHERE id IN ('10', '7', '6')")), 3);
}

}  // namespace
