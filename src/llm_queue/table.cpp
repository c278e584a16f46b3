/*
 * Runs the SQL that carries a job's row in ai_jobs from its insert to an end state, and back into
 * memory at start-up. persist_job_core adds the row and marks a refused duplicate, whose holder
 * find_active_equivalent_job_id_core can then look up. Many of the later UPDATEs name the status
 * they start from, so a count of 0 tells the caller that the row was not in that state.
 * recover_stale_running_jobs_core has to run before load_active_jobs_core, or the loaded jobs
 * still say running.
 */
#include "llm_queue/table.h"

#include <charconv>

#include "clips/db/row.h"

namespace llm_queue::table {

namespace {

using clips::db::Statement;

// from_chars stops at the first character that is no digit, so the end pointer must have reached
// the end of the text: "42" gives 42, while "42x", "-1" and a number beyond uint64_t are errors.
util::Result<uint64_t> parse_id(const std::string& text) {
    uint64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty())
        return util::err("invalid ai job id: " + text);
    return v;
}

// Steps once and reads column 0, so the query must select the id first. No row is a success with
// an empty optional; an error means a failed step or an id that does not parse.
util::Result<std::optional<uint64_t>> first_id(Statement& st) {
    TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<uint64_t>();
    TRY_ASSIGN(uint64_t id, parse_id(st.column_text(0)));
    return std::optional<uint64_t>(id);
}

}  // namespace

util::Status persist_job_core(Connection& conn, const AiQueueJob& job, int64_t now) {
    // The TRY macros return from the function they stand in; inside a lambda they only end the
    // insert, so the error text can still be examined below.
    auto run = [&]() -> util::Status {
        TRY_ASSIGN(Statement st, conn.prepare(
                                     "INSERT INTO ai_jobs ( id, kind, priority, status, clip_id, title, detail, dedupe_key, "
                                     "scheduled_at, created_at, started_at, finished_at, attempts, max_attempts, error_code, "
                                     "error_message, cancelled_reason, sequence ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                                     "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)"));
        // The status at insert decides the time columns. With now = 1000 a running job gets
        // started_at 1000 and attempts 1, a failed one finished_at 1000 and attempts 0, a queued
        // one neither time and attempts 0.
        const bool running = job.status == AiJobStatus::Running;
        const bool finished = job.status == AiJobStatus::Completed || job.status == AiJobStatus::Failed ||
                              job.status == AiJobStatus::Cancelled;
        TRY_STATUS(st.bind_all(std::to_string(job.id), std::string(to_db_str(job.kind)), std::string(to_db_str(job.priority)),
                               std::string(to_db_str(job.status)), job.clip_id, job.title, job.detail, job.dedupe_key, now,
                               now, running ? std::optional<int64_t>(now) : std::nullopt,
                               finished ? std::optional<int64_t>(now) : std::nullopt, int64_t{running ? 1 : 0}, int64_t{1},
                               nullptr, job.error, nullptr));
        TRY_STATUS(st.bind(18, job.sequence));
        return st.run();
    };
    util::Status s = run();
    if (s.ok()) return s;
    const std::string& e = s.error();
    // SQLite's message names either the column or the index that refused the row, so both are
    // looked for. If either is renamed in the schema, these strings must follow, or duplicates
    // pass as ordinary errors.
    if (e.find("ai_jobs.dedupe_key") != std::string::npos || e.find("idx_ai_jobs_active_dedupe") != std::string::npos)
        return util::err(std::string(kDuplicatePrefix) + e);
    return s;
}

util::Result<std::optional<uint64_t>> find_active_equivalent_job_id_core(Connection& conn, const AiQueueJob& job) {
    // A hit by key ends the search. Without a key, or with one that no active row holds, the field
    // comparison decides; the lowest sequence wins among several matches.
    if (job.dedupe_key) {
        TRY_ASSIGN(Statement st, conn.prepare("SELECT id FROM ai_jobs WHERE dedupe_key = ?1 AND status IN ('planned', "
                                              "'queued', 'running') ORDER BY sequence ASC LIMIT 1"));
        TRY_STATUS(st.bind(1, *job.dedupe_key));
        TRY_ASSIGN(std::optional<uint64_t> found, first_id(st));
        if (found) return found;
    }
    // With = in place of IS, a job without a clip, title or detail would never match, since NULL =
    // NULL is not true in SQL.
    TRY_ASSIGN(Statement st, conn.prepare("SELECT id FROM ai_jobs WHERE kind = ?1 AND priority = ?2 AND status IN "
                                          "('planned', 'queued', 'running') AND clip_id IS ?3 AND title IS ?4 AND detail IS "
                                          "?5 ORDER BY sequence ASC LIMIT 1"));
    TRY_STATUS(st.bind_all(std::string(to_db_str(job.kind)), std::string(to_db_str(job.priority)), job.clip_id, job.title,
                           job.detail));
    return first_id(st);
}

// Only running and cancelled test the old status; the other targets match on the id alone. A count
// of 0 for running means the row was not queued, so the caller has not claimed the job.
util::Result<int64_t> transition_job_core(Connection& conn, uint64_t id, AiJobStatus to, int64_t now,
                                          const std::string& text) {
    const std::string key = std::to_string(id);
    switch (to) {
        case AiJobStatus::Queued:
            return conn.execute("UPDATE ai_jobs SET status = 'queued', started_at = NULL, finished_at = NULL WHERE id = ?1", key);
        // The ways back to queued clear started_at, so COALESCE stamps a new start on the next
        // claim. Each successful claim raises attempts: a row inserted as queued holds 1 after its
        // first start.
        case AiJobStatus::Running:
            return conn.execute("UPDATE ai_jobs SET status = 'running', started_at = COALESCE(started_at, ?2), finished_at = "
                                "NULL, attempts = attempts + 1 WHERE id = ?1 AND status = 'queued'",
                                key, now);
        case AiJobStatus::Completed:
            return conn.execute("UPDATE ai_jobs SET status = 'completed', finished_at = ?2 WHERE id = ?1", key, now);
        case AiJobStatus::Failed:
            return conn.execute("UPDATE ai_jobs SET status = 'failed', finished_at = ?2, error_message = ?3 WHERE id = ?1", key,
                                now, text);
        case AiJobStatus::Cancelled:
            return conn.execute("UPDATE ai_jobs SET status = 'cancelled', finished_at = ?2, cancelled_reason = ?3 WHERE id = "
                                "?1 AND status IN ('planned', 'queued')",
                                key, now, text);
        case AiJobStatus::Planned: break;
    }
    return util::err("no transition to planned");
}

// Covers the running state that the cancelled transition above leaves alone. A job that has
// finished in the meantime keeps its result and gives 0.
util::Result<int64_t> cancel_started_job_claim_core(Connection& conn, uint64_t id, int64_t now, const std::string& reason) {
    return conn.execute("UPDATE ai_jobs SET status = 'cancelled', finished_at = ?2, cancelled_reason = ?3 WHERE id = ?1 AND "
                        "status = 'running'",
                        std::to_string(id), now, reason);
}

// Undoes a claim but leaves attempts as the claim raised it. The status test keeps a job that has
// already ended from being queued again.
util::Result<int64_t> rollback_running_job_to_queued_core(Connection& conn, uint64_t id) {
    return conn.execute("UPDATE ai_jobs SET status = 'queued', started_at = NULL, finished_at = NULL WHERE id = ?1 AND status = "
                        "'running'",
                        std::to_string(id));
}

util::Result<int64_t> cancel_waiting_clip_jobs_core(Connection& conn, const std::vector<int64_t>& clip_ids, int64_t now,
                                                    const std::string& reason) {
    int64_t total = 0;
    // Running jobs of the clip go on. A clip listed twice is counted once, because its waiting
    // rows are already cancelled on the second pass.
    for (int64_t clip : clip_ids) {
        TRY_ASSIGN(int64_t n, conn.execute("UPDATE ai_jobs SET status = 'cancelled', finished_at = ?2, cancelled_reason = ?3 "
                                           "WHERE clip_id = ?1 AND status IN ('planned', 'queued')",
                                           clip, now, reason));
        total += n;
    }
    return total;
}

util::Result<int64_t> cancel_active_jobs_by_dedupe_keys_core(Connection& conn, const std::vector<std::string>& keys,
                                                             int64_t now, const std::string& reason) {
    if (keys.empty()) return int64_t{0};
    TRY_ASSIGN(clips::db::Transaction tx, clips::db::Transaction::begin(conn));
    int64_t total = 0;
    for (const auto& key : keys) {
        TRY_ASSIGN(Statement st, conn.prepare_cached("UPDATE ai_jobs SET status = 'cancelled', finished_at = ?2, "
                                                     "cancelled_reason = ?3 WHERE dedupe_key = ?1 AND status IN ('planned', "
                                                     "'queued', 'running')"));
        TRY_STATUS(st.bind_all(key, now, reason));
        TRY_STATUS(st.run());
        // changes() tells the rows of the latest UPDATE only, so it is read before the next key
        // runs. Keys that hit 1, 1 and 0 rows give 2.
        total += conn.changes();
    }
    TRY_STATUS(tx.commit());
    return total;
}

// Takes every running row, whoever claimed it, so it belongs before the first job of this run
// starts; later it would mark live jobs as waiting, and they could be claimed a second time.
util::Result<int64_t> recover_stale_running_jobs_core(Connection& conn) {
    return conn.execute("UPDATE ai_jobs SET status = 'queued', started_at = NULL WHERE status = 'running'");
}

util::Result<LoadedJobs> load_active_jobs_core(Connection& conn, int64_t now) {
    TRY_ASSIGN(Statement st, conn.prepare("SELECT id, sequence, kind, priority, status, clip_id, title, detail, dedupe_key, "
                                          "error_message FROM ai_jobs WHERE status IN ('planned', 'queued', 'running') OR "
                                          "(status = 'failed' AND COALESCE(finished_at, created_at) >= ?1) ORDER BY sequence ASC"));
    // The limit is inclusive: with now = 1000 a job that failed at 990 is loaded and one that
    // failed at 989 is not. Without finished_at, created_at counts.
    TRY_STATUS(st.bind(1, now - 10));
    const clips::db::Row row(st);
    auto col = [&](std::string_view name) { return clips::db::Row::Col{row.find(name), name}; };
    const auto c_id = col("id"), c_seq = col("sequence"), c_kind = col("kind"), c_priority = col("priority"),
               c_status = col("status"), c_clip = col("clip_id"), c_title = col("title"), c_detail = col("detail"),
               c_key = col("dedupe_key"), c_error = col("error_message");
    auto read = [&](AiQueueJob& job) -> util::Status {
        TRY_ASSIGN(std::string id_text, row.req_text(c_id));
        TRY_ASSIGN(job.id, parse_id(id_text));
        TRY_ASSIGN(int64_t sequence, row.req_int(c_seq));
        // Tested before the cast, which would turn -1 into the largest uint64_t value.
        if (sequence < 0) return util::err("invalid ai job sequence: " + std::to_string(sequence));
        job.sequence = static_cast<uint64_t>(sequence);
        TRY_ASSIGN(std::string kind, row.req_text(c_kind));
        TRY_ASSIGN(job.kind, kind_from_db_str(kind));
        TRY_ASSIGN(std::string priority, row.req_text(c_priority));
        TRY_ASSIGN(job.priority, priority_from_db_str(priority));
        TRY_ASSIGN(std::string status, row.req_text(c_status));
        TRY_ASSIGN(job.status, status_from_db_str(status));
        TRY_ASSIGN(job.clip_id, row.opt_int(c_clip));
        TRY_ASSIGN(job.title, row.opt_text(c_title));
        TRY_ASSIGN(job.detail, row.opt_text(c_detail));
        TRY_ASSIGN(job.dedupe_key, row.opt_text(c_key));
        TRY_ASSIGN(job.error, row.opt_text(c_error));
        job.persisted = true;
        return {};
    };
    LoadedJobs out;
    for (;;) {
        TRY_ASSIGN(bool has_row, st.step());
        if (!has_row) break;
        // Made anew for each row, so values read before an error cannot show up in the next job.
        AiQueueJob job;
        if (util::Status ok = read(job); !ok.ok()) {
            // One bad row costs only itself.
            out.unreadable.push_back({c_id.i >= 0 ? st.column_text(c_id.i) : std::string(), ok.error()});
            continue;
        }
        out.jobs.push_back(std::move(job));
    }
    return out;
}

// The id stays text because it may be the very thing that does not parse: "12a" has no number, yet
// it finds its own row here.
util::Result<int64_t> cancel_row_by_id_text_core(Connection& conn, const std::string& id_text, int64_t now,
                                                 const std::string& reason) {
    return conn.execute("UPDATE ai_jobs SET status = 'cancelled', finished_at = ?2, cancelled_reason = ?3 "
                        "WHERE id = ?1 AND status IN ('planned', 'queued', 'running')",
                        id_text, now, reason);
}

// The retention is 2,592,000 seconds, so with now = 3,000,000 the cut-off is 408,000: a row
// finished at 407,999 goes, one at 408,000 stays. The cast makes id 10 rank above 9, which it
// would not do as text.
util::Result<int64_t> prune_finished_jobs_core(Connection& conn, int64_t now) {
    // The row with the highest id stays, so the id counters never go back.
    return conn.execute("DELETE FROM ai_jobs WHERE status IN ('completed', 'failed', 'cancelled') "
                        "AND COALESCE(finished_at, created_at) < ?1 "
                        "AND id IS NOT (SELECT id FROM ai_jobs ORDER BY CAST(id AS INTEGER) DESC LIMIT 1)",
                        now - kFinishedJobRetentionSecs);
}

util::Result<uint64_t> max_persisted_job_id_core(Connection& conn) {
    // MAX over an empty table yields one row holding NULL, hence the optional. Text that is no
    // number casts to 0, and negative values end as 0 too, before the change to unsigned.
    TRY_ASSIGN(std::optional<int64_t> max, conn.query_scalar<std::optional<int64_t>>("SELECT MAX(CAST(id AS INTEGER)) AS max_id FROM ai_jobs"));
    return max && *max > 0 ? static_cast<uint64_t>(*max) : uint64_t{0};
}

util::Result<int64_t> cancel_active_jobs_by_ids_core(Connection& conn, const std::set<uint64_t>& ids, int64_t now,
                                                     const std::string& reason) {
    if (ids.empty()) return int64_t{0};
    TRY_ASSIGN(clips::db::Transaction tx, clips::db::Transaction::begin(conn));
    int64_t total = 0;
    for (uint64_t id : ids) {
        TRY_ASSIGN(Statement st, conn.prepare_cached("UPDATE ai_jobs SET status = 'cancelled', finished_at = ?2, cancelled_reason = ?3 "
                                                     "WHERE id = ?1 AND status IN ('planned', 'queued', 'running')"));
        TRY_STATUS(st.bind_all(std::to_string(id), now, reason));
        TRY_STATUS(st.run());
        total += conn.changes();
    }
    TRY_STATUS(tx.commit());
    return total;
}

}  // namespace llm_queue::table
